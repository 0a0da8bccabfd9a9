#include "zorvd-validator/node_state.h"

#include <chrono>
#include <string_view>
#include <utility>

#include "workload/validator.h"

namespace zorvik::cmd {

heartbeat::Beat::Observer heartbeatObserver(std::shared_ptr<statuspage::History> state) {
  return [state = std::move(state)](const Result<void>& outcome, std::chrono::nanoseconds rtt) {
    state->heartbeat(std::chrono::system_clock::now(), outcome.has_value(),
                     outcome ? std::string_view() : std::string_view(outcome.error().message()),
                     rtt);
  };
}

BatchSeen batchSeen(const workload::Result& result) {
  BatchSeen seen;
  if (result.WorkloadName != workload::ZorvValidator::kName)
    return seen;
  using Kind = workload::Outcome::OutcomeKind;
  if (result.Outcome.Kind == Kind::Signed) {
    seen.Outcome = statuspage::BatchOutcome::Signed;
    seen.Epoch = result.Outcome.Epoch;
  } else if (result.Outcome.Kind == Kind::Refused) {
    seen.Outcome = statuspage::BatchOutcome::Refused;
  }
  return seen;
}

ResultObserver resultObserver(std::shared_ptr<statuspage::History> state) {
  return [state = std::move(state)](const workload::Result& r) {
    const BatchSeen seen = batchSeen(r);
    state->result(std::chrono::system_clock::now(), r.WorkloadName, r.OK, r.Note, r.DurationMS,
                  seen.Outcome, seen.Epoch);
  };
}

std::shared_ptr<batches::SourceHealth> watchBatchSource(
    const config::Config& cfg, std::shared_ptr<statuspage::History> state) {
  if (cfg.BatchSource == config::BatchSourceKind::None)
    return nullptr;
  auto health = std::make_shared<batches::SourceHealth>();
  const auto show = [state](const batches::SourceHealth::Snapshot& s) {
    statuspage::SourceState seen;
    if (!s.up()) {
      const batches::SourceHealth::Fault& f = s.Faults.front();
      seen.Oldest = statuspage::SourceState::Fault{f.Kind, f.Reason, f.Since};
    }
    seen.Failures = s.Failures;
    state->batchSource(std::move(seen));
  };
  show(health->snapshot());
  health->setObserver(show);
  return health;
}

}  // namespace zorvik::cmd

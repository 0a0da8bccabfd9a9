#include "zorvd-validator/status_page.h"

#include <chrono>
#include <thread>
#include <utility>

#include "base/log.h"
#include "http/url.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "platform/process.h"
#include "statuspage/server.h"
#include "version.h"
#include "workload/validator.h"

namespace zorvik::cmd {
namespace {

// Read by the node_exporter and windows_exporter text-file collectors, which
// run as other users; it holds nothing secret.
constexpr unsigned kMetricsFileMode = 0644;

std::int64_t seconds(std::chrono::nanoseconds period) {
  return std::chrono::duration_cast<std::chrono::seconds>(period).count();
}

}  // namespace

Result<PageSettings> pageSettings() {
  PageSettings settings;
  if (auto addr = platform::getEnv("ZORVIK_STATUS_ADDR"); addr && !addr->empty()) {
    auto parsed = statuspage::parseListenAddress(*addr);
    if (!parsed)
      return fail(Error::wrap("ZORVIK_STATUS_ADDR", parsed.error()));
    settings.StatusAddress = std::move(*parsed);
  }
  if (auto again = platform::getEnv("ZORVIK_REREGISTER"); again && !again->empty()) {
    if (*again == "1")
      settings.Reregister = true;
    else if (*again != "0")
      return fail("ZORVIK_REREGISTER: \"" + *again +
                  "\" is not 1 (register again after a refused heartbeat) or 0 (do not)");
  }
  return settings;
}

PageSettings pageSettingsOrExit() {
  auto settings = pageSettings();
  if (!settings)
    platform::logFatal("config: " + settings.error().message());
  return std::move(*settings);
}

std::shared_ptr<statuspage::History> startHistory(const config::Config& cfg,
                                                  std::string_view publicKey,
                                                  const Registration& registration,
                                                  const std::shared_ptr<StatusFile>& status) {
  statuspage::NodeFacts facts;
  facts.ProviderID = cfg.ProviderID;
  facts.PublicKey = std::string(publicKey);
  facts.Version = std::string(kDaemonVersion);
  facts.DispatcherURL = http::redactedURL(cfg.DispatcherURL);
  facts.StartedAt = processStartTime();
  facts.HeartbeatSec = seconds(registration.HeartbeatPeriod);
  auto history = std::make_shared<statuspage::History>(std::move(facts));
  history->registered(status->snapshot().RegisteredAt, seconds(registration.HeartbeatPeriod),
                      false);
  // One warning per run of failures, as for status.json.
  status->setCompanion([history, path = platform::joinPath({cfg.StateDir, kMetricsFileName}),
                        failing = false]() mutable {
    const Result<void> written =
        platform::writeFileAtomic(path, history->metricsText(), kMetricsFileMode);
    if (!written && !failing)
      logLine("warn: could not write metrics file: " + written.error().message());
    failing = !written;
  });
  status->write();
  return history;
}

void watchHeartbeats(heartbeat::Beat& beat, const PageSettings& settings, const config::Config& cfg,
                     dispatcher::Client& client, std::shared_ptr<statuspage::History> history,
                     std::shared_ptr<StatusFile> status) {
  beat.setTimedObserver([history](const Result<void>& outcome, std::chrono::nanoseconds rtt) {
    history->heartbeat(std::chrono::system_clock::now(), outcome.has_value(),
                       outcome ? std::string_view() : std::string_view(outcome.error().message()),
                       rtt);
  });
  if (!settings.Reregister)
    return;
  beat.enableReregistration(
      [&client,
       request = registrationRequest(cfg)](std::stop_token stop) -> Result<heartbeat::Renewal> {
        auto answer = client.Register(stop, request);
        if (!answer)
          return fail(answer.error());
        // A token the dispatcher did not give cannot replace the one in use.
        if (answer->WorkerToken.empty())
          return fail("the registration answer has no worker_token");
        return heartbeat::Renewal{answer->WorkerToken,
                                  heartbeat::periodFromAnswer(answer->HeartbeatSec)};
      },
      [history, status](const heartbeat::Renewal& renewal) {
        const auto now = std::chrono::system_clock::now();
        history->registered(now, seconds(renewal.Period), true);
        status->reregistered(now, seconds(renewal.Period));
      });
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

ResultObserver recordingResultObserver(std::shared_ptr<StatusFile> status,
                                       std::shared_ptr<statuspage::History> history) {
  return [status = std::move(status), history = std::move(history)](const workload::Result& r) {
    const auto now = std::chrono::system_clock::now();
    const BatchSeen seen = batchSeen(r);
    history->result(now, r.WorkloadName, r.OK, r.Note, r.DurationMS, seen.Outcome, seen.Epoch);
    status->resultLogged(r, now);
  };
}

std::shared_ptr<batches::SourceHealth> watchBatchSource(
    const config::Config& cfg, std::shared_ptr<statuspage::History> history,
    std::shared_ptr<StatusFile> status) {
  if (cfg.BatchSource == config::BatchSourceKind::None)
    return nullptr;
  auto health = std::make_shared<batches::SourceHealth>();
  const auto show = [history, status](const batches::SourceHealth::Snapshot& s) {
    statuspage::SourceState state;
    NodeStatus::SourceSeen seen;
    if (!s.up()) {
      const batches::SourceHealth::Fault& f = s.Faults.front();
      state.Oldest = statuspage::SourceState::Fault{f.Kind, f.Reason, f.Since};
      seen = NodeStatus::SourceSeen{false, f.Kind, f.Reason, f.Since};
    }
    state.Failures = s.Failures;
    history->batchSource(std::move(state));
    status->batchSource(std::move(seen));
  };
  show(health->snapshot());
  health->setObserver(show);
  return health;
}

void startStatusPage(const PageSettings& settings, std::shared_ptr<statuspage::History> history,
                     std::shared_ptr<StatusFile> status, std::stop_token stop) {
  if (!settings.StatusAddress)
    return;
  statuspage::Sources sources;
  sources.History = history.get();
  sources.StatusJSON = [status] { return statusJSON(status->snapshot()); };
  sources.Version = [history, status] { return history->version() + status->version(); };
  auto server = std::make_shared<statuspage::Server>(*settings.StatusAddress, std::move(sources));
  std::thread([server, history, stop] { server->Run(stop); }).detach();
}

}  // namespace zorvik::cmd

#include "batches/source_health.h"

#include <algorithm>

namespace zorvik::batches {

void SourceHealth::countLocked(std::string_view kind) {
  auto counted = std::find_if(state_.Failures.begin(), state_.Failures.end(),
                              [&](const auto& f) { return f.first == kind; });
  if (counted == state_.Failures.end())
    state_.Failures.emplace_back(std::string(kind), 1);
  else
    ++counted->second;
}

void SourceHealth::failed(std::string_view kind) {
  {
    std::lock_guard lock(mu_);
    countLocked(kind);
  }
  notify();
}

void SourceHealth::fault(std::string_view kind, std::string reason) {
  {
    std::lock_guard lock(mu_);
    countLocked(kind);
    auto open = std::find_if(state_.Faults.begin(), state_.Faults.end(),
                             [&](const Fault& f) { return f.Kind == kind; });
    if (open == state_.Faults.end())
      state_.Faults.push_back(
          Fault{std::string(kind), std::move(reason), std::chrono::system_clock::now()});
    else
      open->Reason = std::move(reason);
  }
  notify();
}

void SourceHealth::recovered(std::string_view kind) {
  {
    std::lock_guard lock(mu_);
    const auto open = std::find_if(state_.Faults.begin(), state_.Faults.end(),
                                   [&](const Fault& f) { return f.Kind == kind; });
    if (open == state_.Faults.end())
      return;
    state_.Faults.erase(open);
  }
  notify();
}

SourceHealth::Snapshot SourceHealth::snapshot() const {
  std::lock_guard lock(mu_);
  return state_;
}

void SourceHealth::notify() {
  if (!observer_)
    return;
  // The state is read again under notifyMu_, so that of two changes made at
  // once the later observer call never shows the older state.
  std::lock_guard lock(notifyMu_);
  observer_(snapshot());
}

}  // namespace zorvik::batches

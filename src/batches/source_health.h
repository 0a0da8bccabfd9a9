// Whether the batch source can work, for the views a provider watches (the
// page, /healthz, status.json, the metrics): a source that keeps failing
// still lets its runs report "no batch pending", so the runs alone would
// make it look healthy.
//
// A fault has a kind, a short metric label of our own ("fetch", "record",
// "outbox_full"), and a reason, one line whose outside texts are already
// cut (base/capped_text.h). The source is up while no kind is at fault;
// while some are, the oldest fault is the one shown. Every fault() counts
// one failure of its kind, whether or not that kind was at fault already.
//
// Thread-safe: fault(), failed(), recovered() and snapshot() may be called
// from any thread. The observer runs on the thread whose call changed
// something, one call at a time, and always sees the state at least as new
// as that change.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorvik::batches {

class SourceHealth {
 public:
  struct Fault {
    std::string Kind;
    std::string Reason;
    std::chrono::system_clock::time_point Since;
  };
  struct Snapshot {
    // Oldest first; empty while the source is up.
    std::vector<Fault> Faults;
    // Failures counted since the start, by kind, in the order the kinds were
    // first seen.
    std::vector<std::pair<std::string, std::int64_t>> Failures;

    [[nodiscard]] bool up() const { return Faults.empty(); }
  };
  using Observer = std::function<void(const Snapshot&)>;

  // The source cannot work because of `kind`: counted, and shown with
  // `reason` (the newer reason of a kind at fault already replaces its old).
  void fault(std::string_view kind, std::string reason);
  // One failure of `kind` that leaves the source working (an attestation set
  // aside, say): counted, nothing shown.
  void failed(std::string_view kind);
  // The fault of `kind`, if any, is over.
  void recovered(std::string_view kind);

  [[nodiscard]] Snapshot snapshot() const;

  // Called after each change with the state then; set once, before the
  // source runs.
  void setObserver(Observer observer) { observer_ = std::move(observer); }

 private:
  void notify();
  void countLocked(std::string_view kind);

  Observer observer_;
  std::mutex notifyMu_;  // one observer call at a time, in the order of changes
  mutable std::mutex mu_;
  // State below is protected by mu_.
  Snapshot state_;
};

}  // namespace zorvik::batches

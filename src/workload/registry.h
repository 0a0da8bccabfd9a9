// The workload registry: keeps the node's workloads in priority order and runs
// them, pass after pass, in a task of its own.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/bounded_queue.h"
#include "gpu/gpu.h"
#include "platform/rw_lock.h"
#include "workload/workload.h"

namespace zorvik::workload {

// Thread-safe: Register and IsEnabled may be called from any thread, also
// while Run is going. Run is meant to be called once, from a task of its own.
// The registry shares ownership of its workloads; it is made at start-up and
// lives until the process ends.
class Registry {
 public:
  // How the scheduler pauses after a pass in which no workload reported.
  // Replaceable so that tests need not wait real seconds.
  using Sleeper = std::function<void(std::chrono::milliseconds)>;
  static constexpr std::chrono::milliseconds kIdlePause{2000};

  // An empty registry for a node that offers `caps`. `sleep` defaults to a
  // plain sleep of the calling thread.
  explicit Registry(gpu::Capability caps, Sleeper sleep = {});
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Adds `w` when w->Eligible(caps) answers true (asked before any lock is
  // taken); an ineligible workload is dropped silently. There is no duplicate
  // check: a workload registered twice stands twice. The list is then
  // re-sorted by Priority, highest first (equal priorities in no defined
  // order). A workload added while Run is going takes part from its next pass.
  void Register(std::shared_ptr<Workload> w);

  // True unless `name` is marked disabled. Nothing marks a name disabled in
  // this version, so the answer is always true.
  [[nodiscard]] bool IsEnabled(std::string_view name) const;

  // The scheduling loop. At the top of each pass it looks at `stop` (without
  // waiting) and returns when it is raised. A pass runs the enabled workloads
  // of a snapshot of the list, highest priority first, until one returns a
  // named Result without an error; that Result is put into `results` (waiting
  // for room) and the next pass begins at once. Errors and unnamed Results are
  // dropped silently. A pass that forwarded nothing ends with a 2-second
  // pause that the signal does not cut short. No lock is held while a
  // workload runs, while waiting for room or while pausing.
  void Run(std::stop_token stop, BoundedQueue<Result>& results);

  // The registered workloads in schedule order (a snapshot).
  [[nodiscard]] std::vector<std::shared_ptr<Workload>> workloads() const;

 private:
  const gpu::Capability caps_;  // written only at construction: read without the lock
  const Sleeper sleep_;

  // Not std::shared_mutex: see platform/rw_lock.h for why.
  mutable platform::RwLock mu_;
  // State below is protected by mu_.
  // Sorted by Priority, highest first. Only ever replaced whole (Register
  // swaps in a complete new list), so it never holds an empty entry.
  std::vector<std::shared_ptr<Workload>> workloads_;
  std::map<std::string, bool, std::less<>> disabled_;
};

// A new, empty registry for a node that offers `caps`, pausing with a real
// sleep. The node builds it with the mask 8.
[[nodiscard]] std::shared_ptr<Registry> NewRegistry(gpu::Capability caps);

}  // namespace zorvik::workload

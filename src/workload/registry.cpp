#include "workload/registry.h"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <utility>

namespace zorvik::workload {

Registry::Registry(gpu::Capability caps, Sleeper sleep)
    : caps_(caps),
      sleep_(sleep ? std::move(sleep)
                   : Sleeper([](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); })) {
}

std::shared_ptr<Registry> NewRegistry(gpu::Capability caps) {
  return std::make_shared<Registry>(caps);
}

void Registry::Register(std::shared_ptr<Workload> w) {
  if (w == nullptr || !w->Eligible(caps_))
    return;

  std::unique_lock lock(mu_);
  // Each priority is asked once per sort and the sort orders the answers, so
  // a workload whose Priority changes while the sort runs cannot hand the sort
  // an inconsistent ordering. The new order is built beside the shared list
  // and swapped in whole: the shared list never holds a moved-from entry.
  std::vector<std::pair<std::int64_t, std::shared_ptr<Workload>>> ranked;
  ranked.reserve(workloads_.size() + 1);
  for (const auto& entry : workloads_)
    ranked.emplace_back(entry->Priority(), entry);
  const std::int64_t priority = w->Priority();
  ranked.emplace_back(priority, std::move(w));
  std::sort(ranked.begin(), ranked.end(),
            [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<std::shared_ptr<Workload>> next;
  next.reserve(ranked.size());
  for (auto& entry : ranked)
    next.push_back(std::move(entry.second));
  workloads_.swap(next);
}

bool Registry::IsEnabled(std::string_view name) const {
  std::shared_lock lock(mu_);
  const auto it = disabled_.find(name);
  return it == disabled_.end() || !it->second;
}

std::vector<std::shared_ptr<Workload>> Registry::workloads() const {
  std::shared_lock lock(mu_);
  return workloads_;
}

void Registry::Run(std::stop_token stop, BoundedQueue<Result>& results) {
  while (!stop.stop_requested()) {
    const std::vector<std::shared_ptr<Workload>> pass = workloads();
    bool forwarded = false;
    for (const auto& w : pass) {
      if (!IsEnabled(w->Name()))
        continue;
      zorvik::Result<Result> outcome = w->Run(stop);
      if (!outcome || outcome->WorkloadName.empty())
        continue;
      // A put abandoned because the signal was raised ends the loop at the
      // top of the next pass; nothing waits for the Result any more.
      results.put(std::move(*outcome), stop);
      forwarded = true;
      break;
    }
    if (!forwarded)
      sleep_(kIdlePause);
  }
}

}  // namespace zorvik::workload

// The result logger: one log line for every Result that the scheduling loop
// forwards.
#pragma once

#include <functional>
#include <stop_token>
#include <string>

#include "base/bounded_queue.h"
#include "workload/workload.h"

namespace zorvik::cmd {

// The log message of one Result:
//   [<WorkloadName>] ok=<true|false> dur=<DurationMS>ms note=<Note quoted>
// The note is quoted (base/quote.h), so a line break or a quote in it cannot
// split or end the log line. The other fields are not shown. Pure.
[[nodiscard]] std::string resultMessage(const workload::Result& r);

// Told of every Result right after its line was logged, on the logger's thread.
using ResultObserver = std::function<void(const workload::Result&)>;

// Task 3 of the daemon and the only reader of `results`: takes Results one by
// one, logs each with logLine and then tells `observer` (when given). Returns
// only when `stop` is raised; Results still queued then are not logged.
// `results` must outlive the call.
void drainResults(std::stop_token stop, BoundedQueue<workload::Result>& results,
                  const ResultObserver& observer = {});

}  // namespace zorvik::cmd

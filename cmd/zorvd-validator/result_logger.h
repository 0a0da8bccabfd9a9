// The result logger: one log line for every Result that the scheduling loop
// forwards.
#pragma once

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

// Task 3 of the daemon and the only reader of `results`: takes Results one by
// one and logs each with logLine. Returns only when `stop` is raised; Results
// still queued then are not logged. `results` must outlive the call.
void drainResults(std::stop_token stop, BoundedQueue<workload::Result>& results);

}  // namespace zorvik::cmd

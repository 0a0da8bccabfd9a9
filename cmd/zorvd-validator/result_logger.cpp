/*
 * Formats results as log lines and runs the loop that takes them from the queue, logs them and
 * passes them on.
 */
#include "zorvd-validator/result_logger.h"

#include "base/json_write.h"
#include "base/log.h"
#include "base/quote.h"

namespace zorvik::cmd {

std::string resultMessage(const workload::Result& r) {
  std::string msg;
  // The fixed text takes at most 24 characters and the quotes two, which leaves six of the 32 for
  // the duration; escapes in the note may still make the string grow.
  msg.reserve(32 + r.WorkloadName.size() + r.Note.size());
  msg += '[';
  msg += r.WorkloadName;
  msg += r.OK ? "] ok=true dur=" : "] ok=false dur=";
  json::appendInt(msg, r.DurationMS);
  msg += "ms note=";
  appendQuoted(msg, r.Note);
  return msg;
}

void drainResults(std::stop_token stop, BoundedQueue<workload::Result>& results,
                  const ResultObserver& observer) {
  while (std::optional<workload::Result> r = results.take(stop)) {
    logLine(resultMessage(*r));
    if (observer)
      observer(*r);
  }
}

}  // namespace zorvik::cmd

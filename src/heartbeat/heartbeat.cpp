/*
 * Turns the dispatcher's heartbeat_sec into a period and runs the loop that reports at that pace.
 * Run waits on the ticker, fills a request from its start time and the job counter, sends it
 * through Client, then logs a failure and tells the observer. The counter is atomic because other
 * threads change it while the loop runs.
 */
#include "heartbeat/heartbeat.h"

#include "base/log.h"
#include "heartbeat/ticker.h"

namespace zorvik::heartbeat {

std::chrono::nanoseconds periodFromAnswer(std::int64_t heartbeatSec) {
  if (heartbeatSec < 0 || heartbeatSec > kMaxHeartbeatSec) {
    logLine("warn: dispatcher heartbeat_sec " + std::to_string(heartbeatSec) +
            " out of range; using 60 seconds");
    return kDefaultPeriod;
  }
  if (heartbeatSec == 0)
    return kDefaultPeriod;
  return std::chrono::seconds(heartbeatSec);
}

void Beat::Run(std::stop_token stop) {
  startedAt_ = std::chrono::steady_clock::now();
  Ticker ticker(Interval > std::chrono::nanoseconds::zero() ? Interval : kDefaultPeriod,
                startedAt_);
  while (ticker.wait(stop)) {
    const auto elapsed = std::chrono::steady_clock::now() - startedAt_;
    dispatcher::HeartbeatReq request;
    request.ProviderID = ProviderID;
    // Whole seconds, truncated.
    request.UptimeSec = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
    // Relaxed order is enough, as the count stands alone and publishes no other data.
    request.JobsActive = jobsActive_.load(std::memory_order_relaxed);
    const Result<void> outcome = Client.Heartbeat(stop, Token, request);
    if (!outcome)
      logLine("heartbeat: " + outcome.error().message());
    if (observer_ && !stop.stop_requested())
      observer_(outcome);
  }
}

void Beat::JobStarted() {
  jobsActive_.fetch_add(1, std::memory_order_relaxed);
}

void Beat::JobFinished() {
  std::int64_t n = jobsActive_.load(std::memory_order_relaxed);
  // A failed exchange reloads n, so the test against zero is repeated on the current count.
  while (n > 0 && !jobsActive_.compare_exchange_weak(n, n - 1, std::memory_order_relaxed)) {
  }
}

}  // namespace zorvik::heartbeat

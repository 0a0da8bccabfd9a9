#include "heartbeat/heartbeat.h"

#include <random>

#include "base/log.h"
#include "heartbeat/ticker.h"

namespace zorvik::heartbeat {

std::chrono::nanoseconds periodFromAnswer(std::int64_t heartbeatSec) {
  if (heartbeatSec < 0 || heartbeatSec > kMaxHeartbeatSec) {
    logLine("warn: dispatcher heartbeat_sec " + std::to_string(heartbeatSec) +
            " out of range; using " + std::to_string(kDefaultHeartbeatSec) + " seconds");
    return kDefaultPeriod;
  }
  if (heartbeatSec == 0)
    return kDefaultPeriod;
  return std::chrono::seconds(heartbeatSec);
}

void Beat::Run(std::stop_token stop) {
  startedAt_ = std::chrono::steady_clock::now();
  std::chrono::nanoseconds period =
      Interval > std::chrono::nanoseconds::zero() ? Interval : kDefaultPeriod;
  Ticker ticker(period, startedAt_);
  while (ticker.wait(stop)) {
    const auto elapsed = std::chrono::steady_clock::now() - startedAt_;
    dispatcher::HeartbeatReq request;
    request.ProviderID = ProviderID;
    // Whole seconds, truncated.
    request.UptimeSec = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
    request.JobsActive = jobsActive_.load(std::memory_order_relaxed);
    const auto sentAt = std::chrono::steady_clock::now();
    const Result<void> outcome = Client.Heartbeat(stop, credential_->token(), request);
    const auto roundTrip = std::chrono::steady_clock::now() - sentAt;
    if (!outcome)
      logLine("heartbeat: " + outcome.error().message());
    if (stop.stop_requested())
      continue;
    if (observer_)
      observer_(outcome, roundTrip);
    if (renewalUnproven_) {
      // The first heartbeat after registering again tells whether that
      // helped: refused once more, it counts as a failed try and backs off.
      renewalUnproven_ = false;
      if (outcome)
        renewFailures_ = 0;
      else if (isUnauthorized(outcome.error()))
        backOff(period, "the heartbeat after registering again was refused too");
    }
    if (!outcome && reregister_ && isUnauthorized(outcome.error()) &&
        std::chrono::steady_clock::now() >= nextRenewal_) {
      const auto next = renew(stop, period);
      if (next != period) {
        period = next;
        ticker = Ticker(period);
      }
    }
  }
}

void Beat::enableReregistration(Reregister again, RenewalObserver renewed) {
  reregister_ = std::move(again);
  renewed_ = std::move(renewed);
}

std::chrono::nanoseconds Beat::renew(std::stop_token stop, std::chrono::nanoseconds period) {
  Result<Renewal> renewal = reregister_(stop);
  if (stop.stop_requested())
    return period;
  if (!renewal) {
    backOff(period, renewal.error().message());
    return period;
  }
  // The count of failed tries stands until a heartbeat with the new token
  // gets through.
  renewalUnproven_ = true;
  nextRenewal_ = {};
  credential_->replace(renewal->Token);
  logLine("registered again with pool after a refused heartbeat");
  if (renewed_)
    renewed_(*renewal);
  return renewal->Period > std::chrono::nanoseconds::zero() ? renewal->Period : kDefaultPeriod;
}

void Beat::backOff(std::chrono::nanoseconds period, const std::string& why) {
  ++renewFailures_;
  // Each loop draws its own: nodes refused at the same moment must not
  // come back at the same moment.
  thread_local std::mt19937_64 draws{std::random_device{}()};
  const double unit = std::uniform_real_distribution<double>(0.0, 1.0)(draws);
  nextRenewal_ = std::chrono::steady_clock::now() + reregisterWait(period, renewFailures_, unit);
  logLine("re-register: " + why);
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

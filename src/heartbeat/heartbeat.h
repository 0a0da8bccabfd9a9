// The heartbeat loop: tells the dispatcher once per period that the provider
// is alive.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <utility>

#include "dispatcher/client.h"

namespace zorvik::heartbeat {

// The period used when the dispatcher gives none (0) or one that cannot be
// used.
inline constexpr std::chrono::nanoseconds kDefaultPeriod = std::chrono::seconds(60);

// The largest heartbeat_sec whose period still fits a signed 64-bit count of
// nanoseconds.
inline constexpr std::int64_t kMaxHeartbeatSec = 9'223'372'036;

// The heartbeat period for the registration answer's heartbeat_sec: that many
// seconds; 60 s for 0. A negative value or one above kMaxHeartbeatSec cannot
// be a period: it gives 60 s as well and logs one line
// "warn: dispatcher heartbeat_sec <n> out of range; using 60 seconds".
[[nodiscard]] std::chrono::nanoseconds periodFromAnswer(std::int64_t heartbeatSec);

// The record that drives the loop. ProviderID, Token, Interval and Client are
// set before Run starts and not changed afterwards; Client must outlive the
// loop. Run is called once, on the loop's own thread; JobStarted and
// JobFinished may be called from any thread.
class Beat {
 public:
  // Told the outcome of every heartbeat, on the loop's thread, right after it
  // returned (and after a failure was logged). Not told of a heartbeat that
  // ended while the cancellation signal was raised: the process is ending
  // then. The loop waits for it, so it must not take long.
  using Observer = std::function<void(const Result<void>& outcome)>;

  Beat(std::string providerID, std::string token, std::chrono::nanoseconds interval,
       dispatcher::Client& client, Observer observer = {})
      : ProviderID(std::move(providerID)),
        Token(std::move(token)),
        Interval(interval),
        Client(client),
        observer_(std::move(observer)) {}

  Beat(const Beat&) = delete;
  Beat& operator=(const Beat&) = delete;

  // Sends one heartbeat per tick of a ticker with period Interval, the first
  // one period after the start, until `stop` is raised; returns at once when
  // it is raised during a wait, without a final heartbeat. A failed heartbeat
  // is logged as "heartbeat: <error>" and the loop goes on at the same period.
  // Heartbeats never overlap; a heartbeat slower than the period is followed
  // at once by one more, then the period resumes. A non-positive Interval is
  // taken as 60 s.
  void Run(std::stop_token stop);

  // Count the jobs under way, reported in every heartbeat. JobFinished never
  // takes the count below zero.
  void JobStarted();
  void JobFinished();

  const std::string ProviderID;
  const std::string Token;
  const std::chrono::nanoseconds Interval;
  dispatcher::Client& Client;

 private:
  std::chrono::steady_clock::time_point startedAt_;  // written and read by Run only
  std::atomic<std::int64_t> jobsActive_{0};
  const Observer observer_;
};

}  // namespace zorvik::heartbeat

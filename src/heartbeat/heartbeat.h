// The heartbeat loop: tells the dispatcher once per period that the provider
// is alive.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <utility>

#include "dispatcher/client.h"
#include "dispatcher/credential.h"
#include "heartbeat/period.h"
#include "heartbeat/reregister.h"

namespace zorvik::heartbeat {

// The largest heartbeat_sec whose period still fits a signed 64-bit count of
// nanoseconds.
inline constexpr std::int64_t kMaxHeartbeatSec = 9'223'372'036;

// The heartbeat period for the registration answer's heartbeat_sec: that many
// seconds; kDefaultPeriod (period.h) for 0. A negative value or one above
// kMaxHeartbeatSec cannot be a period: it gives kDefaultPeriod as well and
// logs one line "warn: dispatcher heartbeat_sec <n> out of range; using 60
// seconds" (the figure being kDefaultHeartbeatSec).
[[nodiscard]] std::chrono::nanoseconds periodFromAnswer(std::int64_t heartbeatSec);

// The record that drives the loop. ProviderID, the token, Interval and Client
// are set at construction and not changed afterwards; Client must outlive the
// loop. The token is the registration's worker token, a secret kept private:
// each heartbeat sends what credential() holds, which starts as that token and
// is replaced only by a re-registration. Run is called once, on the loop's own thread; the setters
// below are called before it starts; JobStarted and JobFinished may be called
// from any thread.
class Beat {
 public:
  // Told the outcome of every heartbeat and the time its request took, on
  // the loop's thread, right after it returned (and after a failure was
  // logged). Not told of a heartbeat that ended while the cancellation
  // signal was raised: the process is ending then. The loop waits for it,
  // so it must not take long.
  using Observer =
      std::function<void(const Result<void>& outcome, std::chrono::nanoseconds roundTrip)>;
  // Told of every successful re-registration, on the loop's thread.
  using RenewalObserver = std::function<void(const Renewal& renewal)>;

  Beat(std::string providerID, std::string token, std::chrono::nanoseconds interval,
       dispatcher::Client& client, Observer observer = {})
      : ProviderID(std::move(providerID)),
        Interval(interval),
        Client(client),
        token_(std::move(token)),
        credential_(std::make_shared<dispatcher::Credential>(token_)),
        observer_(std::move(observer)) {}

  Beat(const Beat&) = delete;
  Beat& operator=(const Beat&) = delete;

  // Sends one heartbeat per tick of a ticker with period Interval, the first
  // one period after the start, until `stop` is raised; returns at once when
  // it is raised during a wait, without a final heartbeat. A failed heartbeat
  // is logged as "heartbeat: <error>" and the loop goes on at the same period.
  // Heartbeats never overlap; a heartbeat slower than the period is followed
  // at once by one more, then the period resumes. A non-positive Interval is
  // taken as kDefaultPeriod.
  void Run(std::stop_token stop);

  // Re-registration: with `again` set, a heartbeat answered 401 makes the
  // loop call it, right after that heartbeat. On success the loop logs
  // "registered again with pool after a refused heartbeat", puts the new
  // token into credential(), goes on at the new period from now and tells
  // `renewed`. On failure it logs "re-register: <error>" and tries again at
  // the first 401 that comes after reregisterWait(period, failures, draw)
  // has passed; the heartbeats go on at their period meanwhile. Without it,
  // a 401 is a failure like any other.
  void enableReregistration(Reregister again, RenewalObserver renewed = {});

  // The credential the loop sends, shared with other tasks that need it.
  [[nodiscard]] std::shared_ptr<dispatcher::Credential> credential() const { return credential_; }

  // Count the jobs under way, reported in every heartbeat. JobFinished never
  // takes the count below zero.
  void JobStarted();
  void JobFinished();

  const std::string ProviderID;
  const std::chrono::nanoseconds Interval;
  dispatcher::Client& Client;

 private:
  // The registration's worker token, which credential_ starts from.
  const std::string token_;
  std::chrono::steady_clock::time_point startedAt_;  // written and read by Run only
  // Tries to register again after a 401; returns the period to go on at.
  std::chrono::nanoseconds renew(std::stop_token stop, std::chrono::nanoseconds period);
  // Counts a failed try, logs "re-register: <why>" and sets when the next may
  // be made.
  void backOff(std::chrono::nanoseconds period, const std::string& why);

  std::atomic<std::int64_t> jobsActive_{0};
  const std::shared_ptr<dispatcher::Credential> credential_;
  const Observer observer_;
  Reregister reregister_;
  RenewalObserver renewed_;
  // Written and read by Run only: failed tries in a row and the earliest
  // moment of the next one.
  int renewFailures_ = 0;
  bool renewalUnproven_ = false;  // registered again; no heartbeat has been judged since
  std::chrono::steady_clock::time_point nextRenewal_{};
};

}  // namespace zorvik::heartbeat

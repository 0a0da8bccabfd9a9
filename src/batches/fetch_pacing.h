// When the batch source asks the dispatcher for a batch, so that a pool of
// nodes started together does not hit the fetch endpoint all at once:
//
//  - Pacing by the dispatcher: a Retry-After (retry.h: seconds or an
//    HTTP-date, at most an hour) on a 204, 429 or 503 answer means no fetch
//    before then; the runs in between report "no batch pending" without a
//    request. A value that cannot be read is ignored (the caller logs it).
//  - Back-off: after a fetch that failed (429, 5xx, any other status the
//    protocol does not give, no answer) the next one waits an exponential
//    back-off with full jitter (Backoff), from one run's wait up to ten
//    minutes, and never less than a Retry-After of a 429 or 503.
//  - Jitter: a fetch that follows a run without a batch first waits a random
//    part, uniform from zero, of up to a tenth of the wait it follows (the
//    run's wait, or the pause the dispatcher asked for when that was longer),
//    so that nodes in step drift apart. The first fetch after start, and one
//    after a run that had a batch, go at once.
//
// Pure: the caller passes the clocks' readings in and sleeps itself; the
// random source is injected. One thread at a time.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "batches/retry.h"

namespace zorvik::batches {

// The most of one wait that its jitter takes: a tenth.
inline constexpr int kJitterDivisor = 10;
// The longest back-off of the fetch.
inline constexpr std::chrono::milliseconds kMaxFetchBackoff = std::chrono::minutes(10);

class FetchPacing {
 public:
  using Clock = std::chrono::steady_clock;
  using Random = Backoff::Random;

  // `runWait`: how long a run without a batch waits before the next run.
  // `random` draws uniformly from [0, bound] (null: a seeded engine).
  explicit FetchPacing(std::chrono::milliseconds runWait, Random random = {});

  // What the source does before a fetch at `now`.
  struct Plan {
    bool Fetch = true;                    // false: paused by the dispatcher; no request in this run
    std::chrono::milliseconds Jitter{0};  // when Fetch: wait this long first
  };
  [[nodiscard]] Plan beforeFetch(Clock::time_point now);

  // How a fetch ended: the answer's status (0: none came) and its
  // Retry-After as sent, at `now` (`wallNow` reads an HTTP-date).
  // Returns false when a Retry-After it would have honoured cannot be read.
  [[nodiscard]] bool answered(long status, const std::optional<std::string>& retryAfter,
                              Clock::time_point now, std::chrono::system_clock::time_point wallNow);

  // No fetch before this moment (the epoch of the clock when none is due).
  [[nodiscard]] Clock::time_point notBefore() const { return notBefore_; }

 private:
  void pause(Clock::time_point now, std::chrono::milliseconds wait);

  const std::chrono::milliseconds runWait_;
  Random random_;
  Backoff backoff_;
  Clock::time_point notBefore_{};
  std::chrono::milliseconds lastPause_{0};  // the pause that ends before the next fetch
  bool lastRunHadBatch_ = true;             // so that the first fetch goes at once
};

}  // namespace zorvik::batches

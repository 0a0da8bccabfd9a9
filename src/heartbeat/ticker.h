// A periodic ticker on the monotonic clock that keeps at most one tick waiting.
#pragma once

#include <chrono>
#include <stop_token>

#include "base/cancel.h"

namespace zorvik::heartbeat {

// Ticks fall due at start + k * period (k = 1, 2, ...). A tick that falls due
// while the owner is busy waits for it; every further tick that falls due
// meanwhile is dropped, so a slow owner gets one tick at once and is then back
// on the original phase, never a burst. A tick that would fall due beyond the
// monotonic clock's range never does: the wait then ends only on the stop
// token. Used by one thread; not thread-safe.
class Ticker {
 public:
  using Clock = MonotonicClock;

  // Starts ticking now. `period` must be positive; any positive period is
  // taken, up to std::chrono::nanoseconds::max().
  explicit Ticker(std::chrono::nanoseconds period, Clock::time_point start = Clock::now())
      : period_(period), next_(addSaturating(start, period)) {}

  // Waits for the next tick. Returns true on a tick; false, at once, when
  // `stop` is raised (also when it already was on entry).
  bool wait(std::stop_token stop);

 private:
  std::chrono::nanoseconds period_;
  Clock::time_point next_;  // when the next tick falls due; Clock's largest point: never
};

}  // namespace zorvik::heartbeat

// Waiting on the cancellation signal, and deadlines on the monotonic clock.
//
// The daemon's cancellation signal is one std::stop_source owned by main; the
// tasks receive its std::stop_token. The signal is raised once, at shutdown,
// and never lowered. Every wait that must end on it takes the token.
//
// A deadline is a time point of std::chrono::steady_clock. Its count of ticks
// is a signed 64-bit integer, so "now plus a period" overflows for periods
// that the dispatcher may hand out (a heartbeat period of 9223372036 seconds
// is the largest that fits the count at all, and the clock's own reading
// comes on top). Deadlines are therefore made with addSaturating, which gives
// the clock's largest time point instead of wrapping into the past, and
// sleepUntil takes that point as "never".
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace zorvik {

using MonotonicClock = std::chrono::steady_clock;

// `t` moved on by `d`, saturated at the clock's smallest and largest time
// points instead of overflowing (also when `d` alone is beyond the clock's
// count of ticks). `d` may be of any unit down to the clock's tick.
template <typename Rep, typename Period>
[[nodiscard]] MonotonicClock::time_point addSaturating(MonotonicClock::time_point t,
                                                       std::chrono::duration<Rep, Period> d) {
  using Ticks = MonotonicClock::duration;
  using Given = std::chrono::duration<Rep, Period>;
  if (d > std::chrono::duration_cast<Given>(Ticks::max()))
    return MonotonicClock::time_point::max();
  if (d < std::chrono::duration_cast<Given>(Ticks::min()))
    return MonotonicClock::time_point::min();
  const auto step = std::chrono::duration_cast<Ticks>(d);
  const Ticks since = t.time_since_epoch();
  if (step > Ticks::zero() && since > Ticks::max() - step)
    return MonotonicClock::time_point::max();
  if (step < Ticks::zero() && since < Ticks::min() - step)
    return MonotonicClock::time_point::min();
  return t + step;
}

// Sleeps until `deadline` or until `stop` is raised, whichever comes first.
// Returns true when the deadline passed, false when the signal ended the wait
// (also when it was already raised on entry). The clock's largest time point
// never passes: the wait then ends only on the signal.
[[nodiscard]] inline bool sleepUntil(std::stop_token stop, MonotonicClock::time_point deadline) {
  // No single wait reaches further ahead than this. A standard library may
  // carry a steady deadline over to another clock by adding the distance to
  // that clock's reading, which a far deadline would overflow in turn.
  constexpr auto kLongestWait = std::chrono::hours(1);
  // The callback takes mu before it notifies, and the loop looks at the token
  // under mu and releases it only inside the wait, so a stop raised at any
  // moment ends the wait. (condition_variable_any's own stop-token wait, in
  // the standard library this is built with, notifies without the caller's
  // mutex and can miss a stop raised just before it waits.) The callback is
  // made before the lock is taken and ended after it is released.
  std::mutex mu;
  std::condition_variable cv;
  std::stop_callback wake(stop, [&] {
    std::lock_guard held(mu);
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  for (;;) {
    if (stop.stop_requested())
      return false;
    const auto now = MonotonicClock::now();
    if (now >= deadline)
      return true;
    // Nothing notifies cv but the stop token; the loop takes care of spurious
    // wake-ups and of the end of each partial wait.
    cv.wait_until(lock, std::min(deadline, now + kLongestWait));
  }
}

// Sleeps for `d` or until `stop` is raised, whichever comes first. Returns true
// when the full duration passed, false when the signal ended the wait (also
// when it was already raised on entry). A duration too long for the clock
// waits for the signal only.
template <typename Rep, typename Period>
[[nodiscard]] bool sleepFor(std::stop_token stop, std::chrono::duration<Rep, Period> d) {
  return sleepUntil(stop, addSaturating(MonotonicClock::now(), d));
}

}  // namespace zorvik

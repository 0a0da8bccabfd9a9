// Waiting on the cancellation signal.
//
// The daemon's cancellation signal is one std::stop_source owned by main; the
// tasks receive its std::stop_token. The signal is raised once, at shutdown,
// and never lowered. Every wait that must end on it takes the token.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace zorvik {

// Sleeps for `d` or until `stop` is raised, whichever comes first. Returns true
// when the full duration passed, false when the signal ended the wait (also
// when it was already raised on entry).
template <typename Rep, typename Period>
[[nodiscard]] bool sleepFor(std::stop_token stop, std::chrono::duration<Rep, Period> d) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_for(lock, stop, d, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace zorvik

#include "heartbeat/ticker.h"

#include <condition_variable>
#include <mutex>

namespace zorvik::heartbeat {

bool Ticker::wait(std::stop_token stop) {
  if (stop.stop_requested())
    return false;
  const auto now = Clock::now();
  if (next_ > now) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // Nothing notifies cv but the stop token; the predicate keeps spurious
    // wake-ups from ending the wait early.
    while (!cv.wait_until(lock, stop, next_, [&] { return Clock::now() >= next_; })) {
      if (stop.stop_requested())
        return false;
    }
    next_ += period_;
    return true;
  }
  // One tick has been waiting; drop every later one that is already due.
  const auto missed = (now - next_) / period_;
  next_ += period_ * (missed + 1);
  return true;
}

}  // namespace zorvik::heartbeat

#include "heartbeat/ticker.h"

namespace zorvik::heartbeat {

bool Ticker::wait(std::stop_token stop) {
  if (stop.stop_requested())
    return false;
  const auto now = Clock::now();
  if (next_ > now) {
    if (!sleepUntil(stop, next_))
      return false;
    next_ = addSaturating(next_, period_);
    return true;
  }
  // One tick has been waiting; drop every later one that is already due.
  // period_ * missed stays below now - next_, so only the last step can
  // leave the clock's range.
  const auto missed = (now - next_) / period_;
  next_ = addSaturating(next_ + period_ * missed, period_);
  return true;
}

}  // namespace zorvik::heartbeat

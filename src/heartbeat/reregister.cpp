#include "heartbeat/reregister.h"

#include <algorithm>

namespace zorvik::heartbeat {

bool isUnauthorized(const Error& heartbeatError) {
  return heartbeatError.httpStatus() == 401;
}

std::chrono::nanoseconds reregisterCeiling(std::chrono::nanoseconds period, int failures) {
  std::chrono::nanoseconds ceiling =
      period > std::chrono::nanoseconds::zero() ? period : std::chrono::seconds(1);
  for (int i = 1; i < failures && ceiling < kMaxReregisterWait; ++i)
    ceiling *= 2;
  return std::min(ceiling, kMaxReregisterWait);
}

std::chrono::nanoseconds reregisterWait(std::chrono::nanoseconds period, int failures,
                                        double unit) {
  const double u = std::clamp(unit, 0.0, 1.0);
  const auto ceiling = reregisterCeiling(period, failures);
  return std::chrono::nanoseconds(
      static_cast<std::chrono::nanoseconds::rep>(static_cast<double>(ceiling.count()) * u));
}

}  // namespace zorvik::heartbeat

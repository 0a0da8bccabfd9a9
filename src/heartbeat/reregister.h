// Registering again when the dispatcher no longer knows the worker token (it
// restarted and forgot its tokens): the rules the heartbeat loop follows.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>

#include "base/error.h"

namespace zorvik::heartbeat {

// The longest wait between two tries.
inline constexpr std::chrono::nanoseconds kMaxReregisterWait = std::chrono::minutes(10);

// Whether a heartbeat failed because the dispatcher answered 401: the one
// outcome that starts a re-registration.
[[nodiscard]] bool isUnauthorized(const Error& heartbeatError);

// The upper bound of the wait after `failures` (>= 1) failed tries in a row:
// one `period` after the first, doubling after each further one, never above
// kMaxReregisterWait. A non-positive period counts as one second.
[[nodiscard]] std::chrono::nanoseconds reregisterCeiling(std::chrono::nanoseconds period,
                                                         int failures);

// The wait itself, with full jitter: `unit` (in [0, 1], a uniform random
// draw) times the ceiling, so that a pool of nodes refused at the same moment
// spreads its tries out instead of coming back in lockstep.
[[nodiscard]] std::chrono::nanoseconds reregisterWait(std::chrono::nanoseconds period, int failures,
                                                      double unit);

// What a successful re-registration hands back.
struct Renewal {
  std::string Token;
  std::chrono::nanoseconds Period{};
};

// Registers the provider again (bounded by the client's time limit and by
// `stop`). Called on the heartbeat loop's thread.
using Reregister = std::function<Result<Renewal>(std::stop_token stop)>;

}  // namespace zorvik::heartbeat

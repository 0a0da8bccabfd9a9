// The heartbeat period that stands when the dispatcher gives none (0) or one
// that cannot be a period: the loop runs at it, its warning names it and the
// status page judges the heartbeats by it. Header only and without
// dependencies, so that the views of the node's state take it without the
// loop.
#pragma once

#include <chrono>
#include <cstdint>

namespace zorvik::heartbeat {

inline constexpr std::int64_t kDefaultHeartbeatSec = 60;
inline constexpr std::chrono::nanoseconds kDefaultPeriod =
    std::chrono::seconds(kDefaultHeartbeatSec);

}  // namespace zorvik::heartbeat

// How many processors this process may run on.
#pragma once

namespace zorvik::platform {

// The processors the system lets this process run on (its affinity: fewer
// than the machine has under taskset, a container's CPU set or a Windows job),
// at least 1.
[[nodiscard]] unsigned usableProcessors();

}  // namespace zorvik::platform

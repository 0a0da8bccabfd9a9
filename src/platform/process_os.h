// What process.cpp needs from each platform's process unit.
#pragma once

namespace zorvik::platform::detail {

// Ends the process at once with `status`: nothing is flushed and nothing else
// runs.
[[noreturn]] void endProcess(int status);

}  // namespace zorvik::platform::detail

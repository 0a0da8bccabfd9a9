// Time stamps in the RFC 3339 form that the system's JSON records carry.
// Pure (no time zone database, no C library call); safe on any thread.
#pragma once

#include <chrono>
#include <string>

namespace zorvik {

// "YYYY-MM-DDTHH:MM:SSZ": UTC, whole seconds (the fraction is dropped, never
// rounded up), e.g. "2024-05-01T12:34:56Z". Years outside 0000-9999 are not
// expected from a system clock and are written with as many digits as needed.
[[nodiscard]] std::string rfc3339UTC(std::chrono::system_clock::time_point when);

}  // namespace zorvik

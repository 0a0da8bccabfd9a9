// Points in time as text for files and answers that other programs read.
#pragma once

#include <chrono>
#include <string>

namespace zorvik {

// RFC 3339 in UTC to the second, e.g. "2024-05-01T12:34:56Z"; the fraction of
// a second is dropped (rounded toward the past, also before 1970). Pure and
// independent of the machine's time zone.
[[nodiscard]] std::string rfc3339(std::chrono::system_clock::time_point when);

}  // namespace zorvik

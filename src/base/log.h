// The process-wide logger: date- and time-stamped lines on standard error.
#pragma once

#include <ctime>
#include <functional>
#include <string>
#include <string_view>

namespace zorvik {

// "YYYY/MM/DD HH:MM:SS <message>" in local time, with a line end added when the
// message lacks one. Pure; exposed for tests.
[[nodiscard]] std::string formatLogLine(std::time_t when, std::string_view message);

// Writes one line through the process-wide logger. Safe to call from any
// thread: each line is formatted first and then written whole, with one write,
// under the logger's lock, so lines never mix.
void logLine(std::string_view message);

// Replaces where log lines go (standard error by default). For tests only; the
// sink is called under the logger's lock with one complete line. Pass an empty
// function to restore standard error.
void setLogSinkForTest(std::function<void(std::string_view)> sink);

}  // namespace zorvik

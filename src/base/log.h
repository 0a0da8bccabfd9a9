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

// Logs `message` as one line, flushes standard output and standard error,
// and ends the process at once with exit status 1: no destructors, no
// clean-up, nothing else runs. For fatal start-up failures only.
[[noreturn]] void logFatal(std::string_view message);

// Ends the process at once with `status` after flushing standard output and
// standard error. Running tasks are not awaited and no destructors run, so no
// task can race the process's teardown.
[[noreturn]] void exitNow(int status);

// Replaces where log lines go (standard error by default). For tests only; the
// sink is called under the logger's lock with one complete line. Pass an empty
// function to restore standard error.
void setLogSinkForTest(std::function<void(std::string_view)> sink);

}  // namespace zorvik

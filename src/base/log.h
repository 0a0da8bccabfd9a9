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

// Where complete lines go: by default standard error, written with fwrite.
// The platform layer installs its own writer at start (the console on
// Windows, or a log file when the program runs as a service); it is called
// under the logger's lock with one complete line. nullptr restores the default.
using LogWriter = void (*)(std::string_view line);
void setLogWriter(LogWriter writer);

// Runs just before exitNow ends the process, with the exit status, after
// standard output and standard error have been flushed: the platform layer's
// last word (a service reports that it stopped; a console window left alone
// waits for the user). Set once, at start, before any other thread exists.
using ExitHook = void (*)(int status);
void setExitHook(ExitHook hook);

// Replaces where log lines go (standard error by default). For tests only; the
// sink is called under the logger's lock with one complete line and takes
// precedence over the writer. Pass an empty function to restore the writer.
void setLogSinkForTest(std::function<void(std::string_view)> sink);

}  // namespace zorvik

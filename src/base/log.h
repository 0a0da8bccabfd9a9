// The process-wide logger: date- and time-stamped lines on standard error.
#pragma once

#include <ctime>
#include <functional>
#include <string>
#include <string_view>

namespace zorvik {

// "YYYY/MM/DD HH:MM:SS <message>" and a line end, in local time. A line end
// that ends the message is that line's end; every other control character,
// invalid UTF-8 byte and non-printable character of the message is escaped as
// in quote() (base/quote.h: "\n", "\x1b", ...; the double quote and the
// backslash stay as they are), so that one message is always exactly one line
// of valid UTF-8, whatever a peer's text put into it. Pure; exposed for tests.
[[nodiscard]] std::string formatLogLine(std::time_t when, std::string_view message);

// Writes one line through the process-wide logger. Safe to call from any
// thread: each line is formatted first and then written whole, with one write,
// under the logger's lock, so lines never mix.
void logLine(std::string_view message);

// Where complete lines go: by default standard error, written with fwrite.
// The platform layer installs its own writer at start (the console on
// Windows, or a log file when the program runs as a service); it is called
// under the logger's lock with one complete line. nullptr restores the default.
using LogWriter = void (*)(std::string_view line);
void setLogWriter(LogWriter writer);

// Takes the logger's lock and never gives it back: every later logLine
// blocks. For the end of the process only (platform::exitNow).
void closeLogForExit();

// Replaces where log lines go (standard error by default). For tests only; the
// sink is called under the logger's lock with one complete line and takes
// precedence over the writer. Pass an empty function to restore the writer.
void setLogSinkForTest(std::function<void(std::string_view)> sink);

}  // namespace zorvik

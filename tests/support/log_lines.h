// Reading the log lines that our programs (zorvd-validator, zorvik-dispatcher)
// write to standard error: "YYYY/MM/DD HH:MM:SS message", one a line. Tests
// compare the messages, which do not change from run to run, and leave the
// date and time out. Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zorvik::test {

// The messages of the lines in `text` (split at '\n'), each without its
// "YYYY/MM/DD HH:MM:SS " prefix. A line without that prefix comes back as
// "<not a log line> " followed by the line, so that a comparison with the
// expected messages fails and shows it.
[[nodiscard]] std::vector<std::string> logMessages(std::string_view text);

// How many of `messages` begin with `prefix`.
[[nodiscard]] std::size_t countPrefixed(const std::vector<std::string>& messages,
                                        std::string_view prefix);

}  // namespace zorvik::test

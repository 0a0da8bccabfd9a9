/*
 * Cuts captured log text into lines and strips a time stamp of fixed shape from each, so that what
 * remains can be compared between runs.
 */
#include "support/log_lines.h"

#include <algorithm>
#include <cctype>

namespace zorvik::test {
namespace {

// A 'd' stands for any digit and every other character for itself. Its length is also the number
// of characters that logMessages cuts off.
constexpr std::string_view kPrefixShape = "dddd/dd/dd dd:dd:dd ";

// True when `line` begins with "YYYY/MM/DD HH:MM:SS ". Checked by hand: a
// regular expression would recurse per character over a 10 MiB line.
bool hasLogPrefix(std::string_view line) {
  if (line.size() < kPrefixShape.size())
    return false;
  // Only the shape counts, so "9999/99/99 99:99:99 " passes too.
  for (std::size_t i = 0; i < kPrefixShape.size(); ++i) {
    const bool digit = std::isdigit(static_cast<unsigned char>(line[i])) != 0;
    if (kPrefixShape[i] == 'd' ? !digit : line[i] != kPrefixShape[i])
      return false;
  }
  return true;
}

}  // namespace

std::vector<std::string> logMessages(std::string_view text) {
  std::vector<std::string> messages;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // A last line without '\n' still counts. In "a\n\nb" the empty middle line gives a message of
    // its own, while a final '\n' adds none.
    if (end == std::string_view::npos)
      end = text.size();
    const std::string_view line = text.substr(start, end - start);
    messages.push_back(hasLogPrefix(line) ? std::string(line.substr(kPrefixShape.size()))
                                          : "<not a log line> " + std::string(line));
    start = end + 1;
  }
  return messages;
}

std::size_t countPrefixed(const std::vector<std::string>& messages, std::string_view prefix) {
  return static_cast<std::size_t>(
      std::count_if(messages.begin(), messages.end(),
                    [&](const std::string& m) { return m.starts_with(prefix); }));
}

}  // namespace zorvik::test

// Text from a batch file or the command line, made safe to show on a terminal.
#pragma once

#include <string>
#include <string_view>

namespace zorvik::batchtool {

// `text` with every control character, every byte that starts no valid UTF-8
// sequence and every other character that is not printable written in the
// escaped form of the node's quoting (base/quote.h: "\r", "\x1b", "\u202e"),
// without quotes around; everything else, the double quote and the backslash
// included, as it is. So a provider ID cannot move the cursor, clear a line
// or start a new one: one message stays one line. Pure.
[[nodiscard]] std::string forDisplay(std::string_view text);

}  // namespace zorvik::batchtool

// Quoting a text for display: the "%q" form of log lines and usage texts.
//
// The form: a double quote, each character of the text, a double quote.
//   the double quote and the backslash -> a backslash, then the character
//   printable characters              -> as they are (UTF-8 bytes copied)
//   U+0007 U+0008 U+000C U+000A U+000D U+0009 U+000B
//                                     -> \a \b \f \n \r \t \v
//   other bytes below 0x20, and 0x7F  -> \x + two lowercase hex digits
//   each byte that starts no valid UTF-8 sequence (stray continuation byte,
//   truncated, overlong, encoded surrogate, above U+10FFFF, 0xF5-0xFF)
//                                     -> \x + two lowercase hex digits, once
//                                        per byte; reading resumes at the next
//   other non-printable characters    -> \u + 4 lowercase hex digits, or
//                                        \U + 8 above U+FFFF
// Printable means Unicode general category L, M, N, P or S (Unicode 15.0), or
// the ASCII space; every other space, format, control, private-use, surrogate
// and unassigned code point is escaped.
//
// The result always is one line of valid UTF-8, whatever bytes come in.
// Pure functions; safe to call from any thread.
#pragma once

#include <string>
#include <string_view>

namespace zorvik {

// Returns `text` in quoted form.
[[nodiscard]] std::string quote(std::string_view text);

// Appends `text` in quoted form to `out`.
void appendQuoted(std::string& out, std::string_view text);

// `text` with every character escaped as in the quoted form, except the
// double quote and the backslash, which stay as they are, and without the
// quotes around it: for a whole message that quotes its own values, so that
// it stays one line of valid UTF-8 whatever bytes a value brought in.
[[nodiscard]] std::string escapeNonPrintable(std::string_view text);

// True when `codePoint` is printed as it is (see above). Exposed for tests.
[[nodiscard]] bool isPrintable(char32_t codePoint);

}  // namespace zorvik

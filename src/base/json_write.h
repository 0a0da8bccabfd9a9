// The JSON byte form shared by the dispatcher messages and the payout lines.
// It is binding to the byte: batch producers hash the same bytes.
//
// Strings: a double quote, then the text byte by byte, then a double quote.
//   0x22 -> \"   0x5C -> \\   0x08 0x0C 0x0A 0x0D 0x09 -> \b \f \n \r \t
//   other bytes 0x00-0x1F and < > & -> \u00XX (lowercase hex)
//   every other byte 0x20-0x7F (0x7F and / included) unchanged
//   valid UTF-8 of U+2028 / U+2029 -> \u2028 / \u2029
//   any other valid UTF-8 sequence (U+FFFD included) unchanged
//   each byte >= 0x80 that starts no valid sequence (stray continuation, lead
//   byte of a truncated or overlong sequence, encoded surrogate, code point
//   above U+10FFFF, 0xF5-0xFF) -> \ufffd, once per byte; reading resumes at the
//   next byte.
// Numbers (64-bit floats): the shortest digits that read back to the same
// value (ties to the nearest). Zero is "0", negative zero "-0". For 1e-6 <=
// |v| < 1e21 plain decimal with no exponent and no trailing zeros; otherwise
// exponent form "d[.ddd]e±N" with the sign always written and no leading
// zeros in the exponent. NaN and infinities have no form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zorvik::json {

// Appends `text` as a JSON string (quotes included).
void appendString(std::string& out, std::string_view text);

// Appends `value` as a JSON number. Returns false, and appends nothing, when
// the value is NaN or infinite.
[[nodiscard]] bool appendNumber(std::string& out, double value);

// The writers under the two above, for callers that build a long text in a
// buffer of their own: each writes at `out`, which must have room for the
// most the value can take, and returns the end of what it wrote.
//
// The most bytes a number takes: a negative value just above 1e-6 in plain
// notation ("-0.0000012345678901234567").
inline constexpr std::size_t kMaxNumberSize = 25;
// The most bytes the string of a text of `size` bytes takes: every byte
// escapes to at most six, and the quotes.
[[nodiscard]] constexpr std::size_t maxStringSize(std::size_t size) {
  return 2 + 6 * size;
}
[[nodiscard]] char* writeString(char* out, std::string_view text);
// `value` must be finite.
[[nodiscard]] char* writeNumber(char* out, double value);
// The same bytes as writeNumber, sooner for a value whose shortest form has
// 16 or 17 significant digits (such as a sum of two amounts, 0.1 + 0.2), and
// later for one with few: writeNumber first tries the few-digit forms, which
// such a value never has.
[[nodiscard]] char* writeNumberOfManyDigits(char* out, double value);

// Appends a signed integer in decimal.
void appendInt(std::string& out, std::int64_t value);

// Writes one compact JSON object into a caller's string: "{", the members in
// the order of the calls with "," between them and no white space, then "}"
// from close(). Keys and values use the byte form above. The writer keeps a
// reference to `out`, which must outlive it; one writer per object, on one
// thread. For a nested value, call key() and append the value to the string
// it returns (e.g. with a second ObjectWriter or an array of them).
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out);

  // Writes the separator and `"key":`; the caller appends the value next.
  std::string& key(std::string_view key);

  void string(std::string_view key, std::string_view value);
  void integer(std::string_view key, std::int64_t value);
  void boolean(std::string_view key, bool value);
  void null(std::string_view key);
  // Returns false, and writes nothing (not even the key), when `value` is NaN
  // or infinite: such a value has no JSON form and the caller must give up
  // the whole object.
  [[nodiscard]] bool number(std::string_view key, double value);

  // Writes the closing "}". Call once, after the last member.
  void close();

 private:
  std::string& out_;
  bool first_ = true;
};

}  // namespace zorvik::json

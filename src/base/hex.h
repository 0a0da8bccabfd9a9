// Lowercase hexadecimal text: two digits per byte, high four bits first; and
// the value of one digit, for the readers.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace zorvik {

[[nodiscard]] std::string toHex(std::span<const std::uint8_t> bytes);
// Appends the hex text of `bytes` to `out`.
void appendHex(std::string& out, std::span<const std::uint8_t> bytes);

// The value of one hexadecimal digit of either letter case, or -1.
[[nodiscard]] constexpr int hexDigitValue(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

}  // namespace zorvik

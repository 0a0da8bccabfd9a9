/*
 * Turns bytes into lowercase hex text; toHex is appendHex run on an empty string.
 */
#include "base/hex.h"

namespace zorvik {

void appendHex(std::string& out, std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  const std::size_t start = out.size();
  // Sizing the string first lets the loop write through a raw pointer; 0x3a becomes '3', then 'a'.
  out.resize(start + bytes.size() * 2);
  char* p = out.data() + start;
  for (std::uint8_t b : bytes) {
    *p++ = kDigits[b >> 4];
    *p++ = kDigits[b & 0x0f];
  }
}

std::string toHex(std::span<const std::uint8_t> bytes) {
  std::string out;
  appendHex(out, bytes);
  return out;
}

}  // namespace zorvik

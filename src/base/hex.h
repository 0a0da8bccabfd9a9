// Lowercase hexadecimal text: two digits per byte, high four bits first.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace zorvik {

[[nodiscard]] std::string toHex(std::span<const std::uint8_t> bytes);
// Appends the hex text of `bytes` to `out`.
void appendHex(std::string& out, std::span<const std::uint8_t> bytes);

}  // namespace zorvik

// A table of the 256 byte values, made at compile time, for the readers'
// scanning loops: one load per byte keeps a run as short as the bytes it
// covers. Pure.
#pragma once

#include <array>
#include <cstddef>

namespace zorvik {

// true where `pick` is for the byte value.
template <typename Pick>
constexpr std::array<bool, 256> byteTable(Pick pick) {
  std::array<bool, 256> table{};
  for (int c = 0; c < 256; ++c)
    table[static_cast<std::size_t>(c)] = pick(static_cast<unsigned char>(c));
  return table;
}

}  // namespace zorvik

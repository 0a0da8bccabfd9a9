// The command line of zorvik-batch after the command's name: the options and
// the one FILE, and the hexadecimal option values.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/hex.h"

namespace zorvik::batchtool {

// The arguments after the command's name.
struct Arguments {
  bool help = false;
  std::optional<std::string> file;
  std::optional<std::string> key;
  std::optional<std::string> publicKey;
  std::optional<std::string> signature;
};

// Parses "FILE", "--opt VALUE", "--opt=VALUE", "-h"/"--help" and "--" (all
// after it is positional). Options other than those in `allowed` are errors.
[[nodiscard]] Result<Arguments> parseArguments(const std::vector<std::string>& args,
                                               std::size_t from,
                                               const std::vector<std::string_view>& allowed);

// Decodes `hex` (either letter case) into exactly N bytes.
template <std::size_t N>
[[nodiscard]] Result<std::array<std::uint8_t, N>> fromHex(std::string_view option,
                                                          std::string_view hex) {
  if (hex.size() != 2 * N) {
    return fail(std::string(option) + " wants " + std::to_string(2 * N) +
                " hexadecimal characters, got " + std::to_string(hex.size()));
  }
  std::array<std::uint8_t, N> out{};
  for (std::size_t i = 0; i < N; ++i) {
    const int hi = hexDigitValue(hex[2 * i]);
    const int lo = hexDigitValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0)
      return fail(std::string(option) + " holds a character that is not hexadecimal");
    out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return out;
}

}  // namespace zorvik::batchtool

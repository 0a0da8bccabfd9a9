// The command line of zorvik-batch after the command's name: the options and
// the one FILE, and the hexadecimal option values.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/hex.h"

namespace zorvik::batchtool {

// The arguments after the command's name.
struct Arguments {
  bool Help = false;
  std::optional<std::string> File;
  std::optional<std::string> Key;
  std::optional<std::string> PublicKey;
  std::optional<std::string> Signature;
};

// An option that takes a value, and where in Arguments the value goes.
struct Option {
  std::string_view Name;  // "--key"
  std::optional<std::string> Arguments::*Value;
};

// Parses "FILE", "--opt VALUE", "--opt=VALUE", "-h"/"--help" and "--" (all
// after it is positional). Options other than those of `accepted` are errors.
[[nodiscard]] Result<Arguments> parseArguments(std::span<const std::string> args,
                                               std::span<const Option> accepted);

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

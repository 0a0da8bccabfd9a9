// Building large test bodies from small pieces. Header only. Pure; safe from
// any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zorvik::test {

// `piece` written `n` times in a row: "[[[" for ("[", 3).
inline std::string repeat(std::string_view piece, std::size_t n) {
  std::string s;
  s.reserve(piece.size() * n);
  for (std::size_t i = 0; i < n; ++i)
    s += piece;
  return s;
}

}  // namespace zorvik::test

// ASCII-only letter case, for the protocol words that compare without case
// (host names, header names, authentication schemes, JSON keys of the wire
// records). Bytes outside A-Z are compared as they are, so UTF-8 text is never
// folded. Pure; safe on any thread.
#pragma once

#include <string_view>

namespace zorvik {

[[nodiscard]] constexpr char asciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// True when `a` and `b` have the same length and differ at most in the case
// of ASCII letters.
[[nodiscard]] constexpr bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (asciiLower(a[i]) != asciiLower(b[i]))
      return false;
  }
  return true;
}

// True when `text` begins with `prefix`, ASCII letter case aside.
[[nodiscard]] constexpr bool startsWithIgnoringAsciiCase(std::string_view text,
                                                         std::string_view prefix) {
  return text.size() >= prefix.size() &&
         equalsIgnoringAsciiCase(text.substr(0, prefix.size()), prefix);
}

}  // namespace zorvik

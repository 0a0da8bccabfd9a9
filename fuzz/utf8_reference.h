// An independent reading of UTF-8 for the fuzz targets' checks, written from
// the table of well-formed byte sequences in the Unicode standard (chapter 3,
// table 3-7) rather than from the code under test.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zorvik::fuzz {

// Length (1 to 4) of the well-formed UTF-8 sequence that starts at s[i], or 0
// when none starts there. `cp` receives its code point.
inline std::size_t wellFormedAt(std::string_view s, std::size_t i, char32_t& cp) {
  struct Row {
    unsigned char LeadLo, LeadHi, SecondLo, SecondHi;
    std::size_t Length;
  };
  static constexpr Row kRows[] = {
      {0x00, 0x7F, 0, 0, 1},       {0xC2, 0xDF, 0x80, 0xBF, 2}, {0xE0, 0xE0, 0xA0, 0xBF, 3},
      {0xE1, 0xEC, 0x80, 0xBF, 3}, {0xED, 0xED, 0x80, 0x9F, 3}, {0xEE, 0xEF, 0x80, 0xBF, 3},
      {0xF0, 0xF0, 0x90, 0xBF, 4}, {0xF1, 0xF3, 0x80, 0xBF, 4}, {0xF4, 0xF4, 0x80, 0x8F, 4},
  };
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char lead = at(0);
  for (const Row& r : kRows) {
    if (lead < r.LeadLo || lead > r.LeadHi)
      continue;
    if (r.Length == 1) {
      cp = lead;
      return 1;
    }
    if (s.size() - i < r.Length)
      return 0;
    if (at(1) < r.SecondLo || at(1) > r.SecondHi)
      return 0;
    for (std::size_t k = 2; k < r.Length; ++k) {
      if (at(k) < 0x80 || at(k) > 0xBF)
        return 0;
    }
    const unsigned char leadBits = r.Length == 2 ? 0x1F : r.Length == 3 ? 0x0F : 0x07;
    cp = lead & leadBits;
    for (std::size_t k = 1; k < r.Length; ++k)
      cp = (cp << 6) | (at(k) & 0x3F);
    return r.Length;
  }
  return 0;
}

inline bool isValidUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    const std::size_t n = wellFormedAt(s, i, cp);
    if (n == 0)
      return false;
    i += n;
  }
  return true;
}

// `s` with every byte at which no well-formed sequence starts replaced by
// U+FFFD, one replacement per byte.
inline std::string replaceInvalidBytes(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    const std::size_t n = wellFormedAt(s, i, cp);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

// UTF-8 encoding of `cp` (at most U+10FFFF, surrogates encoded as they are).
inline void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace zorvik::fuzz

#include "base/quote.h"

#include <algorithm>
#include <cstddef>
#include <iterator>

namespace zorvik {
namespace {

struct CodeRange {
  char32_t lo;
  char32_t hi;  // inclusive
};

// Generated at build time from the system's UnicodeData.txt by
// cmake/gen_printable_ranges.awk: sorted, disjoint, non-adjacent ranges.
constexpr CodeRange kPrintable[] = {
#include "printable_ranges.inc"
};

constexpr char kHexDigits[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence of 2 to 4 bytes that starts at s[i], or 0
// when none starts there; `cp` receives the code point. The rules are those of
// the JSON writer: shortest form only, no surrogates, nothing above U+10FFFF.
std::size_t decodeSequence(std::string_view s, std::size_t i, char32_t& cp) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const auto cont = [&](std::size_t k) { return (byte(k) & 0xC0) == 0x80; };
  const unsigned char b0 = byte(0);
  const std::size_t left = s.size() - i;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (left < 2 || !cont(1))
      return 0;
    cp = (char32_t(b0 & 0x1F) << 6) | (byte(1) & 0x3F);
    return 2;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (left < 3 || !cont(1) || !cont(2))
      return 0;
    cp = (char32_t(b0 & 0x0F) << 12) | (char32_t(byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
    if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))
      return 0;
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (left < 4 || !cont(1) || !cont(2) || !cont(3))
      return 0;
    cp = (char32_t(b0 & 0x07) << 18) | (char32_t(byte(1) & 0x3F) << 12) |
         (char32_t(byte(2) & 0x3F) << 6) | (byte(3) & 0x3F);
    if (cp < 0x10000 || cp > 0x10FFFF)
      return 0;
    return 4;
  }
  return 0;
}

// Appends '\' `kind` and the low `digits` hex digits of `value`.
void appendHexEscape(std::string& out, char kind, char32_t value, int digits) {
  out += '\\';
  out += kind;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out += kHexDigits[(value >> shift) & 0x0F];
  }
}

void appendAscii(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      if (c >= 0x20 && c < 0x7F) {
        out += static_cast<char>(c);
      } else {
        appendHexEscape(out, 'x', c, 2);
      }
  }
}

}  // namespace

bool isPrintable(char32_t codePoint) {
  // First range whose upper end is not below the code point.
  const auto it = std::lower_bound(std::begin(kPrintable), std::end(kPrintable), codePoint,
                                   [](const CodeRange& r, char32_t cp) { return r.hi < cp; });
  return it != std::end(kPrintable) && it->lo <= codePoint;
}

void appendQuoted(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      appendAscii(out, c);
      ++i;
      continue;
    }
    char32_t cp = 0;
    const std::size_t len = decodeSequence(text, i, cp);
    if (len == 0) {
      appendHexEscape(out, 'x', c, 2);
      ++i;
    } else if (isPrintable(cp)) {
      out.append(text.substr(i, len));
      i += len;
    } else if (cp <= 0xFFFF) {
      appendHexEscape(out, 'u', cp, 4);
      i += len;
    } else {
      appendHexEscape(out, 'U', cp, 8);
      i += len;
    }
  }
  out += '"';
}

std::string quote(std::string_view text) {
  std::string out;
  appendQuoted(out, text);
  return out;
}

}  // namespace zorvik

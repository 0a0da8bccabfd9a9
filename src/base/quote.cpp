#include "base/quote.h"

#include <algorithm>
#include <cstddef>
#include <iterator>

#include "base/utf8.h"

namespace zorvik {
namespace {

struct CodeRange {
  char32_t Lo;
  char32_t Hi;  // inclusive
};

// Generated at build time from the system's UnicodeData.txt by
// cmake/gen_printable_ranges.awk: sorted, disjoint, non-adjacent ranges.
constexpr CodeRange kPrintable[] = {
#include "printable_ranges.inc"
};

constexpr char kHexDigits[] = "0123456789abcdef";

// Appends '\' `kind` and the low `digits` hex digits of `value`.
void appendHexEscape(std::string& out, char kind, char32_t value, int digits) {
  out += '\\';
  out += kind;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out += kHexDigits[(value >> shift) & 0x0F];
  }
}

// Whether the double quote and the backslash are escaped too.
enum class Quotes { Escaped, Kept };

void appendAscii(std::string& out, unsigned char c, Quotes quotes) {
  // The escapes with a letter of their own, as in C.
  static constexpr std::string_view kByte = "\"\\\a\b\f\n\r\t\v";
  static constexpr std::string_view kLetter = "\"\\abfnrtv";
  if (quotes == Quotes::Kept && (c == '"' || c == '\\')) {
    out += static_cast<char>(c);
  } else if (const auto at = kByte.find(static_cast<char>(c)); at != std::string_view::npos) {
    out += '\\';
    out += kLetter[at];
  } else if (c >= 0x20 && c < 0x7F) {
    out += static_cast<char>(c);
  } else {
    appendHexEscape(out, 'x', c, 2);
  }
}

void appendEscaped(std::string& out, std::string_view text, Quotes quotes) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      appendAscii(out, c, quotes);
      ++i;
      continue;
    }
    char32_t cp = 0;
    const std::size_t len = decodeUtf8(text, i, cp);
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
}

}  // namespace

bool isPrintable(char32_t codePoint) {
  // First range whose upper end is not below the code point.
  const auto it = std::lower_bound(std::begin(kPrintable), std::end(kPrintable), codePoint,
                                   [](const CodeRange& r, char32_t cp) { return r.Hi < cp; });
  return it != std::end(kPrintable) && it->Lo <= codePoint;
}

void appendQuoted(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  appendEscaped(out, text, Quotes::Escaped);
  out += '"';
}

std::string quote(std::string_view text) {
  std::string out;
  appendQuoted(out, text);
  return out;
}

std::string escapeNonPrintable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  appendEscaped(out, text, Quotes::Kept);
  return out;
}

}  // namespace zorvik

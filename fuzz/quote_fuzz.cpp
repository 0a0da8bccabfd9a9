// Fuzzes the quoted form of texts ("%q" in log lines and usage texts).
//
// Input: the text, any bytes. Checked for every input:
//  - the result begins and ends with a double quote, and no other double
//    quote in it stands unescaped;
//  - it is one line of valid UTF-8 whose characters are printable ASCII or
//    printable non-ASCII characters (no controls, no line or paragraph
//    separator, nothing isPrintable() rejects);
//  - quoting is deterministic and appendQuoted() appends exactly quote();
//  - decoding the escapes gives back the input byte for byte: \xHH stands for
//    one byte, \u and \U for the UTF-8 of their code point, and each letter
//    escape for its control character.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/quote.h"
#include "fuzz_check.h"
#include "utf8_reference.h"

namespace {

using zorvik::fuzz::wellFormedAt;

std::optional<unsigned> hexValue(std::string_view digits) {
  unsigned v = 0;
  for (const char c : digits) {
    v <<= 4;
    if (c >= '0' && c <= '9') {
      v |= static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      v |= static_cast<unsigned>(c - 'a' + 10);
    } else {
      return std::nullopt;  // the form uses lowercase digits only
    }
  }
  return v;
}

// Decodes the inside of a quoted text; nullopt when an escape is malformed.
std::optional<std::string> unquote(std::string_view q) {
  std::string out;
  for (std::size_t i = 0; i < q.size(); ++i) {
    if (q[i] != '\\') {
      out += q[i];
      continue;
    }
    if (++i == q.size())
      return std::nullopt;
    const char kind = q[i];
    switch (kind) {
      case 'a':
        out += '\a';
        continue;
      case 'b':
        out += '\b';
        continue;
      case 'f':
        out += '\f';
        continue;
      case 'n':
        out += '\n';
        continue;
      case 'r':
        out += '\r';
        continue;
      case 't':
        out += '\t';
        continue;
      case 'v':
        out += '\v';
        continue;
      case '\\':
        out += '\\';
        continue;
      case '"':
        out += '"';
        continue;
      default:
        break;
    }
    const std::size_t digits = kind == 'x' ? 2 : kind == 'u' ? 4 : kind == 'U' ? 8 : 0;
    if (digits == 0 || q.size() - i - 1 < digits)
      return std::nullopt;
    const auto v = hexValue(q.substr(i + 1, digits));
    if (!v)
      return std::nullopt;
    i += digits;
    if (kind == 'x') {
      out += static_cast<char>(*v);
    } else {
      // \u and \U stand for a code point that was printed escaped because it
      // is not printable; a printable one would have been copied.
      if (*v > 0x10FFFF || zorvik::isPrintable(*v))
        return std::nullopt;
      zorvik::fuzz::appendUtf8(out, *v);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string q = zorvik::quote(text);

  FUZZ_CHECK(q == zorvik::quote(text), q);
  std::string appended = "prefix";
  zorvik::appendQuoted(appended, text);
  FUZZ_CHECK(appended == "prefix" + q, appended);

  FUZZ_CHECK(q.size() >= 2 && q.front() == '"' && q.back() == '"', q);
  const std::string_view inner = std::string_view(q).substr(1, q.size() - 2);

  // One line of printable, valid UTF-8; quotes inside only escaped.
  bool escaped = false;
  for (std::size_t i = 0; i < inner.size();) {
    char32_t cp = 0;
    const std::size_t n = wellFormedAt(inner, i, cp);
    FUZZ_CHECK(n > 0, q);
    if (n == 1) {
      FUZZ_CHECK(cp >= 0x20 && cp < 0x7F, q);
      FUZZ_CHECK(cp != '"' || escaped, q);
      escaped = !escaped && cp == '\\';
    } else {
      FUZZ_CHECK(cp >= 0xA0 && cp != 0x2028 && cp != 0x2029 && zorvik::isPrintable(cp), q);
      escaped = false;
    }
    i += n;
  }
  FUZZ_CHECK(!escaped, q);

  const auto back = unquote(inner);
  FUZZ_CHECK(back.has_value(), q);
  FUZZ_CHECK(*back == text, q);
  return 0;
}

#include "base/json_write.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <system_error>

#include "base/utf8.h"

namespace zorvik::json {
namespace {

// Per-byte class for the ASCII range: 0 = copy, 1 = needs an escape.
constexpr bool needsEscape(unsigned char c) {
  return c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&';
}

struct AsciiTable {
  bool Escape[128];
  constexpr AsciiTable() : Escape{} {
    for (int c = 0; c < 128; ++c)
      Escape[c] = needsEscape(static_cast<unsigned char>(c));
  }
};
constexpr AsciiTable kAscii;

char* writeEscapedAscii(char* w, unsigned char c) {
  // The escapes with a letter of their own; any other byte takes \u00XX.
  static constexpr std::string_view kByte = "\"\\\b\f\n\r\t";
  static constexpr std::string_view kLetter = "\"\\bfnrt";
  static constexpr char kHex[] = "0123456789abcdef";
  *w++ = '\\';
  if (const auto at = kByte.find(static_cast<char>(c)); at != std::string_view::npos) {
    *w++ = kLetter[at];
    return w;
  }
  const char esc[5] = {'u', '0', '0', kHex[c >> 4], kHex[c & 0x0f]};
  std::memcpy(w, esc, sizeof esc);
  return w + sizeof esc;
}

char* writeLiteral(char* w, std::string_view text) {
  std::memcpy(w, text.data(), text.size());
  return w + text.size();
}

// Powers of ten that a double holds exactly.
constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                             1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// Writes `v` (positive, 1e-6 <= v) in plain notation when a decimal with few
// digits reads back as exactly `v`, and returns the end of what it wrote;
// returns nullptr, having written nothing, when the general path must decide.
// Amounts such as 1234.567 take this path; it needs a few multiplications
// where the shortest-digit search costs far more.
//
// Why the result is the shortest form: it tries k = 0, 1, 2, ... digits after
// the point and takes the first k at which the integer m nearest to v * 10^k
// gives m / 10^k == v. That division of two exact doubles is correctly
// rounded, so it is exactly the value the decimal m / 10^k reads back as.
// While v * 10^k < 2^45, the decimals of v's rounding interval, scaled by
// 10^k, lie within 2^-8 of v * 10^k, and v * 10^k itself is computed to within
// 2^-8; so at most one integer qualifies, it lies within 2^-7 of the computed
// product, and rounding the product finds it. A shorter form would have fewer
// digits after the point and would have been found at a smaller k; the one
// found has no trailing zero after the point (else k - 1 would have served).
char* writeShortDecimal(char* w, double v) {
  constexpr double kLimit = 35184372088832.0;  // 2^45
  constexpr double kNear = 1.0 / 128;
  for (int k = 0; k < static_cast<int>(std::size(kPow10)); ++k) {
    const double t = v * kPow10[k];
    if (t >= kLimit)
      return nullptr;
    const auto m = static_cast<std::int64_t>(t + 0.5);  // t + 0.5 is exact below 2^45
    const auto r = static_cast<double>(m);
    if (!(std::fabs(t - r) < kNear) || r / kPow10[k] != v)
      continue;

    char digits[24];
    const int n = static_cast<int>(std::to_chars(digits, digits + sizeof digits, m).ptr - digits);
    if (k == 0) {
      std::memcpy(w, digits, static_cast<std::size_t>(n));
      return w + n;
    }
    if (n <= k) {
      *w++ = '0';
      *w++ = '.';
      std::memset(w, '0', static_cast<std::size_t>(k - n));
      w += k - n;
      std::memcpy(w, digits, static_cast<std::size_t>(n));
      return w + n;
    }
    std::memcpy(w, digits, static_cast<std::size_t>(n - k));
    w += n - k;
    *w++ = '.';
    std::memcpy(w, digits + (n - k), static_cast<std::size_t>(k));
    return w + k;
  }
  return nullptr;
}

}  // namespace

char* writeString(char* w, std::string_view text) {
  *w++ = '"';
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    // Copy the longest run of bytes that need no escape at once.
    std::size_t run = i;
    while (run < n) {
      const auto c = static_cast<unsigned char>(text[run]);
      if (c >= 0x80 || kAscii.Escape[c])
        break;
      ++run;
    }
    if (run > i) {
      std::memcpy(w, text.data() + i, run - i);
      w += run - i;
      i = run;
      if (i == n)
        break;
    }
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      w = writeEscapedAscii(w, c);
      ++i;
      continue;
    }
    char32_t cp = 0;
    const std::size_t len = decodeUtf8(text, i, cp);
    if (len == 0) {
      w = writeLiteral(w, "\\ufffd");
      ++i;
    } else if (cp == 0x2028) {
      w = writeLiteral(w, "\\u2028");
      i += len;
    } else if (cp == 0x2029) {
      w = writeLiteral(w, "\\u2029");
      i += len;
    } else {
      std::memcpy(w, text.data() + i, len);
      w += len;
      i += len;
    }
  }
  *w++ = '"';
  return w;
}

void appendString(std::string& out, std::string_view text) {
  const std::size_t old = out.size();
  out.resize(old + maxStringSize(text.size()));
  char* end = writeString(out.data() + old, text);
  out.resize(static_cast<std::size_t>(end - out.data()));
}

namespace {

// Writes `value` (positive) by the shortest-digit search of the standard
// library, placed by the notation rule: the whole writer on its own, which
// writeShortDecimal only cuts short for values with few digits.
char* writeShortestDigits(char* w, double value) {
  // Shortest round-trip digits in scientific form: "d[.ddd]e±XX".
  char sci[32];
  const auto res = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
  const char* end = res.ptr;
  char digits[24];
  int ndigits = 0;
  const char* p = sci;
  digits[ndigits++] = *p++;
  if (*p == '.') {
    for (++p; *p != 'e'; ++p)
      digits[ndigits++] = *p;
  }
  ++p;  // 'e'
  const bool negExp = *p == '-';
  ++p;  // the exponent's sign is always written
  int exponent = 0;
  for (; p != end; ++p)
    exponent = exponent * 10 + (*p - '0');
  if (negExp)
    exponent = -exponent;

  if (value >= 1e-6 && value < 1e21) {
    if (exponent >= 0) {
      const int intDigits = exponent + 1;
      if (ndigits <= intDigits) {
        std::memcpy(w, digits, static_cast<std::size_t>(ndigits));
        w += ndigits;
        std::memset(w, '0', static_cast<std::size_t>(intDigits - ndigits));
        w += intDigits - ndigits;
      } else {
        std::memcpy(w, digits, static_cast<std::size_t>(intDigits));
        w += intDigits;
        *w++ = '.';
        std::memcpy(w, digits + intDigits, static_cast<std::size_t>(ndigits - intDigits));
        w += ndigits - intDigits;
      }
    } else {
      *w++ = '0';
      *w++ = '.';
      std::memset(w, '0', static_cast<std::size_t>(-exponent - 1));
      w += -exponent - 1;
      std::memcpy(w, digits, static_cast<std::size_t>(ndigits));
      w += ndigits;
    }
    return w;
  }
  *w++ = digits[0];
  if (ndigits > 1) {
    *w++ = '.';
    std::memcpy(w, digits + 1, static_cast<std::size_t>(ndigits - 1));
    w += ndigits - 1;
  }
  *w++ = 'e';
  *w++ = exponent < 0 ? '-' : '+';
  // At most three digits: the exponent of a double lies within -324 to 308.
  return std::to_chars(w, w + 3, exponent < 0 ? -exponent : exponent).ptr;
}

// The sign and zero, then `rest` for a positive value.
template <typename Rest>
char* writeSigned(char* w, double value, Rest rest) {
  if (std::signbit(value)) {
    *w++ = '-';
    value = -value;
  }
  if (value == 0) {
    *w++ = '0';
    return w;
  }
  return rest(w, value);
}

}  // namespace

char* writeNumber(char* w, double value) {
  return writeSigned(w, value, [](char* out, double v) {
    if (v >= 1e-6) {
      if (char* end = writeShortDecimal(out, v))
        return end;
    }
    return writeShortestDigits(out, v);
  });
}

char* writeNumberOfManyDigits(char* w, double value) {
  return writeSigned(w, value, writeShortestDigits);
}

bool appendNumber(std::string& out, double value) {
  if (!std::isfinite(value))
    return false;
  char buf[kMaxNumberSize];
  out.append(buf, writeNumber(buf, value));
  return true;
}

void appendInt(std::string& out, std::int64_t value) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, res.ptr);
}

ObjectWriter::ObjectWriter(std::string& out) : out_(out) {
  out_ += '{';
}

std::string& ObjectWriter::key(std::string_view key) {
  if (!first_)
    out_ += ',';
  first_ = false;
  appendString(out_, key);
  out_ += ':';
  return out_;
}

void ObjectWriter::string(std::string_view k, std::string_view value) {
  appendString(key(k), value);
}

void ObjectWriter::integer(std::string_view k, std::int64_t value) {
  appendInt(key(k), value);
}

void ObjectWriter::boolean(std::string_view k, bool value) {
  key(k) += value ? "true" : "false";
}

void ObjectWriter::null(std::string_view k) {
  key(k) += "null";
}

bool ObjectWriter::number(std::string_view k, double value) {
  if (!std::isfinite(value))
    return false;
  return appendNumber(key(k), value);
}

void ObjectWriter::close() {
  out_ += '}';
}

}  // namespace zorvik::json

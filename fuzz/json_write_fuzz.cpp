// Fuzzes the JSON byte form: strings, numbers and the payout line form.
//
// Input: the first 24 bytes give three 64-bit floats (bit patterns, missing
// bytes taken as zero); the rest is a text. Checked for every input:
//  - numbers: a finite value is written as a JSON number that reads back
//    (std::from_chars) to the same bits, negative zero included; its
//    significant digits are the shortest that do so (those of
//    std::to_chars); it has exponent form exactly when |v| < 1e-6 or
//    |v| >= 1e21, and no trailing zeros, leading zeros or "+" in plain form.
//    NaN and infinities write nothing. Besides the raw bit patterns, short
//    decimals m / 10^k made from the same bytes are checked, since random
//    bits almost never give the amounts that the fast path serves;
//  - strings: the output is one valid JSON string (nlohmann reads it) made
//    of printable ASCII and valid UTF-8 only, with <, >, &, U+2028 and U+2029
//    escaped; it decodes to the input when that is valid UTF-8, else to the
//    input with each byte that starts no valid sequence replaced by U+FFFD;
//  - the payout line form: a line with finite amounts is a JSON object whose
//    keys are provider_id, pow_zorv, ai_zorv, total_zorv in this order, with
//    the decoded text and the same amounts; a line with a non-finite amount
//    has no form and leaves the output as it was.
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/json_write.h"
#include "fuzz_check.h"
#include "utf8_reference.h"
#include "workload/payout.h"

namespace {

std::string bitsOf(double v) {
  std::uint64_t bits = 0;
  std::memcpy(&bits, &v, sizeof bits);
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, bits, 16);
  return "0x" + std::string(buf, r.ptr);
}

bool sameBits(double a, double b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// The significant digits of a decimal number text, without sign, point,
// exponent, or leading and trailing zeros.
std::string significantDigits(std::string_view number) {
  std::string digits;
  for (const char c : number) {
    if (c == 'e' || c == 'E')
      break;
    if (isDigit(c))
      digits += c;
  }
  const auto first = digits.find_first_not_of('0');
  if (first == std::string::npos)
    return "0";
  digits.erase(0, first);
  digits.erase(digits.find_last_not_of('0') + 1);
  return digits;
}

void checkNumber(double v) {
  std::string out = "x";
  const bool written = zorvik::json::appendNumber(out, v);
  if (!std::isfinite(v)) {
    FUZZ_CHECK(!written && out == "x", bitsOf(v) + " -> " + out);
    return;
  }
  FUZZ_CHECK(written && out.size() > 1 && out[0] == 'x', bitsOf(v));
  const std::string_view n = std::string_view(out).substr(1);
  const std::string what = bitsOf(v) + " -> " + std::string(n);

  // The writer that skips the few-digit try gives the same bytes.
  char many[zorvik::json::kMaxNumberSize];
  FUZZ_CHECK(std::string_view(many, zorvik::json::writeNumberOfManyDigits(many, v)) == n, what);

  double back = 0;
  const auto r = std::from_chars(n.data(), n.data() + n.size(), back);
  FUZZ_CHECK(r.ec == std::errc() && r.ptr == n.data() + n.size(), what);
  FUZZ_CHECK(sameBits(back, v), what);

  // JSON grammar, and the form rules.
  std::size_t i = 0;
  if (n[i] == '-')
    ++i;
  FUZZ_CHECK(i < n.size() && isDigit(n[i]), what);
  const std::size_t intStart = i;
  while (i < n.size() && isDigit(n[i]))
    ++i;
  const std::size_t intDigits = i - intStart;
  FUZZ_CHECK(n[intStart] != '0' || intDigits == 1, what);  // no leading zeros
  bool hasPoint = false;
  if (i < n.size() && n[i] == '.') {
    hasPoint = true;
    const std::size_t fracStart = ++i;
    while (i < n.size() && isDigit(n[i]))
      ++i;
    FUZZ_CHECK(i > fracStart && n[i - 1] != '0', what);  // digits, no trailing zero
  }
  const double mag = std::fabs(v);
  const bool exponentForm = mag != 0 && (mag < 1e-6 || mag >= 1e21);
  if (exponentForm) {
    FUZZ_CHECK(intDigits == 1, what);  // one digit before the point
    FUZZ_CHECK(i < n.size() && n[i] == 'e', what);
    ++i;
    FUZZ_CHECK(i < n.size() && (n[i] == '+' || n[i] == '-'), what);
    ++i;
    FUZZ_CHECK(i < n.size() && n[i] != '0', what);  // no leading zeros
    while (i < n.size() && isDigit(n[i]))
      ++i;
  } else {
    // Plain form: a point only where the digits reach beyond it.
    FUZZ_CHECK(hasPoint == (std::floor(mag) != mag), what);
  }
  FUZZ_CHECK(i == n.size(), what);

  // Shortest digits: those of the shortest round-trip form of to_chars.
  char shortest[64];
  const auto s =
      std::to_chars(shortest, shortest + sizeof shortest, v, std::chars_format::scientific);
  FUZZ_CHECK(s.ec == std::errc(), what);
  FUZZ_CHECK(significantDigits(n) == significantDigits(std::string_view(shortest, s.ptr)),
             what + " shortest " + std::string(shortest, s.ptr));

  // A JSON reader takes it as a number of the same value.
  const auto parsed = nlohmann::json::parse(n, nullptr, /*allow_exceptions=*/false);
  FUZZ_CHECK(parsed.is_number() && parsed.get<double>() == v, what);
}

// Checks the JSON string written for `text`.
void checkString(std::string_view text) {
  std::string out;
  zorvik::json::appendString(out, text);
  const std::string what = std::string(text) + " -> " + out;
  FUZZ_CHECK(out.size() >= 2 && out.front() == '"' && out.back() == '"', what);

  // Only printable ASCII and valid UTF-8; the escaped characters never raw.
  const std::string_view inner = std::string_view(out).substr(1, out.size() - 2);
  for (std::size_t i = 0; i < inner.size();) {
    char32_t cp = 0;
    const std::size_t len = zorvik::fuzz::wellFormedAt(inner, i, cp);
    FUZZ_CHECK(len > 0, what);
    FUZZ_CHECK(cp >= 0x20 && cp != '<' && cp != '>' && cp != '&' && cp != 0x2028 && cp != 0x2029,
               what);
    if (cp == '\\') {
      FUZZ_CHECK(i + 1 < inner.size(), what);
      const char e = inner[i + 1];
      FUZZ_CHECK(std::string_view("\"\\bfnrtu").find(e) != std::string_view::npos, what);
      if (e == 'u') {
        FUZZ_CHECK(i + 6 <= inner.size(), what);
        for (std::size_t k = i + 2; k < i + 6; ++k)
          FUZZ_CHECK(isDigit(inner[k]) || (inner[k] >= 'a' && inner[k] <= 'f'), what);
      }
      i += 2;
      continue;
    }
    FUZZ_CHECK(cp != '"', what);
    i += len;
  }

  const auto parsed = nlohmann::json::parse(out, nullptr, /*allow_exceptions=*/false);
  FUZZ_CHECK(parsed.is_string(), what);
  const std::string& decoded = parsed.get_ref<const std::string&>();
  if (zorvik::fuzz::isValidUtf8(text)) {
    FUZZ_CHECK(decoded == text, what);
  } else {
    FUZZ_CHECK(decoded == zorvik::fuzz::replaceInvalidBytes(text), what);
  }
}

void checkLine(const zorvik::workload::payoutLine& line) {
  std::string out = "before";
  const bool written = zorvik::workload::appendLineForm(out, line);
  const bool finite =
      std::isfinite(line.PowZORV) && std::isfinite(line.AiZORV) && std::isfinite(line.TotalZORV);
  FUZZ_CHECK(written == finite, out);
  if (!finite) {
    FUZZ_CHECK(out == "before", out);
    return;
  }
  FUZZ_CHECK(out.starts_with("before"), out);
  const std::string form = out.substr(6);
  const auto parsed = nlohmann::ordered_json::parse(form, nullptr, /*allow_exceptions=*/false);
  FUZZ_CHECK(parsed.is_object() && parsed.size() == 4, form);
  const char* keys[] = {"provider_id", "pow_zorv", "ai_zorv", "total_zorv"};
  std::size_t k = 0;
  for (const auto& item : parsed.items())
    FUZZ_CHECK(item.key() == keys[k++], form);
  FUZZ_CHECK(parsed["provider_id"].get<std::string>() ==
                 zorvik::fuzz::replaceInvalidBytes(line.ProviderID),
             form);
  FUZZ_CHECK(parsed["pow_zorv"].get<double>() == line.PowZORV, form);
  FUZZ_CHECK(parsed["ai_zorv"].get<double>() == line.AiZORV, form);
  FUZZ_CHECK(parsed["total_zorv"].get<double>() == line.TotalZORV, form);
  // Byte for byte: the fixed keys, the string and the numbers as written by
  // themselves, nothing in between.
  std::string expected = R"({"provider_id":)";
  zorvik::json::appendString(expected, line.ProviderID);
  expected += R"(,"pow_zorv":)";
  (void)zorvik::json::appendNumber(expected, line.PowZORV);
  expected += R"(,"ai_zorv":)";
  (void)zorvik::json::appendNumber(expected, line.AiZORV);
  expected += R"(,"total_zorv":)";
  (void)zorvik::json::appendNumber(expected, line.TotalZORV);
  expected += '}';
  FUZZ_CHECK(form == expected, form);
}

double fromBits(const std::uint8_t* bytes) {
  std::uint64_t bits = 0;
  std::memcpy(&bits, bytes, sizeof bits);
  double v = 0;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

// A short decimal made from the same bytes: up to 15 digits over 10^k.
double shortDecimal(const std::uint8_t* bytes) {
  std::uint64_t bits = 0;
  std::memcpy(&bits, bytes, sizeof bits);
  static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                      1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                      1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  const auto mantissa = static_cast<double>((bits >> 8) % 1'000'000'000'000'000ULL);
  const double v = mantissa / kPow10[(bits & 0xFF) % 23];
  return (bits & 0x80) != 0 ? -v : v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::uint8_t head[24] = {};
  std::memcpy(head, data, size < sizeof head ? size : sizeof head);
  const std::string_view text =
      size > sizeof head
          ? std::string_view(reinterpret_cast<const char*>(data) + sizeof head, size - sizeof head)
          : std::string_view();
  double amounts[3];
  for (int k = 0; k < 3; ++k) {
    amounts[k] = fromBits(head + 8 * k);
    checkNumber(amounts[k]);
    checkNumber(shortDecimal(head + 8 * k));
  }
  checkString(text);
  checkLine({std::string(text), amounts[0], amounts[1], amounts[2]});
  checkLine({std::string(text), shortDecimal(head), shortDecimal(head + 8),
             shortDecimal(head) + shortDecimal(head + 8)});
  return 0;
}

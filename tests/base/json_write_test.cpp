/*
 * Pins the exact bytes that the JSON writer appends for doubles, integers, strings and whole
 * objects. Doubles go through two entry points, appendNumber and writeNumberOfManyDigits, which
 * must agree; they are held first to a fixed table, then to a slower oracle over generated values.
 * Strings are checked for escaping and for the replacement of malformed UTF-8. The writers append
 * to a string the caller owns, so two tests start from "x" to show that earlier content survives.
 */
#include "base/json_write.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zorvik::test {
namespace {

using namespace zorvik::json;

// For finite values only: a refusal is reported as a test failure, but the helper still returns
// whatever was appended.
std::string number(double v) {
  std::string out;
  EXPECT_TRUE(appendNumber(out, v)) << v;
  return out;
}

// The form by the writer that skips the few-digit try.
std::string manyDigits(double v) {
  char buf[kMaxNumberSize];
  // The second argument bounds the string, so the buffer needs no terminating zero.
  return {buf, writeNumberOfManyDigits(buf, v)};
}

std::string str(std::string_view s) {
  std::string out;
  appendString(out, s);
  return out;
}

TEST(JsonNumber, Table) {
  struct Row {
    double value;
    const char* want;
  };
  // Magnitudes from 1e-6 up to, but not including, 1e21 are written without an exponent. Digits
  // are the fewest that read back, padded with zeros: 123456789012345678901 keeps 17 digits and
  // gets four zeros. 9007199254740993 has no double of its own, so the literal is already ...992
  // before the writer sees it.
  const Row rows[] = {
      {12.75, "12.75"},
      {100, "100"},
      {0.1, "0.1"},
      {-0.5, "-0.5"},
      {0.0, "0"},
      {-0.0, "-0"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.2345e-7, "1.2345e-7"},
      {1.5e-10, "1.5e-10"},
      {1e20, "100000000000000000000"},
      {123456789012345678901.0, "123456789012345680000"},
      {1e21, "1e+21"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {-1e21, "-1e+21"},
      {-1e-7, "-1e-7"},
      {-1e-6, "-0.000001"},
      {12.5, "12.5"},
      {0.25, "0.25"},
      {1, "1"},
      {123456.789, "123456.789"},
      {9007199254740993.0, "9007199254740992"},
      {0.000123, "0.000123"},
      {1.7e22, "1.7e+22"},
      {0.1 + 0.2, "0.30000000000000004"},
      {29076.948400000005, "29076.948400000005"},
      // Boundaries, one step on each side.
      {std::nextafter(1e-6, 0.0), "9.999999999999997e-7"},
      {std::nextafter(1e-6, 1.0), "0.0000010000000000000002"},
      {std::nextafter(1e21, 0.0), "999999999999999900000"},
      {std::nextafter(1e21, 1e22), "1.0000000000000001e+21"},
      {-std::nextafter(1e-6, 0.0), "-9.999999999999997e-7"},
      {-std::nextafter(1e21, 0.0), "-999999999999999900000"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(number(r.value), r.want) << r.want;
    EXPECT_EQ(manyDigits(r.value), r.want) << r.want;
  }
}

// The number form against an oracle built the plain way: the shortest
// round-trip digits from the standard library, placed by the notation rule.
// Mostly amounts with few decimals and their immediate neighbours, which is
// where the writer takes its fast path, plus arbitrary bit patterns.
std::string oracleNumber(double v) {
  // signbit rather than v < 0, because negative zero compares equal to zero and must still give
  // "-0".
  std::string out = std::signbit(v) ? "-" : "";
  v = std::fabs(v);
  if (v == 0)
    return out + "0";
  char sci[40];
  // The longest shortest form, 17 digits with a point and a three-digit exponent, is far below 40
  // characters, so the result needs no error check.
  const auto res = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  const std::string s(sci, res.ptr);
  const auto e = s.find('e');
  std::string digits = s.substr(0, e);
  if (digits.size() > 1)
    digits.erase(1, 1);  // the point
  const int exp = std::stoi(s.substr(e + 1));
  if (v >= 1e-6 && v < 1e21) {
    // 0.000123 has digits "123" and exponent -4, so three zeros follow the point.
    if (exp < 0)
      return out + "0." + std::string(static_cast<std::size_t>(-exp - 1), '0') + digits;
    // 12.75 has digits "1275" and exponent 1, so two digits stand before the point; 100 has the
    // single digit "1" and exponent 2, so two zeros are added.
    const auto intDigits = static_cast<std::size_t>(exp + 1);
    if (digits.size() <= intDigits)
      return out + digits + std::string(intDigits - digits.size(), '0');
    return out + digits.substr(0, intDigits) + "." + digits.substr(intDigits);
  }
  out += digits.substr(0, 1);
  if (digits.size() > 1)
    out += "." + digits.substr(1);
  // Printing the exponent from the integer drops the padding of to_chars: "e-07" becomes "e-7".
  return out + (exp < 0 ? "e-" : "e+") + std::to_string(exp < 0 ? -exp : exp);
}

TEST(JsonNumber, AgreesWithShortestDigitsOracle) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // The fixed seed repeats the same values on each run, so a failure can be reproduced.
  std::mt19937_64 rng(12345);
  std::vector<double> values;
  for (int i = 0; i < 40000; ++i) {
    const int digits = 1 + static_cast<int>(rng() % 17);
    const auto m = static_cast<double>(rng() % static_cast<std::uint64_t>(std::pow(10.0, digits)));
    const double v = m / std::pow(10.0, static_cast<double>(rng() % 23));
    // When m is 0, this row also supplies the smallest denormal and negative zero.
    values.insert(values.end(), {v, std::nextafter(v, 0.0), std::nextafter(v, kInf), -v});
    const double a = static_cast<double>(rng() % 100000) / 1e3;
    const double b = static_cast<double>(rng() % 100000) / 1e4;
    values.insert(values.end(), {a + b, a * b, a - b});
    std::uint64_t bits = rng();
    double any;
    std::memcpy(&any, &bits, sizeof any);
    // NaN and infinity have no JSON form, and number() would report them as failures.
    if (std::isfinite(any))
      values.push_back(any);
  }
  for (double v : values) {
    const std::string got = number(v);
    ASSERT_EQ(got, oracleNumber(v)) << std::hexfloat << v;
    ASSERT_EQ(manyDigits(v), got) << std::hexfloat << v;
    // And it reads back as the same value.
    ASSERT_EQ(std::strtod(got.c_str(), nullptr), v) << got;
  }
}

TEST(JsonNumber, NonFiniteHasNoForm) {
  for (double v :
       {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
        -std::numeric_limits<double>::infinity()}) {
    std::string out = "x";
    EXPECT_FALSE(appendNumber(out, v));
    EXPECT_EQ(out, "x");
  }
}

TEST(JsonInt, Decimal) {
  std::string out;
  // The minimum is written as a subtraction because its magnitude does not fit in a long long; a
  // writer that negated it as signed would overflow.
  appendInt(out, -9223372036854775807LL - 1);
  out += ',';
  appendInt(out, 0);
  out += ',';
  appendInt(out, 42);
  out += ',';
  appendInt(out, 9223372036854775807LL);
  EXPECT_EQ(out, "-9223372036854775808,0,42,9223372036854775807");
}

TEST(JsonString, Table) {
  struct Row {
    std::string in;
    const char* want;
  };
  const Row rows[] = {
      {"", R"("")"},
      {"prov-7", R"("prov-7")"},
      {"a\"b\\c/d", R"("a\"b\\c/d")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {std::string("\x00\x1f\x7f\n\t", 5), "\"\\u0000\\u001f\x7f\\n\\t\""},
      {"<>&", R"("\u003c\u003e\u0026")"},
      {"node<2>&", R"("node\u003c2\u003e\u0026")"},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // U+FFFD itself
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
      {"Z\xc3\xbcrich-\xe2\x82\xac-\xf0\x9f\x98\x80",
       "\"Z\xc3\xbcrich-\xe2\x82\xac-\xf0\x9f\x98\x80\""},
      {"\x80", R"("\ufffd")"},  // stray continuation
      {"a\xbf"
       "b",
       R"("a\ufffdb")"},
      {"\xe2\x82\x41", R"("\ufffd\ufffdA")"},                 // truncated
      {"\xe2\x82", R"("\ufffd\ufffd")"},                      // truncated at end
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong
      {"\xe0\x80\xaf", R"("\ufffd\ufffd\ufffd")"},            // overlong 3-byte
      {"\xf0\x80\x80\xaf", R"("\ufffd\ufffd\ufffd\ufffd")"},  // overlong 4-byte
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // encoded surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\xf5\xff\xfe", R"("\ufffd\ufffd\ufffd")"},
      {"\xff", R"("\ufffd")"},
      {"x\xff", R"("x\ufffd")"},
      {"\xf4\x8f\xbf\xbf", "\"\xf4\x8f\xbf\xbf\""},  // U+10FFFF is valid
  };
  for (const Row& r : rows)
    EXPECT_EQ(str(r.in), r.want) << r.want;
}

TEST(ObjectWriter, MembersInCallOrder) {
  std::string out = "x";
  ObjectWriter w(out);
  w.string("a<", "t&");
  w.integer("b", -7);
  w.boolean("c", true);
  w.boolean("d", false);
  w.null("e");
  EXPECT_TRUE(w.number("f", 0.25));
  // A refused number must leave neither key nor comma behind: "i" follows "f" directly in the
  // expected text.
  EXPECT_FALSE(w.number("g", NAN));
  EXPECT_FALSE(w.number("h", -INFINITY));
  // key() gives back the output string, so the value is appended raw, and the caller answers for
  // its being valid JSON.
  w.key("i") += "[]";
  w.close();
  EXPECT_EQ(out, R"(x{"a\u003c":"t\u0026","b":-7,"c":true,"d":false,"e":null,"f":0.25,"i":[]})");

  std::string empty;
  ObjectWriter(empty).close();
  EXPECT_EQ(empty, "{}");
}

}  // namespace
}  // namespace zorvik::test

#include "base/json_write.h"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace zorvik::test {
namespace {

using namespace zorvik::json;

std::string number(double v) {
  std::string out;
  EXPECT_TRUE(appendNumber(out, v)) << v;
  return out;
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
      {12.5, "12.5"},
      {0.25, "0.25"},
      {1, "1"},
      {123456.789, "123456.789"},
      {9007199254740993.0, "9007199254740992"},
      {0.000123, "0.000123"},
      {1.7e22, "1.7e+22"},
      // Boundaries, one step on each side.
      {std::nextafter(1e-6, 0.0), "9.999999999999997e-7"},
      {std::nextafter(1e-6, 1.0), "0.0000010000000000000002"},
      {std::nextafter(1e21, 0.0), "999999999999999900000"},
      {std::nextafter(1e21, 1e22), "1.0000000000000001e+21"},
  };
  for (const Row& r : rows)
    EXPECT_EQ(number(r.value), r.want) << r.want;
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
  appendInt(out, -9223372036854775807LL - 1);
  out += ',';
  appendInt(out, 0);
  out += ',';
  appendInt(out, 42);
  EXPECT_EQ(out, "-9223372036854775808,0,42");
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
      {"node<2>&", R"("node\u003c2\u003e\u0026")"},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // U+FFFD itself
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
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
      {"\xf4\x8f\xbf\xbf", "\"\xf4\x8f\xbf\xbf\""},  // U+10FFFF is valid
  };
  for (const Row& r : rows)
    EXPECT_EQ(str(r.in), r.want) << r.want;
}

}  // namespace
}  // namespace zorvik::test

#include "base/rfc3339.h"

#include <gtest/gtest.h>

namespace zorvik::test {
namespace {

TEST(RFC3339, UTCToTheSecond) {
  using namespace std::chrono;
  const std::pair<system_clock::time_point, std::string> rows[] = {
      {system_clock::time_point{}, "1970-01-01T00:00:00Z"},
      // The fraction is dropped, never rounded up.
      {system_clock::time_point{seconds{1714566896} + milliseconds{999}}, "2024-05-01T12:34:56Z"},
      {system_clock::time_point{seconds{951782400}}, "2000-02-29T00:00:00Z"},  // leap day
      {system_clock::time_point{seconds{4102444799}}, "2099-12-31T23:59:59Z"},
      {system_clock::time_point{seconds{-1}}, "1969-12-31T23:59:59Z"},
      // Toward the past, not toward zero.
      {system_clock::time_point{milliseconds{-1}}, "1969-12-31T23:59:59Z"},
  };
  for (const auto& [when, want] : rows)
    EXPECT_EQ(rfc3339UTC(when), want) << want;
}

}  // namespace
}  // namespace zorvik::test

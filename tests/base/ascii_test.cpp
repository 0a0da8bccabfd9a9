#include "base/ascii.h"

#include <gtest/gtest.h>

namespace zorvik::test {
namespace {

TEST(Ascii, CaseIsFoldedForASCIILettersOnly) {
  EXPECT_TRUE(equalsIgnoringAsciiCase("LocalHost", "localhost"));
  EXPECT_TRUE(equalsIgnoringAsciiCase("", ""));
  EXPECT_FALSE(equalsIgnoringAsciiCase("localhost", "localhos"));
  EXPECT_FALSE(equalsIgnoringAsciiCase("[", "{"));  // 0x5B and 0x7B differ by the case bit
  EXPECT_FALSE(equalsIgnoringAsciiCase("\xc3\x84", "\xc3\xa4"));  // Ä and ä: UTF-8 is never folded
  EXPECT_TRUE(startsWithIgnoringAsciiCase("BEARER tok", "bearer "));
  EXPECT_FALSE(startsWithIgnoringAsciiCase("Bear", "bearer "));
}

}  // namespace
}  // namespace zorvik::test

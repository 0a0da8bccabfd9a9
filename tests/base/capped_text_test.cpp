// The one cut of an outside text: where it falls and its mark.
#include "base/capped_text.h"

#include <string>

#include <gtest/gtest.h>

namespace zorvik::test {
namespace {

TEST(CappedText, Table) {
  const std::string x512(kMaxPeerText, 'x');
  struct Row {
    const char* name;
    std::string text;
    std::string want;
  };
  const Row rows[] = {
      {"empty", "", ""},
      {"short, as it stands", "a\x01\n", "a\x01\n"},
      {"exactly the limit", x512, x512},
      {"one byte more", x512 + "y", x512 + "... (513 bytes)"},
      // 511 x and a two-byte é would end at byte 513: the é is left out whole.
      {"no character split", std::string(kMaxPeerText - 1, 'x') + "\xc3\xa9tail",
       std::string(kMaxPeerText - 1, 'x') + "... (517 bytes)"},
      {"a four-byte character at the cut", std::string(kMaxPeerText - 2, 'x') + "\xf0\x9f\x98\x80z",
       std::string(kMaxPeerText - 2, 'x') + "... (515 bytes)"},
      {"stray bytes count one each", std::string(600, '\xff'),
       std::string(kMaxPeerText, '\xff') + "... (600 bytes)"},
      {"a million control bytes", std::string(1'000'000, '\x01'),
       std::string(kMaxPeerText, '\x01') + "... (1000000 bytes)"},
  };
  for (const Row& r : rows)
    EXPECT_EQ(cappedText(r.text), r.want) << r.name;
}

TEST(CappedText, QuotedKeepsTheMarkOutsideTheQuotes) {
  EXPECT_EQ(quotedCapped("banned"), "\"banned\"");
  EXPECT_EQ(quotedCapped("a\nb"), "\"a\\nb\"");
  EXPECT_EQ(quotedCapped(std::string(2000, 'z')),
            "\"" + std::string(kMaxPeerText, 'z') + "\"... (2000 bytes)");
  // Quoting escapes what was kept, so a million control bytes stay a bounded
  // single line.
  const std::string shown = quotedCapped(std::string(1'000'000, '\x01'));
  EXPECT_EQ(shown.size(), 2 + 4 * kMaxPeerText + std::string("... (1000000 bytes)").size());
}

TEST(CappedText, LengthMark) {
  std::string out;
  appendLengthMark(out, 65536, true);
  EXPECT_EQ(out, "... (at least 65536 bytes)");
}

}  // namespace
}  // namespace zorvik::test

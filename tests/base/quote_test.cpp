/*
 * Checks the text that the quoting functions give for chosen input bytes, with two tables of input
 * and wanted output, a table of code points at the edges of printability, and a sweep over 65,536
 * two-byte strings. The tables pin exact text, while the sweep checks properties with validUtf8()
 * as its own judge of the result. The second table also ties escapeNonPrintable() to quote(), so a
 * change to the escapes of one must be made in the other. The tests share no state and can run in
 * any order.
 */
#include "base/quote.h"

#include <string>

#include <gtest/gtest.h>

namespace zorvik::test {
namespace {

TEST(Quote, Table) {
  struct Row {
    const char* name;
    std::string in;
    std::string want;
  };
  const Row rows[] = {
      {"empty", "", R"("")"},
      {"plain", "abc 123", R"("abc 123")"},
      {"quote and backslash", R"(a"b\c)", R"("a\"b\\c")"},
      {"windows path", R"(C:\Users\x\Zorvik)", R"("C:\\Users\\x\\Zorvik")"},
      {"named escapes", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"NUL", std::string(1, '\0'), R"("\x00")"},
      {"escape control", "\x1b[0m", R"("\x1b[0m")"},
      {"unit separator", "\x1f", R"("\x1f")"},
      {"DEL", "\x7f", R"("\x7f")"},
      {"CJK", "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e", "\"\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\""},
      {"emoji (So, 4 bytes)", "\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"combining acute (Mn)", "e\xcc\x81", "\"e\xcc\x81\""},
      {"em dash (Pd)", "\xe2\x80\x94", "\"\xe2\x80\x94\""},
      {"valid U+FFFD (So)", "\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
      {"C1 control U+0080", "\xc2\x80", R"("\u0080")"},
      {"no-break space U+00A0 (Zs)", "\xc2\xa0", R"("\u00a0")"},
      {"soft hyphen U+00AD (Cf)", "\xc2\xad", R"("\u00ad")"},
      {"unassigned U+0378", "\xcd\xb8", R"("\u0378")"},
      {"zero width space U+200B (Cf)", "\xe2\x80\x8b", R"("\u200b")"},
      {"line separator U+2028 (Zl)", "\xe2\x80\xa8", R"("\u2028")"},
      {"private use U+E000 (Co)", "\xee\x80\x80", R"("\ue000")"},
      {"byte order mark U+FEFF (Cf)", "\xef\xbb\xbf", R"("\ufeff")"},
      {"unassigned U+E0000", "\xf3\xa0\x80\x80", R"("\U000e0000")"},
      {"private use U+F0000 (Co)", "\xf3\xb0\x80\x80", R"("\U000f0000")"},
      {"last code point U+10FFFF", "\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},
      {"stray continuation", "\x80", R"("\x80")"},
      {"byte 0xFF",
       "a\xff"
       "b",
       R"("a\xffb")"},
      {"truncated 2-byte at end", "\xc3", R"("\xc3")"},
      {"truncated 2-byte before ASCII", "\xc3(", R"("\xc3(")"},
      {"truncated 4-byte", "\xf0\x9f\x98", R"("\xf0\x9f\x98")"},
      {"overlong NUL", "\xc0\x80", R"("\xc0\x80")"},
      {"overlong 3-byte", "\xe0\x80\xaf", R"("\xe0\x80\xaf")"},
      {"encoded surrogate", "\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
      {"invalid then valid", "\xff\xc3\xa9", "\"\\xff\xc3\xa9\""},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(quote(r.in), r.want) << r.name;
  }
}

// The quoted form's escapes without its quotes: the double quote and the
// backslash stay, everything quote() escapes otherwise is escaped alike.
TEST(Quote, EscapeNonPrintable) {
  struct Row {
    const char* name;
    std::string in;
    std::string want;
  };
  // The NUL row passes its length of 3, since a string built from the bare literal would end at
  // the NUL and hold only "x".
  const Row rows[] = {
      {"empty", "", ""},
      {"quote and backslash stay", R"(a"b\c)", R"(a"b\c)"},
      {"line ends", "a\nb\r\n", R"(a\nb\r\n)"},
      {"escape sequence", "\x1b]0;title\x07", R"(\x1b]0;title\a)"},
      {"NUL", std::string("x\0y", 3), R"(x\x00y)"},
      {"invalid UTF-8", "a\xff\xc0\x80", R"(a\xff\xc0\x80)"},
      {"C1 and format characters", "\xc2\x85\xe2\x80\xae", R"(\u0085\u202e)"},
      {"printable UTF-8", "\xe6\x97\xa5 \xf0\x9f\x98\x80", "\xe6\x97\xa5 \xf0\x9f\x98\x80"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(escapeNonPrintable(r.in), r.want) << r.name;
    // The same escapes as the quoted form, where it does not escape quotes.
    if (r.in.find_first_of("\"\\") == std::string::npos) {
      EXPECT_EQ("\"" + escapeNonPrintable(r.in) + "\"", quote(r.in)) << r.name;
    }
  }
}

TEST(Quote, AppendKeepsWhatIsThere) {
  std::string out = "note=";
  // The text goes after what the string already holds, so the prefix "note=" must survive, and the
  // quotes frame only the new part.
  appendQuoted(out, "no batch pending");
  EXPECT_EQ(out, R"(note="no batch pending")");
}

TEST(Quote, PrintableBoundaries) {
  struct Row {
    char32_t cp;
    bool want;
  };
  // Neighbouring values fix the edges: 0x20 is the one space here that counts as printable, while
  // 0xA0 and 0x3000 do not. 0xD800 is a surrogate and 0x110000 lies past the last code point, so
  // both must give false rather than fail.
  const Row rows[] = {
      {0x1F, false},   {0x20, true},     {0x7E, true},    {0x7F, false},     {0x9F, false},
      {0xA0, false},   {0xA1, true},     {0xAC, true},    {0xAD, false},     {0xAE, true},
      {0x3000, false}, {0x4E00, true},   {0xD800, false}, {0xFFFD, true},    {0xFFFE, false},
      {0x1F600, true}, {0x1FAE8, true},  // shaking face: new in Unicode 15.0
      {0x20000, true}, {0xE0001, false}, {0xE0100, true}, {0x10FFFF, false}, {0x110000, false},
  };
  for (const Row& r : rows) {
    // The cast makes the value print as a number; C++20 deletes the narrow stream output of
    // char32_t.
    EXPECT_EQ(isPrintable(r.cp), r.want) << std::hex << static_cast<unsigned>(r.cp);
  }
}

// Checks that `s` is well-formed UTF-8 (same rules as the quoting).
bool validUtf8(const std::string& s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    // The lead byte sets the length: 0xC3 gives 2. C0, C1, a stray continuation byte and F5 upward
    // give 0, which ends the check with false.
    std::size_t len = b < 0x80                 ? 1
                      : b >= 0xC2 && b <= 0xDF ? 2
                      : b >= 0xE0 && b <= 0xEF ? 3
                      : b >= 0xF0 && b <= 0xF4 ? 4
                                               : 0;
    // This bound must come before the loop, which reads up to s[i + len - 1].
    if (len == 0 || i + len > s.size())
      return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80)
        return false;
    }
    i += len;
  }
  return true;
}

// Whatever comes in, the result is one line of valid UTF-8 with no raw control
// characters, framed by quotes.
TEST(Quote, AnyTwoBytesGiveOneCleanLine) {
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      // The braces choose the constructor from a list of characters, so the string has two bytes
      // even when one of them is NUL.
      const std::string in{static_cast<char>(a), static_cast<char>(b)};
      const std::string out = quote(in);
      ASSERT_TRUE(validUtf8(out)) << a << " " << b;
      // Two quotes plus at least the two input bytes: a printable pair such as C3 A9 stays as it
      // is and gives exactly 4.
      ASSERT_GE(out.size(), 4u);
      ASSERT_EQ(out.front(), '"');
      ASSERT_EQ(out.back(), '"');
      for (char c : out) {
        // Where char is signed, bytes from 0x80 up are negative and would fail the comparison with
        // 0x20 without this cast.
        const auto u = static_cast<unsigned char>(c);
        ASSERT_TRUE(u >= 0x20 && u != 0x7F) << a << " " << b;
      }
    }
  }
}

}  // namespace
}  // namespace zorvik::test

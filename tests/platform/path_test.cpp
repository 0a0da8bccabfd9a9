/*
 * Checks path cleaning, joining and parent lookup as pure text work: the tables hold strings, and
 * no files are created. The POSIX and Windows rule sets are separate functions, so both are tested
 * on each platform, while cleanPath, joinPath and parentDir follow the native rules and have their
 * expectations chosen by _WIN32. Each table row pairs an input with the exact text wanted, and the
 * checks print the input of a failing row. Join rows pass through joinAll, which turns a row's
 * vector into the initializer list the join functions take.
 */
#include "platform/path.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zorvik::test {
namespace {

using namespace zorvik::platform;

// Shared by the cleaning and the parentDir tables.
struct CleanRow {
  const char* in;
  const char* want;
};

TEST(CleanPathPosix, Table) {
  // A ".." removes the name before it; with none left it stays in a relative path and is dropped
  // at the root. In "abc/def/../../../ghi/jkl/../../../mno" the first three cancel def and abc and
  // leave one "..", the next three cancel jkl and ghi and leave another, giving "../../mno".
  const CleanRow rows[] = {
      {"", "."},
      {".", "."},
      {"..", ".."},
      {"abc", "abc"},
      {"abc/def", "abc/def"},
      {"../..", "../.."},
      {"../../abc", "../../abc"},
      {"/", "/"},
      {"/abc", "/abc"},
      {"abc/", "abc"},
      {"/abc/", "/abc"},
      {"abc//def//ghi", "abc/def/ghi"},
      {"//abc", "/abc"},
      {"///abc///", "/abc"},
      {"abc/./def", "abc/def"},
      {"/./abc/def", "/abc/def"},
      {"abc/.", "abc"},
      {"./", "."},
      {"abc/def/ghi/../jkl", "abc/def/jkl"},
      {"abc/def/../ghi/../jkl", "abc/jkl"},
      {"abc/def/..", "abc"},
      {"abc/def/../..", "."},
      {"/abc/def/../..", "/"},
      {"abc/def/../../..", ".."},
      {"/abc/def/../../..", "/"},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"/../abc", "/abc"},
      {"abc/./../def", "def"},
      {"abc//./../def", "def"},
      {"abc/../../././../def", "../../def"},
      {"..abc/...", "..abc/..."},
      {R"(a\b)", R"(a\b)"},  // a backslash is an ordinary character here
      {"C:/x", "C:/x"},
  };
  // EXPECT, not ASSERT, so one bad row does not hide those after it.
  for (const CleanRow& r : rows)
    EXPECT_EQ(cleanPathPosix(r.in), r.want) << r.in;
}

TEST(CleanPathWindows, Table) {
  // A drive or a share is a prefix that ".." cannot remove. "c:" without a separator means the
  // current directory on that drive, so it cleans to "c:." and not to the root. In the "c:abc" row
  // the first of three ".." cancels abc and the other two remain, giving "c:..\..\def".
  const CleanRow rows[] = {
      {"", "."},
      {"abc/def", R"(abc\def)"},
      {R"(abc\\def\\)", R"(abc\def)"},
      {"/", R"(\)"},
      {R"(\)", R"(\)"},
      {R"(\..\abc)", R"(\abc)"},
      {R"(abc\def\..\..\..)", ".."},
      {"c:", "c:."},
      {R"(c:\)", R"(c:\)"},
      {R"(c:\abc)", R"(c:\abc)"},
      {"C:/Users//x/./AppData/", R"(C:\Users\x\AppData)"},
      {R"(c:abc\..\..\.\.\..\def)", R"(c:..\..\def)"},
      {R"(c:\abc\def\..\..)", R"(c:\)"},
      {R"(c:\..\abc)", R"(c:\abc)"},
      {R"(c:..\abc)", R"(c:..\abc)"},
      {R"(\\host\share)", R"(\\host\share)"},
      {"//host/share", R"(\\host\share)"},
      {R"(\\host\share\)", R"(\\host\share\)"},
      {"//host/share/foo/../baz", R"(\\host\share\baz)"},
      {R"(\\a\b\..\..\c)", R"(\\a\b\c)"},  // ".." never climbs out of the share
      {R"(a\..\c:)", R"(.\c:)"},           // must not turn into drive C
      {R"(.\c:)", R"(.\c:)"},
      {R"(.\c:\foo)", R"(.\c:\foo)"},
      {"ab:c", "ab:c"},  // unchanged input keeps its form
  };
  for (const CleanRow& r : rows)
    EXPECT_EQ(cleanPathWindows(r.in), r.want) << r.in;
}

struct JoinRow {
  // The views point at string literals, which live as long as the program, so rows may be copied
  // freely.
  std::vector<std::string_view> parts;
  const char* want;
};

// An initializer list cannot be built from a vector whose size is known only at run time, so each
// supported count is spelled out. A row with four parts needs a new case here.
std::string joinAll(std::string (*join)(std::initializer_list<std::string_view>),
                    const std::vector<std::string_view>& parts) {
  switch (parts.size()) {
    case 1:
      return join({parts[0]});
    case 2:
      return join({parts[0], parts[1]});
    case 3:
      return join({parts[0], parts[1], parts[2]});
    default:
      // An empty or overlong row fails the test instead of passing unnoticed.
      ADD_FAILURE() << "rows have 1 to 3 parts";
      return {};
  }
}

// The brackets make empty parts visible: {"a", ""} prints as [a][].
std::string describe(const std::vector<std::string_view>& parts) {
  std::string s;
  for (std::string_view p : parts)
    s += "[" + std::string(p) + "]";
  return s;
}

TEST(JoinPosix, Table) {
  // Empty parts are skipped, and if nothing remains the result is empty, not the "." that cleaning
  // gives for "". Otherwise the joined text is cleaned: "a/b" with "../../.." gives "..".
  const JoinRow rows[] = {
      {{"a", "b"}, "a/b"},
      {{"a", ""}, "a"},
      {{"", "b"}, "b"},
      {{"", "Zorvik"}, "Zorvik"},
      {{"", ""}, ""},
      {{""}, ""},
      {{"/", "a"}, "/a"},
      {{"/", "/a"}, "/a"},
      {{"a/", "b"}, "a/b"},
      {{"/tmp/x/", "Zorvik"}, "/tmp/x/Zorvik"},
      {{"/home/u", ".zorvik", "validator.key"}, "/home/u/.zorvik/validator.key"},
      {{"a", "..", "b"}, "b"},
      {{"a/b", "../../.."}, ".."},
      {{"a", "", "b"}, "a/b"},
  };
  for (const JoinRow& r : rows) {
    EXPECT_EQ(joinAll(joinPosix, r.parts), r.want) << describe(r.parts);
  }
}

TEST(JoinWindows, Table) {
  // "C:" and "x" join without a separator, because "C:\x" would change a path relative to the
  // drive's current directory into one from its root.
  const JoinRow rows[] = {
      {{R"(C:\Users\me\AppData\Local)", "Zorvik"}, R"(C:\Users\me\AppData\Local\Zorvik)"},
      {{R"(C:\Users\me)", ".zorvik", "validator.key"}, R"(C:\Users\me\.zorvik\validator.key)"},
      {{R"(C:\Users\me\)", "Zorvik"}, R"(C:\Users\me\Zorvik)"},
      {{"C:/Users/me", "Zorvik"}, R"(C:\Users\me\Zorvik)"},
      {{"", "Zorvik"}, "Zorvik"},
      {{"", ""}, ""},
      {{"C:", "x"}, "C:x"},
      {{"C:", R"(\x)"}, R"(C:\x)"},
      {{R"(C:\)", "x"}, R"(C:\x)"},
      {{R"(a\)", R"(\b)"}, R"(a\b)"},
      {{"a/", "/b"}, R"(a\b)"},
      {{R"(\\host\share)", "x"}, R"(\\host\share\x)"},
      {{R"(\)", R"(\host)", "x"}, R"(\host\x)"},  // two parts never form a UNC name
      {{"a", "..", "b"}, "b"},
  };
  for (const JoinRow& r : rows) {
    EXPECT_EQ(joinAll(joinWindows, r.parts), r.want) << describe(r.parts);
  }
}

#ifndef _WIN32
TEST(NativeRules, ArePosixHere) {
  EXPECT_EQ(joinPath({"/home/u", ".zorvik"}), "/home/u/.zorvik");
  // The backslash is part of the name here, so ".." removes "a\b" as a whole.
  EXPECT_EQ(cleanPath(R"(a\b/../c)"), "c");
}

TEST(ParentDir, Table) {
  // A trailing separator counts as the split point, so "a/b/" gives "a/b" and not "a". The root is
  // its own parent.
  const CleanRow rows[] = {
      {"/a/b", "/a"}, {"/a", "/"},     {"a", "."},
      {"", "."},      {"a/b/", "a/b"}, {"/h/.zorvik/validator.key", "/h/.zorvik"},
      {"/", "/"},
  };
  for (const CleanRow& r : rows)
    EXPECT_EQ(parentDir(r.in), r.want) << r.in;
}
#else
TEST(NativeRules, AreWindowsHere) {
  EXPECT_EQ(joinPath({R"(C:\Users\me)", ".zorvik"}), R"(C:\Users\me\.zorvik)");
  // An empty first part must not leave a leading separator, which would turn the relative path
  // into a rooted one.
  EXPECT_EQ(joinPath({"", ".zorvik"}), ".zorvik");
  // Both separators split here, so ".." removes only b.
  EXPECT_EQ(cleanPath(R"(a\b/../c)"), R"(a\c)");
}

TEST(ParentDir, Table) {
  // A drive root and a bare share are their own parents, so a caller walking upwards must stop
  // when the path no longer changes.
  const CleanRow rows[] = {
      {R"(C:\a\b)", R"(C:\a)"},
      {R"(C:\a)", R"(C:\)"},
      {R"(C:\)", R"(C:\)"},
      {"C:a", "C:."},
      {"a", "."},
      {"", "."},
      {"a/b", "a"},
      {R"(C:\Users\me\.zorvik\validator.key)", R"(C:\Users\me\.zorvik)"},
      {R"(\\host\share\x)", R"(\\host\share\)"},
      {R"(\\host\share)", R"(\\host\share)"},
  };
  for (const CleanRow& r : rows)
    EXPECT_EQ(parentDir(r.in), r.want) << r.in;
}
#endif

}  // namespace
}  // namespace zorvik::test

// The file system and environment functions, on every platform. Permission
// modes, FIFOs, devices and symbolic links are in fs_posix_test.cpp.
#include "platform/fs.h"

#include <array>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/temp_name.h"
#include "support/test_env.h"

#ifdef _WIN32
#include "platform/win_text.h"
#endif

namespace zorvik::test {
namespace {

using namespace zorvik::platform;

// The system's reason for a missing file or directory, as the messages show it.
#ifdef _WIN32
const std::string kNoSuchFile = win::errorText(ERROR_FILE_NOT_FOUND);
// Windows tells a missing last component from a missing directory on the way to it, so the tests
// need two texts; on POSIX ENOENT covers both.
const std::string kNoSuchPath = win::errorText(ERROR_PATH_NOT_FOUND);
#else
const std::string kNoSuchFile = "no such file or directory";
const std::string kNoSuchPath = "no such file or directory";
#endif

// `text` as a regular expression that matches exactly that text.
std::string literally(std::string_view text) {
  // Matches the characters with a meaning in a regular expression; each gets a backslash in front,
  // so `a.b` becomes `a\.b`. Paths need this, above all Windows ones with their backslashes.
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(std::string(text), special, R"(\$&)");
}

// The temporary file writeFileAtomic makes beside `name`.
const std::string kTempKey = R"(\.validator\.key\.tmp-[0-9a-f]{12})";

TEST(Fs, MkdirAllCreatesNestedDirectories) {
  TempDir dir;
  const std::string deep = dir.path(std::string("a") + kSep + "b" + kSep + "c");
  ASSERT_TRUE(mkdirAll(deep, 0750));
  EXPECT_TRUE(isDir(deep));
  // Either separator is taken where the platform allows both.
#ifdef _WIN32
  const std::string slashed = dir.path("x/y/z");
  // Made with slashes and looked up with backslashes: both must name the same directories.
  ASSERT_TRUE(mkdirAll(slashed, 0700));
  EXPECT_TRUE(isDir(dir.path("x\\y\\z")));
#endif
}

TEST(Fs, MkdirAllLeavesAnExistingDirectoryAlone) {
  TempDir dir;
  const std::string d = dir.path("d");
  ASSERT_TRUE(mkdirAll(d, 0755));
  writePlain(dir.path(std::string("d") + kSep + "keep"), "x");
  // The directory itself, the same with a trailing separator, and its parent. `keep` would be gone
  // if one of the calls had made the directory anew.
  for (const std::string& p : {d, d + kSep, dir.path()}) {
    const auto r = mkdirAll(p, 0700);
    EXPECT_TRUE(r) << p << ": " << r.error().message();
  }
  EXPECT_EQ(entries(d), std::vector<std::string>{"keep"});
}

TEST(Fs, MkdirAllWithAFileInTheWay) {
  TempDir dir;
  const std::string f = dir.path("file");
  writePlain(f, "x");
  auto r = mkdirAll(f, 0700);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "mkdir " + f + ": not a directory");
  // A file as a parent is reported for the parent.
  r = mkdirAll(f + kSep + "sub" + kSep + "dir", 0700);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "mkdir " + f + ": not a directory");
  EXPECT_TRUE(isFile(f));
}

TEST(Fs, MkdirAllRelativePath) {
  TempDir dir;
  // Declared outside the block so that the outcome can be checked once `in` is gone.
  Result<void> r;
  {
    zorvik::test::InDirectory in(dir.path());
    r = mkdirAll("Zorvik", 0755);
  }
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(isDir(dir.path("Zorvik")));
}

TEST(Fs, ReadFile) {
  TempDir dir;
  const std::string f = dir.path("data");
  // The length is given because the text holds a NUL: a, NUL, b, 0xff, CR and LF make 6 bytes,
  // while the plain constructor would stop after `a`.
  const std::string content("a\0b\xff\r\n", 6);  // bytes as they are, line ends included
  writePlain(f, content);
  auto r = readFile(f);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, content);

  writePlain(f, "");
  r = readFile(f);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "");

  const std::string big(100000, 'z');
  writePlain(f, big);
  r = readFile(f);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, big);
}

TEST(Fs, ReadFileErrors) {
  TempDir dir;
  const std::string missing = dir.path("missing");
  auto r = readFile(missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "open " + missing + ": " + kNoSuchFile);

  r = readFile(dir.path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "read " + dir.path() + ": is a directory");

  const std::string f = dir.path("file");
  writePlain(f, "x");
  r = readFile(f + kSep + "below");
  ASSERT_FALSE(r);
  // The system's reason differs between platforms, so only the start is fixed and `.+` asks for
  // some text after it. The path goes through literally() because its dots and backslashes would
  // otherwise act as pattern.
  const std::regex want(literally("open " + f + kSep + "below: ") + ".+");
  EXPECT_TRUE(std::regex_match(r.error().message(), want)) << r.error().message();
}

TEST(Fs, WriteFileAtomicCreatesThenReplaces) {
  TempDir dir;
  const std::string f = dir.path("validator.key");
  ASSERT_TRUE(writeFileAtomic(f, "secret", 0600));
  EXPECT_EQ(readFile(f).value_or("?"), "secret");
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"validator.key"});

  // A longer old file leaves nothing of itself behind.
  writePlain(f, std::string(65, 'o'));
  // Five bytes, among them some that a text-mode stream on Windows would change or stop at: CR LF
  // and 0x1a, its end-of-file mark. The length keeps the NUL.
  const std::string bytes("\x01\x00\r\n\x1a", 5);
  ASSERT_TRUE(writeFileAtomic(f, bytes, 0600));
  EXPECT_EQ(readFile(f).value_or("?"), bytes);
  // Empty content leaves an empty file; it does not remove it.
  ASSERT_TRUE(writeFileAtomic(f, "", 0600));
  EXPECT_EQ(readFile(f).value_or("?"), "");
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"validator.key"});
}

TEST(Fs, WriteFileAtomicOverADirectoryFailsAndCleansUp) {
  TempDir dir;
  const std::string f = dir.path("validator.key");
  ASSERT_TRUE(mkdirAll(f, 0700));
  const auto r = writeFileAtomic(f, "x", 0600);
  ASSERT_FALSE(r);
  // The target and the cause, not the temporary file's random name.
  EXPECT_TRUE(r.error().message().starts_with("write " + f + ": ")) << r.error().message();
  EXPECT_FALSE(std::regex_search(r.error().message(), std::regex(kTempKey))) << r.error().message();
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"validator.key"});
  EXPECT_TRUE(isDir(f));
}

TEST(Fs, WriteFileAtomicIntoAMissingDirectory) {
  TempDir dir;
  const std::string none = dir.path("none");
  const std::string f = none + kSep + "validator.key";
  const auto r = writeFileAtomic(f, "x", 0600);
  ASSERT_FALSE(r);
  // The same fault gives the same text each time, so that it is logged once.
  EXPECT_EQ(r.error().message(), "write " + f + ": " + kNoSuchPath);
  // The temporary name ends in a random suffix, so if it got into the text the two messages would
  // differ.
  const auto again = writeFileAtomic(f, "x", 0600);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), r.error().message());
  EXPECT_TRUE(entries(dir.path()).empty());
}

TEST(Fs, WriteFileAtomicRelativePath) {
  TempDir dir;
  Result<void> r;
  {
    zorvik::test::InDirectory in(dir.path());
    // A bare name has no directory part, so the place for the temporary file has to come from the
    // current directory.
    r = writeFileAtomic("plain", "text", 0600);
  }
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(readFile(dir.path("plain")).value_or("?"), "text");
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"plain"});
}

// What readFileHead finds: never more than the buffer, whatever the size.
TEST(Fs, ReadFileHead) {
  using FoundKind = FileHead::FoundKind;
  TempDir dir;
  writePlain(dir.path("short"), std::string("a\0b", 3));
  // Exactly the buffer's 10 bytes: the edge between a file read whole and one cut short.
  writePlain(dir.path("exact"), "0123456789");
  writePlain(dir.path("long"), std::string(100000, 'z'));
  writePlain(dir.path("empty"), "");
  ASSERT_TRUE(mkdirAll(dir.path("dir"), 0700));

  struct Row {
    std::string name;  // inside dir
    FoundKind found;
    std::string bytes;  // File: what lands in the buffer
    // File: the size of the whole file, which may exceed the buffer: `long` fills 10 bytes and
    // reports 100000.
    std::uint64_t size;
    std::string error;  // else: the whole message
  };
  const Row rows[] = {
      {"short", FoundKind::File, std::string("a\0b", 3), 3, ""},
      {"exact", FoundKind::File, "0123456789", 10, ""},
      {"long", FoundKind::File, std::string(10, 'z'), 100000, ""},
      {"empty", FoundKind::File, "", 0, ""},
      {"missing", FoundKind::Nothing, "", 0, "open " + dir.path("missing") + ": " + kNoSuchFile},
      {std::string("none") + kSep + "x", FoundKind::Nothing, "", 0,
       "open " + dir.path(std::string("none") + kSep + "x") + ": " + kNoSuchPath},
      {"dir", FoundKind::NotAFile, "", 0, "read " + dir.path("dir") + ": is a directory"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new zeroed buffer for each row, so bytes of an earlier file cannot pass for this one's.
    std::array<char, 10> buffer{};
    const FileHead head = readFileHead(dir.path(row.name), buffer);
    EXPECT_EQ(head.Found, row.found) << head.Error.message();
    if (row.found == FoundKind::File) {
      EXPECT_EQ(std::string(buffer.data(), head.Length), row.bytes);
      EXPECT_EQ(head.Size, row.size);
    } else {
      EXPECT_EQ(head.Error.message(), row.error);
    }
  }
  // A file where a directory should be, anywhere in the path: nothing there.
  const FileHead below = readFileHead(dir.path(std::string("short") + kSep + "x"), {});
  // The buffer passed here is empty: the kind is found even when there is no room for a byte.
  EXPECT_EQ(below.Found, FoundKind::Nothing) << below.Error.message();
}

TEST(Fs, RenameNoReplace) {
  TempDir dir;
  const std::string a = dir.path("a");
  const std::string b = dir.path("b");
  writePlain(a, "first");
  Result<bool> r = renameNoReplace(a, b);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(*r);
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"b"});
  EXPECT_EQ(readFile(b).value_or("?"), "first");

  // A taken name: both stay as they are.
  writePlain(a, "second");
  // A taken name is no error: the call succeeds and the value is false.
  r = renameNoReplace(a, b);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(*r);
  EXPECT_EQ(readFile(a).value_or("?"), "second");
  EXPECT_EQ(readFile(b).value_or("?"), "first");

  // Nothing to rename.
  r = renameNoReplace(dir.path("missing"), dir.path("c"));
  ASSERT_FALSE(r);
  // The message names the old path, then the new one; the system's reason after them is left open.
  EXPECT_TRUE(
      r.error().message().starts_with("rename " + dir.path("missing") + " " + dir.path("c") + ": "))
      << r.error().message();
  EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"a", "b"}));
}

TEST(Fs, TempNamesOfAFile) {
  struct Row {
    const char* entry;
    bool ours;
  };
  // Ours is a dot, the file's name, `.tmp-` and exactly 12 lowercase hex digits. The
  // `.status.jsonx` row has one letter more in the name and 11 digits, so at 29 characters it is
  // as long as a true one and a check of the length alone would let it through.
  const Row rows[] = {
      {".status.json.tmp-0123456789ab", true},
      {".status.json.tmp-ffffffffffff", true},
      {".status.json.tmp-0123456789a", false},    // one digit short
      {".status.json.tmp-0123456789abc", false},  // one digit more
      {".status.json.tmp-0123456789AB", false},   // not as randomSuffix writes them
      {".status.json.tmp-0123456789ag", false},
      {"status.json.tmp-0123456789ab", false},
      {".status.jsonx.tmp-0123456789a", false},
      {".other.json.tmp-0123456789ab", false},
      {".status.json.tmp-", false},
      {"status.json", false},
  };
  for (const Row& row : rows)
    EXPECT_EQ(isTempNameOf(row.entry, "status.json"), row.ours) << row.entry;
  // Ties the matcher to the generator: if the suffix changed its length or alphabet, stale files
  // would no longer be recognised.
  const std::string made = ".status.json.tmp-" + randomSuffix();
  EXPECT_TRUE(isTempNameOf(made, "status.json")) << made;
}

TEST(Fs, RemoveStaleTempFilesTakesOnlyItsOwn) {
  TempDir dir;
  const std::vector<std::string> stale = {".status.json.tmp-0123456789ab",
                                          ".status.json.tmp-a0a0a0a0a0a0"};
  // Near misses: temporary names of two other files, one with 13 digits, one with letters outside
  // hex, and the file itself.
  const std::vector<std::string> kept = {
      ".other.tmp-0123456789ab", ".status.json.tmp-0123456789abc", ".status.json.tmp-zzzzzzzzzzzz",
      ".validator.key.tmp-0123456789ab", "status.json"};
  for (const std::string& name : stale)
    writePlain(dir.path(name), "{");
  for (const std::string& name : kept)
    writePlain(dir.path(name), "{");
  // A directory of that name is no file of ours.
  ASSERT_TRUE(mkdirAll(dir.path(".status.json.tmp-bbbbbbbbbbbb"), 0700));

  // The return value is the number of files removed, here 2; the directory with a matching name is
  // not counted.
  EXPECT_EQ(removeStaleTempFiles(dir.path(), "status.json"), stale.size());
  std::vector<std::string> left = kept;
  left.push_back(".status.json.tmp-bbbbbbbbbbbb");
  // The listing is compared in order, and the added directory belongs between the names with 0123
  // and zzzz, not at the end.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(entries(dir.path()), left);
  // A directory that does not exist means nothing to remove: 0, not a failure.
  EXPECT_EQ(removeStaleTempFiles(dir.path("missing"), "status.json"), 0u);
}

// Environment: each test runs in a process of its own (one test per CTest
// entry), so changing the environment here is safe.
TEST(Env, GetEnv) {
  setEnv("ZORVIK_TEST_VAR", "value");
  EXPECT_EQ(getEnv("ZORVIK_TEST_VAR"), "value");
  // Set but empty is not the same as unset: this gives an empty string, the last step gives
  // nullopt.
  setEnv("ZORVIK_TEST_VAR", "");
  EXPECT_EQ(getEnv("ZORVIK_TEST_VAR"), "");
  // The two signs outside ASCII take 2 and 3 bytes in UTF-8, so a conversion by another character
  // set would change the bytes.
  setEnv("ZORVIK_TEST_VAR", "caf\xc3\xa9 \xe2\x82\xac");  // UTF-8 both ways
  EXPECT_EQ(getEnv("ZORVIK_TEST_VAR"), "caf\xc3\xa9 \xe2\x82\xac");
  setEnv("ZORVIK_TEST_VAR", std::nullopt);
  EXPECT_EQ(getEnv("ZORVIK_TEST_VAR"), std::nullopt);
}

#ifdef _WIN32
TEST(Env, HomeDirIsUserProfile) {
  setEnv("USERPROFILE", R"(C:\Users\me)");
  EXPECT_EQ(homeDir().value_or("?"), R"(C:\Users\me)");

  // An empty value and no value are the same to homeDir: both give the error, not an empty path.
  for (const std::optional<std::string>& value :
       {std::optional<std::string>(""), std::optional<std::string>()}) {
    setEnv("USERPROFILE", value);
    const auto r = homeDir();
    ASSERT_FALSE(r) << *r;
    EXPECT_EQ(r.error().message(), "home directory unknown: %USERPROFILE% is not set");
  }
}
#endif

}  // namespace
}  // namespace zorvik::test

// The POSIX-only side of fs.h: permission modes, FIFOs, devices, symbolic
// links, and the home directory from the password entry; the descriptor
// owner beneath them. What every platform shares is in fs_test.cpp.
#include "platform/fs.h"

#include <fcntl.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/unique_handle.h"
#include "support/test_env.h"

namespace zorvik::test {
namespace {

using namespace zorvik::platform;

// A fresh directory (support's TempDir), with the umask at 022 for the test.
class FsTest : public ::testing::Test {
 protected:
  // The umask belongs to the process, so the former value is kept for TearDown. The fixed 022
  // makes modes predictable: a directory made with 0750 keeps 0750, since 0750 & ~022 is 0750.
  void SetUp() override { oldUmask_ = ::umask(022); }
  void TearDown() override { ::umask(oldUmask_); }
  std::string path(std::string_view name) const { return dir_.path(name); }

  // Uses lstat, so a symbolic link reports its own mode and not its target's. The mask 07777 keeps
  // the setuid, setgid and sticky bits, so a stray one fails the comparison. If lstat fails, the
  // zeroed `st` gives 0 beside the recorded failure.
  static unsigned modeOf(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }

  TempDir dir_;
  mode_t oldUmask_ = 022;
};

TEST_F(FsTest, MkdirAllCreatesParentsWithMode) {
  const std::string deep = path("a/b/c");
  ASSERT_TRUE(mkdirAll(deep, 0750));
  EXPECT_TRUE(isDir(deep));
  EXPECT_EQ(modeOf(path("a")), 0750u);
  EXPECT_EQ(modeOf(deep), 0750u);
}

TEST_F(FsTest, MkdirAllLeavesExistingDirectoryAlone) {
  const std::string d = path("d");
  // 0755 differs from the 0700 asked for below, so a mkdirAll that changed the mode of what it
  // found would show in the last check.
  ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
  ASSERT_TRUE(mkdirAll(d, 0700));
  ASSERT_TRUE(mkdirAll(d + "/", 0700));
  EXPECT_EQ(modeOf(d), 0755u);
}

TEST_F(FsTest, ReadFileErrors) {
  const std::string f = path("file");
  writePlain(f, "x");
  auto r = readFile(f + "/below");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "open " + f + "/below: not a directory");

  // Neither waits for a writer nor reads without end.
  const std::string fifo = path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  r = readFile(fifo);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "read " + fifo + ": not a regular file");
  r = readFile("/dev/zero");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "read /dev/zero: not a regular file");
}

// Everything readFileHead may meet at a path that is not a plain file, and
// the size of a file it reads without reading it all.
TEST_F(FsTest, ReadFileHeadOfWhatIsNoPlainFile) {
  using FoundKind = FileHead::FoundKind;
  writePlain(path("file"), "x");
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("/dev/zero", path("to-zero").c_str()), 0);
  ASSERT_EQ(::symlink(path("absent").c_str(), path("to-nothing").c_str()), 0);
  ASSERT_EQ(::symlink(path("loop").c_str(), path("loop").c_str()), 0);
  ASSERT_EQ(::symlink(dir_.path().c_str(), path("to-dir").c_str()), 0);
  // The reading process's own memory at offset 0: opened, then an I/O error.
  ASSERT_EQ(::symlink("/proc/self/mem", path("to-mem").c_str()), 0);

  struct Row {
    std::string name;
    FoundKind found;
    std::string error;
  };
  // NotAFile is for what can be looked at but is of another type, Unreadable for a name that
  // exists but cannot be followed or read, Nothing for a path where no entry can exist. The first
  // word tells the step that failed: to-mem opens and only its read gives EIO, while to-nothing
  // and loop fail in the open.
  const std::vector<Row> rows = {
      {"fifo", FoundKind::NotAFile, "read " + path("fifo") + ": not a regular file"},
      {"to-zero", FoundKind::NotAFile, "read " + path("to-zero") + ": not a regular file"},
      {"to-dir", FoundKind::NotAFile, "read " + path("to-dir") + ": is a directory"},
      {"to-nothing", FoundKind::Unreadable,
       "open " + path("to-nothing") + ": a symbolic link to " + path("absent") +
           ", which does not exist"},
      {"loop", FoundKind::Unreadable,
       "open " + path("loop") + ": too many levels of symbolic links"},
      {"to-mem", FoundKind::Unreadable, "read " + path("to-mem") + ": input/output error"},
      {"file/below", FoundKind::Nothing, "open " + path("file/below") + ": not a directory"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::array<char, 65> buffer{};
    const FileHead head = readFileHead(path(row.name), buffer);
    EXPECT_EQ(head.Found, row.found);
    EXPECT_EQ(head.Error.message(), row.error);
  }

  // Root may open a file whatever its mode, so mode 0 gives the expected error only to other
  // users.
  if (::geteuid() != 0) {
    writePlain(path("locked"), "x");
    ASSERT_EQ(::chmod(path("locked").c_str(), 0), 0);
    std::array<char, 65> buffer{};
    const FileHead head = readFileHead(path("locked"), buffer);
    EXPECT_EQ(head.Found, FoundKind::Unreadable);
    EXPECT_EQ(head.Error.message(), "open " + path("locked") + ": permission denied");
  }
}

TEST_F(FsTest, ReadFileHeadOfAHugeSparseFileReadsOnlyTheBuffer) {
  const std::string f = path("huge");
  writePlain(f, "");
  // off_t comes before the shift because 64 << 30 does not fit a 32-bit int: the result is
  // 68719476736 bytes.
  constexpr off_t kSize = off_t{64} << 30;  // 64 GiB, nearly all holes
  ASSERT_EQ(::truncate(f.c_str(), kSize), 0);
  ASSERT_EQ(::chmod(f.c_str(), 0640), 0);
  std::array<char, 65> buffer{};
  // Filled with 'x' so that the zeros expected below can only come from the file; the zeroed array
  // would match even if nothing had been read.
  buffer.fill('x');
  const FileHead head = readFileHead(f, buffer);
  ASSERT_EQ(head.Found, FileHead::FoundKind::File) << head.Error.message();
  EXPECT_EQ(head.Length, buffer.size());
  EXPECT_EQ(head.Size, static_cast<std::uint64_t>(kSize));
  EXPECT_EQ(std::string(buffer.data(), buffer.size()), std::string(65, '\0'));
  ASSERT_TRUE(head.Mode.has_value());
  EXPECT_EQ(*head.Mode, 0640u);
}

TEST_F(FsTest, RenameNoReplaceMovesALinkItself) {
  const std::string target = path("target");
  writePlain(target, "keep");
  ASSERT_EQ(::symlink(target.c_str(), path("link").c_str()), 0);
  // The result has three outcomes: an error, true for renamed, and false for a new name that was
  // already taken. Hence both `r` and `*r` are checked.
  const Result<bool> r = renameNoReplace(path("link"), path("moved"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(*r);
  struct stat st {};
  ASSERT_EQ(::lstat(path("moved").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(*readFile(target), "keep");
  // A dangling link at the new name counts as taken.
  ASSERT_EQ(::symlink(path("absent").c_str(), path("dangling").c_str()), 0);
  // Nothing exists behind `dangling`, so a check that follows links would find the name free and
  // the rename would replace the link.
  const Result<bool> taken = renameNoReplace(target, path("dangling"));
  ASSERT_TRUE(taken) << taken.error().message();
  EXPECT_FALSE(*taken);
  EXPECT_EQ(*readFile(target), "keep");
}

TEST_F(FsTest, WriteFileAtomicCreatesWithExactMode) {
  const std::string f = path("validator.key");
  ::umask(077);  // the mode asked for wins over the umask
  // Under umask 077 a file created with 0644 gets 0644 & ~077 = 0600, so the mode has to be set
  // apart from the creation. The second call then narrows an existing 0644 file to 0600.
  ASSERT_TRUE(writeFileAtomic(f, "secret", 0644));
  EXPECT_EQ(modeOf(f), 0644u);
  ASSERT_TRUE(writeFileAtomic(f, "secret", 0600));
  EXPECT_EQ(modeOf(f), 0600u);
  EXPECT_EQ(*readFile(f), "secret");
  EXPECT_EQ(entries(dir_.path()), std::vector<std::string>{"validator.key"});
}

TEST_F(FsTest, WriteFileAtomicReplacesContentAndMode) {
  const std::string f = path("validator.key");
  writePlain(f, std::string(65, 'o'));
  ASSERT_EQ(::chmod(f.c_str(), 0644), 0);
  // One byte shorter than the old content: an overwrite in place without truncation would leave a
  // last 'o'.
  const std::string bytes(64, '\x01');
  ASSERT_TRUE(writeFileAtomic(f, bytes, 0600));
  EXPECT_EQ(*readFile(f), bytes);
  EXPECT_EQ(modeOf(f), 0600u);
  EXPECT_EQ(entries(dir_.path()), std::vector<std::string>{"validator.key"});
}

// A link in the place of a file the node owns is written through to the
// file it leads to (its temporary file beside that file), and stays a link.
TEST_F(FsTest, WriteFileAtomicWritesThroughASymlinkToAFile) {
  ASSERT_EQ(::mkdir(path("volume").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(path("state").c_str(), 0700), 0);
  const std::string real = path("volume/status.json");
  writePlain(real, "old");
  // Starts at 0600 while the writes ask for 0644, so the mode too has to reach the real file
  // through the link.
  ASSERT_EQ(::chmod(real.c_str(), 0600), 0);
  struct Case {
    const char* name;
    std::string link;
    std::string target;  // as the link holds it
  };
  // The relative target counts from the link's own directory: state/../volume/status.json is
  // volume/status.json, whatever the current directory. The chain goes from state/chain.json over
  // state/status.json to the same file, so it also fails if an earlier case replaced its link by a
  // file.
  const Case cases[] = {
      {"absolute", path("state/status.json"), real},
      {"relative", path("state/relative.json"), "../volume/status.json"},
      {"a link to a link", path("state/chain.json"), path("state/status.json")},
  };
  for (const Case& c : cases)
    ASSERT_EQ(::symlink(c.target.c_str(), c.link.c_str()), 0) << c.name;
  for (const Case& c : cases) {
    const std::string content = std::string("new by ") + c.name;
    const auto r = writeFileAtomic(c.link, content, 0644);
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    struct stat st {};
    ASSERT_EQ(::lstat(c.link.c_str(), &st), 0) << c.name;
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << c.name << ": the link was replaced";
    EXPECT_EQ(*readFile(real), content) << c.name;
    EXPECT_EQ(modeOf(real), 0644u) << c.name;
  }
  EXPECT_EQ(entries(path("volume")), std::vector<std::string>{"status.json"});
  EXPECT_EQ(entries(path("state")),
            (std::vector<std::string>{"chain.json", "relative.json", "status.json"}));
}

// A link that leads nowhere, or to no regular file, is refused and left as
// it is: a second file of our own would hide the one that comes back (a
// volume mounted late).
TEST_F(FsTest, WriteFileAtomicRefusesALinkToNothing) {
  ASSERT_EQ(::mkdir(path("dir").c_str(), 0700), 0);
  struct Case {
    const char* name;
    std::string link;
    std::string target;
    std::string error;
  };
  // The missing target lacks its directory as well, since `unmounted` is not made. loop-a and
  // loop-b point at each other and are tried from both ends; each message names the link that was
  // asked for.
  const Case cases[] = {
      {"missing target", path("gone.json"), path("unmounted/status.json"),
       "write " + path("gone.json") + ": a symbolic link to " + path("unmounted/status.json") +
           ", which does not exist"},
      {"loop", path("loop-a"), path("loop-b"),
       "write " + path("loop-a") + ": too many levels of symbolic links"},
      {"loop's other end", path("loop-b"), path("loop-a"),
       "write " + path("loop-b") + ": too many levels of symbolic links"},
      {"directory", path("to-dir"), path("dir"),
       "write " + path("to-dir") + ": a symbolic link to " + path("dir") +
           ", which is not a regular file"},
  };
  // Both ends of the loop must exist before the first write, else loop-a would be a dangling link
  // with another message.
  for (const Case& c : cases)
    ASSERT_EQ(::symlink(c.target.c_str(), c.link.c_str()), 0) << c.name;
  // Taken after the links are made, so the comparison at the end shows new entries such as a
  // target or a temporary file.
  const auto before = entries(dir_.path());
  for (const Case& c : cases) {
    const auto r = writeFileAtomic(c.link, "x", 0600);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
    struct stat st {};
    ASSERT_EQ(::lstat(c.link.c_str(), &st), 0) << c.name;
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << c.name;
  }
  EXPECT_EQ(entries(dir_.path()), before);
  EXPECT_TRUE(entries(path("dir")).empty());
}

TEST_F(FsTest, WriteFileAtomicOverADirectoryFailsAndCleansUp) {
  const std::string f = path("validator.key");
  ASSERT_EQ(::mkdir(f.c_str(), 0700), 0);
  const auto r = writeFileAtomic(f, "x", 0600);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "write " + f + ": is a directory");
  EXPECT_EQ(entries(dir_.path()), std::vector<std::string>{"validator.key"});
  EXPECT_TRUE(isDir(f));
}

TEST_F(FsTest, WriteFileAtomicIntoAReadOnlyDirectory) {
  if (::geteuid() == 0)
    GTEST_SKIP() << "root ignores permission bits";
  const std::string d = path("ro");
  // 0500 lets the owner list and enter the directory but create nothing in it; the listing at the
  // end still works.
  ASSERT_EQ(::mkdir(d.c_str(), 0500), 0);
  const auto r = writeFileAtomic(d + "/validator.key", "x", 0600);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find(": permission denied"), std::string::npos)
      << r.error().message();
  EXPECT_TRUE(entries(d).empty());
}

// Changes the environment: each test runs in a process of its own (one test
// per CTest entry).
TEST(Env, HomeDirFromHomeThenPasswordEntry) {
  const char* saved = std::getenv("HOME");
  // setenv may invalidate the pointer from getenv, so the value is copied. Later `saved` only
  // tells whether HOME was set at all.
  const std::string savedHome = saved ? saved : "";
  ::setenv("HOME", "/some/home", 1);
  EXPECT_EQ(homeDir().value_or("?"), "/some/home");

  const passwd* pw = ::getpwuid(::getuid());
  // getpwuid returns storage that a later password lookup may overwrite, so the path is copied
  // before homeDir runs.
  const std::string pwDir = pw != nullptr && pw->pw_dir != nullptr ? pw->pw_dir : "";
  ::setenv("HOME", "", 1);
  const auto fromEmpty = homeDir();
  ::unsetenv("HOME");
  const auto fromUnset = homeDir();
  if (saved)
    ::setenv("HOME", savedHome.c_str(), 1);
  if (pwDir.empty()) {
    EXPECT_FALSE(fromUnset);
  } else {
    EXPECT_EQ(fromEmpty.value_or("?"), pwDir);
    EXPECT_EQ(fromUnset.value_or("?"), pwDir);
  }
}

// fcntl with F_GETFD fails on a closed descriptor and changes nothing on an open one. Numbers are
// reused, so the answer holds only until something else opens a descriptor.
bool isOpen(int fd) {
  return ::fcntl(fd, F_GETFD) != -1;
}

TEST(UniqueFd, ClosesWhatItOwnsOnce) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  {
    // Two owners in one block: a source that kept its number after the move would close it a
    // second time, when it may already belong to something else.
    UniqueFd first(ends[0]);
    UniqueFd moved(std::move(first));
    EXPECT_FALSE(first.valid());
    EXPECT_EQ(moved.get(), ends[0]);
    EXPECT_TRUE(isOpen(ends[0]));
  }
  EXPECT_FALSE(isOpen(ends[0]));  // the move's target closed it; the source did not again

  UniqueFd writer(ends[1]);
  const int raw = writer.release();
  EXPECT_FALSE(writer.valid());
  EXPECT_TRUE(isOpen(raw));  // released: not closed
  UniqueFd again(raw);
  EXPECT_EQ(again.close(), 0);
  EXPECT_FALSE(isOpen(raw));
  EXPECT_FALSE(again.valid());
  EXPECT_EQ(UniqueFd().close(), EBADF);  // nothing held: the close's own error

  ASSERT_EQ(::pipe(ends), 0);
  UniqueFd swapped(ends[0]);
  // reset closes the descriptor held before and takes over the new one.
  swapped.reset(ends[1]);
  EXPECT_FALSE(isOpen(ends[0]));
  EXPECT_TRUE(isOpen(ends[1]));
  swapped = UniqueFd();
  EXPECT_FALSE(isOpen(ends[1]));
}

}  // namespace
}  // namespace zorvik::test

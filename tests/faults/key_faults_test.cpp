// Key and state faults, end to end with the real binary: a valid key must
// survive every kind of start untouched; key paths that cannot be read (also
// as root) must neither hang nor crash the start, end it, and are never
// replaced or written through; a file of the wrong length is moved aside,
// never read whole; a read-only home and unusable state paths fail or warn
// cleanly; and no output ever carries the secret half of the key.
// (A directory at the key path, a read-only key directory, a file named
// .zorvik, a state path under a file, keys of the wrong length and keys open
// to others are covered by tests/cmd/daemon_e2e_test.cpp.)
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "faults/daemon_harness.h"
#include "faults/fault_dispatcher.h"

namespace zorvik::test {
namespace {

constexpr char kToken[] = "tok-key-faults-7f3a";
const std::string kRegisterAnswer =
    std::string(R"({"ok":true,"worker_token":")") + kToken + R"(","heartbeat_sec":60})";

// What a file looks like on disk, down to the inode and the nanosecond.
struct FileState {
  Bytes Content;
  ino_t Inode = 0;
  mode_t Mode = 0;
  timespec Mtime{};
  timespec Ctime{};

  static FileState of(const std::string& path) {
    FileState s;
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    if (S_ISREG(st.st_mode))
      s.Content = readBytes(path);
    s.Inode = st.st_ino;
    s.Mode = st.st_mode;
    s.Mtime = st.st_mtim;
    s.Ctime = st.st_ctim;
    return s;
  }
  bool operator==(const FileState& o) const {
    return Content == o.Content && Inode == o.Inode && Mode == o.Mode &&
           Mtime.tv_sec == o.Mtime.tv_sec && Mtime.tv_nsec == o.Mtime.tv_nsec &&
           Ctime.tv_sec == o.Ctime.tv_sec && Ctime.tv_nsec == o.Ctime.tv_nsec;
  }
};

bool isRegularFile(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Sets the modification time of `path` (not following a link) to a fixed
// moment long ago, so that any write shows.
void backdate(const std::string& path) {
  const timespec times[2] = {{1'000'000'000, 123456789}, {1'000'000'000, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// True when a child can be given a read-only view of a directory (a mount
// namespace of its own; needs CAP_SYS_ADMIN).
bool canMountReadOnly(const ScratchTree& tree) {
  SpawnOptions probe;
  probe.Program = "/bin/true";
  probe.ReadOnlyDirs = {tree.Work};
  auto p = Process::start(probe);
  return p && (*p)->wait(kHangTimeout).has_value();
}

class KeyFaults : public ::testing::Test {
 protected:
  KeyFaults() {
    dispatcher_.onRegister([](std::size_t) { return Reply::answer(200, kRegisterAnswer); });
    dispatcher_.onHeartbeat([](std::size_t) { return Reply::answer(200, ""); });
  }

  SpawnOptions options(std::vector<std::string> args = {}) const {
    if (args.empty())
      args = {"--id", "prov-k", "--dispatcher", dispatcher_.url()};
    return daemonOptions(tree_, std::move(args));
  }

  // The secret checks for a run, with the key file's content where there is one.
  void expectNothingSecret(const DaemonRun& run) const {
    const Bytes key = readBytes(tree_.keyPath());
    expectNoSecrets(run.Out + run.Err, loggedPublicKey(run.Messages), key, {kToken});
  }

  FaultDispatcher dispatcher_;
  ScratchTree tree_{"zorvik-faults"};
};

TEST_F(KeyFaults, ValidKeyStaysByteForByteUntouched) {
  ASSERT_EQ(::mkdir(tree_.keyDir().c_str(), 0750), 0);
  const Bytes key = freshKey();
  writeBytes(tree_.keyPath(), key, 0400);  // read-only, an unusual mode that must stay
  backdate(tree_.keyPath());
  backdate(tree_.keyDir());
  const FileState keyBefore = FileState::of(tree_.keyPath());
  const FileState dirBefore = FileState::of(tree_.keyDir());
  const std::string publicKey = hexOf(key.data() + 32, 32);

  FaultDispatcher refusing;
  refusing.onRegister([](std::size_t) { return Reply::answer(503, "maintenance\n"); });
  FaultDispatcher holding;
  holding.onRegister([](std::size_t) { return Reply::withFault(Fault::Hold); });

  struct Row {
    const char* name;
    std::vector<std::string> args;
    enum { Runs, EndsAlone, InterruptedInRegistration } how;
    ExitStatus want;
  };
  const Row rows[] = {
      {"runs, stops on SIGTERM",
       {"--id", "p", "--dispatcher", dispatcher_.url()},
       Row::Runs,
       ExitStatus::exitedWith(0)},
      {"registration refused",
       {"--id", "p", "--dispatcher", refusing.url()},
       Row::EndsAlone,
       ExitStatus::exitedWith(1)},
      {"dispatcher unreachable",
       {"--id", "p", "--dispatcher", "http://127.0.0.1:1"},
       Row::EndsAlone,
       ExitStatus::exitedWith(1)},
      {"interrupted during registration",
       {"--id", "p", "--dispatcher", holding.url()},
       Row::InterruptedInRegistration,
       ExitStatus::killedBy(SIGINT)},
      {"no provider ID",
       {"--dispatcher", dispatcher_.url()},
       Row::EndsAlone,
       ExitStatus::exitedWith(1)},
      {"help", {"--help"}, Row::EndsAlone, ExitStatus::exitedWith(0)},
      {"wrong option", {"--bogus"}, Row::EndsAlone, ExitStatus::exitedWith(2)},
      {"runs again",
       {"--id", "p", "--dispatcher", dispatcher_.url()},
       Row::Runs,
       ExitStatus::exitedWith(0)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    DaemonRun run;
    if (row.how == Row::Runs) {
      run = runAndSignal(options(row.args));
    } else if (row.how == Row::EndsAlone) {
      run = runToEnd(options(row.args));
    } else {
      auto p = Process::start(options(row.args));
      ASSERT_TRUE(p) << p.error().message();
      ASSERT_TRUE(holding.waitForHeld(FaultDispatcher::kRegisterPath, kHangTimeout));
      EXPECT_TRUE((*p)->sendSignal(SIGINT));
      run = collect(**p);
    }
    EXPECT_EQ(run.Status, row.want) << run.Err;
    EXPECT_EQ(FileState::of(tree_.keyPath()), keyBefore) << "the key file changed";
    EXPECT_EQ(FileState::of(tree_.keyDir()), dirBefore) << "the key directory changed";
    EXPECT_EQ(entries(tree_.keyDir()), std::vector<std::string>{"validator.key"});
    const std::string shown = loggedPublicKey(run.Messages);
    if (!shown.empty()) {
      EXPECT_EQ(shown, publicKey);
    }
    expectNoSecrets(run.Out + run.Err, publicKey, key, {kToken});
  }
}

// What stands at the key path but cannot be read now, or is no file, may be
// the provider's key behind a fault that passes (an owner put right, a volume
// mounted later): the start fails with one line naming the path, the cause
// and what to do, without hanging, and nothing on disk changes.
// A save cut short by a killed process leaves a temporary file holding a
// whole key: the next start removes it, and nothing else.
TEST_F(KeyFaults, AKilledSavesTemporaryKeyFileGoesAtStart) {
  ASSERT_EQ(::mkdir(tree_.keyDir().c_str(), 0700), 0);
  const Bytes key = freshKey();
  writeBytes(tree_.keyPath(), key, 0600);
  const std::string leftover = tree_.keyDir() + "/.validator.key.tmp-0123456789ab";
  const std::string other = tree_.keyDir() + "/.validator.key.tmp-notours";
  writeBytes(leftover, freshKey(), 0600);
  writeBytes(other, Bytes{1, 2, 3}, 0600);
  const DaemonRun run = runAndSignal(options());
  EXPECT_EQ(run.Status, ExitStatus::exitedWith(0)) << run.Err;
  EXPECT_FALSE(isRegularFile(leftover)) << "the leftover key copy is gone";
  EXPECT_TRUE(isRegularFile(other)) << "a name that is not one of ours stays";
  EXPECT_EQ(readBytes(tree_.keyPath()), key);
}

TEST_F(KeyFaults, KeyPathThatCannotBeReadEndsTheStartAndIsLeftAsItIs) {
  const std::string outside = tree_.Root + "/outside";
  ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
  const Bytes validKey = freshKey();
  writeBytes(outside + "/key", validKey, 0600);
  const std::string keyPath = tree_.keyPath();
  const std::string leftUnreadable =
      "; it is left as it is, not replaced: make it readable by the user the node runs as (or "
      "mount or restore what it points to), then start the node again";
  const std::string leftNoFile =
      "; it is left as it is: move it away (a new key is then made) or put the key file there, "
      "then start the node again";

  struct Row {
    const char* name;
    // Puts the fault in place at `keyPath`.
    std::function<void(const std::string& keyPath)> make;
    std::string message;
  };
  std::vector<Row> rows = {
      {"a FIFO (reading it would wait for a writer forever)",
       [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "validator key: read " + keyPath + ": not a regular file" + leftNoFile},
      {"a link to a device without end",
       [](const std::string& p) { ASSERT_EQ(::symlink("/dev/zero", p.c_str()), 0); },
       "validator key: read " + keyPath + ": not a regular file" + leftNoFile},
      {"a link to a directory",
       [&](const std::string& p) { ASSERT_EQ(::symlink(outside.c_str(), p.c_str()), 0); },
       "validator key: read " + keyPath + ": is a directory" + leftNoFile},
      {"a link to itself",
       [](const std::string& p) { ASSERT_EQ(::symlink(p.c_str(), p.c_str()), 0); },
       "validator key: open " + keyPath + ": too many levels of symbolic links" + leftUnreadable},
      {"a link to nothing (a volume not mounted yet)",
       [&](const std::string& p) {
         ASSERT_EQ(::symlink((outside + "/absent").c_str(), p.c_str()), 0);
       },
       "validator key: open " + keyPath + ": a symbolic link to " + outside +
           "/absent, which does not exist" + leftUnreadable},
      {"a file that gives an I/O error",
       [](const std::string& p) { ASSERT_EQ(::symlink("/proc/self/mem", p.c_str()), 0); },
       "validator key: read " + keyPath + ": input/output error" + leftUnreadable},
  };
  if (::geteuid() != 0) {
    rows.push_back({"a key of another owner (access refused)",
                    [&](const std::string& p) { writeBytes(p, validKey, 0); },
                    "validator key: open " + keyPath + ": permission denied" + leftUnreadable});
  }
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ::unlink(keyPath.c_str());
    ::rmdir(tree_.keyDir().c_str());
    ASSERT_EQ(::mkdir(tree_.keyDir().c_str(), 0700), 0);
    row.make(keyPath);
    const FileState before = FileState::of(keyPath);

    const DaemonRun run = runToEnd(options());
    EXPECT_EQ(run.Status, ExitStatus::exitedWith(1)) << run.Err;
    EXPECT_EQ(run.Out, "");
    EXPECT_EQ(run.Messages, std::vector<std::string>{row.message});
    EXPECT_EQ(FileState::of(keyPath), before) << "the key path changed";
    EXPECT_EQ(entries(tree_.keyDir()), std::vector<std::string>{"validator.key"});
    EXPECT_EQ(entries(outside), std::vector<std::string>{"key"});
    EXPECT_EQ(readBytes(outside + "/key"), validKey);
    EXPECT_EQ(dispatcher_.count(FaultDispatcher::kRegisterPath), 0u);
    expectNoSecrets(run.Out + run.Err, "", validKey, {kToken});
  }
}

// A link to a short file elsewhere: the link is moved aside, not what it
// points to, and a new key is saved in its place, not through it.
TEST_F(KeyFaults, LinkToAShortFileIsMovedAsideNotItsTarget) {
  const std::string outside = tree_.Root + "/outside";
  ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
  const Bytes shortFile = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  writeBytes(outside + "/short", shortFile, 0644);
  ASSERT_EQ(::mkdir(tree_.keyDir().c_str(), 0700), 0);
  ASSERT_EQ(::symlink((outside + "/short").c_str(), tree_.keyPath().c_str()), 0);

  const DaemonRun run = runAndSignal(options());
  EXPECT_EQ(run.Status, ExitStatus::exitedWith(0)) << run.Err;
  ASSERT_FALSE(run.Messages.empty());
  EXPECT_TRUE(
      run.Messages[0].starts_with("warn: validator key: " + tree_.keyPath() + ": holds 10 bytes; "))
      << run.Messages[0];
  EXPECT_EQ(countPrefixed(run.Messages, "warn:"), 1u) << run.Err;
  ASSERT_TRUE(isRegularFile(tree_.keyPath()));
  const Bytes key = readBytes(tree_.keyPath());
  EXPECT_TRUE(halvesBelongTogether(key));
  EXPECT_EQ(loggedPublicKey(run.Messages), hexOf(key.data() + 32, 32));
  const auto names = entries(tree_.keyDir());
  ASSERT_EQ(names.size(), 2u);  // sorted: the key, then the one moved aside
  EXPECT_TRUE(names[1].starts_with("validator.key.unusable-")) << names[1];
  char target[4096] = {};
  ASSERT_GT(::readlink((tree_.keyDir() + "/" + names[1]).c_str(), target, sizeof target - 1), 0);
  EXPECT_EQ(std::string(target), outside + "/short");
  EXPECT_EQ(entries(outside), std::vector<std::string>{"short"});
  EXPECT_EQ(readBytes(outside + "/short"), shortFile);
  expectNothingSecret(run);
}

// A key file the size of a disk (all holes) is neither allocated for nor read
// through: it is moved aside at once and a new key serves.
TEST_F(KeyFaults, HugeKeyFileIsMovedAsideWithoutReadingIt) {
  ASSERT_EQ(::mkdir(tree_.keyDir().c_str(), 0700), 0);
  constexpr off_t kSize = off_t{1} << 40;  // 1 TiB, nearly all holes
  writeBytes(tree_.keyPath(), {}, 0600);
  if (::truncate(tree_.keyPath().c_str(), kSize) != 0)
    GTEST_SKIP() << "this file system holds no sparse file of 1 TiB: " << std::strerror(errno);

  const DaemonRun run = runAndSignal(options());
  EXPECT_EQ(run.Status, ExitStatus::exitedWith(0)) << run.Err;
  ASSERT_FALSE(run.Messages.empty());
  EXPECT_TRUE(run.Messages[0].starts_with("warn: validator key: " + tree_.keyPath() +
                                          ": holds 1099511627776 bytes; "))
      << run.Messages[0];
  EXPECT_EQ(readBytes(tree_.keyPath()).size(), 64u);
  const auto names = entries(tree_.keyDir());
  ASSERT_EQ(names.size(), 2u);  // sorted: the key, then the one moved aside
  EXPECT_TRUE(names[1].starts_with("validator.key.unusable-")) << names[1];
  struct stat st {};
  ASSERT_EQ(::stat((tree_.keyDir() + "/" + names[1]).c_str(), &st), 0);
  EXPECT_EQ(st.st_size, kSize);
  expectNothingSecret(run);
}

TEST_F(KeyFaults, ReadOnlyHome) {
  if (!canMountReadOnly(tree_))
    GTEST_SKIP() << "no mount namespace here (needs CAP_SYS_ADMIN) to make the home read-only";
  SpawnOptions opts = options();
  opts.ReadOnlyDirs = {tree_.Home};

  // No key directory yet: it cannot be made, and that is fatal.
  {
    const DaemonRun run = runToEnd(opts);
    EXPECT_EQ(run.Status, ExitStatus::exitedWith(1));
    EXPECT_EQ(run.Out, "");
    EXPECT_EQ(run.Messages, std::vector<std::string>{"mkdir config: mkdir " + tree_.keyDir() +
                                                     ": read-only file system"});
    EXPECT_TRUE(entries(tree_.Home).empty());
    expectNoSecrets(run.Out + run.Err, "", {}, {kToken});
  }
  ASSERT_EQ(::mkdir(tree_.keyDir().c_str(), 0700), 0);

  // A key of the wrong length that cannot be moved aside: a new one serves
  // this run, with one warning, and the old file stays as it was.
  {
    const Bytes old = {0xde, 0xad, 0xbe, 0xef};
    writeBytes(tree_.keyPath(), old, 0600);
    const DaemonRun run = runAndSignal(opts);
    EXPECT_EQ(run.Status, ExitStatus::exitedWith(0)) << run.Err;
    ASSERT_FALSE(run.Messages.empty());
    EXPECT_TRUE(run.Messages[0].starts_with(
        "warn: validator key: " + tree_.keyPath() +
        ": holds 4 bytes; a validator key file holds exactly 64 (seed, then public key); it "
        "could not be moved aside (rename " +
        tree_.keyPath() + " " + tree_.keyPath() + ".unusable-"))
        << run.Messages[0];
    EXPECT_TRUE(run.Messages[0].ends_with(
        ": read-only file system), so it is left as it is and a new key serves this run only: "
        "move it away or put a complete key there, then start the node again"))
        << run.Messages[0];
    EXPECT_EQ(countPrefixed(run.Messages, "warn:"), 1u) << run.Err;
    EXPECT_EQ(readBytes(tree_.keyPath()), old);
    EXPECT_EQ(entries(tree_.keyDir()), std::vector<std::string>{"validator.key"});
    expectNoSecrets(run.Out + run.Err, loggedPublicKey(run.Messages), {}, {kToken});
  }

  // A valid key loads as usual; nothing needs writing.
  {
    const Bytes key = freshKey();
    writeBytes(tree_.keyPath(), key, 0600);
    const DaemonRun run = runAndSignal(opts);
    EXPECT_EQ(run.Status, ExitStatus::exitedWith(0)) << run.Err;
    EXPECT_EQ(countPrefixed(run.Messages, "warn:"), 0u) << run.Err;
    EXPECT_EQ(loggedPublicKey(run.Messages), hexOf(key.data() + 32, 32));
    EXPECT_EQ(readBytes(tree_.keyPath()), key);
    expectNoSecrets(run.Out + run.Err, hexOf(key.data() + 32, 32), key, {kToken});
  }
}

TEST_F(KeyFaults, UnusableStatePathIsFatalBeforeTheKey) {
  const std::string file = tree_.Root + "/a-file";
  std::ofstream(file) << "x";
  const std::string readOnly = tree_.Root + "/read-only";
  ASSERT_EQ(::mkdir(readOnly.c_str(), 0755), 0);
  const bool canMount = canMountReadOnly(tree_);

  struct Row {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::vector<std::string> readOnlyDirs;
    std::string message;
  };
  std::vector<Row> rows = {
      {"state is a file",
       {"--state", file},
       {},
       {},
       "config: state dir: mkdir " + file + ": not a directory"},
      {"default state under a file",
       {},
       {"LOCALAPPDATA=" + file},
       {},
       "config: state dir: mkdir " + file + ": not a directory"},
      {"empty state path",
       {"--state="},
       {},
       {},
       "config: state dir: mkdir : no such file or directory"},
  };
  if (canMount) {
    rows.push_back({"state in a read-only directory",
                    {"--state", readOnly + "/state"},
                    {},
                    {readOnly},
                    "config: state dir: mkdir " + readOnly + "/state: read-only file system"});
  }
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> args = {"--id", "p", "--dispatcher", dispatcher_.url()};
    args.insert(args.end(), row.args.begin(), row.args.end());
    SpawnOptions opts = daemonOptions(tree_, args, row.env);
    opts.ReadOnlyDirs = row.readOnlyDirs;
    const DaemonRun run = runToEnd(opts);
    EXPECT_EQ(run.Status, ExitStatus::exitedWith(1));
    EXPECT_EQ(run.Out, "");
    EXPECT_EQ(run.Messages, std::vector<std::string>{row.message});
    EXPECT_TRUE(entries(tree_.Home).empty()) << "the key store ran";
    EXPECT_EQ(dispatcher_.count(FaultDispatcher::kRegisterPath), 0u);
    expectNoSecrets(run.Out + run.Err, "", {}, {kToken});
  }
}

}  // namespace
}  // namespace zorvik::test

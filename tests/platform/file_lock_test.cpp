// The lock file of platform/file_lock.h: one holder at a time, whether the
// other comes from this process or from another, and a lock whose holder was
// killed is free at once. The other process is this test program itself,
// started with kHoldVariable set: it takes the lock before the tests run,
// says so by a file and waits to be killed.
#include "platform/file_lock.h"

#ifdef _WIN32
#include "platform/win_text.h"
#else
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "platform/process.h"
#include "support/test_env.h"

namespace zorvik::test {
namespace {

using namespace std::chrono_literals;

// In the child: the lock file to hold, and the file to create once it holds it.
constexpr char kHoldVariable[] = "ZORVIK_TEST_LOCK_HOLD";
constexpr char kReadyVariable[] = "ZORVIK_TEST_LOCK_READY";
// A child left behind by a failed test ends by itself after this.
constexpr auto kChildLifetime = 60s;

// The child's part, run while the program loads, before any test.
const bool kIsHolder = [] {
  const auto hold = platform::getEnv(kHoldVariable);
  const auto ready = platform::getEnv(kReadyVariable);
  if (!hold || !ready)
    return false;
  auto lock = platform::lockFile(*hold);
  if (!lock)
    std::_Exit(3);
  if (!platform::writeFileAtomic(*ready, "locked", 0600))
    std::_Exit(4);
  std::this_thread::sleep_for(kChildLifetime);
  std::_Exit(0);
}();

// This program, started again as the holder of `lockPath`; killed (the
// system's hardest way) when the object goes.
class Holder {
 public:
  Holder(const std::string& lockPath, const std::string& readyPath) {
    setEnv(kHoldVariable, lockPath);
    setEnv(kReadyVariable, readyPath);
#ifdef _WIN32
    wchar_t self[32768];
    const DWORD n = ::GetModuleFileNameW(nullptr, self, static_cast<DWORD>(std::size(self)));
    EXPECT_GT(n, 0u);
    std::wstring commandLine = L"\"" + std::wstring(self, n) + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (::CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                         &startup, &info)) {
      ::CloseHandle(info.hThread);
      process_ = info.hProcess;
      pid_ = static_cast<long>(info.dwProcessId);
    } else {
      ADD_FAILURE() << "CreateProcessW: " << platform::win::errorText(::GetLastError());
    }
#else
    char* argv[] = {const_cast<char*>("file_lock_test"), nullptr};
    pid_t pid = -1;
    const int err = ::posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, environ);
    EXPECT_EQ(err, 0) << "posix_spawn: " << errnoText(err);
    if (err == 0)
      pid_ = pid;
#endif
    setEnv(kHoldVariable, std::nullopt);
    setEnv(kReadyVariable, std::nullopt);
  }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;
  ~Holder() {
    kill();
  }

  [[nodiscard]] std::optional<long> pid() const {
    return pid_;
  }

  // Kills the child and waits until the system has reaped it.
  void kill() {
    if (!pid_)
      return;
#ifdef _WIN32
    ::TerminateProcess(process_, 137);
    EXPECT_EQ(::WaitForSingleObject(process_, 30000), WAIT_OBJECT_0);
    ::CloseHandle(process_);
#else
    ::kill(static_cast<pid_t>(*pid_), SIGKILL);
    int status = 0;
    EXPECT_EQ(::waitpid(static_cast<pid_t>(*pid_), &status, 0), static_cast<pid_t>(*pid_));
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "the holder ended by itself (status " << status << ") before it was killed";
#endif
    pid_.reset();
  }

 private:
  std::optional<long> pid_;
#ifdef _WIN32
  HANDLE process_ = nullptr;
#endif
};

// Waits, for a bounded time, until `path` exists.
bool appears(const std::string& path) {
  for (auto waited = 0ms; waited < 30s; waited += 10ms) {
    if (isFile(path))
      return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

std::string heldBy(const std::string& path, long pid) {
  return "lock " + path + ": held by process " + std::to_string(pid);
}

TEST(FileLock, ASecondLockInThisProcessIsRefusedUntilTheFirstIsGone) {
  ASSERT_FALSE(kIsHolder);
  TempDir dir;
  const std::string path = dir.path("signing-record.lock");
  const long self = static_cast<long>(platform::processId());
  {
    auto first = platform::tryLockFile(path);
    ASSERT_TRUE(first) << first.error().Error.message();
    EXPECT_EQ(first->path(), path);
    // Moving the lock keeps it held.
    platform::FileLock moved = std::move(*first);
    auto second = platform::tryLockFile(path);
    ASSERT_FALSE(second);
    ASSERT_TRUE(second.error().Holder);
    EXPECT_EQ(second.error().Holder->Pid, self);
    EXPECT_EQ(second.error().Error.message(), heldBy(path, self));
    // The short form keeps the text.
    auto third = platform::lockFile(path);
    ASSERT_FALSE(third);
    EXPECT_EQ(third.error().message(), heldBy(path, self));
    EXPECT_EQ(platform::readFile(path).value_or("?"), std::to_string(self) + "\n");
#ifndef _WIN32
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
  }
  auto again = platform::tryLockFile(path);
  EXPECT_TRUE(again) << again.error().Error.message();
}

TEST(FileLock, AnotherProcessHoldsItUntilItIsKilled) {
  TempDir dir;
  const std::string path = dir.path("signing-record.lock");
  const std::string ready = dir.path("ready");
  Holder holder(path, ready);
  ASSERT_TRUE(holder.pid());
  ASSERT_TRUE(appears(ready)) << "the other process did not take the lock within 30 s";

  auto refused = platform::tryLockFile(path);
  ASSERT_FALSE(refused);
  ASSERT_TRUE(refused.error().Holder);
  EXPECT_EQ(refused.error().Holder->Pid, holder.pid());
  EXPECT_EQ(refused.error().Error.message(), heldBy(path, *holder.pid()));

  holder.kill();
#ifdef _WIN32
  // Windows drops the locks of a process that ended soon after, not at once.
  auto taken = platform::tryLockFile(path);
  for (auto waited = 0ms; !taken && waited < 10s; waited += 20ms) {
    std::this_thread::sleep_for(20ms);
    taken = platform::tryLockFile(path);
  }
#else
  auto taken = platform::tryLockFile(path);
#endif
  EXPECT_TRUE(taken) << taken.error().Error.message();
}

TEST(FileLock, AFileThatCannotBeOpenedIsNoHolder) {
  TempDir dir;
  const std::string path = dir.path("missing") + kSep + "signing-record.lock";
  auto failed = platform::tryLockFile(path);
  ASSERT_FALSE(failed);
  EXPECT_FALSE(failed.error().Holder);
  EXPECT_TRUE(failed.error().Error.message().starts_with("open " + path + ": "))
      << failed.error().Error.message();
}

}  // namespace
}  // namespace zorvik::test

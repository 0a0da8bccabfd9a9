/*
 * Forks and executes a program with hand-picked standard descriptors, polls it until it is reaped,
 * and reads a process's resident memory from /proc. The status stored by reap() is the one record
 * that the child is gone. Signalling, waiting and destruction consult it first, because the kernel
 * may give a reaped pid to another process.
 */
#include "faults/daemon_harness.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/close_range.h>
#endif

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "support/spawn.h"

namespace zorvik::test {

std::optional<long> residentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // For "VmRSS:     5120 kB", stol skips the blanks after the six-character prefix and stops at
    // the unit, giving 5120.
    if (line.starts_with("VmRSS:"))
      return std::stol(line.substr(6));
  }
  // Also reached when the process is gone, since the first getline then fails.
  return std::nullopt;
}

Result<std::unique_ptr<BareChild>> BareChild::start(const SpawnOptions& options,
                                                    std::array<int, 3> fds) {
  // Everything the child needs is prepared before fork: after it, only
  // async-signal-safe calls are allowed.
  const ExecVectors exec(options);
  const char* workDir = options.WorkDir.empty() ? nullptr : options.WorkDir.c_str();
  // With {1, 0, -1}, the first dup2 would overwrite descriptor 0 before it could be copied to 1.
  for (const int fd : fds) {
    if (fd >= 0 && fd <= 2)
      return fail("BareChild: give descriptors above 2 (they are moved to 0 to 2)");
  }

  const pid_t pid = ::fork();
  if (pid < 0)
    return fail("fork: " + std::string(std::strerror(errno)));
  if (pid == 0) {
    resetSignalsInChild();
    for (int target = 0; target <= 2; ++target) {
      if (fds[target] >= 0) {
        if (::dup2(fds[target], target) < 0)
          ::_exit(126);
      } else {
        ::close(target);
      }
    }
    if (workDir != nullptr && ::chdir(workDir) != 0)
      ::_exit(126);
#ifdef __linux__
    ::close_range(3, ~0U, 0);
#endif
    ::execve(options.Program.c_str(), exec.argv(), exec.envp());
    ::_exit(127);
  }
  return std::unique_ptr<BareChild>(new BareChild(pid));
}

BareChild::~BareChild() {
  if (!status_) {
    ::kill(pid_, SIGKILL);
    (void)reap(/*block=*/true);
  }
}

bool BareChild::sendSignal(int sig) {
  return !status_ && ::kill(pid_, sig) == 0;
}

bool BareChild::reap(bool block) {
  int raw = 0;
  pid_t got;
  do {
    got = ::waitpid(pid_, &raw, block ? 0 : WNOHANG);
  } while (got < 0 && errno == EINTR);
  // With WNOHANG, waitpid returns 0 while the child runs; status_ then stays empty.
  if (got != pid_)
    return false;
  status_ = exitStatusOf(raw);
  return true;
}

bool BareChild::waitUntilCatching(std::initializer_list<int> signals,
                                  std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    // Reaping first notices a child that died before installing its handlers, instead of waiting
    // out the timeout.
    if (status_ || reap(/*block=*/false))
      return false;
    if (catchesAll(pid_, signals))
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

Result<ExitStatus> BareChild::wait(std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!status_ && !reap(/*block=*/false)) {
    // Checked after a failed reap, so even a zero timeout looks at the child once.
    if (std::chrono::steady_clock::now() >= end) {
      ::kill(pid_, SIGKILL);
      (void)reap(/*block=*/true);
      return fail("the child did not end within " + std::to_string(timeout.count()) + " ms");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return *status_;
}

}  // namespace zorvik::test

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
#include <vector>

namespace zorvik::test {
namespace {

// The signals process `pid` catches, from /proc/<pid>/status.
std::uint64_t caughtSignals(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("SigCgt:"))
      return std::stoull(line.substr(7), nullptr, 16);
  }
  return 0;
}

}  // namespace

std::optional<long> residentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:"))
      return std::stol(line.substr(6));
  }
  return std::nullopt;
}

Result<std::unique_ptr<BareChild>> BareChild::start(const SpawnOptions& options,
                                                    std::array<int, 3> fds) {
  // Everything the child needs is prepared before fork: after it, only
  // async-signal-safe calls are allowed.
  std::string argv0 = options.argv0.value_or(options.program);
  std::vector<std::string> args = options.args;
  std::vector<char*> argv = {argv0.data()};
  for (std::string& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = options.env;
  std::vector<char*> envp;
  for (std::string& e : env)
    envp.push_back(e.data());
  envp.push_back(nullptr);
  const char* workDir = options.workDir.empty() ? nullptr : options.workDir.c_str();
  for (const int fd : fds) {
    if (fd >= 0 && fd <= 2)
      return fail("BareChild: give descriptors above 2 (they are moved to 0 to 2)");
  }

  const pid_t pid = ::fork();
  if (pid < 0)
    return fail("fork: " + std::string(std::strerror(errno)));
  if (pid == 0) {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig = 1; sig < NSIG; ++sig) {
      if (sig != SIGKILL && sig != SIGSTOP)
        ::signal(sig, SIG_DFL);
    }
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
    ::execve(options.program.c_str(), argv.data(), envp.data());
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
  if (got != pid_)
    return false;
  status_ = WIFEXITED(raw) ? ExitStatus::Code(WEXITSTATUS(raw))
                           : ExitStatus::KilledBy(WIFSIGNALED(raw) ? WTERMSIG(raw) : 0);
  return true;
}

bool BareChild::waitUntilCatching(std::initializer_list<int> signals,
                                  std::chrono::milliseconds timeout) {
  std::uint64_t want = 0;
  for (const int sig : signals)
    want |= std::uint64_t{1} << (sig - 1);
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (status_ || reap(/*block=*/false))
      return false;
    if ((caughtSignals(pid_) & want) == want)
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

Result<ExitStatus> BareChild::wait(std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!status_ && !reap(/*block=*/false)) {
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

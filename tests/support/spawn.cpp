/*
 * Prepares the exec vectors and a clean signal state for a child, then watches it from outside
 * through /proc. The functions share no state, and the /proc answers are snapshots that a caller
 * has to poll.
 */
#include "support/spawn.h"

#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <system_error>

namespace zorvik::test {

ExecVectors::ExecVectors(const SpawnOptions& options) : env_(options.Env) {
  args_.push_back(options.Argv0.value_or(options.Program));
  args_.insert(args_.end(), options.Args.begin(), options.Args.end());
  // Pointers are taken only once args_ is complete, since growing it could move the strings and
  // leave argv_ dangling.
  for (std::string& a : args_)
    argv_.push_back(a.data());
  argv_.push_back(nullptr);
  for (std::string& e : env_)
    envp_.push_back(e.data());
  envp_.push_back(nullptr);
}

void resetSignalsInChild() {
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP)
      ::signal(sig, SIG_DFL);
  }
}

bool catchesAll(pid_t pid, std::initializer_list<int> signals) {
  std::uint64_t want = 0;
  // Signal n is bit n - 1: SIGINT (2) gives 0x2, SIGTERM (15) 0x4000.
  for (const int sig : signals)
    want |= std::uint64_t{1} << (sig - 1);
  // Stays 0 when the status file cannot be read, so any wanted signal then gives false.
  std::uint64_t caught = 0;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("SigCgt:")) {
      caught = std::stoull(line.substr(7), nullptr, 16);
      break;
    }
  }
  return (caught & want) == want;
}

bool allThreadsAsleep(pid_t pid) {
  std::error_code ec;
  std::filesystem::directory_iterator tasks("/proc/" + std::to_string(pid) + "/task", ec);
  if (ec)
    return false;
  bool any = false;
  for (const auto& task : tasks) {
    std::ifstream in(task.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    // "<tid> (<name>) <state> ...": the name may hold blanks and parentheses.
    const auto nameEnd = stat.rfind(')');
    // In "7 (a) b) S 1" the last parenthesis is at 7 and the state at 9. A thread that ended
    // meanwhile leaves no line and counts as not asleep.
    if (nameEnd == std::string::npos || nameEnd + 2 >= stat.size() || stat[nameEnd + 2] != 'S')
      return false;
    any = true;
  }
  return any;
}

ExitStatus exitStatusOf(int waitStatus) {
  // A status that is neither an exit nor a death by signal becomes killedBy(0).
  return WIFEXITED(waitStatus)
             ? ExitStatus::exitedWith(WEXITSTATUS(waitStatus))
             : ExitStatus::killedBy(WIFSIGNALED(waitStatus) ? WTERMSIG(waitStatus) : 0);
}

}  // namespace zorvik::test

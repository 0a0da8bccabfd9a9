// The steps of starting and watching a child process that Process
// (support/process.h) and the fault tests' BareChild (faults/daemon_harness.h)
// share. POSIX only; /proc is Linux's.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "support/process.h"

namespace zorvik::test {

// The argument and environment vectors for execve, made from `options`
// before fork (after it the child may make only async-signal-safe calls):
// argv[0] (options.Argv0, or the program), then options.Args; the
// environment options.Env. Neither copied nor moved: the vectors point into
// the strings it holds.
class ExecVectors {
 public:
  explicit ExecVectors(const SpawnOptions& options);
  ExecVectors(const ExecVectors&) = delete;
  ExecVectors& operator=(const ExecVectors&) = delete;

  [[nodiscard]] char* const* argv() const { return argv_.data(); }
  [[nodiscard]] char* const* envp() const { return envp_.data(); }

 private:
  std::vector<std::string> args_;
  std::vector<std::string> env_;
  std::vector<char*> argv_;
  std::vector<char*> envp_;
};

// In the child, between fork and exec: no signal blocked, every disposition
// the default, as a program started afresh expects. Async-signal-safe.
void resetSignalsInChild();

// True when process `pid` has a handler installed for every signal in
// `signals` (SigCgt in /proc/<pid>/status).
[[nodiscard]] bool catchesAll(pid_t pid, std::initializer_list<int> signals);

// True when every thread of process `pid` is asleep (state S in
// /proc/<pid>/task/<tid>/stat), as a program is once each of its threads
// waits for something; false when one runs, or the process is gone.
[[nodiscard]] bool allThreadsAsleep(pid_t pid);

// How a child ended, from the status that waitpid gave for it.
[[nodiscard]] ExitStatus exitStatusOf(int waitStatus);

}  // namespace zorvik::test

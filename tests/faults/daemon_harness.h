// Running the real zorvd-validator for fault tests: the shared pieces of
// support/daemon.h (a scratch directory tree, the daemon's environment, its
// log lines, the checks that nothing secret reached its output), the
// daemon's memory use, and a run with standard descriptors set up by hand.
// POSIX (Linux) only.
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <initializer_list>
#include <memory>
#include <optional>

#include "base/error.h"
#include "support/daemon.h"
#include "support/test_env.h"

namespace zorvik::test {

// VmRSS of process `pid` in KiB, from /proc/<pid>/status.
[[nodiscard]] std::optional<long> residentKiB(pid_t pid);

// A child whose standard descriptors 0 to 2 are exactly what the test says:
// a descriptor of the test process, or closed (-1). Nothing is captured; the
// child inherits no other descriptor. Destroying it while the child runs
// kills (SIGKILL) and reaps the child. Test thread only.
class BareChild {
 public:
  // Starts `options.Program` as Process::start does (Argv0, Args, Env,
  // WorkDir; not ReadOnlyDirs) with `fds` as its descriptors 0, 1 and 2.
  [[nodiscard]] static Result<std::unique_ptr<BareChild>> start(const SpawnOptions& options,
                                                                std::array<int, 3> fds);
  BareChild(const BareChild&) = delete;
  BareChild& operator=(const BareChild&) = delete;
  ~BareChild();

  [[nodiscard]] pid_t pid() const { return pid_; }
  // False when the child has been reaped already or the signal cannot be sent.
  bool sendSignal(int sig);
  // Waits until the child has a handler for every signal in `signals`
  // (/proc/<pid>/status); false on timeout or when it ended.
  [[nodiscard]] bool waitUntilCatching(std::initializer_list<int> signals,
                                       std::chrono::milliseconds timeout);
  // Waits for the child to end; on timeout kills it, reaps it and fails.
  [[nodiscard]] Result<ExitStatus> wait(std::chrono::milliseconds timeout);

 private:
  explicit BareChild(pid_t pid) : pid_(pid) {}
  bool reap(bool block);

  pid_t pid_;
  std::optional<ExitStatus> status_;
};

}  // namespace zorvik::test

// Running a program under test: a child process with a fully controlled
// environment and working directory, its standard output and standard error
// captured separately. POSIX only.
//
//   zorvik::test::SpawnOptions opts;
//   opts.Program = ZORVD_VALIDATOR_PATH;
//   opts.Args = {"--id", "p-1"};
//   opts.Env = {"HOME=/tmp/h"};
//   auto proc = zorvik::test::Process::start(opts);
//   ASSERT_TRUE(proc) << proc.error().message();
//   ASSERT_TRUE((*proc)->waitForStderr("shutdown", 10s));
//   auto status = (*proc)->wait(10s);
//
// A Process object is used from one test thread; internally one reader thread
// drains both pipes, so the child never blocks on a full pipe. Destroying a
// Process whose child still runs kills the child (SIGKILL) and reaps it.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"

namespace zorvik::test {

// Bounds every wait on a program under test (the daemon, the local
// dispatcher, a tool); only catches hangs, a normal start takes milliseconds.
inline constexpr std::chrono::seconds kHangTimeout{20};

struct SpawnOptions {
  // Path of the program to run (not looked up in PATH).
  std::string Program;
  // argv[0]; the program path when not given.
  std::optional<std::string> Argv0;
  // The arguments after argv[0].
  std::vector<std::string> Args;
  // The child's complete environment, "NAME=value" each. Nothing is inherited.
  std::vector<std::string> Env;
  // The child's working directory; the parent's when empty.
  std::string WorkDir;
  // Directories that the child sees read-only even as root. The child runs in
  // a private mount namespace in which each is bind-mounted onto itself
  // read-only; the parent's view is not changed. Needs CAP_SYS_ADMIN (Linux);
  // when that is missing, start() fails with an error that says so.
  std::vector<std::string> ReadOnlyDirs;
};

// How a child ended.
struct ExitStatus {
  bool Exited = false;  // ended by exit(); `Code` is valid
  int Code = -1;
  int Signal = 0;  // the signal that ended it, when !Exited

  bool operator==(const ExitStatus&) const = default;
  static ExitStatus exitedWith(int c) { return {true, c, 0}; }
  static ExitStatus killedBy(int s) { return {false, -1, s}; }
  // "exit status 1" or "killed by signal 15".
  [[nodiscard]] std::string describe() const;
};
// For readable test failures.
void PrintTo(const ExitStatus& status, std::ostream* os);

// How a program that a test ran to its end went, and what it wrote.
struct ToolRun {
  ExitStatus Status;
  std::string Out;
  std::string Err;
};

// Runs `program` with `args` in the environment childBaseEnv() with
// `extraEnv` ("NAME=value" each) appended, and waits for it to end. A failure
// to start, or a run longer than a minute (then the child is killed), fails
// the test (gtest) and gives what was collected.
[[nodiscard]] ToolRun runTool(const std::string& program, std::vector<std::string> args,
                              std::vector<std::string> extraEnv = {});

// The environment every child of a test starts from: PATH=/usr/bin:/bin and
// the sanitizer settings of the test run (ASAN_OPTIONS, UBSAN_OPTIONS,
// LSAN_OPTIONS and TSAN_OPTIONS, those that are set), so that a sanitizer
// build's child reports and stops like the test itself.
[[nodiscard]] std::vector<std::string> childBaseEnv();

class Process {
 public:
  // Starts the child. Fails when the pipes, the fork, the working directory,
  // the mounts or the exec fail; the error names the step.
  [[nodiscard]] static Result<std::unique_ptr<Process>> start(const SpawnOptions& options);

  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  pid_t pid() const { return pid_; }

  // Sends `sig` to the child. False when it has been reaped already or the
  // signal cannot be sent.
  bool sendSignal(int sig);

  // Waits until the captured standard error (or output) contains `text`.
  // False when the timeout passes or the child closes its pipe first.
  [[nodiscard]] bool waitForStderr(std::string_view text, std::chrono::milliseconds timeout);
  [[nodiscard]] bool waitForStdout(std::string_view text, std::chrono::milliseconds timeout);

  // Linux: waits until the child has a handler installed for every signal in
  // `signals` (read from /proc/<pid>/status), so that a signal sent afterwards
  // reaches the handler rather than the default action. False on timeout.
  [[nodiscard]] bool waitUntilCatching(std::initializer_list<int> signals,
                                       std::chrono::milliseconds timeout);

  // Linux: waits until every thread of the child is asleep (allThreadsAsleep,
  // support/spawn.h), so that each of its tasks has reached the wait it idles
  // in. False on timeout.
  [[nodiscard]] bool waitUntilAsleep(std::chrono::milliseconds timeout);

  // Waits for the child to end and for both pipes to close. On timeout kills
  // the child (SIGKILL), reaps it and returns an error.
  [[nodiscard]] Result<ExitStatus> wait(std::chrono::milliseconds timeout);

  // Everything captured so far.
  std::string stdoutText() const;
  std::string stderrText() const;

 private:
  Process(pid_t pid, int outFd, int errFd);
  void readLoop(int outFd, int errFd);
  bool waitForText(bool inStderr, std::string_view text, std::chrono::milliseconds timeout);
  bool tryReap(std::chrono::milliseconds timeout);

  pid_t pid_;
  std::optional<ExitStatus> status_;  // set once reaped (test thread only)

  mutable std::mutex mu_;
  std::condition_variable changed_;
  // State below is protected by mu_.
  std::string out_;
  std::string err_;
  bool pipesClosed_ = false;

  std::atomic<bool> stopReading_{false};  // tells the reader thread to end
  std::thread reader_;                    // joined by wait() or the destructor
};

}  // namespace zorvik::test

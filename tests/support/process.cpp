/*
 * Forks and execs a program, then collects its two output streams and its exit status. In
 * Process::start() the child reports a failed step through a close-on-exec pipe, so the caller
 * learns of a bad exec at once. The Process it returns has a reader thread that fills out_ and
 * err_ under mu_ and signals changed_, on which the text waits block. tryReap() sets status_, and
 * from then on the pid is not signalled again. wait() reaps first and then waits for the pipes to
 * close, so the captured text is complete when it returns a status.
 */
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/close_range.h>
#include <sched.h>
#endif

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <sstream>

#include <gtest/gtest.h>

#include "support/spawn.h"

namespace zorvik::test {
namespace {

using Clock = std::chrono::steady_clock;

// What a child reports through the exec pipe when a step before exec fails.
struct ChildFailure {
  int Step;
  int Err;
};
enum Step { kStdin = 1, kDup, kChdir, kUnshare, kMount, kExec };

const char* stepName(int step) {
  switch (step) {
    case kStdin:
      return "open /dev/null";
    case kDup:
      return "dup2";
    case kChdir:
      return "chdir";
    case kUnshare:
      return "unshare mount namespace (needs CAP_SYS_ADMIN)";
    case kMount:
      return "read-only bind mount (needs CAP_SYS_ADMIN)";
    case kExec:
      return "exec";
    default:
      return "start";
  }
}

// Writes the failure to `fd` and ends the child. Async-signal-safe.
[[noreturn]] void childFail(int fd, int step) {
  // errno is saved before write() can change it. The record is far smaller than PIPE_BUF, so it
  // arrives whole. _exit then skips the exit handlers and stdio buffers that fork copied from the
  // parent.
  const ChildFailure f{step, errno};
  (void)!::write(fd, &f, sizeof f);
  ::_exit(127);
}

// A pipe whose two ends are closed on destruction unless released.
struct Pipe {
  int FDs[2] = {-1, -1};
  Pipe() = default;
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe() {
    for (int& fd : FDs) {
      if (fd >= 0)
        ::close(fd);
    }
  }
  // With O_CLOEXEC a successful exec closes these descriptors in the child, which is the signal
  // start() waits for on the report pipe.
  bool open() { return ::pipe2(FDs, O_CLOEXEC) == 0; }
  // Hands the descriptor to the caller, who must close it; the -1 left behind keeps the destructor
  // away from it.
  int release(int end) {
    const int fd = FDs[end];
    FDs[end] = -1;
    return fd;
  }
  void close(int end) {
    if (FDs[end] >= 0)
      ::close(FDs[end]);
    FDs[end] = -1;
  }
};

}  // namespace

std::vector<std::string> childBaseEnv() {
  std::vector<std::string> env = {"PATH=/usr/bin:/bin"};
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* v = std::getenv(name))
      env.push_back(std::string(name) + "=" + v);
  }
  return env;
}

ToolRun runTool(const std::string& program, std::vector<std::string> args,
                std::vector<std::string> extraEnv) {
  SpawnOptions opts;
  opts.Program = program;
  opts.Args = std::move(args);
  opts.Env = childBaseEnv();
  for (std::string& e : extraEnv)
    opts.Env.push_back(std::move(e));
  auto proc = Process::start(opts);
  EXPECT_TRUE(proc) << proc.error().message();
  if (!proc)
    return {};
  auto status = (*proc)->wait(std::chrono::minutes(1));
  EXPECT_TRUE(status) << status.error().message();
  // If wait() failed, the default ExitStatus (not exited, code -1, signal 0) stands in, which
  // equals no real exit or kill.
  return {status.value_or(ExitStatus{}), (*proc)->stdoutText(), (*proc)->stderrText()};
}

std::string ExitStatus::describe() const {
  if (Exited)
    return "exit status " + std::to_string(Code);
  return "killed by signal " + std::to_string(Signal) + " (" + ::strsignal(Signal) + ")";
}

void PrintTo(const ExitStatus& status, std::ostream* os) {
  *os << status.describe();
}

Result<std::unique_ptr<Process>> Process::start(const SpawnOptions& options) {
  // Everything the child needs is prepared before fork: after it, only
  // async-signal-safe calls are allowed.
  const ExecVectors exec(options);
  // This pointer and those in readOnly borrow from `options`, which must stay unchanged until the
  // child has called exec.
  const char* workDir = options.WorkDir.empty() ? nullptr : options.WorkDir.c_str();
  std::vector<const char*> readOnly;
  for (const std::string& d : options.ReadOnlyDirs)
    readOnly.push_back(d.c_str());

  // Each early return below closes whichever ends are open through the Pipe destructors.
  Pipe out, err, report;
  if (!out.open() || !err.open() || !report.open()) {
    return fail("pipe: " + std::string(std::strerror(errno)));
  }
  const pid_t pid = ::fork();
  if (pid < 0)
    return fail("fork: " + std::string(std::strerror(errno)));
  if (pid == 0) {
    const int rfd = report.FDs[1];
    resetSignalsInChild();
    const int devNull = ::open("/dev/null", O_RDONLY);
    if (devNull < 0)
      childFail(rfd, kStdin);
    // The copies made by dup2 do not inherit close-on-exec, so descriptors 0, 1 and 2 survive the
    // exec while the originals go.
    if (::dup2(devNull, 0) < 0 || ::dup2(out.FDs[1], 1) < 0 || ::dup2(err.FDs[1], 2) < 0) {
      childFail(rfd, kDup);
    }
    // Comes before the mounts and the exec, so a relative path in ReadOnlyDirs or Program is
    // resolved from WorkDir.
    if (workDir != nullptr && ::chdir(workDir) != 0)
      childFail(rfd, kChdir);
    if (!readOnly.empty()) {
#ifdef __linux__
      if (::unshare(CLONE_NEWNS) != 0)
        childFail(rfd, kUnshare);
      // A new namespace can still share mount events with its parent; without this the bind mounts
      // below could show up in the test's own view.
      if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        childFail(rfd, kMount);
      for (const char* d : readOnly) {
        // Two calls are needed: the kernel ignores the read-only flag when it creates a bind mount
        // and honours it on the remount.
        if (::mount(d, d, nullptr, MS_BIND, nullptr) != 0 ||
            ::mount(nullptr, d, nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
          childFail(rfd, kMount);
        }
      }
#else
      // childFail sends errno, so it is set by hand where no system call has failed.
      errno = ENOSYS;
      childFail(rfd, kUnshare);
#endif
    }
#ifdef __linux__
    // Descriptors the test process opened without O_CLOEXEC (listening
    // sockets, for one) must not leak into the child.
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
#endif
    ::execve(options.Program.c_str(), exec.argv(), exec.envp());
    // Reached only when execve fails, as it does not return otherwise.
    childFail(rfd, kExec);
  }

  // The parent must drop its own write ends, or neither the read below nor the reader thread would
  // ever see end of file.
  out.close(1);
  err.close(1);
  report.close(1);
  ChildFailure failure{};
  ssize_t n;
  do {
    // Blocks until the child execs or fails. A successful exec closes the last write end and gives
    // 0 bytes; a failed step gives a full ChildFailure.
    n = ::read(report.FDs[0], &failure, sizeof failure);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof failure)) {
    // The child is already ending through _exit, so this wait is short and leaves no zombie.
    int ignored = 0;
    ::waitpid(pid, &ignored, 0);
    std::string what = stepName(failure.Step);
    if (failure.Step == kExec)
      what += " " + options.Program;
    if (failure.Step == kChdir)
      what += " " + options.WorkDir;
    return fail(what + ": " + std::strerror(failure.Err));
  }
  // From here the reader thread owns the two read ends and closes them.
  return std::unique_ptr<Process>(new Process(pid, out.release(0), err.release(0)));
}

Process::Process(pid_t pid, int outFd, int errFd) : pid_(pid) {
  reader_ = std::thread([this, outFd, errFd] { readLoop(outFd, errFd); });
}

Process::~Process() {
  // Without a status the child has not been reaped, so its pid cannot have been reused and is
  // still right to kill.
  if (!status_) {
    ::kill(pid_, SIGKILL);
    int raw = 0;
    while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
    }
  }
  // Seen by the reader within one poll interval, about 50 ms.
  stopReading_ = true;
  if (reader_.joinable())
    reader_.join();
}

void Process::readLoop(int outFd, int errFd) {
  pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
  int open = 2;
  char buf[4096];
  while (open > 0 && !stopReading_) {
    // A bounded wait, so that the destructor can stop this loop even when a
    // descendant of the child keeps the pipes open.
    const int ready = ::poll(fds, 2, 50);
    if (ready < 0 && errno != EINTR)
      break;
    if (ready <= 0)
      continue;
    for (int i = 0; i < 2; ++i) {
      // revents is compared with 0, not POLLIN, because a closed pipe may report only POLLHUP; the
      // read then returns 0 and the stream is retired.
      if (fds[i].fd < 0 || fds[i].revents == 0)
        continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;  // poll ignores negative descriptors
        --open;
        continue;
      }
      // Held for the append alone, so that waiting tests are not blocked during poll or read.
      std::lock_guard lock(mu_);
      (i == 0 ? out_ : err_).append(buf, static_cast<std::size_t>(n));
      changed_.notify_all();
    }
  }
  // Descriptors are still open here only if the loop was stopped or poll failed.
  for (const pollfd& p : fds) {
    if (p.fd >= 0)
      ::close(p.fd);
  }
  std::lock_guard lock(mu_);
  // Set however the loop ended, so a waiter is released and does not sit out its timeout.
  pipesClosed_ = true;
  changed_.notify_all();
}

bool Process::sendSignal(int sig) {
  return !status_ && ::kill(pid_, sig) == 0;
}

bool Process::waitForText(bool inStderr, std::string_view text, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  const std::string& stream = inStderr ? err_ : out_;
  // Each wakeup searches the whole captured text, so a match split across two reads is found.
  changed_.wait_for(lock, timeout,
                    [&] { return stream.find(text) != std::string::npos || pipesClosed_; });
  // Searched again because the wait may have ended through pipesClosed_ or the timeout; text in
  // the last output still counts.
  return stream.find(text) != std::string::npos;
}

bool Process::waitForStderr(std::string_view text, std::chrono::milliseconds timeout) {
  return waitForText(true, text, timeout);
}

bool Process::waitForStdout(std::string_view text, std::chrono::milliseconds timeout) {
  return waitForText(false, text, timeout);
}

bool Process::waitUntilCatching(std::initializer_list<int> signals,
                                std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  // Nothing signals a change in the child's state, so it is polled. A timeout of zero returns
  // false without a look.
  while (Clock::now() < deadline) {
    if (catchesAll(pid_, signals))
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

bool Process::waitUntilAsleep(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    if (allThreadsAsleep(pid_))
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

bool Process::tryReap(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    int raw = 0;
    // With WNOHANG the result is 0 while the child still runs, which falls through to the deadline
    // test. That test comes last, so even a zero timeout checks once.
    const pid_t r = ::waitpid(pid_, &raw, WNOHANG);
    if (r == pid_) {
      status_ = exitStatusOf(raw);
      return true;
    }
    if (r < 0 && errno != EINTR) {
      // There is no child left to wait for, so a default status is stored; it also keeps the
      // destructor from signalling the pid.
      status_ = ExitStatus{};
      return true;
    }
    if (Clock::now() >= deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

Result<ExitStatus> Process::wait(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  // A status from an earlier call is reused, since a child can be reaped only once.
  if (!status_ && !tryReap(timeout)) {
    ::kill(pid_, SIGKILL);
    (void)tryReap(std::chrono::seconds(10));
    if (reader_.joinable())
      reader_.join();
    return fail("process " + std::to_string(pid_) + " still running after " +
                std::to_string(timeout.count()) + " ms; killed it. Standard error so far:\n" +
                stderrText());
  }
  {
    // The child is gone; its pipes close unless it left a descendant behind.
    std::unique_lock lock(mu_);
    // The pipes get at least one second after the reaping. With a timeout of 10 s and a child that
    // ends at 9.9 s, the limit is 10.9 s, not 10 s.
    if (!changed_.wait_until(lock, std::max(deadline, Clock::now() + std::chrono::seconds(1)),
                             [&] { return pipesClosed_; })) {
      return fail("process " + std::to_string(pid_) +
                  " ended but its output pipes stay open (a descendant still runs)");
    }
  }
  // Setting pipesClosed_ is the reader's last step, so this join returns almost at once.
  if (reader_.joinable())
    reader_.join();
  return *status_;
}

std::string Process::stdoutText() const {
  std::lock_guard lock(mu_);
  return out_;
}

std::string Process::stderrText() const {
  std::lock_guard lock(mu_);
  return err_;
}

}  // namespace zorvik::test

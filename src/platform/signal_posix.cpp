// POSIX side of signal.h: SIGINT and SIGTERM through a self-pipe.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include "platform/signal.h"

namespace zorvik::platform {
namespace {

// Set by the handler, read by waitForSignal. Lock-free atomics are safe to use
// in a signal handler.
std::atomic<int> pendingSignal{0};  // the first signal taken; 0 = none yet
std::atomic<int> wakeFd{-1};        // write end of the self-pipe

static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void onStopSignal(int sig) {
  const int savedErrno = errno;
  int none = 0;
  // Only the first signal is handed over; later ones are dropped.
  if (pendingSignal.compare_exchange_strong(none, sig)) {
    const int fd = wakeFd.load();
    if (fd >= 0) {
      const char byte = 1;
      (void)!::write(fd, &byte, 1);
    }
  }
  errno = savedErrno;
}

Signal toSignal(int sig) {
  return sig == SIGINT ? Signal::Interrupt : Signal::Terminate;
}

}  // namespace

Signal waitForSignal() {
  int fds[2] = {-1, -1};
  const bool havePipe = ::pipe(fds) == 0;
  if (havePipe) {
    ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
    // The handler must never block on a full pipe.
    ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
    wakeFd.store(fds[1]);
  }

  struct sigaction action {};
  action.sa_handler = onStopSignal;
  sigfillset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);

  // The pipe ends stay open: the handlers stay installed for the rest of the
  // process's life, so that a second signal is dropped rather than fatal.
  // The wait is a poll() rather than a read(): the system never restarts
  // poll() after a handler ran, so the wait also ends under a tool that holds
  // a handler back until the interrupted call returns (the thread sanitizer
  // does), where a read() restarted by SA_RESTART would wait for ever. The
  // byte stays in the pipe; nothing reads it.
  if (havePipe) {
    pollfd ready{fds[0], POLLIN, 0};
    while (pendingSignal.load() == 0 && ::poll(&ready, 1, -1) < 0 && errno == EINTR) {
    }
  }
  // Without a pipe (no descriptors left), or should the read fail, poll.
  while (pendingSignal.load() == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return toSignal(pendingSignal.load());
}

}  // namespace zorvik::platform

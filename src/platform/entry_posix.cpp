// POSIX side of entry.h: no service mode; the arguments are already UTF-8.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "platform/entry.h"

namespace zorvik::platform {
namespace {

bool isOpen(int fd) {
  return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF;
}

// Puts something harmless on the standard descriptor `fd`, which is closed:
// /dev/null, or where there is none (a bare chroot) one end of a pipe whose
// other end is closed at once (reads see the end, writes fail with EPIPE).
// The lowest free descriptor is `fd` itself, as the ones below it are open.
void occupy(int fd) {
  int got = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
  if (got < 0) {
    int ends[2];
    if (::pipe(ends) != 0)
      return;
    const int keep = fd == STDIN_FILENO ? 0 : 1;
    ::close(ends[1 - keep]);
    got = ends[keep];
  }
  if (got != fd) {
    ::dup2(got, fd);
    ::close(got);
  }
}

}  // namespace

int runProgram(int argc, char** argv, ProgramMain program) {
  // A standard descriptor left closed by whoever started us would be the
  // first one handed out for a file or a socket, and log lines would go into
  // it: the status file, or the dispatcher's connection.
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (!isOpen(fd))
      occupy(fd);
  }
  // A reader of our output that went away must not end the node: the write
  // fails with EPIPE instead, and a log line that cannot be written is lost.
  ::signal(SIGPIPE, SIG_IGN);
  return program(argc, argv);
}

std::vector<std::string> commandLineArgs(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

void setServiceLogFile(std::string_view /*path*/) {}

}  // namespace zorvik::platform

// POSIX side of file_lock.h.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/file_lock.h"
#include "platform/lock_note.h"
#include "platform/process.h"

namespace zorvik::platform {
namespace {

// The lock of an open file description belongs to that open file: it
// conflicts with every other open of the file, in this process too, and a
// close() of some other descriptor of the same file does not drop it (a
// classic per-process lock would be dropped by any close of the file).
#ifdef F_OFD_SETLK
constexpr int kSetLock = F_OFD_SETLK;
#else
constexpr int kSetLock = F_SETLK;
#endif

struct flock wholeFile(short type) {
  struct flock l {};
  l.l_type = type;
  l.l_whence = SEEK_SET;
  l.l_start = 0;
  l.l_len = 0;  // to the end, however far the file grows
  return l;
}

LockFailure osFailure(std::string_view op, std::string_view path, int err) {
  return LockFailure{Error(std::string(op) + " " + std::string(path) + ": " + errnoText(err)),
                     std::nullopt};
}

// The process ID the holder wrote at the start of the file, when it is one.
std::optional<long> writtenPid(int fd) {
  char text[32];
  const ssize_t n = ::pread(fd, text, sizeof text, 0);
  if (n <= 0)
    return std::nullopt;
  return pidOfNote(std::string_view(text, static_cast<std::size_t>(n)));
}

// Who holds the lock on `fd`'s file: the system tells the process of a
// classic lock; an open-file-description lock belongs to no process, and
// then the holder's own note is read.
LockHolder holderOf(int fd) {
  struct flock probe = wholeFile(F_WRLCK);
  if (::fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK && probe.l_pid > 0)
    return LockHolder{static_cast<long>(probe.l_pid)};
  return LockHolder{writtenPid(fd)};
}

// Replaces the file's content with this process's ID. For information only,
// so a failure (a full disk) leaves the lock as good as it is.
void notePid(int fd) {
  const std::string text = lockNote(processId());
  if (::ftruncate(fd, 0) != 0)
    return;
  (void)::pwrite(fd, text.data(), text.size(), 0);
}

}  // namespace

tl::expected<FileLock, LockFailure> tryLockFile(std::string_view path) {
  if (path.find('\0') != std::string_view::npos)
    return tl::unexpected(osFailure("open", path, EINVAL));
  const std::string name(path);
  const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0)
    return tl::unexpected(osFailure("open", path, errno));
  FileLock lock(name, fd);
  struct flock want = wholeFile(F_WRLCK);
  if (::fcntl(fd, kSetLock, &want) != 0) {
    const int err = errno;
    if (err != EAGAIN && err != EACCES)
      return tl::unexpected(osFailure("lock", path, err));
    return tl::unexpected(heldBy(name, holderOf(fd)));
  }
  notePid(fd);
  return lock;
}

void FileLock::release() {
  // Closing the last descriptor of the open file drops its lock.
  if (native_ != kNone)
    ::close(native_);
  native_ = kNone;
}

}  // namespace zorvik::platform

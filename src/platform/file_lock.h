// An exclusive lock on a lock file, held by the system for as long as its
// owner lives.
//
// The lock belongs to the open file, not to a name on disk: when the process
// ends, however it ends (a crash, SIGKILL, a power cut), the system lets it
// go, so a lock left by a process that is gone never blocks the next one.
// A second lockFile of the same file within one process is refused as well,
// as it would be from another process (on POSIX systems without
// open-file-description locks it would be granted: take each lock once).
//
// POSIX: an open-file-description lock (fcntl F_OFD_SETLK, where the system
// has it, as Linux does; else F_SETLK) over the whole file. Windows: LockFileEx over one
// byte far beyond the file's content, so that the content stays readable by
// the refused side. On both, the holder writes its process ID as decimal text
// at the start of the file, for information only: the lock, not the text, is
// what counts.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

#include "base/error.h"

namespace zorvik::platform {

struct LockFailure;

// Holds the lock taken by lockFile until it is destroyed (or moved from). The
// file itself stays on disk: removing it would let a third process lock a new
// file of the same name while the second still holds the old one.
class FileLock {
 public:
  FileLock(FileLock&& other) noexcept
      : path_(std::move(other.path_)), native_(std::exchange(other.native_, kNone)) {}
  FileLock& operator=(FileLock&& other) noexcept {
    if (this != &other) {
      release();
      path_ = std::move(other.path_);
      native_ = std::exchange(other.native_, kNone);
    }
    return *this;
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock() { release(); }

  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  friend tl::expected<FileLock, LockFailure> tryLockFile(std::string_view path);
#ifdef _WIN32
  using Native = void*;  // a HANDLE
  static constexpr Native kNone = nullptr;
#else
  using Native = int;  // a file descriptor
  static constexpr Native kNone = -1;
#endif
  FileLock(std::string path, Native native) : path_(std::move(path)), native_(native) {}
  // Closes the file, which drops its lock.
  void release();

  std::string path_;
  Native native_ = kNone;
};

// Who holds a lock that was refused.
struct LockHolder {
  // The holder's process ID where the platform tells it or the holder wrote
  // it; nullopt when neither gives one.
  std::optional<long> Pid;
};

// Why lockFile did not take the lock.
struct LockFailure {
  // "lock <path>: held by process 1234" (or "held by another process" when
  // the ID is unknown), or what failed: "open <path>: permission denied".
  zorvik::Error Error;
  // Set when the lock is held by someone else (another process, or another
  // lockFile of this process); nullopt for every other failure.
  std::optional<LockHolder> Holder;
};

// Opens the file at `path` (created when missing, mode 0600 on POSIX, never
// inherited by child processes) and takes the exclusive lock on it without
// waiting. A symbolic link at `path` is followed.
[[nodiscard]] tl::expected<FileLock, LockFailure> tryLockFile(std::string_view path);

// tryLockFile, for a caller that needs only the error's text.
[[nodiscard]] inline Result<FileLock> lockFile(std::string_view path) {
  auto locked = tryLockFile(path);
  if (!locked)
    return fail(std::move(locked.error().Error));
  return std::move(*locked);
}

}  // namespace zorvik::platform

// An exclusive lock on a lock file, held by this process until its owner is
// destroyed and released by the system when the process ends however it ends,
// so that a lock left by a dead process never blocks.
//
// POSIX: an fcntl write lock on the whole file; a refused caller learns the
// holder's process ID from the system. Windows: LockFileEx on a byte range far
// beyond the file's content; the holder writes its process ID into the file
// for a refused caller to read. Either way the file holds the holder's process
// ID as decimal text, for people.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/error.h"

namespace zorvik::platform {

class FileLock {
 public:
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  // Owns `handle` (a descriptor, or a HANDLE's value), as lockFile makes it.
  explicit FileLock(std::intptr_t handle) : handle_(handle) {}

 private:
  std::intptr_t handle_ = -1;
};

struct LockAttempt {
  std::optional<FileLock> Lock;  // taken
  bool HeldElsewhere = false;    // another process holds it
  std::optional<long> HolderPid;
  zorvik::Error Error;  // why not taken
};

// Opens or creates (mode 0600) the file at `path` and takes its lock without
// waiting.
[[nodiscard]] LockAttempt lockFile(std::string_view path);

}  // namespace zorvik::platform

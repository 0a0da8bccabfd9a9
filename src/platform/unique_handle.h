// The one owner of an operating-system handle on each platform: a file
// descriptor on POSIX (UniqueFd), a HANDLE on Windows (UniqueHandle, and
// UniqueFindHandle for a directory search, which FindClose ends). Move-only;
// what an owner holds is closed when it is destroyed or reset. close()
// closes at once and reports the error of that final close, which matters
// after writing. Not thread-safe: one owner, one thread at a time.
#pragma once

#include <utility>

#ifdef _WIN32
#include "platform/win_text.h"
#else
#include <unistd.h>

#include <cerrno>
#endif

namespace zorvik::platform {

#ifdef _WIN32

// How a handle is closed: Close(h) returns the system's BOOL.
template <BOOL (*Close)(HANDLE)>
class BasicUniqueHandle {
 public:
  BasicUniqueHandle() = default;
  explicit BasicUniqueHandle(HANDLE h) : h_(h) {}
  BasicUniqueHandle(BasicUniqueHandle&& other) noexcept : h_(other.release()) {}
  BasicUniqueHandle& operator=(BasicUniqueHandle&& other) noexcept {
    if (this != &other)
      reset(other.release());
    return *this;
  }
  ~BasicUniqueHandle() { reset(); }

  [[nodiscard]] HANDLE get() const { return h_; }
  // Both "no handle" values of the system count as none.
  [[nodiscard]] bool valid() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
  // Gives the handle up without closing it.
  [[nodiscard]] HANDLE release() { return std::exchange(h_, INVALID_HANDLE_VALUE); }
  // Closes what is held (if anything) and holds `h`.
  void reset(HANDLE h = INVALID_HANDLE_VALUE) {
    const HANDLE old = std::exchange(h_, h);
    if (old != INVALID_HANDLE_VALUE && old != nullptr)
      Close(old);
  }
  // Closes now; returns 0 or the system's error code of the close.
  [[nodiscard]] DWORD close() {
    const HANDLE h = release();
    return Close(h) ? 0 : ::GetLastError();
  }

 private:
  HANDLE h_ = INVALID_HANDLE_VALUE;
};

namespace detail {
inline BOOL closeHandle(HANDLE h) {
  return ::CloseHandle(h);
}
inline BOOL closeFind(HANDLE h) {
  return ::FindClose(h);
}
}  // namespace detail

using UniqueHandle = BasicUniqueHandle<&detail::closeHandle>;
using UniqueFindHandle = BasicUniqueHandle<&detail::closeFind>;

#else

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other)
      reset(other.release());
    return *this;
  }
  ~UniqueFd() { reset(); }

  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool valid() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  [[nodiscard]] int release() { return std::exchange(fd_, -1); }
  // Closes what is held (if anything) and holds `fd`.
  void reset(int fd = -1) {
    const int old = std::exchange(fd_, fd);
    if (old >= 0)
      ::close(old);
  }
  // Closes now; returns 0 or the errno of close().
  [[nodiscard]] int close() {
    const int fd = release();
    return ::close(fd) == 0 ? 0 : errno;
  }

 private:
  int fd_ = -1;
};

#endif

}  // namespace zorvik::platform

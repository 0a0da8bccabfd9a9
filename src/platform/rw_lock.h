// A reader/writer lock that is sound on every platform the node runs on.
//
// Why not std::shared_mutex: on Windows the node is built with mingw-w64's
// posix thread model, where libstdc++'s std::shared_mutex sits on
// winpthreads' pthread_rwlock_t. That starts from PTHREAD_RWLOCK_INITIALIZER
// and is set up lazily on first use, which races when two threads meet it
// first at once; a failed lock call is checked there only by an assertion
// (compiled out in a release), so the caller goes on without the lock. Here
// Windows uses the system's slim reader/writer lock (SRWLOCK) directly: it
// starts as all-zero bytes, needs no set-up or clean-up, and its calls cannot
// fail. On POSIX std::shared_mutex (glibc's pthread_rwlock_t) is sound and is
// used as it is.
//
// Meets the standard's SharedMutex requirements, so std::unique_lock and
// std::shared_lock work with it. Not recursive: a thread that holds it, in
// either mode, must not take it again. Readers may hold it together; a
// writer holds it alone.
#pragma once

#ifndef _WIN32
#include <shared_mutex>
#endif

namespace zorvik::platform {

class RwLock {
 public:
  RwLock() noexcept = default;
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  void lock();
  void unlock();
  void lock_shared();
  void unlock_shared();

 private:
#ifdef _WIN32
  // An SRWLOCK (one pointer; SRWLOCK_INIT is zero), kept as void* so that
  // this header does not pull in <windows.h>.
  void* srw_ = nullptr;
#else
  std::shared_mutex mu_;
#endif
};

}  // namespace zorvik::platform

// POSIX side of rw_lock.h: std::shared_mutex over glibc's pthread_rwlock_t.
#include "platform/rw_lock.h"

namespace zorvik::platform {

void RwLock::lock() {
  mu_.lock();
}

void RwLock::unlock() {
  mu_.unlock();
}

void RwLock::lock_shared() {
  mu_.lock_shared();
}

void RwLock::unlock_shared() {
  mu_.unlock_shared();
}

}  // namespace zorvik::platform

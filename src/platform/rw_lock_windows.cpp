// Windows side of rw_lock.h: the system's slim reader/writer lock.
#include "platform/rw_lock.h"

#include "platform/win_text.h"

namespace zorvik::platform {
namespace {

static_assert(sizeof(SRWLOCK) == sizeof(void*) && alignof(SRWLOCK) <= alignof(void*),
              "RwLock keeps its SRWLOCK in one pointer");

PSRWLOCK srw(void*& storage) {
  return reinterpret_cast<PSRWLOCK>(&storage);
}

}  // namespace

void RwLock::lock() {
  ::AcquireSRWLockExclusive(srw(srw_));
}

void RwLock::unlock() {
  ::ReleaseSRWLockExclusive(srw(srw_));
}

void RwLock::lock_shared() {
  ::AcquireSRWLockShared(srw(srw_));
}

void RwLock::unlock_shared() {
  ::ReleaseSRWLockShared(srw(srw_));
}

}  // namespace zorvik::platform

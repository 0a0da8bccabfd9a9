// Running the real zorvd-validator for fault tests: the shared pieces of
// support/daemon.h (a scratch directory tree, the daemon's environment, its
// log lines, the checks that nothing secret reached its output), and the
// daemon's memory use. POSIX (Linux) only.
#pragma once

#include <sys/types.h>

#include <optional>

#include "support/daemon.h"

namespace zorvik::test {

// VmRSS of process `pid` in KiB, from /proc/<pid>/status.
[[nodiscard]] std::optional<long> residentKiB(pid_t pid);

// True in builds with AddressSanitizer or ThreadSanitizer, whose shadow
// memory and quarantine make resident memory no measure of the program's own.
[[nodiscard]] constexpr bool sanitizedBuild() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  return true;
#else
  return false;
#endif
#else
  return false;
#endif
}

}  // namespace zorvik::test

// POSIX side of process.h.
#include <unistd.h>

#include <cstdlib>

#include "platform/process.h"
#include "platform/process_os.h"

namespace zorvik::platform {

std::uint64_t processId() {
  return static_cast<std::uint64_t>(::getpid());
}

namespace detail {

void endProcess(int status) {
  std::_Exit(status);
}

}  // namespace detail
}  // namespace zorvik::platform

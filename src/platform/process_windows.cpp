// Windows side of process.h.
#include "platform/win_text.h"  // windows.h, lean

#include <cstdlib>

#include "platform/process.h"
#include "platform/process_os.h"

namespace zorvik::platform {

std::uint64_t processId() {
  return static_cast<std::uint64_t>(::GetCurrentProcessId());
}

namespace detail {

void endProcess(int status) {
  // _Exit goes through ExitProcess, which first ends the other threads and
  // then runs every library's detach code in this one, on state those
  // threads may have left half-changed; under Wine the process was seen to be
  // killed (SIGKILL) on that path about one time in three. TerminateProcess
  // ends the process at once with the status, as _Exit does on POSIX.
  ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(status));
  std::_Exit(status);
}

}  // namespace detail
}  // namespace zorvik::platform

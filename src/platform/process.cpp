// The end of the process, common to every platform.
#include "platform/process.h"

#include <atomic>
#include <cstdio>

#include "base/log.h"
#include "platform/process_os.h"

// A build with AddressSanitizer checks for leaks when the process ends; see
// exitNow().
#if defined(__SANITIZE_ADDRESS__)
#define ZORVIK_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZORVIK_LEAK_CHECK 1
#endif
#endif
#ifdef ZORVIK_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

namespace zorvik::platform {
namespace {

std::atomic<ExitHook> exitHook{nullptr};

}  // namespace

void exitNow(int status) {
#ifdef ZORVIK_LEAK_CHECK
  // Ending at once skips the leak check that the sanitizer runs at a normal
  // exit, and every end of the daemon comes here: check now, so that memory
  // lost while the daemon ran fails a sanitizer run too. What the running
  // tasks still hold is reachable from their stacks and is no leak. The
  // logger stays closed to the end, so that the time the check takes lets no
  // task write a line that it would not have written without the check.
  closeLogForExit();
  std::fflush(stdout);
  std::fflush(stderr);
  __lsan_do_leak_check();
#else
  std::fflush(stdout);
  std::fflush(stderr);
#endif
  if (ExitHook hook = exitHook.load(); hook != nullptr)
    hook(status);
  detail::endProcess(status);
}

void logFatal(std::string_view message) {
  logLine(message);
  exitNow(1);
}

void setExitHook(ExitHook hook) {
  exitHook.store(hook);
}

}  // namespace zorvik::platform

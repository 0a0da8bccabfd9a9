// How the process ends: at once, after the logs are flushed.
#pragma once

#include <cstdint>
#include <string_view>

namespace zorvik::platform {

// Ends the process at once with `status` after flushing standard output and
// standard error. Running tasks are not awaited and no destructors run, so no
// task can race the process's teardown. A build with AddressSanitizer checks
// for leaks first, as a normal exit would.
[[noreturn]] void exitNow(int status);

// Logs `message` as one line, then exitNow(1). For a failure that ends the
// program: in the node, one at start-up, before any task runs (its tasks
// report what fails and go on); in a tool, one it cannot go on from.
[[noreturn]] void logFatal(std::string_view message);

// Runs just before exitNow ends the process, with the exit status, after
// standard output and standard error have been flushed: the platform layer's
// last word (a service reports that it stopped; a console window left alone
// waits for the user). Set once, at start, before the program's body runs,
// though not always before other threads: in a Windows service it is set on
// the service's thread while the main thread already runs the control
// handler, which may call exitNow, so the hook is stored and read
// atomically.
using ExitHook = void (*)(int status);
void setExitHook(ExitHook hook);

// This process's id, as the system counts it.
[[nodiscard]] std::uint64_t processId();

}  // namespace zorvik::platform

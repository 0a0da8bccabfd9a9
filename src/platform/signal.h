// Waiting for the interrupt or terminate signal.
#pragma once

namespace zorvik::platform {

enum class Signal { Interrupt, Terminate };

// Blocks the calling thread until the process is asked to stop and returns
// which request came first. Call it once per process, from the program's
// thread (entry.h): the main thread of a console program, the service's own
// thread in a Windows service. The request itself arrives on another thread
// in both modes (a signal or console handler, or the service's control
// handler); only this call hands it over.
//
// Until the first call the platform's default handling applies: an interrupt
// or terminate ends the process at once. The call takes over both for the
// rest of the process's life; the first request is handed to the caller and
// every later one is dropped, so a second Ctrl+C cannot cut the shutdown short.
//
// POSIX: SIGINT is Interrupt, SIGTERM is Terminate.
// Windows: Ctrl+C and Ctrl+Break are Interrupt; closing the console window,
// log-off and system shut-down are Terminate, and for those three the
// console's control handler never returns, which holds the system off until
// the process ends by itself (the system may still end it after its own
// time limit). Other console events keep their default handling.
// A Windows service (entry.h) takes its stop and shut-down controls as
// Terminate instead, reports SERVICE_RUNNING when this call begins, and keeps
// running when a user logs off.
[[nodiscard]] Signal waitForSignal();

}  // namespace zorvik::platform

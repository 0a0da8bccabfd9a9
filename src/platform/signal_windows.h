// Windows only: what lies behind waitForSignal (signal.h) besides the wait.
//
// The console control handler is declared here for tests: closing the console
// window, log-off and shut-down cannot be raised on purpose by a program, so
// tests hand those events (and the others) to this routine directly, the way
// the system would. The daemon never calls it: the system does, on a thread
// of its own, once waitForSignal has installed it.
//
// The service mode (service_windows.h) sits above this file and uses the two
// routines at the end: it tells waitForSignal how a service waits, and hands
// its stop controls on as the terminate signal. Nothing here knows of the
// service.
#pragma once

#ifdef _WIN32

#include "platform/win_text.h"

namespace zorvik::platform::detail {

// Takes Ctrl+C and Ctrl+Break as Signal::Interrupt and returns TRUE. Takes
// CTRL_CLOSE_EVENT, CTRL_LOGOFF_EVENT and CTRL_SHUTDOWN_EVENT as
// Signal::Terminate and never returns, which holds the system off. Only the
// first event taken is handed to waitForSignal, even when it comes before that
// call; later ones are dropped (but still held off). Returns FALSE for any
// other event, so that the next handler or the default applies.
BOOL WINAPI consoleEventHandler(DWORD event);

// How waitForSignal waits in a Windows service, set by the service's main
// routine before the program's body runs: it installs `consoleHandler` in
// place of consoleEventHandler, then calls `started` (the service reports
// SERVICE_RUNNING) before it blocks. Until this is called, waitForSignal waits
// as a console program.
void setServiceWait(PHANDLER_ROUTINE consoleHandler, void (*started)());

// The service's stop and shut-down controls: hands Signal::Terminate to
// waitForSignal like a console event (only the first request counts). Returns
// false, recording nothing, when waitForSignal has not been called yet.
bool raiseServiceStop();

}  // namespace zorvik::platform::detail

#endif  // _WIN32

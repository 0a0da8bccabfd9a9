// Windows only: the console control handler behind waitForSignal (signal.h).
//
// Declared here for tests alone. Closing the console window, log-off and
// shut-down cannot be raised on purpose by a program, so tests hand those
// events (and the others) to this routine directly, the way the system would.
// The daemon never calls it: the system does, on a thread of its own, once
// waitForSignal has installed it.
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

// The service's stop and shut-down controls: hands Signal::Terminate to
// waitForSignal like a console event (only the first request counts). Returns
// false, recording nothing, when waitForSignal has not been called yet.
bool raiseServiceStop();

}  // namespace zorvik::platform::detail

#endif  // _WIN32

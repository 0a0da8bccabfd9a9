// Windows side of signal.h: the console's control events.
#include "platform/win_text.h"

#include <atomic>

#include "platform/signal.h"
#include "platform/signal_windows.h"

namespace zorvik::platform {
namespace {

// Set by the control handler (which runs on a thread of its own), read by
// waitForSignal. -1 = none yet.
std::atomic<int> pendingSignal{-1};
// Released once when the first event is taken; capacity 1.
std::atomic<HANDLE> wakeup{nullptr};
// Set when waitForSignal has taken over.
std::atomic<bool> waiting{false};
// How a service waits (setServiceWait); null for a console program.
std::atomic<PHANDLER_ROUTINE> serviceHandler{nullptr};
std::atomic<void (*)()> serviceStarted{nullptr};

void take(Signal signal) {
  int none = -1;
  if (pendingSignal.compare_exchange_strong(none, static_cast<int>(signal))) {
    if (HANDLE h = wakeup.load(); h != nullptr)
      ::ReleaseSemaphore(h, 1, nullptr);
  }
}

}  // namespace

namespace detail {

BOOL WINAPI consoleEventHandler(DWORD event) {
  Signal signal = Signal::Interrupt;
  bool holdOff = false;
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      signal = Signal::Interrupt;
      break;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      signal = Signal::Terminate;
      holdOff = true;
      break;
    default:
      return FALSE;  // not ours: the next handler or the default applies
  }
  take(signal);
  if (holdOff) {
    // Returning would let the system end the process at once. Block instead;
    // the process ends by itself after its shutdown (and the system may still
    // end it when its own time limit runs out).
    for (;;)
      ::Sleep(INFINITE);
  }
  return TRUE;
}

void setServiceWait(PHANDLER_ROUTINE consoleHandler, void (*started)()) {
  serviceHandler.store(consoleHandler);
  serviceStarted.store(started);
}

bool raiseServiceStop() {
  if (!waiting.load())
    return false;
  take(Signal::Terminate);
  return true;
}

}  // namespace detail

Signal waitForSignal() {
  HANDLE semaphore = ::CreateSemaphoreW(nullptr, 0, 1, nullptr);
  wakeup.store(semaphore);
  waiting.store(true);
  if (const PHANDLER_ROUTINE handler = serviceHandler.load(); handler != nullptr) {
    // A service stops on its stop and shut-down controls (raiseServiceStop),
    // and keeps running when a user logs off.
    ::SetConsoleCtrlHandler(handler, TRUE);
    if (void (*const started)() = serviceStarted.load(); started != nullptr)
      started();
  } else {
    ::SetConsoleCtrlHandler(detail::consoleEventHandler, TRUE);
  }
  // The handle stays open for the rest of the process's life: the handler
  // stays installed and may still release it. An event taken before the
  // semaphore was published released nothing: it is seen here instead (the
  // handler records the event before it reads `wakeup`, and this reads the
  // event after publishing `wakeup`, so one of the two sees the other).
  if (semaphore != nullptr && pendingSignal.load() < 0)
    ::WaitForSingleObject(semaphore, INFINITE);
  // Without a semaphore, or should the wait fail, poll.
  while (pendingSignal.load() < 0)
    ::Sleep(50);
  return static_cast<Signal>(pendingSignal.load());
}

}  // namespace zorvik::platform

// The console's control events on Windows. waitForSignal takes over once per
// process, so every case runs in a child process of its own (a death test)
// and reports what it saw as one line on standard error.
//
// No program can close its console, log off or shut down on purpose, and a
// program run without a console (as under the test runner) cannot raise
// Ctrl+C or Ctrl+Break either: the events are handed to the handler routine
// directly, from threads of their own as the system would. That the routine
// is the one waitForSignal installs is checked by removing it afterwards,
// which succeeds only for an installed handler.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "platform/signal.h"
#include "platform/signal_windows.h"

namespace zorvik::test {
namespace {

using namespace zorvik::platform;

// What one handler call did: 0 = still inside, 1 = returned TRUE, 2 = FALSE.
// Static: the threads are detached and may outlive any local.
std::atomic<int> firstCall{0};
std::atomic<int> secondCall{0};

// Calls the handler with `event` on a detached thread and records the outcome.
void deliver(DWORD event, std::atomic<int>& outcome) {
  std::thread([event, &outcome] {
    outcome.store(detail::consoleEventHandler(event) ? 1 : 2);
  }).detach();
}

// Waits up to `limit` for the call to return. A handler that returns does so
// at once; one that holds the system off is still inside afterwards.
const char* settle(const std::atomic<int>& outcome, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (outcome.load() == 0 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  switch (outcome.load()) {
    case 0:
      return "blocked";
    case 1:
      return "returned TRUE";
    default:
      return "returned FALSE";
  }
}

const char* name(Signal s) {
  return s == Signal::Interrupt ? "Interrupt" : "Terminate";
}

// Ends the child with `line` on standard error, for the parent to match. The
// daemon's own way out: a handler thread may still be held off inside, and
// only an immediate end is sure to give the status.
[[noreturn]] void report(const std::string& line) {
  std::fprintf(stderr, "[%s]\n", line.c_str());
  exitNow(0);
}

std::string installedAfterwards() {
  return ::SetConsoleCtrlHandler(detail::consoleEventHandler, FALSE) ? "installed"
                                                                     : "not installed";
}

TEST(ConsoleEventsDeathTest, EachEventGivesItsSignal) {
  struct Row {
    DWORD event;
    const char* want;
  };
  // Interrupts return at once; terminate events must still be held off after
  // a generous pause (the bound only keeps a fault from hanging the run).
  const Row rows[] = {
      {CTRL_C_EVENT, "Interrupt; handler returned TRUE; installed"},
      {CTRL_BREAK_EVENT, "Interrupt; handler returned TRUE; installed"},
      {CTRL_CLOSE_EVENT, "Terminate; handler blocked; installed"},
      {CTRL_LOGOFF_EVENT, "Terminate; handler blocked; installed"},
      {CTRL_SHUTDOWN_EVENT, "Terminate; handler blocked; installed"},
  };
  for (const Row& r : rows) {
    EXPECT_EXIT(
        {
          // Nothing is installed before the call.
          if (::SetConsoleCtrlHandler(detail::consoleEventHandler, FALSE))
            report("installed before waitForSignal");
          std::thread([event = r.event] {
            // Give waitForSignal a moment to be waiting (either order works).
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            deliver(event, firstCall);
          }).detach();
          const Signal s = waitForSignal();
          const char* call = settle(firstCall, std::chrono::milliseconds(500));
          report(std::string(name(s)) + "; handler " + call + "; " + installedAfterwards());
        },
        ::testing::ExitedWithCode(0), "\\[" + std::string(r.want) + "\\]")
        << "event " << r.event;
  }
}

// The first event is handed over; a later one is taken (so it cannot end the
// process while the shutdown runs) but dropped, and a later terminate event
// is still held off.
TEST(ConsoleEventsDeathTest, LaterEventsAreDropped) {
  EXPECT_EXIT(
      {
        deliver(CTRL_BREAK_EVENT, firstCall);
        const Signal s = waitForSignal();
        const char* first = settle(firstCall, std::chrono::milliseconds(500));
        deliver(CTRL_SHUTDOWN_EVENT, secondCall);
        const char* second = settle(secondCall, std::chrono::milliseconds(500));
        const BOOL third = detail::consoleEventHandler(CTRL_C_EVENT);
        report(std::string(name(s)) + "; first " + first + "; second " + second + "; third " +
               (third ? "TRUE" : "FALSE"));
      },
      ::testing::ExitedWithCode(0),
      R"(\[Interrupt; first returned TRUE; second blocked; third TRUE\])");
}

// Events other than the five are not taken: the handler declines them and
// waitForSignal goes on waiting for one of its own.
TEST(ConsoleEventsDeathTest, OtherEventsAreNotTaken) {
  EXPECT_EXIT(
      {
        const BOOL other = detail::consoleEventHandler(7);
        const BOOL another = detail::consoleEventHandler(0xFFFF);
        deliver(CTRL_LOGOFF_EVENT, firstCall);
        const Signal s = waitForSignal();
        report(std::string("others ") + (other || another ? "taken" : "declined") + "; " + name(s));
      },
      ::testing::ExitedWithCode(0), R"(\[others declined; Terminate\])");
}

// What the service mode sets up (setServiceWait): its own console handler in
// place of the console program's, and the start-up's end told before the wait
// blocks, so that a stop raised after that is the terminate signal.
std::atomic<bool> serviceStarted{false};

BOOL WINAPI serviceHandler(DWORD) {
  return FALSE;
}

TEST(ServiceWaitDeathTest, InstallsTheServiceHandlerAndTellsTheStart) {
  EXPECT_EXIT(
      {
        detail::setServiceWait(serviceHandler, [] { serviceStarted.store(true); });
        std::thread([] {
          // Bounded: without the start told, the stop comes anyway and the
          // report says so.
          const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
          while (!serviceStarted.load() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          if (!detail::raiseServiceStop())
            report("stop refused during the wait");
        }).detach();
        const Signal s = waitForSignal();
        const bool own = ::SetConsoleCtrlHandler(serviceHandler, FALSE);
        report(std::string(name(s)) + "; " + (serviceStarted.load() ? "started" : "not started") +
               "; service handler " + (own ? "installed" : "not installed") + "; console handler " +
               installedAfterwards());
      },
      ::testing::ExitedWithCode(0),
      R"(\[Terminate; started; service handler installed; console handler not installed\])");
}

}  // namespace
}  // namespace zorvik::test

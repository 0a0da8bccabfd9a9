// The Windows service's own routines and the console program's last words,
// called directly: Wine's service control manager starts and stops a service
// (tests/windows/node_e2e.sh, case "service"), but cannot send a shut-down
// control or a log-off, and no test process has a console of its own.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "platform/service_windows.h"
#include "platform/signal.h"
#include "support/test_env.h"

namespace zorvik::test {
namespace {

using platform::detail::holdWindowAtExit;
using platform::detail::RotatingLogFile;
using platform::detail::serviceConsoleHandler;
using platform::detail::serviceControlHandler;
using platform::detail::stopCodes;

TEST(ServiceTest, StopCodesCarryTheExitStatus) {
  struct Row {
    int status;
    DWORD win32;
    DWORD specific;
  };
  const Row rows[] = {
      {0, NO_ERROR, 0},
      {1, ERROR_SERVICE_SPECIFIC_ERROR, 1},  // a fatal start-up failure
      {2, ERROR_SERVICE_SPECIFIC_ERROR, 2},  // a wrong command line
  };
  for (const Row& r : rows) {
    const auto codes = stopCodes(r.status);
    EXPECT_EQ(codes.Win32, r.win32) << "status " << r.status;
    EXPECT_EQ(codes.ServiceSpecific, r.specific) << "status " << r.status;
  }
}

TEST(ServiceTest, ConsoleHandlerKeepsTheServiceThroughLogOff) {
  EXPECT_TRUE(serviceConsoleHandler(CTRL_LOGOFF_EVENT));
  for (DWORD event : {CTRL_C_EVENT, CTRL_BREAK_EVENT, CTRL_CLOSE_EVENT, CTRL_SHUTDOWN_EVENT})
    EXPECT_FALSE(serviceConsoleHandler(event)) << "event " << event;
}

TEST(ServiceTest, ControlHandlerAnswersWhatItDoesNotTake) {
  EXPECT_EQ(serviceControlHandler(SERVICE_CONTROL_INTERROGATE, 0, nullptr, nullptr), NO_ERROR);
  for (DWORD control : {DWORD{SERVICE_CONTROL_PAUSE}, DWORD{SERVICE_CONTROL_CONTINUE},
                        DWORD{SERVICE_CONTROL_PARAMCHANGE}, DWORD{200}}) {
    EXPECT_EQ(serviceControlHandler(control, 0, nullptr, nullptr),
              static_cast<DWORD>(ERROR_CALL_NOT_IMPLEMENTED))
        << "control " << control;
  }
}

// Stop and shut-down during the signal wait raise the terminate signal, so the
// ordinary shutdown runs. Each case in a child process of its own: the wait
// takes over once per process.
TEST(ServiceDeathTest, StopAndShutdownRaiseTheTerminateSignal) {
  for (DWORD control : {DWORD{SERVICE_CONTROL_STOP}, DWORD{SERVICE_CONTROL_SHUTDOWN}}) {
    EXPECT_EXIT(
        {
          std::atomic<DWORD> answer{0xFFFF};
          std::thread([control, &answer] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            answer.store(serviceControlHandler(control, 0, nullptr, nullptr));
          }).detach();
          const platform::Signal s = platform::waitForSignal();
          while (answer.load() == 0xFFFF)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          std::fprintf(stderr, "[%s; handler %lu]\n",
                       s == platform::Signal::Terminate ? "Terminate" : "Interrupt",
                       static_cast<unsigned long>(answer.load()));
          platform::exitNow(0);
        },
        ::testing::ExitedWithCode(0), R"(\[Terminate; handler 0\])")
        << "control " << control;
  }
}

// Before the wait, a stop ends the process at once with status 0, as an
// interrupt before the wait ends a console program.
TEST(ServiceDeathTest, StopBeforeTheWaitEndsAtOnce) {
  EXPECT_EXIT(
      {
        serviceControlHandler(SERVICE_CONTROL_STOP, 0, nullptr, nullptr);
        std::fprintf(stderr, "[still running]\n");
        platform::exitNow(3);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ConsoleExitTest, OnlyALoneConsoleWithAFailureWaits) {
  struct Row {
    int status;
    DWORD processes;
    bool inputConsole;
    bool errorConsole;
    bool hold;
  };
  const Row rows[] = {
      {1, 1, true, true, true},     // double-clicked, failed: wait for Enter
      {2, 1, true, true, true},     // a wrong command line as well
      {0, 1, true, true, false},    // ended well: close
      {1, 2, true, true, false},    // started from a command prompt
      {1, 0, false, false, false},  // no console at all
      {1, 1, false, true, false},   // input redirected: nobody to press Enter
      {1, 1, true, false, false},   // errors redirected: the window shows nothing to read
  };
  for (const Row& r : rows) {
    EXPECT_EQ(holdWindowAtExit(r.status, r.processes, r.inputConsole, r.errorConsole), r.hold)
        << "status " << r.status << ", " << r.processes << " processes, input console "
        << r.inputConsole << ", error console " << r.errorConsole;
  }
}

std::string contentOf(const std::string& path) {
  return isFile(path) ? fileText(path) : "<missing>";
}

// With a limit of 20 bytes and three files kept, lines of 8 bytes: two to a
// file, a line never split, the oldest dropped.
TEST(RotatingLogFileTest, RenamesAtTheLimitAndKeepsThree) {
  TempDir dir;
  const std::string path = dir.path("node.log");
  {
    RotatingLogFile log(*platform::win::widen(path), 20, 3);
    for (char c = 'a'; c <= 'j'; ++c)
      log.write(std::string(7, c) + "\n");
  }
  EXPECT_EQ(contentOf(path), "iiiiiii\njjjjjjj\n");
  EXPECT_EQ(contentOf(path + ".1"), "ggggggg\nhhhhhhh\n");
  EXPECT_EQ(contentOf(path + ".2"), "eeeeeee\nfffffff\n");
  EXPECT_EQ(contentOf(path + ".3"), "ccccccc\nddddddd\n");
  EXPECT_EQ(contentOf(path + ".4"), "<missing>");
  EXPECT_EQ(zorvik::test::entries(dir.path()).size(), 4u);
}

// An existing file is appended to, and its size counts towards the limit; a
// line longer than the limit goes whole into a file of its own.
TEST(RotatingLogFileTest, AppendsAndNeverSplitsALine) {
  TempDir dir;
  const std::string path = dir.path("node.log");
  zorvik::test::writePlain(path, "old line\n");
  {
    RotatingLogFile log(*platform::win::widen(path), 16, 3);
    log.write("new\n");
    log.write("a line longer than the limit\n");
    log.write("next\n");
  }
  EXPECT_EQ(contentOf(path + ".2"), "old line\nnew\n");
  EXPECT_EQ(contentOf(path + ".1"), "a line longer than the limit\n");
  EXPECT_EQ(contentOf(path), "next\n");
}

}  // namespace
}  // namespace zorvik::test

#include "platform/signal.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace zorvik::test {
namespace {

using namespace zorvik::platform;

// The mask of signals that have a handler installed in this process, from the
// "SigCgt" line of /proc/self/status.
std::uint64_t caughtSignals() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("SigCgt:", 0) == 0)
      return std::stoull(line.substr(7), nullptr, 16);
  }
  return 0;
}

bool catches(int sig) {
  return (caughtSignals() >> (sig - 1)) & 1;
}

// Waits (bounded) until waitForSignal has installed its handlers, then sends
// `first` and, after a pause, `second` (0 = none) to the whole process.
void sendOnceCaught(int first, int second) {
  std::thread([first, second] {
    for (int i = 0; i < 2000 && !(catches(SIGINT) && catches(SIGTERM)); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::kill(::getpid(), first);
    if (second != 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ::kill(::getpid(), second);
    }
  }).detach();
}

class SignalDeathTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(SignalDeathTest, DefaultHandlingUntilTheCall) {
  // Linking the platform code installs nothing by itself.
  EXPECT_FALSE(catches(SIGINT));
  EXPECT_FALSE(catches(SIGTERM));
  EXPECT_EXIT(::kill(::getpid(), SIGTERM), ::testing::KilledBySignal(SIGTERM), "");
}

TEST_F(SignalDeathTest, InterruptIsTaken) {
  EXPECT_EXIT(
      {
        sendOnceCaught(SIGINT, 0);
        const Signal s = waitForSignal();
        std::_Exit(s == Signal::Interrupt ? 10 : 11);
      },
      ::testing::ExitedWithCode(10), "");
}

TEST_F(SignalDeathTest, TerminateIsTaken) {
  EXPECT_EXIT(
      {
        sendOnceCaught(SIGTERM, 0);
        const Signal s = waitForSignal();
        std::_Exit(s == Signal::Terminate ? 10 : 11);
      },
      ::testing::ExitedWithCode(10), "");
}

// Only the first signal is handed over; a later one neither replaces it nor
// ends the process while shutdown runs.
TEST_F(SignalDeathTest, LaterSignalsAreDropped) {
  EXPECT_EXIT(
      {
        sendOnceCaught(SIGTERM, SIGINT);
        const Signal s = waitForSignal();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ::kill(::getpid(), SIGTERM);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::_Exit(s == Signal::Terminate ? 10 : 11);
      },
      ::testing::ExitedWithCode(10), "");
}

}  // namespace
}  // namespace zorvik::test

// The real daemon's workload tasks: the validator's "no batch pending" result
// reaches the log about 30 seconds after start, and an interrupt during the
// validator's wait still shuts down at once.
#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/daemon.h"
#include "support/loopback_dispatcher.h"

namespace zorvik::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr char kNoBatchLine[] = R"([zorv_validator] ok=true dur=0ms note="no batch pending")";
constexpr auto kStartTimeout = kHangTimeout;  // only catches hangs

class WorkloadE2E : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(tree_.ready()); }

  // Starts the daemon against the loopback dispatcher and waits until its
  // banner is out and it catches the interrupt signal.
  std::unique_ptr<Process> startDaemon() {
    return startUntilRunning(daemonOptions(
        tree_, {"--id", "prov-e2e", "--dispatcher", dispatcher_.url(), "--wallet", "W4ll3t"}));
  }

  static std::size_t count(const std::string& text, std::string_view what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
      ++n;
    return n;
  }

  ScratchTree tree_{"zorvik-workload-e2e"};
  LoopbackDispatcher dispatcher_;
};

TEST_F(WorkloadE2E, LogsNoBatchPendingAboutThirtySecondsAfterStart) {
  const auto start = Clock::now();
  auto daemon = startDaemon();
  ASSERT_NE(daemon, nullptr);
  EXPECT_TRUE(dispatcher_.waitForRequests("/v1/provider/register", 1, kStartTimeout));
  ASSERT_TRUE(daemon->waitForStderr(kNoBatchLine, 45s)) << "stderr:\n" << daemon->stderrText();
  const auto took = Clock::now() - start;
  EXPECT_GE(took, 30s) << "the validator waits 30 seconds before reporting";

  const std::string err = daemon->stderrText();
  EXPECT_EQ(count(err, kNoBatchLine), 1u) << err;
  // A whole log line: date and time, a blank, the message, a line end.
  const auto at = err.find(kNoBatchLine);
  const auto lineStart = err.rfind('\n', at) == std::string::npos ? 0 : err.rfind('\n', at) + 1;
  EXPECT_EQ(at - lineStart, 20u) << err;
  EXPECT_EQ(err[at + std::string_view(kNoBatchLine).size()], '\n') << err;

  ASSERT_TRUE(daemon->sendSignal(SIGINT));
  const auto status = daemon->wait(10s);
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(*status, ExitStatus::exitedWith(0));
  EXPECT_NE(daemon->stderrText().find(" shutdown\n"), std::string::npos);
}

TEST_F(WorkloadE2E, InterruptDuringTheValidatorsWaitShutsDownAtOnce) {
  auto daemon = startDaemon();
  ASSERT_NE(daemon, nullptr);
  // The registry's thread starts before the banner; once every thread of the
  // node sleeps, the validator is in its 30-second wait.
  ASSERT_TRUE(daemon->waitUntilAsleep(kStartTimeout)) << daemon->stderrText();
  const auto sent = Clock::now();
  ASSERT_TRUE(daemon->sendSignal(SIGINT));
  const auto status = daemon->wait(20s);
  const auto took = Clock::now() - sent;
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(*status, ExitStatus::exitedWith(0));
  // Far below the validator's remaining wait: the tasks are not awaited.
  EXPECT_LT(took, 10s);
  const std::string err = daemon->stderrText();
  EXPECT_EQ(count(err, " shutdown\n"), 1u) << err;
  EXPECT_EQ(count(err, "[zorv_validator]"), 0u) << err;
}

}  // namespace
}  // namespace zorvik::test

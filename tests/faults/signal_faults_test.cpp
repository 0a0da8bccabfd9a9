// Signals at awkward moments, end to end. Until the daemon waits for a
// signal, SIGINT and SIGTERM keep their default action (the process is killed
// by the signal, without a "shutdown" line); from then on the first one shuts
// it down with exit status 0 at once, whatever the tasks are doing, and later
// ones change nothing. No case may hang or crash.
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "faults/daemon_harness.h"
#include "faults/fault_dispatcher.h"

namespace zorvik::test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr char kToken[] = "tok-signals-0b5e";
// Far below the client's own 60-second limit, so a daemon that waited for a
// held answer instead of ending would show.
constexpr auto kPrompt = 10s;

class SignalFaults : public ::testing::Test {
 protected:
  SignalFaults() {
    dispatcher_.onRegister([](std::size_t) {
      return Reply::answer(
          200, std::string(R"({"worker_token":")") + kToken + R"(","heartbeat_sec":1})");
    });
    dispatcher_.onHeartbeat([](std::size_t) { return Reply::answer(200, ""); });
  }

  SpawnOptions options() const {
    return daemonOptions(tree_, {"--id", "p", "--dispatcher", dispatcher_.url()});
  }

  void expectNothingSecret(const DaemonRun& run) const {
    expectNoSecrets(run.Out + run.Err, loggedPublicKey(run.Messages), readBytes(tree_.keyPath()),
                    {kToken});
  }

  FaultDispatcher dispatcher_;
  ScratchTree tree_{"zorvik-faults"};
};

TEST_F(SignalFaults, SecondSignalInQuickSuccessionChangesNothing) {
  const std::pair<int, int> rows[] = {{SIGINT, SIGINT}, {SIGINT, SIGTERM}, {SIGTERM, SIGINT}};
  for (const auto& [first, second] : rows) {
    SCOPED_TRACE(std::string(::strsignal(first)) + " then " + ::strsignal(second));
    auto p = startUntilRunning(options());
    ASSERT_TRUE(p);
    ASSERT_TRUE(p->sendSignal(first));
    ASSERT_TRUE(p->sendSignal(second));
    const DaemonRun run = collect(*p);
    EXPECT_EQ(run.Status, ExitStatus::exitedWith(0)) << run.Err;
    EXPECT_EQ(countPrefixed(run.Messages, "shutdown"), 1u) << run.Err;
    expectNothingSecret(run);
  }
}

TEST_F(SignalFaults, SignalDuringRegistrationKillsByDefaultAction) {
  FaultDispatcher holding;
  holding.onRegister([](std::size_t) { return Reply::withFault(Fault::Hold); });
  for (const int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(::strsignal(sig));
    auto p = Process::start(daemonOptions(tree_, {"--id", "p", "--dispatcher", holding.url()}));
    ASSERT_TRUE(p) << p.error().message();
    ASSERT_TRUE(holding.waitForHeld(FaultDispatcher::kRegisterPath, kHangTimeout));
    const auto sent = Clock::now();
    ASSERT_TRUE((*p)->sendSignal(sig));
    const DaemonRun run = collect(**p);
    EXPECT_LT(Clock::now() - sent, kPrompt);
    EXPECT_EQ(run.Status, ExitStatus::killedBy(sig)) << run.Err;
    EXPECT_EQ(run.Out, "") << "no banner before registration";
    EXPECT_EQ(countPrefixed(run.Messages, "shutdown"), 0u) << run.Err;
    EXPECT_EQ(countPrefixed(run.Messages, "registered"), 0u) << run.Err;
    // The key was saved whole before registration began.
    EXPECT_EQ(readBytes(tree_.keyPath()).size(), 64u);
    expectNothingSecret(run);
  }
}

TEST_F(SignalFaults, InterruptBeforeTheSignalWaitKillsByDefaultAction) {
  // Sent right after the start, the interrupt finds the process somewhere
  // before its signal wait (the banner comes only after registration, which
  // this dispatcher holds); wherever that is, the default action applies.
  FaultDispatcher holding;
  holding.onRegister([](std::size_t) { return Reply::withFault(Fault::Hold); });
  for (int attempt = 0; attempt < 5; ++attempt) {
    SCOPED_TRACE(attempt);
    auto p = Process::start(daemonOptions(tree_, {"--id", "p", "--dispatcher", holding.url()}));
    ASSERT_TRUE(p) << p.error().message();
    std::this_thread::sleep_for(std::chrono::milliseconds(attempt * 3));
    ASSERT_TRUE((*p)->sendSignal(SIGINT));
    const DaemonRun run = collect(**p);
    EXPECT_EQ(run.Status, ExitStatus::killedBy(SIGINT)) << run.Err;
    EXPECT_EQ(run.Out, "");
    EXPECT_EQ(countPrefixed(run.Messages, "shutdown"), 0u) << run.Err;
    expectNothingSecret(run);
  }
}

TEST_F(SignalFaults, TerminateDuringAHeartbeatInFlightShutsDownAtOnce) {
  dispatcher_.onHeartbeat([](std::size_t) { return Reply::withFault(Fault::Hold); });
  for (const int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(::strsignal(sig));
    auto p = startUntilRunning(options());
    ASSERT_TRUE(p);
    ASSERT_TRUE(dispatcher_.waitForHeld(FaultDispatcher::kHeartbeatPath, kHangTimeout));
    const auto sent = Clock::now();
    ASSERT_TRUE(p->sendSignal(sig));
    const DaemonRun run = collect(*p);
    EXPECT_LT(Clock::now() - sent, kPrompt) << "waited for the held heartbeat";
    EXPECT_EQ(run.Status, ExitStatus::exitedWith(0)) << run.Err;
    EXPECT_EQ(countPrefixed(run.Messages, "shutdown"), 1u) << run.Err;
    // The heartbeat given up may still log its cancellation, after shutdown.
    for (const std::string& m : run.Messages) {
      if (m.starts_with("heartbeat: ")) {
        EXPECT_TRUE(m.ends_with(": context canceled")) << m;
      }
    }
    expectNothingSecret(run);
  }
}

}  // namespace
}  // namespace zorvik::test

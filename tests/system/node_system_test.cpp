// The whole system offline: the real zorvd-validator against the real
// zorvik-dispatcher, both as processes on loopback, with a one-second
// heartbeat period. Each test takes a few seconds of real time.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/daemon.h"
#include "system/dispatcher_process.h"
#include "system/node_and_dispatcher.h"

namespace zorvik::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr char kStaleToken[] =
    R"(heartbeat: /v1/provider/heartbeat: 401 {"error":"unknown worker token: register again"})";

class NodeAgainstDispatcher : public NodeAndDispatcher {
 protected:
  NodeAgainstDispatcher() : NodeAndDispatcher("zorvik-system") {}

  // The node, on a system and machine of the test's own naming.
  void startNode(const std::string& id) {
    NodeAndDispatcher::startNode(id, {"GOOS=plan9", "GOARCH=riscv64"});
  }

  // SIGINT: the node says "shutdown" and ends with status 0.
  void interruptNode() {
    ASSERT_TRUE(node_->sendSignal(SIGINT));
    auto status = node_->wait(kHangTimeout);
    ASSERT_TRUE(status) << status.error().message();
    EXPECT_EQ(*status, ExitStatus::exitedWith(0)) << node_->stderrText();
    const auto messages = logMessages(node_->stderrText());
    const auto shutdown = std::find(messages.begin(), messages.end(), "shutdown");
    ASSERT_NE(shutdown, messages.end()) << node_->stderrText();
    // A heartbeat in flight at the signal is abandoned; its task may still
    // log that before the process ends.
    for (auto it = shutdown + 1; it != messages.end(); ++it) {
      EXPECT_TRUE(it->starts_with("heartbeat: ") && it->ends_with(": context canceled")) << *it;
    }
  }

  json providers() const {
    const Answer a = dispatcher_.get("/v1/providers");
    EXPECT_EQ(a.Status, 200) << a.Body;
    return a.Status == 200 ? json::parse(a.Body) : json::object();
  }

  // The only provider listed; fails the test when there is not exactly one.
  json onlyProvider() const {
    const json all = providers();
    EXPECT_EQ(all["providers"].size(), 1u) << all;
    return all["providers"].empty() ? json::object() : all["providers"][0];
  }

  // Polls the listing until `pred` holds for the only provider; false after
  // `limit`.
  template <typename Pred>
  bool waitForProvider(Pred pred, std::chrono::milliseconds limit = kHangTimeout) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      const json all = providers();
      if (all.contains("providers") && all["providers"].size() == 1 && pred(all["providers"][0]))
        return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
};

TEST_F(NodeAgainstDispatcher, RegistersAndBeatsOncePerPeriodWithItsToken) {
  startNode("system-provider");

  // The registration record, exactly as the node sent it.
  const json first = onlyProvider();
  EXPECT_EQ(first["provider_id"], "system-provider");
  EXPECT_TRUE(first["gpus"].is_null());
  EXPECT_EQ(first["daemon_version"], "validator-0.1.0");
  EXPECT_EQ(first["os"], "plan9");
  EXPECT_EQ(first["arch"], "riscv64");
  EXPECT_EQ(first["online"], true);
  EXPECT_TRUE(dispatcher_.Process->waitForStderr(
      R"(registered provider "system-provider" (daemon "validator-0.1.0", os "plan9", )"
      R"(arch "riscv64"))",
      kHangTimeout))
      << dispatcher_.Process->stderrText();

  // Heartbeats arrive, carry the issued token (the dispatcher accepts no
  // other) and report an advancing uptime.
  json seen;
  ASSERT_TRUE(waitForProvider([&](const json& p) {
    seen = p;
    return p["heartbeats"] >= 1;
  })) << seen;
  const std::int64_t beats0 = seen["heartbeats"];
  const std::int64_t uptime0 = seen["uptime_sec"];
  EXPECT_GE(uptime0, 1);  // the first beat comes one full period after the start
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(3s);
  const json later = onlyProvider();
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const std::int64_t beats = later["heartbeats"].get<std::int64_t>() - beats0;
  // One beat per second, give or take one for where the window falls.
  EXPECT_GE(beats, static_cast<std::int64_t>(elapsed) - 1) << later;
  EXPECT_LE(beats, static_cast<std::int64_t>(elapsed) + 1) << later;
  EXPECT_GT(later["uptime_sec"].get<std::int64_t>(), uptime0) << later;
  EXPECT_EQ(later["online"], true);

  // Every heartbeat succeeded: the node logs nothing for a good one.
  EXPECT_EQ(countLines(node_->stderrText(), "heartbeat:"), 0) << node_->stderrText();
  EXPECT_GE(countLines(dispatcher_.Process->stderrText(), "POST /v1/provider/heartbeat 200 "),
            later["heartbeats"].get<int>());

  interruptNode();
}

// A restarted dispatcher has forgotten every token: the running node keeps
// beating at its period, logs one refusal per tick and does not stop.
TEST_F(NodeAgainstDispatcher, RestartedDispatcherRefusesTheOldTokenOncePerTick) {
  startNode("restart-provider");
  ASSERT_TRUE(waitForProvider([](const json& p) { return p["heartbeats"] >= 1; }));

  ASSERT_NO_FATAL_FAILURE(restartDispatcher());

  ASSERT_TRUE(node_->waitForStderr(kStaleToken, 5s)) << node_->stderrText();
  const int before = countLines(node_->stderrText(), kStaleToken);
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(3s);
  const int refusals = countLines(node_->stderrText(), kStaleToken) - before;
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_GE(refusals, static_cast<int>(elapsed) - 1) << node_->stderrText();
  EXPECT_LE(refusals, static_cast<int>(elapsed) + 1) << node_->stderrText();

  // The new dispatcher saw the heartbeats and refused each; it knows no one.
  EXPECT_GE(countLines(dispatcher_.Process->stderrText(), "POST /v1/provider/heartbeat 401 "),
            refusals);
  EXPECT_EQ(providers()["providers"].size(), 0u);

  // Still running: it takes the interrupt and shuts down normally.
  interruptNode();
}

// A dispatcher restarted with its database (--db) still knows the node's
// token: the running node, without ZORVIK_REREGISTER, keeps beating and is
// never refused.
TEST_F(NodeAgainstDispatcher, ARestartedDispatcherWithItsDatabaseKeepsTheNodeBeating) {
  const std::string db = tree_.Root + "/dispatcher.sqlite";
  const auto restart = [&](int port) {
    ASSERT_TRUE(dispatcher_.Process->sendSignal(SIGTERM));
    auto status = dispatcher_.Process->wait(kHangTimeout);
    ASSERT_TRUE(status) << status.error().message();
    EXPECT_EQ(*status, ExitStatus::exitedWith(0));
    auto again = startDispatcher({"--heartbeat-sec", "1", "--db", db}, port);
    ASSERT_TRUE(again) << again.error().message();
    dispatcher_ = std::move(*again);
  };
  ASSERT_NO_FATAL_FAILURE(restart(0));
  startNode("kept-provider");
  ASSERT_TRUE(waitForProvider([](const json& p) { return p["heartbeats"] >= 1; }));

  ASSERT_NO_FATAL_FAILURE(restart(dispatcher_.Port));
  json seen;
  ASSERT_TRUE(waitForProvider([&](const json& p) {
    seen = p;
    return p["heartbeats"] >= 2;
  })) << seen
      << "\n"
      << node_->stderrText();
  EXPECT_EQ(seen["provider_id"], "kept-provider");
  EXPECT_EQ(seen["online"], true);
  // Any answer of 401 to any request is logged as "<path>: 401 <body>"; the
  // bare digits could stand in the random key's hex.
  EXPECT_EQ(countLines(node_->stderrText(), ": 401 "), 0) << node_->stderrText();
  EXPECT_EQ(countLines(dispatcher_.Process->stderrText(), "POST /v1/provider/heartbeat 401 "), 0)
      << dispatcher_.Process->stderrText();
  interruptNode();
}

}  // namespace
}  // namespace zorvik::test

// End-to-end: the real daemon registers with a loopback dispatcher, sends
// heartbeats with its worker token, and fails start-up when registration does.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/daemon.h"
#include "support/loopback_dispatcher.h"

namespace zorvik::test {
namespace {

using namespace std::chrono_literals;

// Runs the daemon as a child process against a dispatcher inside the test, and judges it by the
// requests received, the log lines and the exit status. Each test sets the registration answer
// before it starts the daemon, because registering is the daemon's first request. Tests that stop
// the daemon with a signal expect status 0; a failed registration must end it with status 1. The
// fixture supplies the scratch tree and the command line they share.
class RegistrationE2E : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes gtest skip the test body, so no daemon is started without its
  // tree.
  void SetUp() override { ASSERT_TRUE(tree_.ready()); }

  SpawnOptions options(const std::string& dispatcherURL, std::vector<std::string> extraEnv) const {
    // The id contains '<' and '>' so that the request bodies show the JSON escaping.
    return daemonOptions(tree_, {"--id", "prov<7>", "--dispatcher", dispatcherURL},
                         std::move(extraEnv));
  }

  std::string keyPath() const { return tree_.keyPath(); }

  // gtest builds a new fixture for each test, so a tree is shared by the rows of one test but not
  // between tests.
  ScratchTree tree_{"zorvik-reg"};
};

TEST_F(RegistrationE2E, RegistersHeartbeatsAndShutsDown) {
  struct Row {
    std::vector<std::string> env;
    const char* os;
    const char* arch;
  };
  const Row rows[] = {
      {{"GOOS=windows", "GOARCH=amd64"}, "windows", "amd64"},
      {{}, "unknown", "unknown"},
      {{"GOOS=", "GOARCH=weird \"arch\""}, "unknown", "weird \\\"arch\\\""},
  };
  for (const Row& row : rows) {
    LoopbackDispatcher dispatcher;
    dispatcher.setRegisterResponse(
        200, R"({"ok":false,"worker_token":"tok-e2e-1","heartbeat_sec":1,"assigned_models":null})");
    auto p = Process::start(options(dispatcher.url(), row.env));
    ASSERT_TRUE(p) << p.error().message();
    Process& proc = **p;
    ASSERT_TRUE(proc.waitForStdout(kBannerEnd, kHangTimeout)) << proc.stderrText();
    ASSERT_TRUE(dispatcher.waitForRequests("/v1/provider/heartbeat", 1, kHangTimeout))
        << proc.stderrText();
    ASSERT_TRUE(proc.waitUntilCatching({SIGINT}, kHangTimeout));
    ASSERT_TRUE(proc.sendSignal(SIGINT));
    auto status = proc.wait(kHangTimeout);
    ASSERT_TRUE(status) << status.error().message();
    EXPECT_EQ(*status, ExitStatus::exitedWith(0));

    const auto reqs = dispatcher.requests();
    ASSERT_GE(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].Method, "POST");
    EXPECT_EQ(reqs[0].Path, "/v1/provider/register");
    EXPECT_EQ(reqs[0].Body, std::string(R"({"provider_id":"prov\u003c7\u003e","gpus":null,)") +
                                R"("daemon_version":"validator-0.1.0","os":")" + row.os +
                                R"(","arch":")" + row.arch + R"("})");
    EXPECT_FALSE(reqs[0].header("Authorization").has_value());
    EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
    EXPECT_EQ(reqs[1].Path, "/v1/provider/heartbeat");
    EXPECT_EQ(reqs[1].header("Authorization"), "Bearer tok-e2e-1");
    EXPECT_TRUE(std::regex_match(
        reqs[1].Body,
        std::regex(
            R"(\{"provider_id":"prov\\u003c7\\u003e","uptime_sec":[1-9][0-9]*,"gpu_util":0,"vram_used_mib":0,"jobs_active":0\})")))
        << reqs[1].Body;

    const auto messages = logMessages(proc.stderrText());
    ASSERT_GE(messages.size(), 5u) << proc.stderrText();
    EXPECT_TRUE(messages[0].starts_with("validator public key: "));
    EXPECT_EQ(messages[1], "dispatcher:           " + dispatcher.url());
    EXPECT_EQ(messages[2], "wallet:               ");
    EXPECT_EQ(messages[3], "registered with pool as validator node");
    // Every heartbeat before shutdown succeeded. A beat still in flight when
    // the signal is raised is abandoned, and its task may log that before the
    // process ends: the only line allowed after "shutdown".
    const auto shutdown = std::find(messages.begin(), messages.end(), "shutdown");
    ASSERT_NE(shutdown, messages.end()) << proc.stderrText();
    for (auto it = messages.begin(); it != shutdown; ++it)
      EXPECT_FALSE(it->starts_with("heartbeat: ")) << *it;
    for (auto it = shutdown + 1; it != messages.end(); ++it) {
      EXPECT_TRUE(it->starts_with("heartbeat: ") && it->ends_with(": context canceled")) << *it;
    }
  }
}

TEST_F(RegistrationE2E, OutOfRangeHeartbeatPeriodWarnsAndRuns) {
  LoopbackDispatcher dispatcher;
  dispatcher.setRegisterResponse(200, R"({"worker_token":"t","heartbeat_sec":-5})");
  const DaemonRun run = runAndSignal(options(dispatcher.url(), {}), SIGTERM);
  EXPECT_EQ(run.Status, ExitStatus::exitedWith(0));
  ASSERT_GE(run.Messages.size(), 5u) << run.Err;
  EXPECT_EQ(run.Messages[3], "registered with pool as validator node");
  EXPECT_EQ(run.Messages[4], "warn: dispatcher heartbeat_sec -5 out of range; using 60 seconds");
}

// The period the dispatcher hands out, as the heartbeats that reach it show.
// The two large periods are the largest one accepted and one that still fits
// the nanosecond count but not added to the monotonic clock's reading (which
// counts from boot here, so passes the limit on any machine up longer than
// about 17 minutes): neither may bring a heartbeat early.
TEST_F(RegistrationE2E, HeartbeatPeriodTable) {
  constexpr auto kWindow = 3s;
  struct Row {
    std::int64_t heartbeatSec;
    std::size_t beats;  // heartbeats received within kWindow of the registration
  };
  const Row rows[] = {
      {2, 1},
      {9'223'371'000, 0},
      {9'223'372'036, 0},
  };
  for (const Row& row : rows) {
    LoopbackDispatcher dispatcher;
    dispatcher.setRegisterResponse(
        200, R"({"worker_token":"t","heartbeat_sec":)" + std::to_string(row.heartbeatSec) + "}");
    auto p = Process::start(options(dispatcher.url(), {}));
    ASSERT_TRUE(p) << p.error().message();
    Process& proc = **p;
    ASSERT_TRUE(dispatcher.waitForRequests("/v1/provider/register", 1, kHangTimeout))
        << proc.stderrText();
    std::this_thread::sleep_for(kWindow);
    std::size_t beats = 0;
    for (const RecordedRequest& r : dispatcher.requests())
      beats += r.Path == "/v1/provider/heartbeat" ? 1 : 0;
    ASSERT_TRUE(proc.waitUntilCatching({SIGINT}, kHangTimeout)) << proc.stderrText();
    ASSERT_TRUE(proc.sendSignal(SIGINT));
    auto status = proc.wait(kHangTimeout);
    ASSERT_TRUE(status) << status.error().message();
    EXPECT_EQ(*status, ExitStatus::exitedWith(0)) << row.heartbeatSec;
    EXPECT_EQ(beats, row.beats) << "heartbeat_sec " << row.heartbeatSec;
  }
}

TEST_F(RegistrationE2E, FailedRegistrationIsFatal) {
  int closedPort;
  {
    LoopbackDispatcher gone;
    closedPort = gone.port();
  }
  const std::string closedURL = "http://127.0.0.1:" + std::to_string(closedPort);
  LoopbackDispatcher refusing;
  refusing.setRegisterResponse(503, "maintenance\n");
  struct Row {
    std::string url;
    std::string wantPrefix;
  };
  const Row rows[] = {
      {closedURL, "register: Post \"" + closedURL + "/v1/provider/register\": "},
      {refusing.url(), "register: /v1/provider/register: 503 maintenance"},
  };
  for (const Row& row : rows) {
    ::unlink(keyPath().c_str());
    const DaemonRun run = runToEnd(options(row.url, {}));
    EXPECT_EQ(run.Status, ExitStatus::exitedWith(1));
    EXPECT_EQ(run.Out, "");
    const auto& messages = run.Messages;
    ASSERT_EQ(messages.size(), 4u) << run.Err;
    EXPECT_TRUE(messages[0].starts_with("validator public key: "));
    EXPECT_EQ(messages[1], "dispatcher:           " + row.url);
    EXPECT_EQ(messages[2], "wallet:               ");
    EXPECT_TRUE(messages[3].starts_with(row.wantPrefix)) << messages[3];
    struct stat st {};
    EXPECT_EQ(::stat(keyPath().c_str(), &st), 0) << "the key file was created before";
    EXPECT_EQ(st.st_size, 64);
  }
}

}  // namespace
}  // namespace zorvik::test

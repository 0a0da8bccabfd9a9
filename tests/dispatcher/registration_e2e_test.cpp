// End-to-end: the real daemon registers with a loopback dispatcher, sends
// heartbeats with its worker token, and fails start-up when registration does.
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/loopback_dispatcher.h"
#include "support/process.h"

namespace zorvik::test {
namespace {

using namespace std::chrono_literals;

constexpr auto kTimeout = 20s;  // only catches hangs
constexpr char kBannerEnd[] = "you earn your share.\n\n";

std::vector<std::string> logMessages(const std::string& err) {
  static const std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*))");
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < err.size()) {
    std::size_t end = err.find('\n', start);
    if (end == std::string::npos)
      end = err.size();
    const std::string l = err.substr(start, end - start);
    std::smatch m;
    out.push_back(std::regex_match(l, m, line) ? m[1].str() : "<not a log line> " + l);
    start = end + 1;
  }
  return out;
}

class RegistrationE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "zorvik-reg-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    for (const char* d : {"/home", "/appdata", "/work"}) {
      ASSERT_EQ(::mkdir((root_ + d).c_str(), 0755), 0);
    }
  }
  void TearDown() override { EXPECT_EQ(std::system(("rm -rf '" + root_ + "'").c_str()), 0); }

  SpawnOptions options(const std::string& dispatcherURL, std::vector<std::string> extraEnv) const {
    SpawnOptions o;
    o.program = ZORVD_VALIDATOR_PATH;
    o.argv0 = "zorvd-validator";
    o.args = {"--id", "prov<7>", "--dispatcher", dispatcherURL};
    o.env = {"HOME=" + root_ + "/home", "LOCALAPPDATA=" + root_ + "/appdata", "PATH=/usr/bin:/bin"};
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
      if (const char* v = std::getenv(name))
        o.env.push_back(std::string(name) + "=" + v);
    }
    o.env.insert(o.env.end(), extraEnv.begin(), extraEnv.end());
    o.workDir = root_ + "/work";
    return o;
  }

  std::string keyPath() const { return root_ + "/home/.zorvik/validator.key"; }

  std::string root_;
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
    ASSERT_TRUE(proc.waitForStdout(kBannerEnd, kTimeout)) << proc.stderrText();
    ASSERT_TRUE(dispatcher.waitForRequests("/v1/provider/heartbeat", 1, kTimeout))
        << proc.stderrText();
    ASSERT_TRUE(proc.waitUntilCatching({SIGINT}, kTimeout));
    ASSERT_TRUE(proc.sendSignal(SIGINT));
    auto status = proc.wait(kTimeout);
    ASSERT_TRUE(status) << status.error().message();
    EXPECT_EQ(*status, ExitStatus::Code(0));

    const auto reqs = dispatcher.requests();
    ASSERT_GE(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].path, "/v1/provider/register");
    EXPECT_EQ(reqs[0].body, std::string(R"({"provider_id":"prov\u003c7\u003e","gpus":null,)") +
                                R"("daemon_version":"validator-0.1.0","os":")" + row.os +
                                R"(","arch":")" + row.arch + R"("})");
    EXPECT_FALSE(reqs[0].header("Authorization").has_value());
    EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
    EXPECT_EQ(reqs[1].path, "/v1/provider/heartbeat");
    EXPECT_EQ(reqs[1].header("Authorization"), "Bearer tok-e2e-1");
    EXPECT_TRUE(std::regex_match(
        reqs[1].body,
        std::regex(
            R"(\{"provider_id":"prov\\u003c7\\u003e","uptime_sec":[1-9][0-9]*,"gpu_util":0,"vram_used_mib":0,"jobs_active":0\})")))
        << reqs[1].body;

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
  auto p = Process::start(options(dispatcher.url(), {}));
  ASSERT_TRUE(p) << p.error().message();
  Process& proc = **p;
  ASSERT_TRUE(proc.waitForStdout(kBannerEnd, kTimeout)) << proc.stderrText();
  ASSERT_TRUE(proc.waitUntilCatching({SIGINT, SIGTERM}, kTimeout));
  ASSERT_TRUE(proc.sendSignal(SIGTERM));
  auto status = proc.wait(kTimeout);
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(*status, ExitStatus::Code(0));
  const auto messages = logMessages(proc.stderrText());
  ASSERT_GE(messages.size(), 5u) << proc.stderrText();
  EXPECT_EQ(messages[3], "registered with pool as validator node");
  EXPECT_EQ(messages[4], "warn: dispatcher heartbeat_sec -5 out of range; using 60 seconds");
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
    auto p = Process::start(options(row.url, {}));
    ASSERT_TRUE(p) << p.error().message();
    auto status = (*p)->wait(kTimeout);
    ASSERT_TRUE(status) << status.error().message();
    EXPECT_EQ(*status, ExitStatus::Code(1));
    EXPECT_EQ((*p)->stdoutText(), "");
    const auto messages = logMessages((*p)->stderrText());
    ASSERT_EQ(messages.size(), 4u) << (*p)->stderrText();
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

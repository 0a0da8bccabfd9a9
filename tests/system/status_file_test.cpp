// The status file of a running node, end to end: the real zorvd-validator
// against the real zorvik-dispatcher on loopback, read the way a monitoring
// script reads it.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/daemon.h"
#include "system/dispatcher_process.h"

namespace zorvik::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr char kWriteWarning[] = "warn: could not write status file: ";

// The keys of the file, in their order.
const std::vector<std::string> kKeys = {"daemon_version",
                                        "provider_id",
                                        "dispatcher_url",
                                        "public_key",
                                        "started_at",
                                        "registered_at",
                                        "heartbeat_sec",
                                        "last_heartbeat_at",
                                        "last_heartbeat_ok",
                                        "last_heartbeat_error",
                                        "heartbeats_failed_in_a_row",
                                        "last_result",
                                        "batch_source"};

bool isTime(const json& v) {
  static const std::regex form(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)");
  return v.is_string() && std::regex_match(v.get<std::string>(), form);
}

class StatusFile : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(tree_.ready()); }

  void TearDown() override {
    node_.reset();
    dispatcher_.Process.reset();
  }

  std::string stateDir() const { return tree_.AppData + "/Zorvik"; }
  std::string statusPath() const { return stateDir() + "/status.json"; }

  void startDispatcher(int heartbeatSec, int port = 0) {
    auto d = zorvik::test::startDispatcher({"--heartbeat-sec", std::to_string(heartbeatSec)}, port);
    ASSERT_TRUE(d) << d.error().message();
    dispatcher_ = std::move(*d);
  }

  void startNode(std::vector<std::string> readOnlyDirs = {}) {
    SpawnOptions opts =
        daemonOptions(tree_, {"--id", "status-provider", "--dispatcher", dispatcher_.URL});
    opts.ReadOnlyDirs = std::move(readOnlyDirs);
    auto p = Process::start(opts);
    ASSERT_TRUE(p) << p.error().message();
    node_ = std::move(*p);
    ASSERT_TRUE(node_->waitForStderr(kRegistered, kHangTimeout)) << node_->stderrText();
    ASSERT_TRUE(node_->waitUntilCatching({SIGINT, SIGTERM}, kHangTimeout));
  }

  // The file as a reader sees it now; nullopt while it does not exist. Every
  // read must parse (the file is replaced whole, never seen half written)
  // and must hold nothing secret.
  std::optional<json> read() {
    const Bytes bytes = readBytes(statusPath());
    if (bytes.empty())
      return std::nullopt;
    const std::string text(bytes.begin(), bytes.end());
    expectNoSecrets(text, loggedPublicKey(logMessages(node_->stderrText())),
                    readBytes(tree_.keyPath()), {});
    const json parsed = json::parse(text, nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << text;
    return parsed.is_discarded() ? std::nullopt : std::optional<json>(parsed);
  }

  // Reads until `pred` holds; the last status read, or nullopt after `limit`.
  template <typename Pred>
  std::optional<json> waitFor(Pred pred, std::chrono::milliseconds limit = kHangTimeout) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::optional<json> last;
    while (std::chrono::steady_clock::now() < deadline) {
      last = read();
      if (last && pred(*last))
        return last;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "status never got there; last read: " << (last ? last->dump() : "none");
    return std::nullopt;
  }

  void interruptNode() {
    ASSERT_TRUE(node_->sendSignal(SIGINT));
    auto status = node_->wait(kHangTimeout);
    ASSERT_TRUE(status) << status.error().message();
    EXPECT_EQ(*status, ExitStatus::exitedWith(0)) << node_->stderrText();
  }

  ScratchTree tree_{"zorvik-status"};
  RunningDispatcher dispatcher_;
  std::unique_ptr<Process> node_;
};

// Right after registration the file holds the node's facts and no heartbeat
// yet; the validator's first result shows up when it is logged.
TEST_F(StatusFile, AfterRegistrationThenTheFirstResult) {
  startDispatcher(60);  // no heartbeat within this test
  startNode();

  const auto s = waitFor([](const json&) { return true; });
  ASSERT_TRUE(s);
  std::vector<std::string> keys;
  for (const auto& item : s->items())
    keys.push_back(item.key());
  // nlohmann's json sorts keys; the order is checked on the text below.
  EXPECT_EQ(keys.size(), kKeys.size()) << s->dump();
  const std::string text = [&] {
    const Bytes b = readBytes(statusPath());
    return std::string(b.begin(), b.end());
  }();
  std::size_t last = 0;
  for (const std::string& key : kKeys) {
    const std::size_t at = text.find("\"" + key + "\":");
    ASSERT_NE(at, std::string::npos) << key << " missing: " << text;
    EXPECT_GT(at, last) << key << " out of order: " << text;
    last = at;
  }

  const auto messages = logMessages(node_->stderrText());
  EXPECT_EQ((*s)["daemon_version"], "validator-0.1.0");
  EXPECT_EQ((*s)["provider_id"], "status-provider");
  EXPECT_EQ((*s)["dispatcher_url"], dispatcher_.URL);
  EXPECT_EQ((*s)["public_key"], loggedPublicKey(messages));
  EXPECT_TRUE(isTime((*s)["started_at"])) << s->dump();
  EXPECT_TRUE(isTime((*s)["registered_at"])) << s->dump();
  EXPECT_LE((*s)["started_at"].get<std::string>(), (*s)["registered_at"].get<std::string>());
  EXPECT_EQ((*s)["heartbeat_sec"], 60);
  EXPECT_TRUE((*s)["last_heartbeat_at"].is_null());
  EXPECT_TRUE((*s)["last_heartbeat_ok"].is_null());
  EXPECT_TRUE((*s)["last_heartbeat_error"].is_null());
  EXPECT_EQ((*s)["heartbeats_failed_in_a_row"], 0);
  EXPECT_TRUE((*s)["last_result"].is_null());

  // Readable by everyone, and alone in the state directory with its
  // companion metrics.prom, also readable by everyone (no temporary file
  // left behind).
  struct stat st {};
  ASSERT_EQ(::stat(statusPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_EQ(::stat((stateDir() + "/metrics.prom").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(entries(stateDir()), (std::vector<std::string>{"metrics.prom", "status.json"}));

  // The validator reports "no batch pending" after its 30-second wait.
  const auto withResult = waitFor([](const json& j) { return !j["last_result"].is_null(); }, 45s);
  ASSERT_TRUE(withResult);
  const json& r = (*withResult)["last_result"];
  EXPECT_EQ(r["name"], "zorv_validator");
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["note"], "no batch pending");
  EXPECT_TRUE(isTime(r["at"])) << r;
  EXPECT_GE(r["at"].get<std::string>(), (*s)["registered_at"].get<std::string>());

  interruptNode();
}

// Heartbeats move the heartbeat time on; with the dispatcher gone, and then
// with a dispatcher that has forgotten the node's token, the count of
// failures in a row keeps rising while the node runs on.
TEST_F(StatusFile, HeartbeatsAdvanceAndFailuresInARowRise) {
  startDispatcher(1);
  startNode();

  auto s = waitFor([](const json& j) { return j["last_heartbeat_ok"] == true; });
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)["heartbeat_sec"], 1);
  EXPECT_TRUE(isTime((*s)["last_heartbeat_at"])) << s->dump();
  EXPECT_TRUE((*s)["last_heartbeat_error"].is_null());
  EXPECT_EQ((*s)["heartbeats_failed_in_a_row"], 0);
  const std::string first = (*s)["last_heartbeat_at"];
  s = waitFor([&](const json& j) { return j["last_heartbeat_at"].get<std::string>() > first; });
  ASSERT_TRUE(s) << "the heartbeat time did not advance from " << first;

  // The dispatcher stops: nothing answers.
  const int port = dispatcher_.Port;
  ASSERT_TRUE(dispatcher_.Process->sendSignal(SIGTERM));
  ASSERT_TRUE(dispatcher_.Process->wait(kHangTimeout));
  s = waitFor([](const json& j) { return j["heartbeats_failed_in_a_row"] >= 2; });
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)["last_heartbeat_ok"], false);
  ASSERT_TRUE((*s)["last_heartbeat_error"].is_string()) << s->dump();
  EXPECT_NE((*s)["last_heartbeat_error"].get<std::string>().find("/v1/provider/heartbeat"),
            std::string::npos)
      << s->dump();
  const int down = (*s)["heartbeats_failed_in_a_row"];
  s = waitFor([&](const json& j) { return j["heartbeats_failed_in_a_row"] > down; });
  ASSERT_TRUE(s) << "the count stayed at " << down;

  // Back, but without the node's token: refused, and still counting.
  startDispatcher(1, port);
  const int before = (*s)["heartbeats_failed_in_a_row"];
  s = waitFor([&](const json& j) {
    return j["last_heartbeat_error"].is_string() &&
           j["last_heartbeat_error"].get<std::string>().find(": 401 ") != std::string::npos;
  });
  ASSERT_TRUE(s);
  EXPECT_GT((*s)["heartbeats_failed_in_a_row"].get<int>(), before) << s->dump();
  EXPECT_EQ((*s)["last_heartbeat_ok"], false);

  interruptNode();
}

// A state directory the node cannot write: one log line, and the node keeps
// registering, beating and taking signals as before.
TEST_F(StatusFile, UnwritableStateDirectoryIsLoggedOnceAndTheNodeRuns) {
  ASSERT_EQ(::mkdir(stateDir().c_str(), 0755), 0);
  startDispatcher(1);
  startNode({stateDir()});

  // Several heartbeats go out, each of which would have rewritten the file.
  const auto deadline = std::chrono::steady_clock::now() + kHangTimeout;
  int beats = 0;
  while (beats < 3 && std::chrono::steady_clock::now() < deadline) {
    const Answer a = dispatcher_.get("/v1/providers");
    const json all = json::parse(a.Body, nullptr, false);
    if (!all.is_discarded() && all["providers"].size() == 1)
      beats = all["providers"][0]["heartbeats"];
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_GE(beats, 3) << node_->stderrText();

  EXPECT_EQ(countLines(node_->stderrText(), kWriteWarning), 1) << node_->stderrText();
  for (const std::string& m : logMessages(node_->stderrText())) {
    if (m.starts_with(kWriteWarning)) {
      EXPECT_NE(m.find(stateDir()), std::string::npos) << m;
      EXPECT_NE(m.find("read-only file system"), std::string::npos) << m;
    }
  }
  EXPECT_EQ(countLines(node_->stderrText(), "heartbeat:"), 0) << node_->stderrText();
  EXPECT_TRUE(entries(stateDir()).empty());

  interruptNode();
}

}  // namespace
}  // namespace zorvik::test

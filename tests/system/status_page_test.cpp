// The node's status page, metrics and re-registration, as a provider meets
// them: the real zorvd-validator against the real zorvik-dispatcher on
// loopback, with a one-second heartbeat period.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "platform/tcp.h"
#include "support/daemon.h"
#include "support/test_env.h"
#include "system/dispatcher_process.h"
#include "system/node_and_dispatcher.h"

namespace zorvik::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr char kRegisteredAgain[] = "registered again with pool after a refused heartbeat";

// The value of the sample `name` (with its labels, as written) in a
// metrics text; -1 when absent.
double sampleOf(const std::string& metrics, const std::string& name) {
  std::istringstream in(metrics);
  std::string l;
  while (std::getline(in, l))
    if (l.starts_with(name + " "))
      return std::stod(l.substr(name.size() + 1));
  return -1;
}

class StatusPage : public NodeAndDispatcher {
 protected:
  StatusPage() : NodeAndDispatcher("zorvik-page") {}

  // The node, registered, and the port of its page.
  void startNode(std::vector<std::string> env) {
    ASSERT_NO_FATAL_FAILURE(NodeAndDispatcher::startNode("page-provider", std::move(env)));
    ASSERT_TRUE(node_->waitForStderr("status page at http://", kHangTimeout))
        << node_->stderrText();
    port_ = pagePort(node_->stderrText());
    ASSERT_NE(port_, 0) << node_->stderrText();
  }

  httplib::Result get(const std::string& path) {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(5, 0);
    return c.Get(path);
  }

  json history() {
    auto r = get("/history.json");
    EXPECT_TRUE(r && r->status == 200);
    return r && r->status == 200 ? json::parse(r->body) : json::object();
  }

  // Polls /history.json until `pred` holds; false after `limit`.
  template <typename Pred>
  bool waitForHistory(Pred pred, std::chrono::milliseconds limit = kHangTimeout) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (pred(history()))
        return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  std::string stateDir() const { return tree_.AppData + "/Zorvik"; }

  int port_ = 0;
};

TEST_F(StatusPage, ServesTheNodeAndItsFilesAgree) {
  startNode({"ZORVIK_STATUS_ADDR=127.0.0.1:0"});
  ASSERT_TRUE(waitForHistory([](const json& h) { return h["heartbeats_ok"] >= 3; }))
      << node_->stderrText();

  auto page = get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("page-provider"), std::string::npos);
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");

  auto health = get("/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200) << health->body;

  // /status.json is the file's bytes; read both until no heartbeat came
  // between the two reads.
  bool same = false;
  for (int i = 0; i < 20 && !same; ++i) {
    auto served = get("/status.json");
    ASSERT_TRUE(served);
    same = served->body == fileText(stateDir() + "/status.json");
  }
  EXPECT_TRUE(same);

  // metrics.prom goes with status.json and counts what the page counts.
  const std::string metrics = fileText(stateDir() + "/metrics.prom");
  EXPECT_GE(sampleOf(metrics, "zorvik_heartbeats_total{result=\"ok\"}"), 3) << metrics;
  EXPECT_EQ(sampleOf(metrics, "zorvik_registrations_total"), 1) << metrics;
  EXPECT_EQ(sampleOf(metrics, "zorvik_heartbeat_period_seconds"), 1) << metrics;
  auto served = get("/metrics");
  ASSERT_TRUE(served);
  EXPECT_GE(sampleOf(served->body, "zorvik_heartbeats_total{result=\"ok\"}"), 3);

  // A browser that reached the port under another name is refused.
  httplib::Client rebind("127.0.0.1", port_);
  auto refused = rebind.Get("/", {{"Host", "rebind.test:" + std::to_string(port_)}});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  EXPECT_EQ(refused->body.find("page-provider"), std::string::npos);
}

TEST_F(StatusPage, FailingHeartbeatsShowAndHealthSaysSo) {
  startNode({"ZORVIK_STATUS_ADDR=127.0.0.1:0"});
  ASSERT_TRUE(waitForHistory([](const json& h) { return h["heartbeats_ok"] >= 1; }));
  // The dispatcher goes away: heartbeats fail.
  dispatcher_.Process.reset();
  ASSERT_TRUE(waitForHistory([](const json& h) { return h["failed_in_a_row"] >= 2; }))
      << node_->stderrText();
  const json h = history();
  EXPECT_EQ(h["state"], "failing");
  EXPECT_FALSE(h["errors"].empty());
  int failed = 0;
  for (const auto& b : h["beats"])
    failed += b[1] == 0 ? 1 : 0;
  EXPECT_GE(failed, 2);
  auto health = get("/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 503);
  EXPECT_TRUE(health->body.starts_with("failing since ")) << health->body;
}

// A batch source that cannot work (here: its record of signed epochs cannot
// be read) still lets every run say "no batch pending"; the page, /healthz,
// status.json and the metrics must say otherwise.
TEST_F(StatusPage, ABatchSourceThatCannotWorkIsShownAsSuch) {
  ASSERT_TRUE(std::filesystem::create_directories(stateDir() + "/batch-ledger.txt"));
  startNode({"ZORVIK_STATUS_ADDR=127.0.0.1:0", "ZORVIK_BATCH_SOURCE=dispatcher"});
  ASSERT_TRUE(waitForHistory([](const json& h) { return h["state"] == "degraded"; }))
      << node_->stderrText();

  auto health = get("/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 503);
  EXPECT_TRUE(health->body.starts_with("degraded since ")) << health->body;
  EXPECT_NE(health->body.find(": the batch source cannot work (record): "), std::string::npos)
      << health->body;

  const json h = history();
  EXPECT_EQ(h["batch_source"]["up"], false);
  EXPECT_EQ(h["batch_source"]["fault_kind"], "record");
  EXPECT_GE(h["batch_source"]["failures"]["record"].get<int>(), 1);

  // status.json is written just after the history changes.
  json status;
  for (int i = 0; i < 100; ++i) {
    status = json::parse(fileText(stateDir() + "/status.json"), nullptr, false);
    if (status.is_object() && status["batch_source"].is_object() &&
        status["batch_source"]["up"] == false)
      break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(status.is_object());
  EXPECT_EQ(status["batch_source"]["up"], false) << status.dump();
  EXPECT_EQ(status["batch_source"]["fault_kind"], "record");
  EXPECT_FALSE(status["batch_source"]["fault"].get<std::string>().empty());

  auto metrics = get("/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_EQ(sampleOf(metrics->body, "zorvik_batch_source_up"), 0) << metrics->body;
  EXPECT_GE(sampleOf(metrics->body, "zorvik_batch_source_failures_total{kind=\"record\"}"), 1)
      << metrics->body;
}

// Sets the soft limit on open files of process `pid` (prlimit from
// util-linux); true when it did.
bool setOpenFileLimit(pid_t pid, int soft) {
  SpawnOptions o;
  o.Program = "/usr/bin/prlimit";
  o.Args = {"--pid", std::to_string(pid), "--nofile=" + std::to_string(soft) + ":"};
  o.Env = childBaseEnv();
  auto p = Process::start(o);
  if (!p)
    return false;
  const auto status = (*p)->wait(kHangTimeout);
  return status && *status == ExitStatus::exitedWith(0);
}

// Idle page clients, more than the node may open descriptors: the page holds
// only what its limit on open files leaves beside the node's reserve, so the
// heartbeats and the status file go on without a failure and the page still
// answers.
TEST_F(StatusPage, IdlePageClientsLeaveTheHeartbeatItsDescriptors) {
  SpawnOptions o = daemonOptions(tree_, {"--id", "page-provider", "--dispatcher", dispatcher_.URL},
                                 {"ZORVIK_STATUS_ADDR=127.0.0.1:0"});
  // The node holds some 15 descriptors of its own; the page gets 40 - 32.
  o.Args.insert(o.Args.begin(), {"--nofile=40:40", "--", o.Program});
  o.Program = "/usr/bin/prlimit";
  o.Argv0.reset();
  auto p = Process::start(o);
  ASSERT_TRUE(p) << p.error().message();
  node_ = std::move(*p);
  ASSERT_TRUE(node_->waitForStderr("status page at http://", kHangTimeout)) << node_->stderrText();
  port_ = pagePort(node_->stderrText());
  ASSERT_NE(port_, 0);
  ASSERT_TRUE(waitForHistory([](const json& h) { return h["heartbeats_ok"] >= 1; }))
      << node_->stderrText();

  std::vector<platform::Socket> idle;
  for (int i = 0; i < 60; ++i) {
    auto c = platform::connectTCP("127.0.0.1", static_cast<std::uint16_t>(port_));
    ASSERT_TRUE(c) << c.error().message();
    idle.push_back(std::move(*c));
  }
  const int before = history()["heartbeats_ok"].get<int>();
  // The page's own time limit (10 s) would free the descriptors that idle
  // clients hold; three more heartbeats come well within it.
  EXPECT_TRUE(waitForHistory([&](const json& h) { return h["heartbeats_ok"] >= before + 3; }, 8s))
      << node_->stderrText();
  // Nor does the status file, written afresh after each heartbeat, lack one.
  const std::string log = node_->stderrText();
  EXPECT_EQ(log.find("heartbeat: "), std::string::npos) << log;
  EXPECT_EQ(log.find("warn: "), std::string::npos) << log;
}

// Out of descriptors all the same (its limit lowered to the three standard
// streams, so that no new descriptor can be had):
// the heartbeat's error names the cause, where libcurl says only "Couldn't
// connect to server"; the page, left no room beside the node's reserve, says
// so once and leaves its listener alone; with the limit raised again the
// page answers and the heartbeat meets the dispatcher's absence.
TEST_F(StatusPage, OutOfDescriptorsTheHeartbeatAndThePageNameTheCause) {
  startNode({"ZORVIK_STATUS_ADDR=127.0.0.1:0"});
  ASSERT_TRUE(waitForHistory([](const json& h) { return h["heartbeats_ok"] >= 1; }))
      << node_->stderrText();
  ASSERT_TRUE(setOpenFileLimit(node_->pid(), 3));
  // Gone, the dispatcher takes the heartbeat's connection with it: the next
  // heartbeat needs a new socket.
  ASSERT_TRUE(dispatcher_.Process->sendSignal(SIGTERM));
  ASSERT_TRUE(dispatcher_.Process->wait(kHangTimeout));
  EXPECT_TRUE(node_->waitForStderr(
      "heartbeat: Post \"" + dispatcher_.URL +
          "/v1/provider/heartbeat\": the process has no file descriptor to spare for a "
          "connection (its limit on open files is 3): raise the limit, or find what holds the "
          "descriptors",
      kHangTimeout))
      << node_->stderrText();
  EXPECT_EQ(node_->stderrText().find("Couldn't connect"), std::string::npos) << node_->stderrText();

  auto waiting = platform::connectTCP("127.0.0.1", static_cast<std::uint16_t>(port_));
  ASSERT_TRUE(waiting) << waiting.error().message();
  EXPECT_TRUE(node_->waitForStderr(
      "warn: status page: the limit on open files (3) leaves no descriptor for page connections "
      "beside the 32 the node keeps for itself; the page answers once the limit is raised",
      kHangTimeout))
      << node_->stderrText();

  ASSERT_TRUE(setOpenFileLimit(node_->pid(), 1024));
  bool answered = false;
  for (int i = 0; i < 100 && !answered; ++i) {
    auto r = get("/healthz");
    answered = r && (r->status == 200 || r->status == 503);
    if (!answered)
      std::this_thread::sleep_for(200ms);
  }
  EXPECT_TRUE(answered) << node_->stderrText();
  EXPECT_TRUE(node_->waitForStderr("Couldn't connect to server", kHangTimeout))
      << "with descriptors again, the dispatcher's absence is what fails\n"
      << node_->stderrText();
}

TEST_F(StatusPage, RegistersAgainAfterTheDispatcherRestarted) {
  startNode({"ZORVIK_STATUS_ADDR=127.0.0.1:0", "ZORVIK_REREGISTER=1"});
  ASSERT_TRUE(waitForHistory([](const json& h) { return h["heartbeats_ok"] >= 1; }));

  ASSERT_NO_FATAL_FAILURE(restartDispatcher());

  // The first refused heartbeat starts it at once: within a period or two
  // the node is registered again and its heartbeats are accepted.
  ASSERT_TRUE(node_->waitForStderr(kRegisteredAgain, 10s)) << node_->stderrText();
  ASSERT_TRUE(waitForHistory(
      [](const json& h) {
        return h["reregistrations"] == 1 && h["failed_in_a_row"] == 0 &&
               !h["last_reregistration_at"].is_null();
      },
      10s))
      << node_->stderrText();
  const auto listing = json::parse(dispatcher_.get("/v1/providers").Body);
  ASSERT_EQ(listing["providers"].size(), 1u) << listing;
  EXPECT_GE(listing["providers"][0]["heartbeats"], 1) << listing;
  auto metrics = get("/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_EQ(sampleOf(metrics->body, "zorvik_reregistrations_total"), 1) << metrics->body;
  EXPECT_EQ(sampleOf(metrics->body, "zorvik_registrations_total"), 2) << metrics->body;
}

TEST_F(StatusPage, SettingsThatCannotBeUsedEndTheNodeInStageOne) {
  struct Case {
    const char* setting;
    const char* logged;
  };
  const Case cases[] = {
      {"ZORVIK_STATUS_ADDR=0.0.0.0:8789",
       "config: ZORVIK_STATUS_ADDR: 0.0.0.0:8789 is not a loopback address"},
      {"ZORVIK_STATUS_ADDR=localhost", "config: ZORVIK_STATUS_ADDR: localhost has no port"},
      {"ZORVIK_REREGISTER=yes", "config: ZORVIK_REREGISTER: \"yes\" is not 1"},
  };
  for (const Case& c : cases) {
    const DaemonRun run =
        runToEnd(daemonOptions(tree_, {"--id", "p", "--dispatcher", dispatcher_.URL}, {c.setting}));
    EXPECT_EQ(run.Status, ExitStatus::exitedWith(1)) << c.setting;
    ASSERT_EQ(run.Messages.size(), 1u) << c.setting << "\n" << run.Err;
    EXPECT_TRUE(run.Messages[0].starts_with(c.logged)) << run.Messages[0];
    // Before the key is made.
    EXPECT_TRUE(entries(tree_.Home).empty()) << c.setting;
  }
}

}  // namespace
}  // namespace zorvik::test

// The status page in a real browser and its metrics in a real Prometheus:
// headless Chromium draws the page of a node that runs against the local
// dispatcher (a few heartbeats, a failing period, a result), and refuses a
// foreign host name; Prometheus scrapes /metrics on loopback for a few
// periods and its query API shows the heartbeat counter rising; promtool
// checks the text. The page's script is also run as served, with its timers
// watched, for a node whose period no browser timer holds. Both programs come
// from scripts/install-deps.sh.
#include <signal.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "platform/tcp.h"
#include "support/daemon.h"
#include "support/loopback_dispatcher.h"
#include "support/test_env.h"
#include "system/dispatcher_process.h"

namespace zorvik::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr char kChromium[] = "/usr/bin/chromium";
constexpr char kPrometheus[] = "/usr/bin/prometheus";
constexpr char kPromtool[] = "/usr/bin/promtool";

bool exists(const std::string& path) {
  return std::ifstream(path).good();
}

// A port that was free a moment ago.
int freePort() {
  auto s = platform::listenTCP("127.0.0.1", 0, 1);
  if (!s)
    return 0;
  auto p = platform::localPort(*s);
  return p ? *p : 0;
}

// Runs `program` with `args` to its end (bounded by `limit`).
ToolRun run(const std::string& program, std::vector<std::string> args, const std::string& home,
            std::chrono::milliseconds limit = 60s, std::vector<std::string> extraEnv = {}) {
  SpawnOptions o;
  o.Program = program;
  o.Args = std::move(args);
  o.Env = childBaseEnv();
  o.Env.push_back("HOME=" + home);
  o.Env.insert(o.Env.end(), extraEnv.begin(), extraEnv.end());
  o.WorkDir = home;
  auto p = Process::start(o);
  if (!p)
    return {ExitStatus{}, "", p.error().message()};
  auto status = (*p)->wait(limit);
  return {status ? *status : ExitStatus{}, (*p)->stdoutText(),
          (*p)->stderrText() + (status ? "" : status.error().message())};
}

// Headless Chromium with nothing of its own going out to the network.
std::vector<std::string> chromiumArgs(const std::string& profile) {
  return {"--headless",
          "--no-sandbox",
          "--disable-gpu",
          "--disable-dev-shm-usage",
          "--disable-background-networking",
          "--disable-component-update",
          "--disable-default-apps",
          "--disable-sync",
          "--disable-extensions",
          "--no-first-run",
          "--no-default-browser-check",
          "--metrics-recording-only",
          "--user-data-dir=" + profile};
}

class RealClients : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* program : {kChromium, kPrometheus, kPromtool})
      ASSERT_TRUE(exists(program)) << program << " is missing: run scripts/install-deps.sh";
    ASSERT_TRUE(tree_.ready());
    auto d = startDispatcher({"--heartbeat-sec", "1"});
    ASSERT_TRUE(d) << d.error().message();
    dispatcher_ = std::move(*d);
    auto p = Process::start(
        daemonOptions(tree_, {"--id", "browser-provider", "--dispatcher", dispatcher_.URL},
                      {"ZORVIK_STATUS_ADDR=127.0.0.1:0", "ZORVIK_REREGISTER=1"}));
    ASSERT_TRUE(p) << p.error().message();
    node_ = std::move(*p);
    ASSERT_TRUE(node_->waitForStderr("status page at http://", kHangTimeout))
        << node_->stderrText();
    port_ = pagePort(node_->stderrText());
    ASSERT_NE(port_, 0);
  }
  void TearDown() override {
    prometheus_.reset();
    node_.reset();
    dispatcher_.Process.reset();
  }

  json history() {
    httplib::Client c("127.0.0.1", port_);
    auto r = c.Get("/history.json");
    return r && r->status == 200 ? json::parse(r->body) : json::object();
  }
  template <typename Pred>
  bool waitForHistory(Pred pred, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      const json h = history();
      if (!h.empty() && pred(h))
        return true;
      std::this_thread::sleep_for(200ms);
    }
    return false;
  }

  // Starts Prometheus scraping the page's /metrics every second.
  void startPrometheus() {
    const std::string dir = tree_.Root + "/prometheus";
    ASSERT_TRUE(run("/bin/mkdir", {"-p", dir + "/data"}, tree_.Work).Status ==
                ExitStatus::exitedWith(0));
    std::ofstream(dir + "/prometheus.yml")
        << "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
           "scrape_configs:\n  - job_name: zorvik\n    static_configs:\n"
           "      - targets: ['127.0.0.1:"
        << port_ << "']\n";
    promPort_ = freePort();
    ASSERT_NE(promPort_, 0);
    SpawnOptions o;
    o.Program = kPrometheus;
    o.Args = {"--config.file=" + dir + "/prometheus.yml", "--storage.tsdb.path=" + dir + "/data",
              "--web.listen-address=127.0.0.1:" + std::to_string(promPort_)};
    o.Env = childBaseEnv();
    o.WorkDir = dir;
    auto p = Process::start(o);
    ASSERT_TRUE(p) << p.error().message();
    prometheus_ = std::move(*p);
  }

  // The value of `query` in Prometheus now; -1 when there is none.
  double promValue(const std::string& query) {
    httplib::Client c("127.0.0.1", promPort_);
    auto r = c.Get("/api/v1/query", httplib::Params{{"query", query}}, httplib::Headers{});
    if (!r || r->status != 200)
      return -1;
    const json j = json::parse(r->body, nullptr, false);
    if (j.is_discarded() || j["data"]["result"].empty())
      return -1;
    return std::stod(j["data"]["result"][0]["value"][1].get<std::string>());
  }

  ScratchTree tree_{"zorvik-browser"};
  RunningDispatcher dispatcher_;
  std::unique_ptr<Process> node_;
  std::unique_ptr<Process> prometheus_;
  int port_ = 0;
  int promPort_ = 0;
};

TEST_F(RealClients, ChromiumDrawsThePageAndPrometheusScrapesIt) {
  startPrometheus();
  ASSERT_TRUE(waitForHistory([](const json& h) { return h["heartbeats_ok"] >= 3; }, kHangTimeout));

  // One failing period: the dispatcher is away for a little over a period.
  const int dport = dispatcher_.Port;
  ASSERT_TRUE(dispatcher_.Process->sendSignal(SIGTERM));
  ASSERT_TRUE(dispatcher_.Process->wait(kHangTimeout));
  ASSERT_TRUE(waitForHistory([](const json& h) { return h["heartbeats_failed"] >= 1; }, 10s));
  auto again = startDispatcher({"--heartbeat-sec", "1"}, dport);
  ASSERT_TRUE(again) << again.error().message();
  dispatcher_ = std::move(*again);
  // The restarted dispatcher forgot the token: the node registers again.
  ASSERT_TRUE(waitForHistory(
      [](const json& h) { return h["reregistrations"] == 1 && h["failed_in_a_row"] == 0; }, 15s))
      << node_->stderrText();
  // The validator's first result comes after its 30-second wait.
  ASSERT_TRUE(waitForHistory([](const json& h) { return !h["results"].empty(); }, 45s));
  const json h = history();

  // The rendered DOM: the provider, one mark per heartbeat kept, the failed
  // ones marked, and the results.
  const std::string url = "http://127.0.0.1:" + std::to_string(port_) + "/";
  auto args = chromiumArgs(tree_.Root + "/chromium");
  args.insert(args.end(), {"--virtual-time-budget=2000", "--dump-dom", url});
  const ToolRun dom = run(kChromium, args, tree_.Home);
  ASSERT_EQ(dom.Status, ExitStatus::exitedWith(0)) << dom.Err;
  EXPECT_NE(dom.Out.find("<dd id=\"provider\">browser-provider</dd>"), std::string::npos)
      << dom.Out.substr(0, 4000);
  const std::regex mark("class=\"beat (ok|fail)\"");
  int ok = 0, failed = 0;
  for (auto it = std::sregex_iterator(dom.Out.begin(), dom.Out.end(), mark);
       it != std::sregex_iterator(); ++it)
    ((*it)[1] == "ok" ? ok : failed)++;
  // The page drew the history it embedded or fetched a moment later: at
  // least what /history.json held before.
  EXPECT_GE(ok, h["heartbeats_ok"].get<int>());
  EXPECT_GE(failed, 1);
  EXPECT_LE(ok + failed, h["heartbeats_ok"].get<int>() + h["heartbeats_failed"].get<int>() + 3);
  EXPECT_NE(dom.Out.find(" failed: "), std::string::npos) << "the failed beat's error on hover";
  EXPECT_NE(dom.Out.find("<tr class=\"result\">"), std::string::npos);
  EXPECT_NE(dom.Out.find("no batch pending"), std::string::npos);

  // A screenshot, wide and at 360 px.
  for (const auto& [name, size] :
       {std::pair{"status-page.png", "1000,1250"}, std::pair{"status-page-360.png", "360,1600"}}) {
    const std::string path = std::string(ZORVIK_ARTIFACT_DIR) + "/" + name;
    auto shot = chromiumArgs(tree_.Root + "/chromium");
    shot.insert(shot.end(), {"--virtual-time-budget=2000", "--hide-scrollbars",
                             std::string("--window-size=") + size, "--screenshot=" + path, url});
    const ToolRun taken = run(kChromium, shot, tree_.Home);
    ASSERT_EQ(taken.Status, ExitStatus::exitedWith(0)) << taken.Err;
    EXPECT_TRUE(fileText(path).starts_with("\x89PNG")) << path;
  }

  // DNS rebinding: a page at another name that resolves to the node's
  // address gets nothing of it.
  auto rebind = chromiumArgs(tree_.Root + "/chromium");
  rebind.insert(rebind.end(),
                {"--host-resolver-rules=MAP rebind.test 127.0.0.1", "--virtual-time-budget=1000",
                 "--dump-dom", "http://rebind.test:" + std::to_string(port_) + "/"});
  const ToolRun refused = run(kChromium, rebind, tree_.Home);
  ASSERT_EQ(refused.Status, ExitStatus::exitedWith(0)) << refused.Err;
  EXPECT_NE(refused.Out.find("forbidden"), std::string::npos) << refused.Out;
  EXPECT_EQ(refused.Out.find("browser-provider"), std::string::npos) << refused.Out;

  // Prometheus scraped all along: the counter it stored rises.
  double first = -1;
  const auto end = std::chrono::steady_clock::now() + 15s;
  while (std::chrono::steady_clock::now() < end && first < 0) {
    first = promValue("zorvik_heartbeats_total{result=\"ok\"}");
    std::this_thread::sleep_for(500ms);
  }
  ASSERT_GE(first, 1) << prometheus_->stderrText();
  double later = first;
  const auto end2 = std::chrono::steady_clock::now() + 15s;
  while (std::chrono::steady_clock::now() < end2 && later < first + 2) {
    std::this_thread::sleep_for(500ms);
    later = promValue("zorvik_heartbeats_total{result=\"ok\"}");
  }
  EXPECT_GE(later, first + 2);
  EXPECT_EQ(promValue("zorvik_reregistrations_total"), 1);
  EXPECT_EQ(promValue("up{job=\"zorvik\"}"), 1);

  // promtool finds nothing to say about the text, served or in the file.
  httplib::Client c("127.0.0.1", port_);
  auto metrics = c.Get("/metrics");
  ASSERT_TRUE(metrics);
  const std::string served = tree_.Root + "/served.prom";
  std::ofstream(served) << metrics->body;
  for (const std::string& file : {served, tree_.AppData + "/Zorvik/metrics.prom"}) {
    const ToolRun check = run(
        "/bin/sh", {"-c", std::string(kPromtool) + " check metrics < '" + file + "'"}, tree_.Home);
    EXPECT_EQ(check.Status, ExitStatus::exitedWith(0)) << file << "\n" << check.Out << check.Err;
    EXPECT_EQ(check.Out + check.Err, "") << file;
  }
}

// A browser's timer holds at most 2^31 - 1 ms and fires at once beyond, so a
// refresh set from a period above 2,147,483 s as it stands fires without end.
// The page of a node with such a period, as the node serves it, runs in
// Chromium with setTimeout recorded instead of run: the refresh it sets is in
// the timer's range. Its refresh and clock functions are then called on a
// table of periods and on a time, in a time zone of UTC+05:30.
TEST(PageScript, TheRefreshStaysInTheTimersRangeAndTimesShowTheLocalTimeToo) {
  ASSERT_TRUE(exists(kChromium)) << kChromium << " is missing: run scripts/install-deps.sh";
  ScratchTree tree("zorvik-page-script");
  ASSERT_TRUE(tree.ready());
  LoopbackDispatcher dispatcher;
  dispatcher.setRegisterResponse(
      200, R"({"ok":true,"worker_token":"tok","heartbeat_sec":3000000,"assigned_models":[]})");
  auto p = Process::start(
      daemonOptions(tree, {"--id", "script-provider", "--dispatcher", dispatcher.url()},
                    {"ZORVIK_STATUS_ADDR=127.0.0.1:0"}));
  ASSERT_TRUE(p) << p.error().message();
  auto node = std::move(*p);
  ASSERT_TRUE(node->waitForStderr("status page at http://", kHangTimeout)) << node->stderrText();
  const int port = pagePort(node->stderrText());
  ASSERT_NE(port, 0);
  httplib::Client c("127.0.0.1", port);
  auto served = c.Get("/");
  ASSERT_TRUE(served && served->status == 200);
  std::string page = served->body;
  ASSERT_NE(page.find("\"heartbeat_sec\":3000000"), std::string::npos) << "the period embedded";

  // Before the page's script: timers recorded, never run (so nothing is
  // fetched either). After it: what the probe found, as the page's text.
  const std::string before =
      "<script>window.timerDelays = []; window.setTimeout = (f, ms) => { "
      "timerDelays.push(ms); return 0; };</script>";
  const std::string after =
      "<pre id=\"probe\"></pre><script>const tried = (f) => { try { return f(); } catch (e) { "
      "return String(e); } }; document.getElementById(\"probe\").textContent = "
      "JSON.stringify({timers: timerDelays, delays: tried(() => [0, 1, 30, 3600, 3601, "
      "2147483, 2147484, 3000000, 1e30, -5, NaN, \"x\", null].map(refreshDelayMS)), clock: "
      "tried(() => clock(\"2027-01-03T20:02:03Z\"))});</script>";
  const auto head = page.find("<head>");
  ASSERT_NE(head, std::string::npos);
  page.insert(head + 6, before);
  const auto body = page.rfind("</body>");
  ASSERT_NE(body, std::string::npos);
  page.insert(body, after);
  const std::string file = tree.Root + "/page.html";
  std::ofstream(file, std::ios::binary) << page;

  auto args = chromiumArgs(tree.Root + "/chromium");
  args.insert(args.end(), {"--dump-dom", "file://" + file});
  const ToolRun dom = run(kChromium, args, tree.Home, 60s, {"TZ=Asia/Kolkata"});
  ASSERT_EQ(dom.Status, ExitStatus::exitedWith(0)) << dom.Err;
  static const std::regex probe(R"(<pre id="probe">([^<]*)</pre>)");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(dom.Out, m, probe)) << dom.Out.substr(0, 4000);
  const json found = json::parse(m[1].str(), nullptr, false);
  ASSERT_TRUE(found.is_object()) << m[1].str();

  ASSERT_EQ(found["timers"].size(), 1u) << found.dump();
  EXPECT_EQ(found["timers"][0], 3'600'000) << "an hour at most, within 2^31 - 1 ms";
  EXPECT_EQ(found["delays"], json::parse("[1000, 1000, 30000, 3600000, 3600000, 3600000, 3600000, "
                                         "3600000, 3600000, 1000, 1000, 1000, 1000]"))
      << found.dump();
  EXPECT_EQ(found["clock"], "2027-01-03 20:02:03 UTC (2027-01-04 01:32:03 local)");
}

}  // namespace
}  // namespace zorvik::test

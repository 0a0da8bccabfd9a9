// The status page's texts: the history's bounds, the health states, the
// metrics text, the request rules and the listen address.
#include <chrono>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/capped_text.h"
#include "heartbeat/period.h"
#include "statuspage/address.h"
#include "statuspage/history.h"
#include "statuspage/http.h"

namespace zorvik::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using statuspage::History;
using statuspage::NodeFacts;
using statuspage::WallTime;

const WallTime kT0 = WallTime(std::chrono::seconds(1'797'000'000));

NodeFacts facts(std::int64_t period = 10) {
  NodeFacts f;
  f.ProviderID = "prov-1";
  f.PublicKey = std::string(64, 'a');
  f.Version = "validator-0.1.0";
  f.DispatcherURL = "https://u:***@pool.example";
  f.StartedAt = kT0;
  f.HeartbeatSec = period;
  return f;
}

TEST(History, KeepsTheLastBeatsAndResultsOnly) {
  History h(facts());
  h.registered(kT0, 10, false);
  const std::size_t beats = statuspage::kMaxBeats + 100;
  for (std::size_t i = 0; i < beats; ++i)
    h.heartbeat(kT0 + std::chrono::seconds(10 * i), i % 7 != 0, i % 7 ? "" : "503 busy", 12ms);
  for (int i = 0; i < 60; ++i)
    h.result(kT0 + std::chrono::seconds(i), "zorv-validator", true, "no batch pending", 30'000,
             statuspage::BatchOutcome::None, std::nullopt);
  const json j = json::parse(h.historyJSON(kT0 + std::chrono::seconds(10 * beats)));
  ASSERT_EQ(j["beats"].size(), statuspage::kMaxBeats);
  // Oldest first, and the oldest ones are the ones dropped.
  EXPECT_EQ(
      j["beats"][0][0].get<std::int64_t>(),
      std::chrono::duration_cast<std::chrono::seconds>(kT0.time_since_epoch()).count() + 10 * 100);
  EXPECT_EQ(j["results"].size(), statuspage::kMaxResults);
  // The one error text repeated thousands of times is stored once.
  EXPECT_EQ(j["errors"].size(), 1u);
  EXPECT_EQ(j["heartbeats_ok"].get<std::int64_t>() + j["heartbeats_failed"].get<std::int64_t>(),
            static_cast<std::int64_t>(beats));
}

TEST(History, ErrorTextsAreCappedAndTheirNumberBounded) {
  History h(facts());
  const std::string huge(10 * 1024 * 1024, 'x');
  h.heartbeat(kT0, false, huge, 1ms);
  json j = json::parse(h.historyJSON(kT0));
  const std::string kept = j["errors"][0];
  EXPECT_EQ(kept, std::string(kMaxPeerText, 'x') + "... (10485760 bytes)");

  // Every beat a different text: the table never grows past its bound,
  // and a beat whose text was not kept says so with -1.
  for (int i = 0; i < 500; ++i)
    h.heartbeat(kT0 + std::chrono::seconds(i + 1), false, "error " + std::to_string(i), 1ms);
  j = json::parse(h.historyJSON(kT0));
  EXPECT_LE(j["errors"].size(), statuspage::kMaxErrorTexts);
  EXPECT_EQ(j["beats"].back()[3].get<int>(), -1);
  EXPECT_EQ(j["beats"][1][3].get<int>() >= 0, true);
}

TEST(History, ErrorSlotsAreReusedOnceTheirBeatsAreGone) {
  History h(facts());
  // More distinct texts over time than the table holds, but never more
  // than it holds among the beats kept: each beat's text stays readable.
  for (std::size_t i = 0; i < statuspage::kMaxBeats * 2; ++i) {
    const bool ok = i % 200 != 0;
    h.heartbeat(kT0 + std::chrono::seconds(i), ok, ok ? "" : "error " + std::to_string(i), 1ms);
  }
  const json j = json::parse(h.historyJSON(kT0));
  for (const auto& beat : j["beats"]) {
    if (beat[1] == 0) {
      EXPECT_GE(beat[3].get<int>(), 0) << beat;
    }
  }
}

TEST(History, ABatchSourceAtFaultDegradesAnOnlineNode) {
  History h(facts());
  h.registered(kT0, 10, false);
  h.heartbeat(kT0 + 10s, true, "", 1ms);
  // Without a source the views show none.
  EXPECT_EQ(h.health(kT0 + 11s).State, statuspage::Health::StateKind::Online);
  EXPECT_TRUE(json::parse(h.historyJSON(kT0 + 11s))["batch_source"].is_null());
  EXPECT_EQ(h.metricsText().find("zorvik_batch_source"), std::string::npos);

  statuspage::SourceState st;
  st.Oldest = statuspage::SourceState::Fault{"fetch", "/v1/validator/batch: 503 a\nb", kT0 + 5s};
  st.Failures = {{"record", 1}, {"fetch", 4}};
  h.batchSource(st);
  const statuspage::Health health = h.health(kT0 + 11s);
  EXPECT_EQ(health.State, statuspage::Health::StateKind::Degraded);
  EXPECT_EQ(health.Reason,
            "degraded since 2026-12-11T14:40:05Z: the batch source cannot work (fetch): "
            "/v1/validator/batch: 503 a\\nb");
  const json j = json::parse(h.historyJSON(kT0 + 11s));
  EXPECT_EQ(j["state"], "degraded");
  EXPECT_EQ(j["state_since"], "2026-12-11T14:40:05Z");
  EXPECT_EQ(j["batch_source"]["fault_kind"], "fetch");
  EXPECT_EQ(j["batch_source"]["failures"]["fetch"], 4);
  const std::string m = h.metricsText();
  for (const char* line :
       {"zorvik_batch_source_up 0\n", "zorvik_batch_source_failures_total{kind=\"fetch\"} 4\n",
        "zorvik_batch_source_failures_total{kind=\"record\"} 1\n"})
    EXPECT_NE(m.find(line), std::string::npos) << line << "\nin:\n" << m;

  // Failing heartbeats say more than the source.
  h.heartbeat(kT0 + 20s, false, "boom", 1ms);
  EXPECT_EQ(h.health(kT0 + 21s).State, statuspage::Health::StateKind::Failing);

  h.heartbeat(kT0 + 30s, true, "", 1ms);
  h.batchSource(statuspage::SourceState{std::nullopt, {{"fetch", 4}}});
  EXPECT_EQ(h.health(kT0 + 31s).State, statuspage::Health::StateKind::Online);
  EXPECT_NE(h.metricsText().find("zorvik_batch_source_up 1\n"), std::string::npos);
}

TEST(History, HealthStates) {
  struct Case {
    const char* name;
    std::function<void(History&)> feed;
    std::chrono::seconds at;
    statuspage::Health::StateKind state;
    const char* reasonStart;
  };
  using S = statuspage::Health::StateKind;
  const Case cases[] = {
      {"nothing yet", [](History& h) { h.registered(kT0, 10, false); }, 5s, S::Starting,
       "starting"},
      {"no beat for long", [](History& h) { h.registered(kT0, 10, false); }, 25s, S::Failing,
       "failing since 2026-12-11T14:40:00Z"},
      // Without a period the heartbeats are judged by the default one.
      {"no period, within two defaults", [](History& h) { h.registered(kT0, 0, false); },
       std::chrono::seconds(2 * heartbeat::kDefaultHeartbeatSec), S::Starting, "starting"},
      {"no period, past two defaults", [](History& h) { h.registered(kT0, 0, false); },
       std::chrono::seconds(2 * heartbeat::kDefaultHeartbeatSec + 1), S::Failing, "failing since"},
      {"last beat ok", [](History& h) { h.heartbeat(kT0 + 10s, true, "", 1ms); }, 29s, S::Online,
       "online"},
      {"ok but stale", [](History& h) { h.heartbeat(kT0 + 10s, true, "", 1ms); }, 31s, S::Failing,
       "failing since"},
      {"last beat failed",
       [](History& h) {
         h.heartbeat(kT0 + 10s, true, "", 1ms);
         h.heartbeat(kT0 + 20s, false, "401", 1ms);
       },
       21s, S::Failing, "failing since"},
  };
  for (const Case& c : cases) {
    History h(facts());
    c.feed(h);
    const auto health = h.health(kT0 + c.at);
    EXPECT_EQ(health.State, c.state) << c.name;
    EXPECT_TRUE(health.Reason.starts_with(c.reasonStart)) << c.name << ": " << health.Reason;
    EXPECT_EQ(health.Reason.find('\n'), std::string::npos) << c.name;
  }
}

TEST(History, MetricsText) {
  History h(facts());
  h.registered(kT0, 10, false);
  h.heartbeat(kT0 + 10s, true, "", 250ms);
  h.heartbeat(kT0 + 20s, false, "boom", 750ms);
  h.registered(kT0 + 21s, 5, true);
  h.result(kT0 + 22s, "zorv\"val", true, "epoch 42 signed (3 payouts verified)", 10,
           statuspage::BatchOutcome::Signed, 42);
  const std::string m = h.metricsText();
  for (const char* line : {
           "zorvik_build_info{version=\"validator-0.1.0\"} 1\n",
           "zorvik_registrations_total 2\n",
           "zorvik_reregistrations_total 1\n",
           "zorvik_last_reregistration_timestamp_seconds 1797000021\n",
           "zorvik_heartbeats_total{result=\"ok\"} 1\n",
           "zorvik_heartbeats_total{result=\"failed\"} 1\n",
           "zorvik_last_heartbeat_success_timestamp_seconds 1797000010\n",
           "zorvik_heartbeat_period_seconds 5\n",
           "zorvik_heartbeat_failures_in_a_row 1\n",
           "zorvik_heartbeat_round_trip_seconds_sum 1\n",
           "zorvik_heartbeat_round_trip_seconds_count 2\n",
           "zorvik_workload_results_total{workload=\"zorv\\\"val\",outcome=\"ok\"} 1\n",
           "zorvik_batches_signed_total 1\n",
           "# TYPE zorvik_heartbeats_total counter\n",
       })
    EXPECT_NE(m.find(line), std::string::npos) << line << "\nin:\n" << m;
  // No secret and no peer text is in the metrics.
  EXPECT_EQ(m.find("boom"), std::string::npos);
  EXPECT_EQ(m.find("prov-1"), std::string::npos);
}

TEST(History, JSONShowsReregistrationsAndEpochs) {
  History h(facts());
  h.registered(kT0, 10, false);
  h.registered(kT0 + 30s, 10, true);
  h.result(kT0 + 31s, "v", true, "epoch 7 signed", 1, statuspage::BatchOutcome::Signed, 7);
  const json j = json::parse(h.historyJSON(kT0 + 40s));
  EXPECT_EQ(j["registrations"], 2);
  EXPECT_EQ(j["reregistrations"], 1);
  EXPECT_EQ(j["last_reregistration_at"], "2026-12-11T14:40:30Z");
  EXPECT_EQ(j["epochs_signed"], json::array({7}));
  EXPECT_EQ(j["node"]["provider_id"], "prov-1");
  EXPECT_EQ(j["node"]["dispatcher_url"], "https://u:***@pool.example");
}

TEST(ListenAddress, Table) {
  struct Case {
    const char* text;
    bool ok;
    const char* ip;
    int port;
  };
  const Case cases[] = {
      {"127.0.0.1:8789", true, "127.0.0.1", 8789},
      {"127.1.2.3:0", true, "127.1.2.3", 0},
      {"[::1]:8789", true, "::1", 8789},
      {"[0:0:0:0:0:0:0:1]:1", true, "::1", 1},
      {"0.0.0.0:8789", false, "", 0},
      {"192.168.1.2:8789", false, "", 0},
      {"[::]:8789", false, "", 0},
      {"[::2]:8789", false, "", 0},
      {"localhost:8789", false, "", 0},
      {"127.0.0.1", false, "", 0},
      {"127.0.0.1:65536", false, "", 0},
      {"127.0.0.1:-1", false, "", 0},
      {"127.0.0.01:80", false, "", 0},
      {"::1:8789", false, "", 0},
      {"[::1]8789", false, "", 0},
      {"garbage", false, "", 0},
  };
  for (const Case& c : cases) {
    const auto parsed = statuspage::parseListenAddress(c.text);
    ASSERT_EQ(parsed.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(parsed->IP, c.ip) << c.text;
      EXPECT_EQ(parsed->Port, c.port) << c.text;
    } else {
      EXPECT_NE(parsed.error().message().find("127.0.0.1:8789"), std::string::npos)
          << parsed.error().message();
    }
  }
}

TEST(Request, HostRules) {
  struct Case {
    const char* host;
    bool allowed;
  };
  const Case cases[] = {
      {"localhost:8789", true},    {"LocalHost:8789", true},       {"127.0.0.1:8789", true},
      {"[::1]:8789", true},        {"127.0.0.1:8790", false},      {"127.0.0.1", false},
      {"rebind.test:8789", false}, {"evil.localhost:8789", false}, {"", false},
      {"127.0.0.1:8789.", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(statuspage::hostAllowed(c.host, "127.0.0.1", 8789), c.allowed) << c.host;
}

TEST(Request, Answers) {
  History h(facts());
  h.registered(kT0, 10, false);
  h.heartbeat(kT0 + 10s, true, "", 1ms);
  statuspage::Sources sources;
  sources.History = &h;
  sources.StatusJSON = [] { return std::string(R"({"provider_id":"prov-1"})"); };
  sources.Now = [] { return kT0 + 11s; };
  struct Case {
    const char* head;
    int status;
    const char* bodyHas;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1:8789\r\n\r\n", 200, "<svg id=\"timeline\""},
      {"GET /status.json HTTP/1.1\r\nHost: localhost:8789\r\n\r\n", 200, "prov-1"},
      {"GET /history.json?x=1 HTTP/1.1\r\nHost: [::1]:8789\r\n\r\n", 200, "\"beats\":[["},
      {"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1:8789\r\n\r\n", 200, "zorvik_heartbeats_total"},
      {"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1:8789\r\n\r\n", 200, "online"},
      {"HEAD / HTTP/1.1\r\nHost: 127.0.0.1:8789\r\n\r\n", 200, ""},
      {"GET / HTTP/1.1\r\nHost: rebind.test:8789\r\n\r\n", 403, "forbidden"},
      {"GET / HTTP/1.1\r\n\r\n", 403, "forbidden"},
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1:8789\r\nHost: evil:8789\r\n\r\n", 403, "forbidden"},
      {"POST / HTTP/1.1\r\nHost: 127.0.0.1:8789\r\n\r\n", 405, "only GET and HEAD"},
      {"OPTIONS / HTTP/1.1\r\nHost: 127.0.0.1:8789\r\n\r\n", 405, ""},
      {"GET /x HTTP/1.1\r\nHost: 127.0.0.1:8789\r\n\r\n", 404, "not found"},
      {"GET /healthz HTTP/1.0\r\nHost: 127.0.0.1:8789\r\n\r\n", 200, "online"},
      {"GET / HTTP/9.9\r\nHost: 127.0.0.1:8789\r\n\r\n", 505, "only HTTP/1.1"},
      {"GET / HTTP/2.0\r\nHost: rebind.test:8789\r\n\r\n", 505, "only HTTP/1.1"},
  };
  for (const Case& c : cases) {
    const auto request = statuspage::parseRequest(c.head);
    ASSERT_TRUE(request) << c.head;
    const auto r = statuspage::answer(*request, sources, "127.0.0.1", 8789);
    EXPECT_EQ(r.Status, c.status) << c.head;
    EXPECT_NE(r.Body.find(c.bodyHas), std::string::npos) << c.head;
    const std::string bytes = statuspage::serialize(r, request->Method == "HEAD");
    EXPECT_EQ(bytes.find("Access-Control"), std::string::npos);
    if (request->Method == "HEAD") {
      EXPECT_TRUE(bytes.ends_with("\r\n\r\n"));
    }
  }
  EXPECT_FALSE(statuspage::parseRequest("garbage\r\n\r\n"));
  EXPECT_FALSE(statuspage::parseRequest("GET / HTTP/1.1\r\nno colon\r\n\r\n"));
  EXPECT_FALSE(statuspage::parseRequest("GET / HTTP/1.1\r\nHost : evil:8789\r\n\r\n"));
  EXPECT_FALSE(statuspage::parseRequest("GET / HTTP/1.1\r\nHo\tst: evil:8789\r\n\r\n"));
  EXPECT_FALSE(statuspage::parseRequest("GET / HTTP/1.1x\r\n\r\n"));
  EXPECT_FALSE(statuspage::parseRequest("GET / HTTP/1\r\n\r\n"));
  // Where a head ends, with CRLF, LF or both as line ends.
  EXPECT_EQ(statuspage::headEnd("GET / HTTP/1.1\r\n\r\nrest"), 18u);
  EXPECT_EQ(statuspage::headEnd("GET / HTTP/1.1\n\nrest"), 16u);
  EXPECT_EQ(statuspage::headEnd("GET / HTTP/1.1\n\r\nrest"), 17u);
  EXPECT_EQ(statuspage::headEnd("GET / HTTP/1.1\r\nHost: a\r\n"), std::nullopt);
}

TEST(Page, EmbeddedHistoryCannotCloseTheScript) {
  const std::string page = statuspage::pageHTML(R"x({"note":"</script><script>alert(1)"})x");
  EXPECT_EQ(page.find("</script><script>alert"), std::string::npos);
  EXPECT_NE(page.find("\\u003c/script>"), std::string::npos);
  // Nothing is fetched from anywhere else.
  for (const char* external : {"http://", "https://", "src=", "@import", "url("}) {
    const std::string rest = page.substr(0, page.find("http://www.w3.org/2000/svg"));
    EXPECT_EQ(rest.find(external), std::string::npos) << external;
  }
}

}  // namespace
}  // namespace zorvik::test

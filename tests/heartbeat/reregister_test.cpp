// Registering again after a refused heartbeat: which errors start it, the
// back-off schedule, and the loop against a dispatcher that forgot its
// tokens.
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "dispatcher/test_servers.h"
#include "heartbeat/heartbeat.h"
#include "support/log_capture.h"

namespace zorvik::test {
namespace {

using namespace std::chrono_literals;
using heartbeat::reregisterCeiling;

// How many logged messages read exactly `text`.
int count(LogCapture& log, const std::string& text) {
  int n = 0;
  for (const std::string& m : log.messages())
    n += m == text + "\n" ? 1 : 0;
  return n;
}
using heartbeat::reregisterWait;

TEST(Reregister, OnlyA401OfTheHeartbeatStartsIt) {
  // The status is read from the error's typed status, never from its text.
  struct Case {
    const char* what;
    Error error;
    bool unauthorized;
  };
  const Case cases[] = {
      {"401", Error("/v1/provider/heartbeat: 401 x").withHTTPStatus(401), true},
      {"401 under a context",
       Error::wrap("heartbeat", Error("/v1/provider/heartbeat: 401").withHTTPStatus(401)), true},
      {"403", Error("/v1/provider/heartbeat: 403 forbidden").withHTTPStatus(403), false},
      {"500 whose body says 401", Error("/v1/provider/heartbeat: 500 401").withHTTPStatus(500),
       false},
      {"a 401 in the text only", Error("/v1/provider/heartbeat: 401"), false},
      {"transport failure", Error("Post \"http://h/v1/provider/heartbeat\": 401"), false},
      {"canceled", Error("context canceled"), false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(heartbeat::isUnauthorized(c.error), c.unauthorized) << c.what;
}

TEST(Reregister, BackOffScheduleAndJitterBounds) {
  struct Case {
    std::chrono::nanoseconds period;
    int failures;
    std::chrono::nanoseconds ceiling;
  };
  const Case cases[] = {
      {10s, 1, 10s},  {10s, 2, 20s},  {10s, 3, 40s},   {10s, 4, 80s},     {10s, 5, 160s},
      {10s, 6, 320s}, {10s, 7, 600s}, {10s, 30, 600s}, {10s, 1000, 600s}, {60s, 1, 60s},
      {60s, 4, 480s}, {60s, 5, 600s}, {1h, 1, 600s},   {0s, 1, 1s},       {-5s, 2, 2s},
  };
  for (const Case& c : cases) {
    const std::string row =
        std::to_string(c.period.count()) + "ns after " + std::to_string(c.failures) + " failures";
    EXPECT_EQ(reregisterCeiling(c.period, c.failures), c.ceiling) << row;
    // Full jitter: anywhere from nothing to the ceiling.
    EXPECT_EQ(reregisterWait(c.period, c.failures, 0.0), 0ns) << row;
    EXPECT_EQ(reregisterWait(c.period, c.failures, 1.0), c.ceiling) << row;
    EXPECT_EQ(reregisterWait(c.period, c.failures, 0.5), c.ceiling / 2) << row;
    EXPECT_EQ(reregisterWait(c.period, c.failures, 7.0), c.ceiling) << row;
    EXPECT_EQ(reregisterWait(c.period, c.failures, -1.0), 0ns) << row;
  }
}

// A dispatcher that knows one token at a time; registration hands out the
// next one after `refusals` refused registrations.
class ForgetfulDispatcher {
 public:
  explicit ForgetfulDispatcher(int refusals) : refusalsLeft_(refusals) {
    HTTP.Server.Post(
        "/v1/provider/heartbeat", [this](const httplib::Request& req, httplib::Response& res) {
          std::lock_guard lock(mu_);
          tokensSeen_.push_back(req.get_header_value("Authorization"));
          const bool known = req.get_header_value("Authorization") == "Bearer " + valid_;
          res.status = known ? 200 : 401;
          res.set_content(known ? "{}" : R"({"error":"unknown worker token"})", "application/json");
        });
    HTTP.Server.Post(
        "/v1/provider/register", [this](const httplib::Request&, httplib::Response& res) {
          std::lock_guard lock(mu_);
          ++registrations_;
          if (refusalsLeft_ > 0) {
            --refusalsLeft_;
            res.status = 503;
            res.set_content("busy", "text/plain");
            return;
          }
          valid_ = "wt-" + std::to_string(registrations_);
          res.set_content(R"({"ok":true,"worker_token":")" + valid_ + R"(","heartbeat_sec":1})",
                          "application/json");
        });
    HTTP.start();
  }
  std::vector<std::string> tokensSeen() {
    std::lock_guard lock(mu_);
    return tokensSeen_;
  }
  int registrations() {
    std::lock_guard lock(mu_);
    return registrations_;
  }

  HttpServer HTTP;

 private:
  std::mutex mu_;
  int refusalsLeft_;
  int registrations_ = 0;
  std::string valid_ = "none yet";
  std::vector<std::string> tokensSeen_;
};

TEST(Reregister, LoopRegistersAgainAndSendsTheNewToken) {
  NoProxyEnv noProxy;
  LogCapture log;
  ForgetfulDispatcher d(0);
  auto client = dispatcher::Client::New(d.HTTP.url(), "prov-1");
  heartbeat::Beat beat("prov-1", "wt-old", 300ms, *client);
  std::mutex mu;
  std::vector<heartbeat::Renewal> renewals;
  beat.enableReregistration(
      [&](std::stop_token stop) -> Result<heartbeat::Renewal> {
        dispatcher::RegisterReq req;
        req.ProviderID = "prov-1";
        auto answer = client->Register(stop, req);
        if (!answer)
          return fail(answer.error());
        return heartbeat::Renewal{answer->WorkerToken, 200ms};
      },
      [&](const heartbeat::Renewal& r) {
        std::lock_guard lock(mu);
        renewals.push_back(r);
      });
  {
    std::jthread t([&](std::stop_token stop) { beat.Run(stop); });
    for (int i = 0; i < 500 && d.tokensSeen().size() < 4; ++i)
      std::this_thread::sleep_for(10ms);
  }
  const auto seen = d.tokensSeen();
  ASSERT_GE(seen.size(), 4u);
  EXPECT_EQ(seen[0], "Bearer wt-old");
  for (std::size_t i = 1; i < seen.size(); ++i)
    EXPECT_EQ(seen[i], "Bearer wt-1") << i;
  EXPECT_EQ(d.registrations(), 1);
  EXPECT_EQ(beat.credential()->token(), "wt-1");
  std::lock_guard lock(mu);
  ASSERT_EQ(renewals.size(), 1u);
  EXPECT_EQ(renewals[0].Token, "wt-1");
  EXPECT_EQ(count(log, "registered again with pool after a refused heartbeat"), 1);
}

TEST(Reregister, FailedTriesBackOffWhileHeartbeatsGoOn) {
  NoProxyEnv noProxy;
  LogCapture log;
  ForgetfulDispatcher d(1000);  // never accepts
  auto client = dispatcher::Client::New(d.HTTP.url(), "prov-1");
  heartbeat::Beat beat("prov-1", "wt-old", 100ms, *client);
  beat.enableReregistration([&](std::stop_token stop) -> Result<heartbeat::Renewal> {
    dispatcher::RegisterReq req;
    req.ProviderID = "prov-1";
    auto answer = client->Register(stop, req);
    if (!answer)
      return fail(answer.error());
    return heartbeat::Renewal{answer->WorkerToken, 100ms};
  });
  {
    std::jthread t([&](std::stop_token stop) { beat.Run(stop); });
    for (int i = 0; i < 500 && d.tokensSeen().size() < 30; ++i)
      std::this_thread::sleep_for(10ms);
  }
  const auto beats = d.tokensSeen().size();
  ASSERT_GE(beats, 30u);
  // 30 periods of 100 ms: the ceiling doubles after each failed try
  // (100, 200, 400, 800, 1600 ms), so with any jitter at most a handful of
  // tries fit, never one per heartbeat.
  EXPECT_GE(d.registrations(), 1);
  EXPECT_LE(d.registrations(), 12) << beats << " heartbeats";
  // Each try the dispatcher answered is logged, but for the one the stop may
  // have cut short after the dispatcher counted it.
  const auto logged = count(log, "re-register: /v1/provider/register: 503 busy");
  EXPECT_LE(logged, d.registrations());
  EXPECT_GE(logged + 1, d.registrations());
  EXPECT_EQ(beat.credential()->token(), "wt-old");
}

// A registration that succeeds but whose token the next heartbeat is refused
// with again is a failed try too: the node backs off instead of registering
// once per period for ever.
TEST(Reregister, ARenewalRefusedAtTheNextHeartbeatBacksOff) {
  NoProxyEnv noProxy;
  LogCapture log;
  ForgetfulDispatcher d(0);
  auto client = dispatcher::Client::New(d.HTTP.url(), "prov-1");
  heartbeat::Beat beat("prov-1", "wt-old", 100ms, *client);
  std::atomic<int> renewals{0};
  // Registration "works", but with a token this dispatcher never knows.
  beat.enableReregistration([&](std::stop_token) -> Result<heartbeat::Renewal> {
    return heartbeat::Renewal{"wt-unknown-" + std::to_string(++renewals), 100ms};
  });
  {
    std::jthread t([&](std::stop_token stop) { beat.Run(stop); });
    for (int i = 0; i < 500 && d.tokensSeen().size() < 30; ++i)
      std::this_thread::sleep_for(10ms);
  }
  const auto beats = d.tokensSeen().size();
  ASSERT_GE(beats, 30u);
  // One renewal per refused heartbeat would be one per beat; with the ceiling
  // doubling after each (100, 200, 400, 800, 1600 ms) only a handful fit.
  EXPECT_GE(renewals.load(), 1);
  EXPECT_LE(renewals.load(), 12) << beats << " heartbeats";
  EXPECT_GE(count(log, "re-register: the heartbeat after registering again was refused too"), 1);
}

}  // namespace
}  // namespace zorvik::test

// The heartbeat loop against a real HTTP server on loopback.
#include "heartbeat/heartbeat.h"

#include <chrono>
#include <condition_variable>
#include <future>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"
#include "dispatcher/test_servers.h"
#include "heartbeat/ticker.h"
#include "support/log_capture.h"

namespace zorvik::test {
namespace {

using namespace zorvik::heartbeat;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The message of a log line, without its date and time.
std::string message(const std::string& line) {
  return line.size() > 20 ? line.substr(20) : line;
}

TEST(PeriodFromAnswer, Table) {
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  struct Row {
    std::int64_t sec;
    std::chrono::nanoseconds want;
    const char* warning;  // nullptr: no log line
  };
  const Row rows[] = {
      {0, 60s, nullptr},
      {1, 1s, nullptr},
      {15, 15s, nullptr},
      {30, 30s, nullptr},
      {60, 60s, nullptr},
      {9'223'372'036, std::chrono::seconds(9'223'372'036), nullptr},
      {9'223'372'037, 60s,
       "warn: dispatcher heartbeat_sec 9223372037 out of range; using 60 seconds\n"},
      {kMax, 60s,
       "warn: dispatcher heartbeat_sec 9223372036854775807 out of range; using 60 seconds\n"},
      {-1, 60s, "warn: dispatcher heartbeat_sec -1 out of range; using 60 seconds\n"},
      {kMin, 60s,
       "warn: dispatcher heartbeat_sec -9223372036854775808 out of range; using 60 seconds\n"},
  };
  for (const Row& row : rows) {
    LogCapture log;
    EXPECT_EQ(periodFromAnswer(row.sec), row.want) << row.sec;
    const auto lines = log.lines();
    if (row.warning == nullptr) {
      EXPECT_TRUE(lines.empty()) << row.sec;
    } else {
      ASSERT_EQ(lines.size(), 1u) << row.sec;
      EXPECT_EQ(message(lines[0]), row.warning);
    }
  }
}

TEST(Ticker, KeepsOneTickAndDropsTheRest) {
  // Started 3.5 periods ago: three ticks fell due, one is kept. (Periods of
  // a second: the next tick is half a second away, far from "at once" even on
  // a loaded machine.)
  const auto start = Clock::now() - 3500ms;
  Ticker t(1000ms, start);
  std::stop_source stop;
  const auto before = Clock::now();
  ASSERT_TRUE(t.wait(stop.get_token()));
  EXPECT_LT(Clock::now() - before, 250ms) << "the kept tick is there at once";
  ASSERT_TRUE(t.wait(stop.get_token()));
  // The next one is back on the original phase: start + 4 periods.
  EXPECT_GE(Clock::now(), start + 4000ms);
  stop.request_stop();
  EXPECT_FALSE(t.wait(stop.get_token()));
}

// A dispatcher that records each heartbeat and answers with `status`.
struct Received {
  Clock::time_point At;
  Clock::time_point Answered;
  std::string Body;
  std::string Authorization;
};

class Dispatcher {
 public:
  explicit Dispatcher(int status = 200, std::chrono::milliseconds firstDelay = 0ms) {
    HTTP.Server.Post("/v1/provider/heartbeat",
                     [=, this](const httplib::Request& req, httplib::Response& res) {
                       const auto at = Clock::now();
                       std::size_t n;
                       {
                         std::lock_guard lock(Mu);
                         n = Beats.size();
                         Beats.push_back({at, at, req.body, req.get_header_value("Authorization")});
                       }
                       if (n == 0)
                         std::this_thread::sleep_for(firstDelay);
                       res.status = status;
                       res.set_content(status < 300 ? "{}" : "unavailable", "text/plain");
                       std::lock_guard lock(Mu);
                       Beats[n].Answered = Clock::now();
                     });
    HTTP.start();
  }
  std::vector<Received> seen() {
    std::lock_guard lock(Mu);
    return Beats;
  }

  std::mutex Mu;
  std::vector<Received> Beats;
  HttpServer HTTP;
};

class HeartbeatLoop : public ::testing::Test {
 protected:
  NoProxyEnv noProxy_;
};

// Runs a Beat on its own thread until the object goes away.
class Running {
 public:
  Running(dispatcher::Client& client, std::chrono::nanoseconds interval, std::string token = "wt-1")
      : Beat(std::make_unique<heartbeat::Beat>("prov-1", std::move(token), interval, client)) {
    Started = Clock::now();
    Thread = std::jthread([this](std::stop_token stop) { Beat->Run(stop); });
  }

  std::unique_ptr<heartbeat::Beat> Beat;
  Clock::time_point Started;
  std::jthread Thread;  // last: stopped and joined first
};

TEST_F(HeartbeatLoop, FirstBeatOnePeriodAfterStartWithUptimeAndToken) {
  Dispatcher d;
  auto client = dispatcher::Client::New(d.HTTP.url(), "prov-1");
  {
    Running r(*client, 1s, "wt-secret");
    for (int i = 0; i < 300 && d.seen().empty(); ++i)
      std::this_thread::sleep_for(10ms);
    ASSERT_FALSE(d.seen().empty());
    const Received first = d.seen()[0];
    EXPECT_GE(first.At - r.Started, 1s);
    EXPECT_EQ(first.Authorization, "Bearer wt-secret");
    dispatcher::HeartbeatReq got;
    ASSERT_TRUE(dispatcher::decode(first.Body, got).has_value()) << first.Body;
    EXPECT_GE(got.UptimeSec, 1);
    EXPECT_EQ(first.Body, R"({"provider_id":"prov-1","uptime_sec":)" +
                              std::to_string(got.UptimeSec) +
                              R"(,"gpu_util":0,"vram_used_mib":0,"jobs_active":0})");
  }
}

TEST_F(HeartbeatLoop, FailuresAreLoggedOncePerTickAndTheLoopGoesOn) {
  LogCapture log;
  Dispatcher d(503);
  auto client = dispatcher::Client::New(d.HTTP.url(), "prov-1");
  {
    // Stopped right after a failure was logged, while the loop waits for its
    // next tick, so that no heartbeat is in flight.
    Running r(*client, 300ms);
    for (int i = 0; i < 500 && log.lines().size() < 3; ++i)
      std::this_thread::sleep_for(5ms);
  }
  const auto beats = d.seen().size();
  ASSERT_GE(beats, 3u);
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), beats);
  for (const auto& l : lines) {
    EXPECT_EQ(message(l), "heartbeat: /v1/provider/heartbeat: 503 unavailable\n");
  }
}

TEST_F(HeartbeatLoop, UnreachableDispatcherIsLoggedEachTick) {
  LogCapture log;
  int port;
  {
    HttpServer gone;
    gone.start();
    port = gone.port();
  }
  auto client = dispatcher::Client::New("http://127.0.0.1:" + std::to_string(port), "prov-1");
  {
    Running r(*client, 150ms);
    for (int i = 0; i < 500 && log.lines().size() < 3; ++i)
      std::this_thread::sleep_for(10ms);
  }
  const auto lines = log.lines();
  ASSERT_GE(lines.size(), 3u);
  for (const auto& l : lines) {
    EXPECT_TRUE(message(l).starts_with("heartbeat: Post \"http://127.0.0.1:" +
                                       std::to_string(port) + "/v1/provider/heartbeat\": "))
        << l;
  }
}

TEST_F(HeartbeatLoop, SlowBeatIsFollowedAtOnceThenThePeriodResumes) {
  // Period 1 s; the first beat (at 1 s) takes 1.2 s. The tick of 2 s waits,
  // so the second beat goes out as soon as the first returns (2.2 s); the
  // tick of 3 s brings the third: no burst, no restart of the period. The
  // margins are wide, so that a loaded machine or a sanitizer build cannot
  // make a correct ticker fail.
  Dispatcher d(200, 1200ms);
  auto client = dispatcher::Client::New(d.HTTP.url(), "prov-1");
  {
    Running r(*client, 1000ms);
    for (int i = 0; i < 1000 && d.seen().size() < 4; ++i)
      std::this_thread::sleep_for(10ms);
  }
  const auto b = d.seen();
  ASSERT_GE(b.size(), 4u);
  EXPECT_LT(b[1].At - b[0].Answered, 500ms) << "the waiting tick is taken at once";
  EXPECT_GE(b[2].At - b[1].At, 400ms) << "one waiting tick only, never a burst";
  EXPECT_GE(b[3].At - b[2].At, 600ms) << "then the period again";
}

TEST_F(HeartbeatLoop, StopDuringTheWaitReturnsAtOnceWithoutAFinalBeat) {
  Dispatcher d;
  auto client = dispatcher::Client::New(d.HTTP.url(), "prov-1");
  Beat beat("prov-1", "t", 10s, *client);
  std::stop_source stop;
  std::thread loop([&] { beat.Run(stop.get_token()); });
  std::this_thread::sleep_for(100ms);
  const auto raised = Clock::now();
  stop.request_stop();
  loop.join();
  EXPECT_LT(Clock::now() - raised, 2s);
  EXPECT_TRUE(d.seen().empty());

  // Raised before Run starts: it returns at once.
  const auto start = Clock::now();
  beat.Run(stop.get_token());
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_TRUE(d.seen().empty());
}

TEST_F(HeartbeatLoop, ReportsJobsActive) {
  Dispatcher d;
  auto client = dispatcher::Client::New(d.HTTP.url(), "prov-1");
  {
    Running r(*client, 200ms);
    r.Beat->JobStarted();
    r.Beat->JobStarted();
    r.Beat->JobStarted();
    r.Beat->JobFinished();
    for (int i = 0; i < 300 && d.seen().empty(); ++i)
      std::this_thread::sleep_for(10ms);
  }
  ASSERT_FALSE(d.seen().empty());
  dispatcher::HeartbeatReq got;
  ASSERT_TRUE(dispatcher::decode(d.seen()[0].Body, got).has_value());
  EXPECT_EQ(got.JobsActive, 2);

  Dispatcher d2;
  auto client2 = dispatcher::Client::New(d2.HTTP.url(), "prov-1");
  Beat b2("p", "t", 100ms, *client2);
  b2.JobFinished();  // never below zero
  std::stop_source stop;
  std::thread loop([&] { b2.Run(stop.get_token()); });
  for (int i = 0; i < 300 && d2.seen().empty(); ++i)
    std::this_thread::sleep_for(10ms);
  stop.request_stop();
  loop.join();
  ASSERT_FALSE(d2.seen().empty());
  ASSERT_TRUE(dispatcher::decode(d2.seen()[0].Body, got).has_value());
  EXPECT_EQ(got.JobsActive, 0);
}

// The observer hears of every heartbeat, with the outcome that was logged
// and the time its request took.
TEST_F(HeartbeatLoop, ObserverIsToldEveryOutcome) {
  for (const int status : {200, 503}) {
    LogCapture log;
    Dispatcher d(status);
    auto client = dispatcher::Client::New(d.HTTP.url(), "prov-1");
    std::vector<Result<void>> told;  // written by the loop's thread until it is joined
    std::stop_source stop;
    std::vector<std::chrono::nanoseconds> roundTrips;
    Beat beat("prov-1", "t", 500ms, *client,
              [&](const Result<void>& outcome, std::chrono::nanoseconds roundTrip) {
                told.push_back(outcome);
                roundTrips.push_back(roundTrip);
                // Raised from the loop's own thread between two beats, so that no beat
                // is in flight when the loop sees it.
                if (told.size() == 2)
                  stop.request_stop();
              });
    // Ends the loop after 20 s should the observer never stop it.
    std::jthread watchdog([&](std::stop_token done) {
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lock(m);
      if (!cv.wait_for(lock, done, 20s, [] { return false; }) && !done.stop_requested())
        stop.request_stop();
    });
    std::thread loop([&] { beat.Run(stop.get_token()); });
    loop.join();
    watchdog.request_stop();
    ASSERT_EQ(told.size(), 2u) << status;
    EXPECT_EQ(d.seen().size(), 2u) << status;
    for (const auto roundTrip : roundTrips)
      EXPECT_GT(roundTrip, std::chrono::nanoseconds::zero()) << status;
    for (const Result<void>& outcome : told) {
      EXPECT_EQ(outcome.has_value(), status == 200) << status;
      if (!outcome) {
        EXPECT_EQ(outcome.error().message(), "/v1/provider/heartbeat: 503 unavailable");
      }
    }
    EXPECT_EQ(log.lines().size(), status == 200 ? 0u : 2u) << status;
  }
}

// A heartbeat abandoned because the signal was raised is logged, but the
// observer is not told: the process is ending.
TEST_F(HeartbeatLoop, ObserverIsNotToldOfAnAbandonedBeat) {
  LogCapture log;
  Dispatcher d(200, 1500ms);  // the first beat hangs
  auto client = dispatcher::Client::New(d.HTTP.url(), "prov-1");
  int told = 0;
  Beat beat("prov-1", "t", 100ms, *client,
            [&](const Result<void>&, std::chrono::nanoseconds) { ++told; });
  std::stop_source stop;
  std::thread loop([&] { beat.Run(stop.get_token()); });
  for (int i = 0; i < 500 && d.seen().empty(); ++i)
    std::this_thread::sleep_for(5ms);
  ASSERT_FALSE(d.seen().empty());
  stop.request_stop();
  loop.join();
  EXPECT_EQ(told, 0);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_TRUE(message(log.lines()[0]).starts_with("heartbeat: ")) << log.lines()[0];
  EXPECT_TRUE(message(log.lines()[0]).ends_with(": context canceled\n")) << log.lines()[0];
}

}  // namespace
}  // namespace zorvik::test

namespace zorvik::test {
namespace {

using namespace std::chrono_literals;
using heartbeat::Ticker;

// A first tick beyond the monotonic clock's range must never come: the ticker
// then waits for the signal alone and still ends at once on it. The rows are
// the largest period the node accepts, the largest a duration holds, and one
// that fits the nanosecond count but not on top of a clock that has run for
// an hour (the start given).
TEST(Ticker, PeriodBeyondTheClockNeverTicksAndEndsOnTheSignal) {
  struct Row {
    std::chrono::nanoseconds period;
    Ticker::Clock::time_point start;
  };
  const auto now = Ticker::Clock::now();
  const Row rows[] = {
      {std::chrono::seconds(heartbeat::kMaxHeartbeatSec), now},
      {std::chrono::nanoseconds::max(), now},
      {std::chrono::seconds(9'223'371'000), Ticker::Clock::time_point(1h)},
  };
  for (const Row& row : rows) {
    Ticker ticker(row.period, row.start);
    std::stop_source stop;
    auto ticked = std::async(std::launch::async, [&] { return ticker.wait(stop.get_token()); });
    EXPECT_EQ(ticked.wait_for(1s), std::future_status::timeout)
        << "ticked with a period of " << row.period.count() << " ns";
    stop.request_stop();
    ASSERT_EQ(ticked.wait_for(10s), std::future_status::ready) << row.period.count();
    EXPECT_FALSE(ticked.get()) << row.period.count();
  }
}

}  // namespace
}  // namespace zorvik::test

// When the batch source fetches: the dispatcher's Retry-After, the back-off
// of failed fetches and the jitter that spreads nodes, with the random draws
// and the clocks in the test's hands.
#include "batches/fetch_pacing.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace zorvik::test {
namespace {

using namespace std::chrono;
using batches::FetchPacing;
using Clock = FetchPacing::Clock;

constexpr milliseconds kRunWait = seconds(30);
const system_clock::time_point kWall{seconds(784111777)};  // Sun, 06 Nov 1994 08:49:37 GMT

// Draws the top of every range, and notes each bound asked for.
struct TopDraws {
  std::vector<std::uint64_t> Bounds;
  FetchPacing::Random random() {
    return [this](std::uint64_t bound) {
      Bounds.push_back(bound);
      return bound;
    };
  }
};

TEST(FetchPacing, TheFirstFetchAndOneAfterABatchGoAtOnce) {
  TopDraws draws;
  FetchPacing p(kRunWait, draws.random());
  const Clock::time_point t0{};
  FetchPacing::Plan plan = p.beforeFetch(t0);
  EXPECT_TRUE(plan.Fetch);
  EXPECT_EQ(plan.Jitter, milliseconds(0));
  EXPECT_TRUE(p.answered(200, std::nullopt, t0, kWall));
  plan = p.beforeFetch(t0 + seconds(1));
  EXPECT_TRUE(plan.Fetch);
  EXPECT_EQ(plan.Jitter, milliseconds(0));
  EXPECT_TRUE(draws.Bounds.empty()) << "no draw for a fetch that goes at once";
}

// After a run without a batch the fetch waits up to a tenth of the wait it
// follows: the run's, or the dispatcher's pause when that was longer.
TEST(FetchPacing, AFetchAfterARunWithoutABatchWaitsATenthOfTheWaitAtMost) {
  const Clock::time_point t0{};
  const struct {
    const char* name;
    long status;
    std::optional<std::string> retryAfter;
    milliseconds pausedFor;  // no fetch until this has passed
    milliseconds jitterTop;  // the most jitter before the fetch after it
  } rows[] = {
      {"204", 204, std::nullopt, milliseconds(0), seconds(3)},
      {"204, Retry-After 0", 204, "0", milliseconds(0), seconds(3)},
      {"204, Retry-After 120", 204, "120", seconds(120), seconds(12)},
      {"204, Retry-After shorter than a run", 204, "10", seconds(10), seconds(3)},
      {"204, HTTP-date in 10 minutes", 204, "Sun, 06 Nov 1994 08:59:37 GMT", minutes(10),
       minutes(1)},
      {"204, Retry-After past the hour", 204, "86400", hours(1), minutes(6)},
      {"429, Retry-After 300", 429, "300", seconds(300), seconds(30)},
      {"503, Retry-After 60", 503, "60", seconds(60), seconds(6)},
      // A failure without Retry-After backs off from one run's wait.
      {"500", 500, std::nullopt, seconds(30), seconds(3)},
      {"no answer", 0, std::nullopt, seconds(30), seconds(3)},
      // Retry-After only paces 204, 429 and 503.
      {"500, Retry-After 600", 500, "600", seconds(30), seconds(3)},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    TopDraws draws;
    FetchPacing p(kRunWait, draws.random());
    ASSERT_TRUE(p.beforeFetch(t0).Fetch);
    EXPECT_TRUE(p.answered(r.status, r.retryAfter, t0, kWall));
    if (r.pausedFor > milliseconds(0)) {
      EXPECT_FALSE(p.beforeFetch(t0 + r.pausedFor - milliseconds(1)).Fetch)
          << "no request until the pause has passed";
    }
    draws.Bounds.clear();
    const FetchPacing::Plan plan = p.beforeFetch(t0 + r.pausedFor);
    EXPECT_TRUE(plan.Fetch);
    EXPECT_EQ(plan.Jitter, r.jitterTop);
    EXPECT_EQ(draws.Bounds,
              std::vector<std::uint64_t>{static_cast<std::uint64_t>(r.jitterTop.count())});
  }
}

TEST(FetchPacing, FailedFetchesBackOffUpToTenMinutesAndAnAnswerStartsOver) {
  TopDraws draws;
  FetchPacing p(kRunWait, draws.random());
  Clock::time_point now{};
  std::vector<seconds::rep> pauses;
  for (int i = 0; i < 7; ++i) {
    ASSERT_TRUE(p.beforeFetch(now).Fetch) << i;
    EXPECT_TRUE(p.answered(503, std::nullopt, now, kWall));
    pauses.push_back(duration_cast<seconds>(p.notBefore() - now).count());
    now = p.notBefore();
  }
  EXPECT_EQ(pauses, (std::vector<seconds::rep>{30, 60, 120, 240, 480, 600, 600}));
  // A Retry-After longer than the back-off wins.
  ASSERT_TRUE(p.beforeFetch(now).Fetch);
  EXPECT_TRUE(p.answered(429, "3600", now, kWall));
  EXPECT_EQ(p.notBefore() - now, hours(1));
  now = p.notBefore();
  // A 204 starts over.
  ASSERT_TRUE(p.beforeFetch(now).Fetch);
  EXPECT_TRUE(p.answered(204, std::nullopt, now, kWall));
  ASSERT_TRUE(p.beforeFetch(now).Fetch);
  EXPECT_TRUE(p.answered(500, std::nullopt, now, kWall));
  EXPECT_EQ(p.notBefore() - now, seconds(30));
}

TEST(FetchPacing, AnUnreadableRetryAfterIsIgnoredAndSaidSo) {
  const Clock::time_point t0{};
  for (const char* value : {"soon", "-5", "1.5", "Sun, 06 Nov 1994 08:49:37 UTC"}) {
    SCOPED_TRACE(value);
    FetchPacing p(kRunWait, [](std::uint64_t) { return 0; });
    ASSERT_TRUE(p.beforeFetch(t0).Fetch);
    EXPECT_FALSE(p.answered(204, std::string(value), t0, kWall));
    EXPECT_TRUE(p.beforeFetch(t0).Fetch) << "no pause";
  }
  // On a status that it does not pace, nobody reads it.
  FetchPacing p(kRunWait, [](std::uint64_t) { return 0; });
  ASSERT_TRUE(p.beforeFetch(t0).Fetch);
  EXPECT_TRUE(p.answered(200, std::string("soon"), t0, kWall));
}

// Nodes in lock-step, each with its own random source: the spread of their
// fetch times grows from nothing, and no jitter ever passes its bound.
TEST(FetchPacing, NodesInStepDriftApart) {
  constexpr int kNodes = 10;
  constexpr int kCycles = 20;
  std::vector<FetchPacing> nodes;
  for (int i = 0; i < kNodes; ++i) {
    auto engine = std::make_shared<std::mt19937_64>(1000 + i);
    nodes.emplace_back(kRunWait, [engine](std::uint64_t bound) {
      return std::uniform_int_distribution<std::uint64_t>(0, bound)(*engine);
    });
  }
  std::vector<Clock::time_point> at(kNodes);  // every node's next run starts here
  milliseconds spread{0};
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    for (int i = 0; i < kNodes; ++i) {
      const FetchPacing::Plan plan = nodes[i].beforeFetch(at[i]);
      ASSERT_TRUE(plan.Fetch);
      ASSERT_LE(plan.Jitter, kRunWait / 10);
      ASSERT_GE(plan.Jitter, milliseconds(0));
      at[i] += plan.Jitter;  // the fetch
      EXPECT_TRUE(nodes[i].answered(204, std::nullopt, at[i], kWall));
      at[i] += kRunWait;
    }
    const auto [lo, hi] = std::minmax_element(at.begin(), at.end());
    spread = duration_cast<milliseconds>(*hi - *lo);
    if (cycle == 0) {
      EXPECT_EQ(spread, milliseconds(0)) << "the first fetch goes at once";
    }
  }
  // Each step adds a uniform draw from [0, 3 s]: after 19 of them the
  // spread of ten nodes is some seconds; one second is far below.
  EXPECT_GT(spread, seconds(1));
}

}  // namespace
}  // namespace zorvik::test

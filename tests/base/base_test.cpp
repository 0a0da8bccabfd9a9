#include <chrono>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/bounded_queue.h"
#include "base/cancel.h"
#include "base/error.h"
#include "base/hex.h"
#include "base/log.h"

namespace zorvik::test {
namespace {

TEST(Error, WrapKeepsCause) {
  const Error e = Error::wrap("state dir", Error("mkdir x: permission denied"));
  EXPECT_EQ(e.message(), "state dir: mkdir x: permission denied");
  ASSERT_NE(e.cause(), nullptr);
  EXPECT_EQ(e.cause()->message(), "mkdir x: permission denied");
  EXPECT_EQ(Error("plain").cause(), nullptr);
}

TEST(Error, HTTPStatusIsReachableThroughWrapping) {
  const Error answer = Error("/v1/provider/heartbeat: 401 denied").withHTTPStatus(401);
  EXPECT_EQ(answer.httpStatus(), 401);
  EXPECT_EQ(answer.message(), "/v1/provider/heartbeat: 401 denied");
  const Error twice = Error::wrap("heartbeat", Error::wrap("send", answer));
  EXPECT_EQ(twice.httpStatus(), 401);
  // The nearest status wins; an error that reports no answer has none.
  EXPECT_EQ(Error::wrap("x", answer).withHTTPStatus(503).httpStatus(), 503);
  EXPECT_EQ(Error::wrap("state dir", Error("permission denied")).httpStatus(), std::nullopt);
  EXPECT_EQ(canceledError().httpStatus(), std::nullopt);
}

TEST(Hex, Lowercase) {
  const std::uint8_t bytes[] = {0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(toHex(bytes), "000fa5ff");
  EXPECT_EQ(toHex({}), "");
}

TEST(Log, LineForm) {
  std::tm tm{};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 0;
  tm.tm_mday = 2;
  tm.tm_hour = 3;
  tm.tm_min = 4;
  tm.tm_sec = 5;
  // A negative value lets mktime work out whether daylight saving applies, so the local hour stays
  // 3 in whatever zone the test runs.
  tm.tm_isdst = -1;
  const std::time_t t = std::mktime(&tm);
  EXPECT_EQ(formatLogLine(t, "shutdown"), "2026/01/02 03:04:05 shutdown\n");
  // A message that already ends in a line feed gets no second one.
  EXPECT_EQ(formatLogLine(t, "ends\n"), "2026/01/02 03:04:05 ends\n");
  EXPECT_EQ(formatLogLine(t, ""), "2026/01/02 03:04:05 \n");
}

// Whatever bytes a message carries, it is one line of valid UTF-8: the line
// end that ends it is the only one; quotes and backslashes that the message's
// own quoting wrote stay as they are.
TEST(Log, EveryMessageIsOneLine) {
  const std::time_t t = 0;
  const std::string stamp = formatLogLine(t, "").substr(0, 20);
  struct Row {
    const char* name;
    std::string message;
    std::string want;  // after the time stamp, without the line end
  };
  const Row rows[] = {
      {"a forged line", "heartbeat: 500 x\n2026/12/15 09:15:10 shutdown",
       "heartbeat: 500 x\\n2026/12/15 09:15:10 shutdown"},
      {"carriage return", "a\rb", "a\\rb"},
      {"two line ends at the end", "a\n\n", "a\\n"},
      {"terminal escape", "\x1b[2Jx", "\\x1b[2Jx"},
      {"NUL and DEL", std::string("a\0b\x7f", 4), "a\\x00b\\x7f"},
      {"invalid UTF-8", "\xff\xc3(", "\\xff\\xc3("},
      {"line separator U+2028",
       "a\xe2\x80\xa8"
       "b",
       "a\\u2028b"},
      {"printable UTF-8 kept", "caf\xc3\xa9 \xe2\x80\x94 ok", "caf\xc3\xa9 \xe2\x80\x94 ok"},
      {"quoting kept", R"(Post "http://h/p": a\b)", R"(Post "http://h/p": a\b)"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(formatLogLine(t, r.message), stamp + r.want + "\n") << r.name;
  }
}

TEST(Log, LinesFromManyThreadsStayWhole) {
  std::vector<std::string> lines;
  // The sink appends to a plain vector without a lock, so the test relies on logLine calling it
  // for one line at a time.
  setLogSinkForTest([&](std::string_view l) { lines.emplace_back(l); });
  {
    // The inner scope joins the four writers before the sink is removed and the vector is read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < 200; ++i)
          logLine(std::string(100, static_cast<char>('a' + t)));
      });
    }
  }
  setLogSinkForTest({});
  ASSERT_EQ(lines.size(), 800u);
  // The back-reference demands 99 more copies of the first letter, 100 in all, so a line mixing
  // the text of two threads cannot match.
  const std::regex form(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ([a-d])\1{99}\n)");
  for (const auto& l : lines)
    ASSERT_TRUE(std::regex_match(l, form)) << l;
}

TEST(BoundedQueue, FifoAndPutWaitsForRoom) {
  BoundedQueue<int> q(2);
  // Never raised, so take() can end only by receiving an item.
  std::stop_source never;
  ASSERT_TRUE(q.put(1));
  ASSERT_TRUE(q.put(2));
  std::atomic<bool> third{false};
  std::jthread writer([&] {
    ASSERT_TRUE(q.put(3));
    third = true;
  });
  // The writer cannot finish until a slot is freed.
  EXPECT_EQ(q.take(never.get_token()), 1);
  // Joining first makes the check of the flag certain: by then the put has returned, since the
  // take above freed one of the two slots.
  writer.join();
  EXPECT_TRUE(third);
  EXPECT_EQ(q.take(never.get_token()), 2);
  EXPECT_EQ(q.take(never.get_token()), 3);
}

TEST(BoundedQueue, TakeEndsOnStop) {
  BoundedQueue<int> q(8);
  std::stop_source stop;
  // The delay gives take() time to start waiting on the empty queue, so the signal has to wake it.
  std::jthread raiser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop.request_stop();
  });
  EXPECT_EQ(q.take(stop.get_token()), std::nullopt);
  // Already raised: returns at once, even with no item.
  EXPECT_EQ(q.take(stop.get_token()), std::nullopt);
  // A full queue with a raised token: put gives up.
  BoundedQueue<int> full(1);
  ASSERT_TRUE(full.put(1));
  EXPECT_FALSE(full.put(2, stop.get_token()));
}

TEST(Cancel, SleepForEndsOnStop) {
  std::stop_source stop;
  // With no signal the full duration passes, which is reported as true.
  EXPECT_TRUE(sleepFor(stop.get_token(), std::chrono::milliseconds(1)));
  std::jthread raiser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop.request_stop();
  });
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(sleepFor(stop.get_token(), std::chrono::seconds(60)));
  // Half the requested sleep is still far more than the 20 ms before the signal, so only a sleep
  // that ignored it would fail.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
}

}  // namespace
}  // namespace zorvik::test

namespace zorvik::test {
namespace {

using namespace std::chrono_literals;

TEST(Deadline, AddSaturatingStopsAtTheClocksLimits) {
  using TP = MonotonicClock::time_point;
  const TP origin(1h);
  struct Row {
    TP start;
    std::chrono::nanoseconds step;
    TP want;
  };
  // The rows sit on both sides of the limit: from one second below the maximum, a step of 1 s
  // lands on it exactly and 2 s would pass it. The step of 9,223,372,036 s still fits in 64-bit
  // nanoseconds; adding the one-hour origin is what overflows.
  const Row rows[] = {
      {origin, 1s, origin + 1s},
      {origin, -1s, origin - 1s},
      {origin, std::chrono::nanoseconds::max(), TP::max()},
      {origin, std::chrono::seconds(9'223'372'036), TP::max()},
      {TP::max() - 1s, 1s, TP::max()},
      {TP::max() - 1s, 2s, TP::max()},
      {TP(-1h), std::chrono::nanoseconds::min(), TP::min()},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(addSaturating(row.start, row.step), row.want)
        << row.start.time_since_epoch().count() << " + " << row.step.count();
  }
  // Coarser units beyond the clock's count saturate before they are converted.
  EXPECT_EQ(addSaturating(origin, std::chrono::milliseconds::max()), TP::max());
  EXPECT_EQ(addSaturating(origin, std::chrono::hours::max()), TP::max());
  EXPECT_EQ(addSaturating(origin, std::chrono::hours::min()), TP::min());
}

// The validator's wait: a duration too long for the clock waits for the
// signal alone, instead of wrapping into the past and ending at once.
TEST(Cancel, SleepBeyondTheClockEndsOnlyOnTheSignal) {
  std::stop_source stop;
  auto slept = std::async(std::launch::async, [&] {
    return sleepFor(stop.get_token(), std::chrono::nanoseconds::max());
  });
  // Still waiting after half a second shows that the deadline did not wrap into the past. A
  // failure here must not leave the test early: the future from std::async blocks in its
  // destructor until the task ends, and the signal is not yet raised.
  EXPECT_EQ(slept.wait_for(500ms), std::future_status::timeout);
  stop.request_stop();
  // Bounds the wait, so get() is reached only when it can return at once.
  ASSERT_EQ(slept.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(slept.get());
}

}  // namespace
}  // namespace zorvik::test

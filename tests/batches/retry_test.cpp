// When the batch source tries again: Retry-After in its forms, and the
// back-off's bounds with full jitter.
#include "batches/retry.h"

#include <gtest/gtest.h>

namespace zorvik::test {
namespace {

using namespace std::chrono;
using batches::Backoff;
using batches::parseRetryAfter;

TEST(RetryAfter, SecondsAndTheThreeDateFormsCappedAtAnHour) {
  // 1994-11-06 08:49:37 UTC
  const system_clock::time_point now{seconds(784111777)};
  const struct {
    const char* value;
    std::optional<seconds> want;
  } rows[] = {
      {"0", seconds(0)},
      {"120", seconds(120)},
      {"3600", seconds(3600)},
      {"3601", seconds(3600)},
      {"99999999999999999999999", seconds(3600)},
      {"Sun, 06 Nov 1994 08:49:37 GMT", seconds(0)},
      {"Sun, 06 Nov 1994 08:51:37 GMT", seconds(120)},
      {"Sunday, 06-Nov-94 08:51:37 GMT", seconds(120)},
      {"Sun Nov  6 08:51:37 1994", seconds(120)},
      {"Mon, 07 Nov 1994 08:49:37 GMT", seconds(3600)},
      {"Sat, 05 Nov 1994 08:49:37 GMT", seconds(0)},
      {"", std::nullopt},
      {"-5", std::nullopt},
      {"1.5", std::nullopt},
      {"soon", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 06 Foo 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 25:49:37 GMT", std::nullopt},
  };
  for (const auto& r : rows)
    EXPECT_EQ(parseRetryAfter(r.value, now), r.want) << r.value;
}

TEST(Backoff, DoublesFromTheFirstWaitUpToTheMostWithFullJitter) {
  std::vector<std::uint64_t> bounds;
  // Always the top of the range, so that the ceiling shows.
  Backoff top(seconds(1), minutes(10), [&](std::uint64_t bound) {
    bounds.push_back(bound);
    return bound;
  });
  std::vector<milliseconds::rep> waits;
  for (int i = 0; i < 12; ++i)
    waits.push_back(top.failed().count());
  EXPECT_EQ(waits, (std::vector<milliseconds::rep>{1000, 2000, 4000, 8000, 16000, 32000, 64000,
                                                   128000, 256000, 512000, 600000, 600000}));
  top.succeeded();
  EXPECT_EQ(top.failed(), seconds(1)) << "a success starts over";
  // The dispatcher's Retry-After is the least wait, also when it is longer
  // than the back-off's most.
  Backoff bottom(seconds(1), minutes(10), [](std::uint64_t) { return 0; });
  EXPECT_EQ(bottom.failed(), milliseconds(0)) << "full jitter reaches down to zero";
  EXPECT_EQ(bottom.failed(seconds(30)), seconds(30));
  EXPECT_EQ(bottom.failed(hours(1)), hours(1));
  // The real random source stays within its bound.
  Backoff real;
  for (int i = 0; i < 20; ++i)
    EXPECT_LE(real.failed(), minutes(10));
}

}  // namespace
}  // namespace zorvik::test

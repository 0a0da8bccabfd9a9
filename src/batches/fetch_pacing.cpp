/*
 * Decides when the next batch fetch may go, from how the last one ended. The caller asks
 * beforeFetch, sleeps any jitter, fetches, then reports to answered, which sets the pause and the
 * batch flag that the next beforeFetch reads.
 */
#include "batches/fetch_pacing.h"

#include <algorithm>
#include <memory>
#include <random>
#include <utility>

namespace zorvik::batches {
namespace {

using std::chrono::milliseconds;

FetchPacing::Random orSeeded(FetchPacing::Random random) {
  if (random)
    return random;
  // The engine is shared because the function is copied into the back-off too; both copies then
  // advance one sequence instead of repeating the same draws.
  return [engine = std::make_shared<std::mt19937_64>(std::random_device{}())](std::uint64_t bound) {
    return std::uniform_int_distribution<std::uint64_t>(0, bound)(*engine);
  };
}

}  // namespace

FetchPacing::FetchPacing(milliseconds runWait, Random random)
    : runWait_(runWait),
      random_(orSeeded(std::move(random))),
      backoff_(std::max(runWait, milliseconds(1)), kMaxFetchBackoff, random_) {}

FetchPacing::Plan FetchPacing::beforeFetch(Clock::time_point now) {
  Plan plan;
  if (now < notBefore_) {
    plan.Fetch = false;
    lastRunHadBatch_ = false;
    return plan;
  }
  if (!lastRunHadBatch_) {
    const milliseconds followed = std::max(runWait_, lastPause_);
    // With a 30 s run wait and a 120 s pause, the bound is 12000 ms; without a pause it is 3000
    // ms.
    const auto bound = static_cast<std::uint64_t>(followed.count() / kJitterDivisor);
    plan.Jitter = milliseconds(static_cast<milliseconds::rep>(std::min(random_(bound), bound)));
  }
  // Cleared once used, so a pause widens the jitter of one fetch only.
  lastPause_ = milliseconds(0);
  return plan;
}

bool FetchPacing::answered(long status, const std::optional<std::string>& retryAfter,
                           Clock::time_point now, std::chrono::system_clock::time_point wallNow) {
  const bool paced = status == 204 || status == 429 || status == 503;
  std::optional<std::chrono::seconds> asked;
  bool readable = true;
  if (paced && retryAfter) {
    asked = parseRetryAfter(*retryAfter, wallNow);
    readable = asked.has_value();
  }
  lastRunHadBatch_ = status == 200;
  if (status == 200 || status == 204) {
    backoff_.succeeded();
    if (asked && asked->count() > 0)
      pause(now, *asked);
    return readable;
  }
  // For statuses other than 429 and 503, asked is empty here, so the back-off alone sets the wait.
  pause(now, backoff_.failed(asked));
  return readable;
}

void FetchPacing::pause(Clock::time_point now, milliseconds wait) {
  notBefore_ = now + wait;
  lastPause_ = wait;
}

}  // namespace zorvik::batches

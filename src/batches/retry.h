// When the batch source tries again after a dispatcher said "not now": the
// Retry-After header (RFC 9110 section 10.2.3) and exponential back-off with
// full jitter.
//
// Pure but for the random source a Backoff is given; safe on any thread that
// owns its object.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace zorvik::batches {

// The longest Retry-After honoured; a longer one counts as this.
inline constexpr std::chrono::seconds kMaxRetryAfter = std::chrono::hours(1);

// The wait that a Retry-After value asks for, read at `now`: delay-seconds
// (digits only), or an HTTP-date in any of the three forms a recipient must
// take (IMF-fixdate "Sun, 06 Nov 1994 08:49:37 GMT", the obsolete RFC 850
// "Sunday, 06-Nov-94 08:49:37 GMT" and asctime "Sun Nov  6 08:49:37 1994").
// A date in the past gives zero; anything above kMaxRetryAfter gives
// kMaxRetryAfter. nullopt for a value that cannot be read.
[[nodiscard]] std::optional<std::chrono::seconds> parseRetryAfter(
    std::string_view value, std::chrono::system_clock::time_point now);

// Exponential back-off with full jitter: after the n-th failure in a row the
// wait is drawn uniformly from [0, min(Max, First * 2^(n-1))], and never less
// than what the dispatcher asked for (Retry-After). A success starts over.
class Backoff {
 public:
  // Gives a number uniformly from [0, bound].
  using Random = std::function<std::uint64_t(std::uint64_t bound)>;

  explicit Backoff(std::chrono::milliseconds first = std::chrono::seconds(1),
                   std::chrono::milliseconds max = std::chrono::minutes(10), Random random = {});

  // A failure: the wait before the next try.
  std::chrono::milliseconds failed(std::optional<std::chrono::seconds> retryAfter = std::nullopt);
  void succeeded() { failures_ = 0; }
  [[nodiscard]] int failures() const { return failures_; }

 private:
  std::chrono::milliseconds first_, max_;
  Random random_;
  int failures_ = 0;
};

}  // namespace zorvik::batches

#include "batches/retry.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <memory>
#include <random>

namespace zorvik::batches {
namespace {

using namespace std::chrono;

constexpr std::array<std::string_view, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Reads exactly `digits` decimal digits at the front of `s`.
bool number(std::string_view& s, std::size_t digits, unsigned& out) {
  if (s.size() < digits)
    return false;
  out = 0;
  for (std::size_t i = 0; i < digits; ++i) {
    if (s[i] < '0' || s[i] > '9')
      return false;
    out = out * 10 + static_cast<unsigned>(s[i] - '0');
  }
  s.remove_prefix(digits);
  return true;
}

bool literal(std::string_view& s, std::string_view what) {
  if (!s.starts_with(what))
    return false;
  s.remove_prefix(what.size());
  return true;
}

bool month(std::string_view& s, unsigned& out) {
  for (std::size_t i = 0; i < kMonths.size(); ++i) {
    if (s.starts_with(kMonths[i])) {
      s.remove_prefix(3);
      out = static_cast<unsigned>(i + 1);
      return true;
    }
  }
  return false;
}

bool clock(std::string_view& s, unsigned& h, unsigned& m, unsigned& sec) {
  return number(s, 2, h) && literal(s, ":") && number(s, 2, m) && literal(s, ":") &&
         number(s, 2, sec) && h < 24 && m < 60 && sec < 61;
}

// The three HTTP-date forms, as seconds since 1970 (UTC).
std::optional<std::int64_t> httpDate(std::string_view s) {
  unsigned day = 0, mon = 0, year = 0, h = 0, m = 0, sec = 0;
  const auto comma = s.find(',');
  if (comma == 3) {
    // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
    s.remove_prefix(4);
    if (!(literal(s, " ") && number(s, 2, day) && literal(s, " ") && month(s, mon) &&
          literal(s, " ") && number(s, 4, year) && literal(s, " ") && clock(s, h, m, sec) &&
          literal(s, " GMT") && s.empty()))
      return std::nullopt;
  } else if (comma != std::string_view::npos) {
    // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"; a two-digit year that would
    // lie more than 50 years ahead is of the last century.
    s.remove_prefix(comma + 1);
    unsigned yy = 0;
    if (!(literal(s, " ") && number(s, 2, day) && literal(s, "-") && month(s, mon) &&
          literal(s, "-") && number(s, 2, yy) && literal(s, " ") && clock(s, h, m, sec) &&
          literal(s, " GMT") && s.empty()))
      return std::nullopt;
    year = yy + (yy < 70 ? 2000 : 1900);
  } else {
    // asctime: "Sun Nov  6 08:49:37 1994"
    if (s.size() < 4)
      return std::nullopt;
    s.remove_prefix(4);
    if (!month(s, mon) || !literal(s, " "))
      return std::nullopt;
    if (!s.empty() && s.front() == ' ') {
      s.remove_prefix(1);
      if (!number(s, 1, day))
        return std::nullopt;
    } else if (!number(s, 2, day)) {
      return std::nullopt;
    }
    if (!(literal(s, " ") && clock(s, h, m, sec) && literal(s, " ") && number(s, 4, year) &&
          s.empty()))
      return std::nullopt;
  }
  if (day < 1 || day > 31)
    return std::nullopt;
  return daysFromCivil(year, mon, day) * 86400 + h * 3600 + m * 60 + sec;
}

}  // namespace

std::optional<seconds> parseRetryAfter(std::string_view value, system_clock::time_point now) {
  if (value.empty())
    return std::nullopt;
  if (std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    std::uint64_t n = 0;
    const auto res = std::from_chars(value.data(), value.data() + value.size(), n);
    if (res.ec == std::errc::result_out_of_range)
      return kMaxRetryAfter;
    return seconds(std::min<std::uint64_t>(n, kMaxRetryAfter.count()));
  }
  const std::optional<std::int64_t> at = httpDate(value);
  if (!at)
    return std::nullopt;
  const std::int64_t nowSeconds = duration_cast<seconds>(now.time_since_epoch()).count();
  if (*at <= nowSeconds)
    return seconds(0);
  return seconds(std::min<std::int64_t>(*at - nowSeconds, kMaxRetryAfter.count()));
}

Backoff::Backoff(milliseconds first, milliseconds max, Random random)
    : first_(first), max_(max), random_(std::move(random)) {
  if (!random_) {
    random_ = [engine =
                   std::make_shared<std::mt19937_64>(std::random_device{}())](std::uint64_t bound) {
      return std::uniform_int_distribution<std::uint64_t>(0, bound)(*engine);
    };
  }
}

milliseconds Backoff::failed(std::optional<seconds> retryAfter) {
  ++failures_;
  // first * 2^(n-1), without overflow: the doubling stops at max.
  milliseconds ceiling = first_;
  for (int i = 1; i < failures_ && ceiling < max_; ++i)
    ceiling *= 2;
  ceiling = std::min(ceiling, max_);
  const milliseconds drawn(
      static_cast<milliseconds::rep>(random_(static_cast<std::uint64_t>(ceiling.count()))));
  if (retryAfter)
    return std::max<milliseconds>(drawn, *retryAfter);
  return drawn;
}

}  // namespace zorvik::batches

/*
 * Splits a time point into a UTC date and a time of day by calendar arithmetic, then prints both.
 */
#include "base/rfc3339.h"

#include <cstdio>

namespace zorvik {

std::string rfc3339UTC(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  // floor rounds toward the past, so half a second before 1970 gives 1969-12-31T23:59:59Z, and
  // secs - day stays non-negative.
  const auto secs = floor<seconds>(when);
  const auto day = floor<days>(secs);
  const year_month_day date{day};
  const hh_mm_ss time{secs - day};
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  return text;
}

}  // namespace zorvik

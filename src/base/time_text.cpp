#include "base/time_text.h"

#include <cstdio>

namespace zorvik {

std::string rfc3339(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  // Calendar arithmetic rather than gmtime: no time zone database, no C
  // library state, the same on every platform.
  const auto second = floor<seconds>(when);
  const auto day = floor<days>(second);
  const year_month_day date{day};
  const hh_mm_ss<seconds> clock{second - day};
  char text[48];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                static_cast<int>(clock.seconds().count()));
  return text;
}

}  // namespace zorvik

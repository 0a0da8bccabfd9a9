// The generated payout lines that the benchmarks share.
#pragma once

#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "base/json_write.h"
#include "workload/payout.h"

namespace zorvik::bench {

using workload::payoutLine;

// Realistic lines: ids like "prov-123456", now and then one with '<', '&' or
// non-ASCII text; amounts with three and four decimals whose total is the
// sum (so that every line verifies). With `longTotals` the total is the
// double next above the sum, within the tolerance but 16 or 17 digits long,
// as a producer whose totals carry a rounding error writes them.
inline std::vector<payoutLine> makeLines(std::size_t n, bool longTotals = false) {
  std::mt19937_64 rng(20260101);
  std::vector<payoutLine> lines;
  lines.reserve(n);
  char id[32];
  for (std::size_t i = 0; i < n; ++i) {
    std::snprintf(id, sizeof id, "prov-%06u", static_cast<unsigned>(rng() % 1000000));
    payoutLine l;
    l.ProviderID = id;
    if (i % 97 == 13)
      l.ProviderID += "<eu>";
    if (i % 89 == 7)
      l.ProviderID += "&co";
    if (i % 83 == 5)
      l.ProviderID += "-z\xc3\xbcrich";
    const auto powMilli = static_cast<long long>(rng() % 50'000'000);
    const auto aiTenThousandths = static_cast<long long>(rng() % 20'000'000);
    l.PowZORV = static_cast<double>(powMilli) / 1e3;
    l.AiZORV = static_cast<double>(aiTenThousandths) / 1e4;
    l.TotalZORV = static_cast<double>(powMilli * 10 + aiTenThousandths) / 1e4;
    if (longTotals)
      l.TotalZORV = std::nextafter(l.TotalZORV, HUGE_VAL);
    lines.push_back(std::move(l));
  }
  return lines;
}

// Appends `l` as a batch producer might write it in a batch file: one payout
// object with a blank after each colon and comma. With `escapedIDs` each '-'
// of the provider ID is written as the escape \u002d, which a reader must
// unescape.
inline void appendFileLine(std::string& text, const payoutLine& l, bool escapedIDs = false) {
  text += "{\"provider_id\": ";
  if (escapedIDs) {
    std::string id;
    json::appendString(id, l.ProviderID);
    for (const char c : id) {
      if (c == '-')
        text += "\\u002d";
      else
        text += c;
    }
  } else {
    json::appendString(text, l.ProviderID);
  }
  text += ", \"pow_zorv\": ";
  (void)json::appendNumber(text, l.PowZORV);
  text += ", \"ai_zorv\": ";
  (void)json::appendNumber(text, l.AiZORV);
  text += ", \"total_zorv\": ";
  (void)json::appendNumber(text, l.TotalZORV);
  text += '}';
}

}  // namespace zorvik::bench

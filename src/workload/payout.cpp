#include "workload/payout.h"

#include <cmath>
#include <string_view>

#include "base/hex.h"
#include "base/json_write.h"
#include "base/sha256.h"

namespace zorvik::workload {

bool appendLineForm(std::string& out, const payoutLine& line) {
  // Checked up front so that a line without a form costs no formatting and
  // `out` never needs rolling back.
  if (!std::isfinite(line.PowZORV) || !std::isfinite(line.AiZORV) ||
      !std::isfinite(line.TotalZORV)) {
    return false;
  }
  using namespace std::string_view_literals;
  out += R"({"provider_id":)"sv;
  json::appendString(out, line.ProviderID);
  out += R"(,"pow_zorv":)"sv;
  (void)json::appendNumber(out, line.PowZORV);
  out += R"(,"ai_zorv":)"sv;
  (void)json::appendNumber(out, line.AiZORV);
  out += R"(,"total_zorv":)"sv;
  (void)json::appendNumber(out, line.TotalZORV);
  out += '}';
  return true;
}

std::string computeRoot(std::span<const payoutLine> lines) {
  Sha256 digest;
  std::string form;  // one buffer, reused for every line
  form.reserve(256);
  for (const payoutLine& line : lines) {
    form.clear();
    if (appendLineForm(form, line))
      digest.update(form);
  }
  return toHex(digest.finish());
}

double abs(double x) {
  return x < 0 ? -x : x;
}

}  // namespace zorvik::workload

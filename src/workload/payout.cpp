#include "workload/payout.h"

#include <cmath>
#include <string_view>

#include "base/hex.h"
#include "base/json_write.h"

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

RootDigest::RootDigest() {
  form_.reserve(256);
}

void RootDigest::add(const payoutLine& line) {
  form_.clear();
  if (appendLineForm(form_, line))
    digest_.update(form_);
}

std::string RootDigest::finish() {
  return toHex(digest_.finish());
}

std::string computeRoot(std::span<const payoutLine> lines) {
  RootDigest root;
  for (const payoutLine& line : lines)
    root.add(line);
  return root.finish();
}

double abs(double x) {
  return x < 0 ? -x : x;
}

}  // namespace zorvik::workload

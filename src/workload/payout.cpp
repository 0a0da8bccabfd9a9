/*
 * Turns payout lines into their byte form and hashes those bytes into a batch root. add() gathers
 * forms in a reserved buffer and passes it to the digest when the next might not fit; finish()
 * must drain what is left before the digest closes. computeRoot() runs that sequence over a span.
 */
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
  buffer_.reserve(kBufferSize);
}

void RootDigest::flush() {
  digest_.update(buffer_);
  buffer_.clear();
}

void RootDigest::add(const payoutLine& line) {
  // An upper bound, not the real size: a 6-byte ID gives 53 + 2 + 36 + 75 = 166, so the buffer is
  // flushed once it holds more than 3930 bytes.
  const std::size_t most = maxLineFormSize(line.ProviderID.size());
  if (buffer_.size() + most <= kBufferSize) {
    // Within the reserved capacity, so the append never reallocates.
    (void)appendLineForm(buffer_, line);
    return;
  }
  flush();
  // Holds for IDs up to 661 bytes, where the bound is exactly 4096.
  if (most <= kBufferSize) {
    (void)appendLineForm(buffer_, line);
    return;
  }
  // The flush above has already hashed the earlier lines, so this form keeps its place in the
  // order.
  long_.clear();
  if (appendLineForm(long_, line))
    digest_.update(long_);
}

std::string RootDigest::finish() {
  flush();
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

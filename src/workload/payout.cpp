/*
 * Writes payout lines in their byte form and hashes those forms into the batch root. Both routes
 * end in writeLineForm(), which checks neither the amounts nor the room, so callers test
 * hasLineForm() and provide maxLineFormSize() bytes first. RootDigest gathers short forms in its
 * buffer and flushes them before anything that bypasses it, which keeps the hashed bytes in batch
 * order.
 */
#include "workload/payout.h"

#include <cmath>
#include <cstring>
#include <string_view>

#include "base/hex.h"
#include "base/json_write.h"

namespace zorvik::workload {

bool hasLineForm(const payoutLine& line) {
  return std::isfinite(line.PowZORV) && std::isfinite(line.AiZORV) && std::isfinite(line.TotalZORV);
}

namespace {

char* put(char* w, std::string_view piece) {
  std::memcpy(w, piece.data(), piece.size());
  return w + piece.size();
}

}  // namespace

char* writeLineForm(char* w, const payoutLine& line) {
  w = put(w, kFormProviderID);
  w = json::writeString(w, line.ProviderID);
  w = put(w, kFormPow);
  w = json::writeNumber(w, line.PowZORV);
  w = put(w, kFormAi);
  w = json::writeNumber(w, line.AiZORV);
  w = put(w, kFormTotal);
  w = json::writeNumber(w, line.TotalZORV);
  return put(w, kFormEnd);
}

bool appendLineForm(std::string& out, const payoutLine& line) {
  // Checked up front so that a line without a form costs no formatting and
  // `out` never needs rolling back.
  if (!hasLineForm(line))
    return false;
  const std::size_t old = out.size();
  // Grows to the upper bound so the form is written in place; the second resize cuts off what it
  // did not use.
  out.resize(old + maxLineFormSize(line.ProviderID.size()));
  char* end = writeLineForm(out.data() + old, line);
  out.resize(static_cast<std::size_t>(end - out.data()));
  return true;
}

void RootDigest::flush() {
  digest_.update(std::string_view(buffer_, used_));
  used_ = 0;
}

void RootDigest::add(const payoutLine& line) {
  if (!hasLineForm(line))
    return;
  const std::size_t most = maxLineFormSize(line.ProviderID.size());
  // The test uses the bound, not the real length: with 4000 bytes used and a bound of 200, 4200
  // exceeds 4096 and the buffer is flushed first.
  if (used_ + most > kBufferSize) {
    flush();
    if (most > kBufferSize) {
      long_.clear();
      (void)appendLineForm(long_, line);
      digest_.update(long_);
      return;
    }
  }
  used_ = static_cast<std::size_t>(writeLineForm(buffer_ + used_, line) - buffer_);
}

void RootDigest::addForms(std::string_view forms) {
  if (used_ + forms.size() <= kBufferSize) {
    std::memcpy(buffer_ + used_, forms.data(), forms.size());
    used_ += forms.size();
    return;
  }
  // Buffered forms come earlier in the batch, so they must reach the digest before these.
  flush();
  digest_.update(forms);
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

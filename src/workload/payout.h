// Payout batches, the byte form of a payout line and the batch root.
//
// The root is computed by whoever produces a batch as well, and a batch
// verifies only where both sides hash the same bytes: the form below is
// binding to the byte.
//
// Line form: the concatenation, with no whitespace anywhere, of
//   {"provider_id":   ProviderID as a JSON string
//   ,"pow_zorv":      PowZORV as a JSON number
//   ,"ai_zorv":       AiZORV as a JSON number
//   ,"total_zorv":    TotalZORV as a JSON number
//   }
// Keys always in this order, all four always present. JSON strings and
// numbers are written by base/json_write.h (escaping table; shortest
// round-trip digits, "-0" for negative zero, plain decimal for
// 1e-6 <= |v| < 1e21, exponent form otherwise). A line with a NaN or infinite
// amount has no form.
//
// Example (74 bytes):
//   {"provider_id":"prov-7","pow_zorv":12.5,"ai_zorv":0.25,"total_zorv":12.75}
//
// Root: SHA-256 over the forms of the lines, first to last, fed one after
// the other with nothing before, between or after them; a line without a form
// feeds nothing. Written as 64 lowercase hexadecimal characters. No lines give
// e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_write.h"
#include "platform/sha256.h"

namespace zorvik::workload {

// One provider's payout within a batch.
struct payoutLine {
  std::string ProviderID;  // bytes, as a rule UTF-8
  double PowZORV = 0;
  double AiZORV = 0;
  double TotalZORV = 0;  // must equal PowZORV + AiZORV within 1e-9
};

// One pending batch: the epoch it pays out, the root its producer computed
// (64 lowercase hex characters) and the lines, whose order is part of the root.
struct payoutBatch {
  std::int64_t Epoch = 0;
  std::string Root;
  std::vector<payoutLine> Payouts;
};

// Appends the line's form to `out` and returns true; returns false, leaving
// `out` unchanged, when an amount is NaN or infinite.
[[nodiscard]] bool appendLineForm(std::string& out, const payoutLine& line);

// Whether the line has a form: all three amounts finite.
[[nodiscard]] bool hasLineForm(const payoutLine& line);

// Writes the form of a line that has one at `out`, which has room for
// maxLineFormSize(line.ProviderID.size()) bytes, and returns its end.
[[nodiscard]] char* writeLineForm(char* out, const payoutLine& line);

// The pieces of the form around the values, in form order.
inline constexpr std::string_view kFormProviderID = R"({"provider_id":)";
inline constexpr std::string_view kFormPow = R"(,"pow_zorv":)";
inline constexpr std::string_view kFormAi = R"(,"ai_zorv":)";
inline constexpr std::string_view kFormTotal = R"(,"total_zorv":)";
inline constexpr std::string_view kFormEnd = "}";

// The root of `lines` as 64 lowercase hexadecimal characters. Each line's form
// is hashed as soon as it is produced, so memory does not grow with the number
// of lines. Lines without a form are skipped silently.
[[nodiscard]] std::string computeRoot(std::span<const payoutLine> lines);

// The root built up one line at a time, for callers that look at each line
// anyway (verification checks the lines in the same pass, a batch file reader
// never holds more than one line). add() the lines in batch order, then
// finish() once. One object per root; not thread-safe.
//
// The forms are written one after the other into a fixed buffer of
// kBufferSize bytes, and the digest is fed the buffer whenever the next form
// might not fit: the digest sees the same bytes in the same order as when fed
// line by line, in far fewer calls. A form longer than the buffer (a provider
// ID of some hundreds of bytes) is written to a scratch string of its own.
class RootDigest {
 public:
  static constexpr std::size_t kBufferSize = 4096;

  // Adds the line's form; a line without a form adds nothing.
  void add(const payoutLine& line);
  // Adds the forms of lines written elsewhere, one after the other, as they
  // stand.
  void addForms(std::string_view forms);
  // The root of the lines added, as 64 lowercase hexadecimal characters.
  [[nodiscard]] std::string finish();

 private:
  void flush();

  platform::Sha256 digest_;
  char buffer_[kBufferSize];
  std::size_t used_ = 0;  // bytes of buffer_ in use
  std::string long_;      // a form that may not fit the buffer
};

// The most bytes the form of `line` can take, from the length of its
// ProviderID alone.
[[nodiscard]] constexpr std::size_t maxLineFormSize(std::size_t providerIDSize) {
  return kFormProviderID.size() + json::maxStringSize(providerIDSize) + kFormPow.size() +
         kFormAi.size() + kFormTotal.size() + kFormEnd.size() + 3 * json::kMaxNumberSize;
}

// -x when x is below zero, otherwise x unchanged: negative zero and NaN come
// back as they are.
[[nodiscard]] double abs(double x);

}  // namespace zorvik::workload

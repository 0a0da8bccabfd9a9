// Verification of a batch whose lines come one at a time, or as runs of
// forms written elsewhere, so that a batch read from a file is never held as
// a whole.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "workload/payout.h"
#include "workload/pipeline.h"

namespace zorvik::workload {

// The message of the first line rule that the line breaks, or an empty text
// (made without allocating):
//  - PowZORV, then AiZORV, below zero (negative zero and NaN are not):
//    "negative payout for <ProviderID>";
//  - abs(PowZORV + AiZORV - TotalZORV) > 1e-9 (a NaN difference passes):
//    "total mismatch for <ProviderID>: <TotalZORV> != <sum>", amounts with six
//    decimals ("+Inf", "-Inf", "NaN" for those values).
[[nodiscard]] std::string lineFault(std::string_view providerID, double pow, double ai,
                                    double total);

// The largest difference between a line's total and the sum of its
// components that still counts as equal.
inline constexpr double kTotalTolerance = 1e-9;

// Whether lineFault() finds a rule broken.
[[nodiscard]] inline bool breaksLineRule(double pow, double ai, double total) {
  return pow < 0 || ai < 0 || abs(pow + ai - total) > kTotalTolerance;
}

// add() the lines in batch order (each is hashed into the root and checked
// at once), then finish() once with the root the batch states. One object per
// batch; not thread-safe. `Parallel` says how a long batch may be spread over
// threads (by add() of a span and by the batch file reader); the outcome is
// the same however it is.
class BatchVerifier {
 public:
  BatchVerifier() = default;
  explicit BatchVerifier(ParallelOptions parallel) : parallel_(std::move(parallel)) {}

  void add(const payoutLine& line);
  // The lines in order, as if each were add()ed.
  void add(std::span<const payoutLine> lines);
  // `count` lines whose forms are `forms`, one after the other, and of which
  // the first to break a rule has the message `fault` (empty: none did).
  void addForms(std::string_view forms, std::int64_t count, std::string_view fault);

  // The outcome of verifyBatch() for the lines added and `statedRoot`: the
  // root is judged first, then the first line that broke a rule.
  [[nodiscard]] zorvik::Result<void> finish(std::string_view statedRoot);

  // The number of lines added so far.
  [[nodiscard]] std::int64_t lines() const { return lines_; }
  [[nodiscard]] const ParallelOptions& parallel() const { return parallel_; }

 private:
  ParallelOptions parallel_;
  RootDigest digest_;
  std::string firstFault_;  // the message of the first line that broke a rule
  std::int64_t lines_ = 0;
};

}  // namespace zorvik::workload

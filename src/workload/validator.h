// The payout-batch validator: the node's workload that verifies a pending
// payout batch against its root and two arithmetic rules per line, and signs
// the verified root with the validator key.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"
#include "workload/batch_file.h"
#include "workload/batch_verifier.h"
#include "workload/payout.h"
#include "workload/workload.h"

namespace zorvik::workload {

// The Ed25519 signature (plain, RFC 8032) of the ASCII text `root`, made with
// `privateKey`, a validator key as keystore/key_file.h describes it: its
// stored public half enters the signature (never re-derived). 128 lowercase
// hexadecimal characters; the same key and root always give the same text.
[[nodiscard]] std::string signRoot(std::string_view root,
                                   const std::array<std::uint8_t, 64>& privateKey);

// Whether `signature` is a valid Ed25519 signature of the ASCII text `root`
// by the holder of `publicKey`.
[[nodiscard]] bool rootSignatureValid(std::string_view root,
                                      const std::array<std::uint8_t, 32>& publicKey,
                                      const std::array<std::uint8_t, 64>& signature);

// How a batch that a source supplied was judged: the signature of a verified
// batch, or the message of its failure.
struct BatchVerdict {
  bool Verified = false;
  std::string Signature;  // 128 lowercase hex characters, when Verified
  std::string Error;      // the failure's message, when not Verified
};

// One batch supplied by a BatchSource, read as a stream so that it is never
// held whole. The validator calls read() once, then, unless the batch was
// withdrawn, settle() once with its verdict.
class SuppliedBatch {
 public:
  enum class ReadEnd {
    Complete,   // the whole batch was read
    Withdrawn,  // the source took the batch back; the run counts as one without a batch
  };

  virtual ~SuppliedBatch() = default;

  // Reads the batch into `verifier` in batch order, filling `header` as it
  // goes (readBatchFile's rules). An error is the batch's failure (a broken
  // or unreadable batch); `header` then holds what was read before it.
  [[nodiscard]] virtual zorvik::Result<ReadEnd> read(BatchVerifier& verifier,
                                                     BatchHeader& header) = 0;

  // The verdict on the batch whose `header` read() filled (also after a
  // failed read). The source passes it on; the validator keeps nothing.
  virtual void settle(const BatchHeader& header, const BatchVerdict& verdict) = 0;
};

// Where batches come from. The validator calls next() from its run, one run
// at a time, on the scheduling task.
class BatchSource {
 public:
  virtual ~BatchSource() = default;

  // The pending batch; null when nothing is pending; an error when the
  // source failed (its text is the source's concern). The run waits and
  // reports "no batch pending" either way, with the outcome NothingPending
  // or SourceFault. Ends soon after `stop` is raised.
  [[nodiscard]] virtual zorvik::Result<std::unique_ptr<SuppliedBatch>> next(
      std::stop_token stop) = 0;
};

// A batch held whole in memory, supplied as one: read() gives its epoch and
// root and adds its lines; settle() keeps nothing.
[[nodiscard]] std::unique_ptr<SuppliedBatch> batchInMemory(payoutBatch batch);

// The source a validator has when it is given none. next() calls
// fetchPendingBatch and supplies its batch from memory; a failure to fetch
// counts as nothing pending.
class BuiltInBatchSource : public BatchSource {
 public:
  [[nodiscard]] zorvik::Result<std::unique_ptr<SuppliedBatch>> next(std::stop_token stop) override;

  // This version has no batch to give: every call gives the error "no batch
  // pending" and looks at nothing else.
  [[nodiscard]] zorvik::Result<payoutBatch> fetchPendingBatch(std::stop_token stop) const;
};

// Made once at start-up and not changed afterwards; Run and everything it
// calls run on the scheduling task, one run at a time. Keeps nothing from one
// run to the next.
class ZorvValidator : public Workload {
 public:
  static constexpr const char* kName = "zorv_validator";
  static constexpr std::int64_t kPriority = 10;
  // How long a run waits when no batch is pending.
  static constexpr std::chrono::nanoseconds kNoBatchWait = std::chrono::seconds(30);

  // `privateKey` is the validator key as stored (keystore/key_file.h); it is
  // kept for signing and cannot be read back. `noBatchWait` is shortened by
  // tests. Batches come from a BuiltInBatchSource.
  ZorvValidator(std::string walletAddress, const std::array<std::uint8_t, 64>& privateKey,
                std::string dispatcherURL, std::chrono::nanoseconds noBatchWait = kNoBatchWait);

  // As above, with batches from `source`: each run reads the supplied batch
  // as a stream into a BatchVerifier, judges it, signs a verified root and
  // settles the verdict with the source. A batch whose reading fails, or
  // that states no epoch or no root, fails verification with that error.
  // Results as for Run below.
  ZorvValidator(std::string walletAddress, const std::array<std::uint8_t, 64>& privateKey,
                std::string dispatcherURL, std::shared_ptr<BatchSource> source,
                std::chrono::nanoseconds noBatchWait = kNoBatchWait);

  // The provider's payout wallet and the dispatcher's base URL: kept for the
  // batch source; nothing reads them in this version.
  const std::string WalletAddress;
  const std::string DispatcherURL;

  // Always true: the validator needs nothing of the node.
  [[nodiscard]] bool Eligible(gpu::Capability caps) const override;
  [[nodiscard]] std::string Name() const override;       // "zorv_validator"
  [[nodiscard]] std::int64_t Priority() const override;  // 10

  // One run:
  //  - no batch pending: waits noBatchWait, then gives {"zorv_validator", OK,
  //    0 ms, "no batch pending"}; the signal, raised before or during the
  //    wait, ends the run at once with the error canceledError() instead;
  //  - batch fails verification: {"zorv_validator", not OK, 0 ms,
  //    "batch verification failed: <reason>"};
  //  - verified: signs the root and gives {"zorv_validator", OK, whole ms
  //    since the run began, "epoch <Epoch> signed (<n> payouts verified)"}.
  // The signal is looked at only while waiting; the only error is the
  // signal's. Each Result carries its Outcome: NothingPending (SourceFault
  // when the source failed), Refused with the epoch when one was read, or
  // Signed with the epoch and the number of lines.
  [[nodiscard]] zorvik::Result<Result> Run(std::stop_token stop) override;

  // verifyBatch and signBatch are the steps of Run; they are public so that
  // tests and batch tools can use them on their own.
  //
  // Checks, in this order, stopping at the first failure:
  //  1. computeRoot(Payouts) equals Root byte for byte (no case folding):
  //     "root mismatch: got <computed> want <Root>";
  //  2. per line, first to last: PowZORV, then AiZORV, below zero (negative
  //     zero and NaN are not): "negative payout for <ProviderID>"; then
  //     abs(PowZORV + AiZORV - TotalZORV) > 1e-9 (a NaN difference passes):
  //     "total mismatch for <ProviderID>: <TotalZORV> != <sum>", amounts with
  //     six decimals ("+Inf", "-Inf", "NaN" for those values).
  // The batch's texts (ProviderID, Root) are cut as base/capped_text.h cuts
  // every outside text, so that a message stays short whatever they hold.
  [[nodiscard]] zorvik::Result<void> verifyBatch(const payoutBatch& batch) const;

  // signRoot(batch.Root, the validator key): the signature of the 64 ASCII
  // characters of the root as the batch states them.
  [[nodiscard]] std::string signBatch(const payoutBatch& batch) const;

 private:
  // The wait of a run without a batch, and its Result.
  [[nodiscard]] zorvik::Result<Result> noBatch(std::stop_token stop,
                                               Outcome::OutcomeKind why) const;

  const std::array<std::uint8_t, 64> privateKey_;  // the validator key; never handed out
  const std::chrono::nanoseconds noBatchWait_;
  const std::shared_ptr<BatchSource> source_;
};

}  // namespace zorvik::workload

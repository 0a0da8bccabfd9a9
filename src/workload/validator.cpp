/*
 * Takes one payout batch per Run() from a source, checks its lines against its root, and signs the
 * root only when they agree. The source hands over a SuppliedBatch, whose read() feeds a
 * BatchVerifier and fills the header; the verdict then goes back through settle() and out as a
 * Result. When there is nothing to verify, the run waits before reporting so. The signing helpers
 * at the end also work without a validator object.
 */
#include "workload/validator.h"

#include <charconv>
#include <cmath>
#include <system_error>
#include <utility>

#include <sodium.h>

#include "base/cancel.h"
#include "base/capped_text.h"
#include "base/hex.h"
#include "base/json_write.h"
#include "platform/process.h"

namespace zorvik::workload {
namespace {

// The Ed25519 library wants its one-time set-up done before first use;
// signing needs no randomness, but the set-up is idempotent, thread-safe and
// cheap after the first call.
void initSodium() {
  // sodium_init() returns 1 when the library is already set up, so only a negative value is a
  // failure.
  if (sodium_init() < 0) {
    platform::logFatal(
        "workloads: the Ed25519 library (libsodium) failed to initialise; reinstall libsodium");
  }
}

}  // namespace

ZorvValidator::ZorvValidator(std::string walletAddress,
                             const std::array<std::uint8_t, 64>& privateKey,
                             std::string dispatcherURL, std::chrono::nanoseconds noBatchWait)
    : WalletAddress(std::move(walletAddress)),
      DispatcherURL(std::move(dispatcherURL)),
      privateKey_(privateKey),
      noBatchWait_(noBatchWait),
      source_(std::make_shared<BuiltInBatchSource>()) {
  initSodium();
}

ZorvValidator::ZorvValidator(std::string walletAddress,
                             const std::array<std::uint8_t, 64>& privateKey,
                             std::string dispatcherURL, std::shared_ptr<BatchSource> source,
                             std::chrono::nanoseconds noBatchWait)
    : WalletAddress(std::move(walletAddress)),
      DispatcherURL(std::move(dispatcherURL)),
      privateKey_(privateKey),
      noBatchWait_(noBatchWait),
      source_(std::move(source)) {
  initSodium();
}

// The capability is ignored, so Registry::Register() never drops this workload as ineligible.
bool ZorvValidator::Eligible(gpu::Capability) const {
  return true;
}
std::string ZorvValidator::Name() const {
  return kName;
}
std::int64_t ZorvValidator::Priority() const {
  return kPriority;
}

namespace {

class InMemoryBatch : public SuppliedBatch {
 public:
  explicit InMemoryBatch(payoutBatch batch) : batch_(std::move(batch)) {}

  // Sets both Epoch and Root, so a batch from memory never fails Run()'s checks for a missing
  // header field.
  zorvik::Result<ReadEnd> read(BatchVerifier& verifier, BatchHeader& header) override {
    header.Epoch = batch_.Epoch;
    header.Root = batch_.Root;
    verifier.add(batch_.Payouts);
    header.Lines = static_cast<std::int64_t>(batch_.Payouts.size());
    return ReadEnd::Complete;
  }
  void settle(const BatchHeader&, const BatchVerdict&) override {}

 private:
  const payoutBatch batch_;
};

}  // namespace

std::unique_ptr<SuppliedBatch> batchInMemory(payoutBatch batch) {
  return std::make_unique<InMemoryBatch>(std::move(batch));
}

// A failed fetch becomes a null batch rather than an error, so Run() reports it as NothingPending,
// not as SourceFault; the fetch's message is dropped.
zorvik::Result<std::unique_ptr<SuppliedBatch>> BuiltInBatchSource::next(std::stop_token stop) {
  zorvik::Result<payoutBatch> batch = fetchPendingBatch(stop);
  if (!batch)
    return std::unique_ptr<SuppliedBatch>();
  return batchInMemory(std::move(*batch));
}

zorvik::Result<payoutBatch> BuiltInBatchSource::fetchPendingBatch(std::stop_token) const {
  return fail("no batch pending");
}

// Both kinds of empty run give the same note with OK true; only Outcome.Kind tells them apart.
zorvik::Result<Result> ZorvValidator::noBatch(std::stop_token stop,
                                              Outcome::OutcomeKind why) const {
  // Registry::Run() begins its next pass at once after a named Result, so this wait is what spaces
  // out the polling of an idle source. When the wait is cut short, the error returned is one the
  // registry drops.
  if (!sleepFor(stop, noBatchWait_))
    return fail(canceledError());
  Result r;
  r.WorkloadName = kName;
  r.OK = true;
  r.Note = "no batch pending";
  r.Outcome.Kind = why;
  return r;
}

namespace {

// The epoch is optional because reading can fail before one is found; the Result then carries
// none.
Result verificationFailed(std::string_view message, std::optional<std::int64_t> epoch) {
  Result r;
  r.WorkloadName = ZorvValidator::kName;
  r.OK = false;
  r.Note = "batch verification failed: " + std::string(message);
  r.Outcome.Kind = Outcome::OutcomeKind::Refused;
  r.Outcome.Epoch = epoch;
  return r;
}

// Epoch 7 with 3 lines gives the note "epoch 7 signed (3 payouts verified)". The duration runs
// from the start of Run(), so it includes fetching and reading as well as verifying and signing.
Result signedResult(std::int64_t epoch, std::int64_t lines,
                    std::chrono::steady_clock::time_point start) {
  const auto elapsed = std::chrono::steady_clock::now() - start;
  Result r;
  r.WorkloadName = ZorvValidator::kName;
  r.OK = true;
  r.DurationMS = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  r.Note = "epoch ";
  json::appendInt(r.Note, epoch);
  r.Note += " signed (";
  json::appendInt(r.Note, lines);
  r.Note += " payouts verified)";
  r.Outcome = Outcome{Outcome::OutcomeKind::Signed, epoch, lines};
  return r;
}

}  // namespace

zorvik::Result<Result> ZorvValidator::Run(std::stop_token stop) {
  const auto start = std::chrono::steady_clock::now();
  zorvik::Result<std::unique_ptr<SuppliedBatch>> supplied = source_->next(stop);
  if (!supplied)
    return noBatch(stop, Outcome::OutcomeKind::SourceFault);
  if (*supplied == nullptr)
    return noBatch(stop, Outcome::OutcomeKind::NothingPending);
  // The batch stays owned by `supplied`, which must outlive the settle() calls below.
  SuppliedBatch& batch = **supplied;
  BatchHeader header;
  // Spread over the processors for a long batch; the other tasks are threads
  // of their own, which this never waits for.
  BatchVerifier verifier(ParallelOptions{.Stop = stop});
  const zorvik::Result<SuppliedBatch::ReadEnd> read = batch.read(verifier, header);
  // A withdrawn batch gets no verdict: this returns before either settle() call and counts as
  // nothing pending.
  if (read && *read == SuppliedBatch::ReadEnd::Withdrawn)
    return noBatch(stop, Outcome::OutcomeKind::NothingPending);
  // The first check to fail supplies the message. The order matters: the header is looked at only
  // after a read without error, and finish() dereferences Root only once it is known to be
  // present.
  std::string failure;
  if (!read)
    failure = read.error().message();
  else if (!header.Epoch)
    failure = "the batch has no \"epoch\"";
  else if (!header.Root)
    failure = "the batch has no \"root\"";
  else if (zorvik::Result<void> verified = verifier.finish(*header.Root); !verified)
    failure = verified.error().message();
  if (!failure.empty()) {
    batch.settle(header, BatchVerdict{false, {}, failure});
    return verificationFailed(failure, header.Epoch);
  }
  // Reached only when the chain above found Epoch and Root present and finish() accepted the root,
  // so both can be dereferenced here.
  batch.settle(header, BatchVerdict{true, signRoot(*header.Root, privateKey_), {}});
  return signedResult(*header.Epoch, verifier.lines(), start);
}

// Verifies with the default options and neither signs nor settles anything; the epoch plays no
// part in the check.
zorvik::Result<void> ZorvValidator::verifyBatch(const payoutBatch& batch) const {
  BatchVerifier verifier;
  verifier.add(batch.Payouts);
  return verifier.finish(batch.Root);
}

// What is signed is the text of the root as given, not the bytes its hex digits stand for: a
// 64-character root is a 64-byte message. The 64-byte signature comes back as 128 hex characters.
std::string signRoot(std::string_view root, const std::array<std::uint8_t, 64>& privateKey) {
  // Repeated here because this function can be called before any ZorvValidator has been
  // constructed.
  initSodium();
  std::array<std::uint8_t, crypto_sign_BYTES> sig{};
  static_assert(crypto_sign_SECRETKEYBYTES == 64);
  // libsodium's secret key is exactly our layout, seed then public key, and
  // it hashes the stored public half into the signature.
  crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(root.data()),
                       root.size(), privateKey.data());
  return toHex(sig);
}

bool rootSignatureValid(std::string_view root, const std::array<std::uint8_t, 32>& publicKey,
                        const std::array<std::uint8_t, 64>& signature) {
  static_assert(crypto_sign_PUBLICKEYBYTES == 32 && crypto_sign_BYTES == 64);
  initSodium();
  // libsodium returns 0 for a signature that matches and -1 otherwise. The root must be the same
  // text that signRoot() was given, down to letter case.
  return crypto_sign_verify_detached(signature.data(),
                                     reinterpret_cast<const unsigned char*>(root.data()),
                                     root.size(), publicKey.data()) == 0;
}

// Signs batch.Root as it stands without looking at the lines; comparing the two is the job of
// verifyBatch().
std::string ZorvValidator::signBatch(const payoutBatch& batch) const {
  return signRoot(batch.Root, privateKey_);
}

}  // namespace zorvik::workload

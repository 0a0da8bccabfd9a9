#include "workload/validator.h"

#include <charconv>
#include <cmath>
#include <system_error>
#include <utility>

#include <sodium.h>

#include "base/cancel.h"
#include "base/hex.h"
#include "base/json_write.h"
#include "base/log.h"

namespace zorvik::workload {
namespace {

// Largest difference between a line's total and the sum of its components
// that still counts as equal.
constexpr double kTotalTolerance = 1e-9;

// An amount with six digits after the point, as in "12.750000"; the
// infinities and NaN as "+Inf", "-Inf" and "NaN".
void appendFixed6(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  // The largest double has 309 integer digits; with sign, point and six
  // decimals it fits comfortably.
  char buf[400];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 6);
  out.append(buf, res.ptr);
}

}  // namespace

ZorvValidator::ZorvValidator(std::string walletAddress,
                             const std::array<std::uint8_t, 64>& privateKey,
                             std::string dispatcherURL, std::chrono::nanoseconds noBatchWait_)
    : WalletAddress(std::move(walletAddress)),
      PrivateKey(privateKey),
      DispatcherURL(std::move(dispatcherURL)),
      noBatchWait(noBatchWait_) {
  // Signing needs no randomness, but the library wants its one-time set-up
  // done before first use; it is idempotent and thread-safe.
  if (sodium_init() < 0) {
    logFatal(
        "workloads: the Ed25519 library (libsodium) failed to initialise; reinstall libsodium");
  }
}

bool ZorvValidator::Eligible(gpu::Capability) const {
  return true;
}
std::string ZorvValidator::Name() const {
  return kName;
}
std::int64_t ZorvValidator::Priority() const {
  return kPriority;
}

zorvik::Result<payoutBatch> ZorvValidator::fetchPendingBatch(std::stop_token) const {
  return fail("no batch pending");
}

zorvik::Result<Result> ZorvValidator::Run(std::stop_token stop) {
  const auto start = std::chrono::steady_clock::now();
  zorvik::Result<payoutBatch> batch = fetchPendingBatch(stop);
  if (!batch) {
    if (!sleepFor(stop, noBatchWait))
      return fail(canceledError());
    Result r;
    r.WorkloadName = kName;
    r.OK = true;
    r.Note = "no batch pending";
    return r;
  }
  if (zorvik::Result<void> verified = verifyBatch(*batch); !verified) {
    Result r;
    r.WorkloadName = kName;
    r.OK = false;
    r.Note = "batch verification failed: " + verified.error().message();
    return r;
  }
  // Nothing passes the signature on in this version; signing proves the key
  // works on every verified batch.
  (void)signBatch(*batch);
  const auto elapsed = std::chrono::steady_clock::now() - start;

  Result r;
  r.WorkloadName = kName;
  r.OK = true;
  r.DurationMS = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  r.Note = "epoch ";
  json::appendInt(r.Note, batch->Epoch);
  r.Note += " signed (";
  json::appendInt(r.Note, static_cast<std::int64_t>(batch->Payouts.size()));
  r.Note += " payouts verified)";
  return r;
}

namespace {

// The line rules: no component below zero, and the total equal to the sum
// within the tolerance. Returns the message of the first rule broken, or an
// empty text.
std::string lineFault(const payoutLine& line) {
  if (line.PowZORV < 0 || line.AiZORV < 0)
    return "negative payout for " + line.ProviderID;
  const double sum = line.PowZORV + line.AiZORV;
  if (abs(sum - line.TotalZORV) > kTotalTolerance) {
    std::string msg = "total mismatch for " + line.ProviderID + ": ";
    appendFixed6(msg, line.TotalZORV);
    msg += " != ";
    appendFixed6(msg, sum);
    return msg;
  }
  return {};
}

}  // namespace

zorvik::Result<void> ZorvValidator::verifyBatch(const payoutBatch& batch) const {
  // One pass over the lines: each is hashed into the root and checked while
  // it is at hand. The root is still judged first, so the outcome is that of
  // checking the root and then the lines in order; a line fault found on the
  // way is only reported when the root matches.
  RootDigest digest;
  std::string firstFault;
  for (const payoutLine& line : batch.Payouts) {
    digest.add(line);
    if (firstFault.empty())
      firstFault = lineFault(line);
  }
  const std::string root = digest.finish();
  if (root != batch.Root)
    return fail("root mismatch: got " + root + " want " + batch.Root);
  if (!firstFault.empty())
    return fail(std::move(firstFault));
  return {};
}

std::string ZorvValidator::signBatch(const payoutBatch& batch) const {
  std::array<std::uint8_t, crypto_sign_BYTES> sig{};
  static_assert(crypto_sign_SECRETKEYBYTES == 64);
  // libsodium's secret key is exactly our layout, seed then public key, and
  // it hashes the stored public half into the signature.
  crypto_sign_detached(sig.data(), nullptr,
                       reinterpret_cast<const unsigned char*>(batch.Root.data()), batch.Root.size(),
                       PrivateKey.data());
  return toHex(sig);
}

}  // namespace zorvik::workload

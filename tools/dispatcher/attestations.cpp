/*
 * Decodes what nodes report about batches, judges each report and keeps the latest one per
 * provider and batch. A request body goes through decode(), then attestationProblem(), whose rules
 * on key and signature text record() relies on, and then record(), which reaches a verdict, hands
 * it to the writer and only then changes the book. The book holds two maps under one mutex: the
 * attestations by batch and provider, and each provider's first key. attested() and list() read
 * the same maps, and attestationLogLine() words the result that record() returned.
 */
#include "tools/dispatcher/attestations.h"

#include <array>

#include "base/hex.h"
#include "dispatcher/json_read.h"
#include "tools/dispatcher/shown.h"
#include "workload/validator.h"

namespace zorvik::localdispatcher {
namespace {

// `hex` as N bytes when it is exactly 2N lowercase hexadecimal digits.
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> lowerHex(std::string_view hex) {
  // The exact length is checked first, so the loop can index both digits of every pair without a
  // bounds check.
  if (hex.size() != 2 * N)
    return std::nullopt;
  std::array<std::uint8_t, N> out{};
  for (std::size_t i = 0; i < N; ++i) {
    const char hi = hex[2 * i];
    const char lo = hex[2 * i + 1];
    // Capitals are refused so that a key has a single spelling: record() compares keys as text,
    // and the same key in another case would count as a changed one.
    if ((hi >= 'A' && hi <= 'F') || (lo >= 'A' && lo <= 'F'))
      return std::nullopt;
    const int h = hexDigitValue(hi);
    const int l = hexDigitValue(lo);
    if (h < 0 || l < 0)
      return std::nullopt;
    // The first digit is the high half: "af" gives 10 * 16 + 15 = 175.
    out[i] = static_cast<std::uint8_t>(h * 16 + l);
  }
  return out;
}

}  // namespace

Result<void> decode(std::string_view body, BatchRequest& out) {
  // Built once, on the first call, and then shared by all later ones; the language makes this
  // initialization thread-safe.
  static const auto schema = dispatcher::RecordSchema<BatchRequest>("BatchRequest")
                                 .field("provider_id", &BatchRequest::ProviderID);
  return dispatcher::readJSON(body, schema, out);
}

Result<void> decode(std::string_view body, Attestation& out) {
  static const auto schema = dispatcher::RecordSchema<Attestation>("Attestation")
                                 .field("provider_id", &Attestation::ProviderID)
                                 .field("epoch", &Attestation::Epoch)
                                 .field("root", &Attestation::Root)
                                 .field("public_key", &Attestation::PublicKey)
                                 .field("signature", &Attestation::Signature)
                                 .field("error", &Attestation::Error);
  return dispatcher::readJSON(body, schema, out);
}

std::optional<std::string> attestationProblem(const Attestation& a) {
  if (a.Root.empty())
    return "root is required: the root that the batch states";
  if (!lowerHex<32>(a.PublicKey))
    return "public_key must be 64 lowercase hexadecimal digits: the validator's Ed25519 "
           "public key";
  // Equal emptiness covers both wrong cases at once: both texts given, or neither.
  if (a.Signature.empty() == a.Error.empty())
    return "give either \"signature\" (the batch verified and its root was signed) or "
           "\"error\" (the batch failed verification), not both and not neither";
  if (!a.Signature.empty() && !lowerHex<64>(a.Signature))
    return "signature must be 128 lowercase hexadecimal digits: the Ed25519 signature of the "
           "root text";
  return std::nullopt;
}

std::string_view verdictName(Verdict v) {
  switch (v) {
    case Verdict::SignatureValid:
      return "signature valid";
    case Verdict::SignatureInvalid:
      return "signature invalid";
    case Verdict::KeyChanged:
      return "public key changed";
    case Verdict::Refused:
      return "refused";
  }
  // Reached only by a value that is none of the enumerators; the switch has no default, so a
  // compiler can warn when a new verdict is not handled.
  return "refused";
}

// Searches by way of verdictName(), so the two directions cannot disagree; a new verdict must also
// be added to this list to be found.
std::optional<Verdict> verdictNamed(std::string_view name) {
  for (const Verdict v : {Verdict::SignatureValid, Verdict::SignatureInvalid, Verdict::KeyChanged,
                          Verdict::Refused}) {
    if (verdictName(v) == name)
      return v;
  }
  return std::nullopt;
}

AttestationBook::AttestationBook(std::vector<AttestationView> kept, AttestationWriter writer)
    : writer_(std::move(writer)) {
  for (AttestationView& v : kept) {
    // try_emplace leaves an existing key alone, so a provider with several kept attestations gets
    // the FirstKey of the earliest one in `kept`.
    firstKeys_.try_emplace(v.Attestation.ProviderID, v.FirstKey);
    auto& batch = batches_[BatchKey{v.Attestation.Epoch, v.Attestation.Root}];
    // The name is copied out because the entry that holds it is itself moved into the map by the
    // next call.
    std::string provider = v.Attestation.ProviderID;
    batch.insert_or_assign(std::move(provider), std::move(v));
  }
}

Result<AttestationBook::Recorded> AttestationBook::record(
    const Attestation& a, std::chrono::system_clock::time_point when) {
  // The signature is checked before the locks are taken: it is the slow part.
  bool signatureValid = false;
  if (!a.Signature.empty()) {
    const auto key = lowerHex<32>(a.PublicKey);
    const auto signature = lowerHex<64>(a.Signature);
    // Text that is not proper hexadecimal leaves this false, and the empty optionals are never
    // dereferenced.
    signatureValid = key && signature && workload::rootSignatureValid(a.Root, *key, *signature);
  }

  // Writers queue here, so the first key read below is still the first
  // when the entry goes in.
  std::lock_guard writing(writeMu_);
  AttestationView view;
  view.Attestation = a;
  view.ReceivedAt = when;
  {
    // This lock ends before the writer runs, so attested() and list() do not wait for a slow
    // write. A new provider's key is only noted in the view here; it enters firstKeys_ after the
    // write has succeeded.
    std::lock_guard lock(mu_);
    const auto first = firstKeys_.find(a.ProviderID);
    view.FirstKey = first != firstKeys_.end() ? first->second : a.PublicKey;
  }
  // The order matters. A refusal stays a refusal even under a new key, and a changed key outranks
  // the signature check, so a signature that is valid under the new key is still not counted.
  if (a.Signature.empty()) {
    view.Verdict = Verdict::Refused;
  } else if (view.FirstKey != a.PublicKey) {
    view.Verdict = Verdict::KeyChanged;
  } else {
    view.Verdict = signatureValid ? Verdict::SignatureValid : Verdict::SignatureInvalid;
  }
  if (writer_) {
    // Returning here leaves both maps untouched, so a failed write does not fix a provider's first
    // key either.
    if (Result<void> kept = writer_(view); !kept)
      return fail(kept.error());
  }

  std::lock_guard lock(mu_);
  const std::string& firstKey = firstKeys_.try_emplace(a.ProviderID, a.PublicKey).first->second;
  auto& batch = batches_[BatchKey{a.Epoch, a.Root}];
  batch.insert_or_assign(a.ProviderID, view);

  Recorded r;
  r.Verdict = view.Verdict;
  r.FirstKey = firstKey;
  // Counted afresh because a replacement can lower the number: with two valid signatures, a later
  // refusal from one of those providers leaves one.
  for (const auto& [provider, v] : batch) {
    if (v.Verdict == Verdict::SignatureValid)
      ++r.ValidSignatures;
  }
  return r;
}

bool AttestationBook::attested(std::string_view provider, std::int64_t epoch,
                               std::string_view root) const {
  std::lock_guard lock(mu_);
  const auto batch = batches_.find(BatchKey{epoch, std::string(root)});
  // A refusal or an invalid signature counts as attested too; the verdict is not looked at.
  return batch != batches_.end() && batch->second.find(provider) != batch->second.end();
}

std::vector<AttestedBatch> AttestationBook::list() const {
  std::vector<AttestedBatch> out;
  // Everything is copied under the lock, so the result is one consistent state that the caller can
  // use without it. The order comes from the maps' own sorting.
  std::lock_guard lock(mu_);
  out.reserve(batches_.size());
  for (const auto& [key, byProvider] : batches_) {
    AttestedBatch b;
    b.Epoch = key.first;
    b.Root = key.second;
    for (const auto& [provider, view] : byProvider) {
      b.Attestations.push_back(view);
      if (view.Verdict == Verdict::SignatureValid)
        ++b.ValidSignatures;
    }
    out.push_back(std::move(b));
  }
  return out;
}

std::string attestationLogLine(const Attestation& a, const AttestationBook::Recorded& r,
                               std::int64_t nodes, bool served) {
  std::string line = "epoch " + std::to_string(a.Epoch) + ": ";
  appendShown(line, a.ProviderID);
  switch (r.Verdict) {
    case Verdict::SignatureValid:
      line += " signed, signature valid";
      break;
    case Verdict::SignatureInvalid:
      line += " signed, signature INVALID: not a signature of root " + shownCapped(a.Root) +
              " by public key " + a.PublicKey;
      break;
    case Verdict::KeyChanged:
      line += " signed with another public key than it attested with first (first " + r.FirstKey +
              ", now " + a.PublicKey + "): not counted";
      break;
    case Verdict::Refused:
      line += " refused the batch: " + shownCapped(a.Error);
      // The verdict says nothing of a changed key when the node refused, so the line adds it here.
      if (r.FirstKey != a.PublicKey) {
        line += "; its public key changed (first " + r.FirstKey + ", now " + a.PublicKey + ")";
      }
      break;
  }
  line += " (" + std::to_string(r.ValidSignatures) + " of " + std::to_string(nodes) + " nodes)";
  if (!served) {
    line += "; no batch with root " + shownCapped(a.Root) + " is handed out here";
  }
  return line;
}

}  // namespace zorvik::localdispatcher

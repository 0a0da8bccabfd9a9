// What the nodes told the local dispatcher about the batches: their
// signatures and refusals, checked as they arrive.
//
// The wire records of the validator endpoints (see service.h):
//
//   POST /v1/validator/batch         {"provider_id":…}
//   POST /v1/validator/attestation   {"provider_id":…,"epoch":N,"root":…,
//                                     "public_key":…,"signature":…}
//                                 or {"provider_id":…,"epoch":N,"root":…,
//                                     "public_key":…,"error":…}
//
// read by the node's JSON reader (dispatcher/json_read.h), with its rules.
//
// Each attestation is judged:
//  - a signature is checked as the Ed25519 signature of the root text by the
//    attested public key (workload::rootSignatureValid);
//  - the public key is compared with the one that the provider attested with
//    first (kept for as long as the dispatcher runs, across registrations);
//    a provider whose key changed is reported and its signature not counted.
// A batch is known by its epoch and root. A provider's later attestation of
// the same batch replaces its earlier one (a node sends one again when it
// missed the answer). Without a writer nothing is persisted; with one (--db,
// store.h) every attestation is written, with the key its provider attested
// with first, before it is answered, and the book starts from what was
// written.
//
// Thread-safety: every member function may be called from any thread; the
// state sits under one mutex, held only for in-memory work. Attestations
// queue on a second one while they are written, so that the database and
// the book agree.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace zorvik::localdispatcher {

// Body of POST /v1/validator/batch.
struct BatchRequest {
  std::string ProviderID;
};

// Body of POST /v1/validator/attestation: exactly one of Signature and Error
// is set (not empty).
struct Attestation {
  std::string ProviderID;
  std::int64_t Epoch = 0;
  std::string Root;
  std::string PublicKey;  // 64 lowercase hex digits
  std::string Signature;  // 128 lowercase hex digits: the batch verified and was signed
  std::string Error;      // the node's verification message: it refused the batch
};

// Reads the first JSON value of `body` into `out` (at its zero value).
[[nodiscard]] Result<void> decode(std::string_view body, BatchRequest& out);
[[nodiscard]] Result<void> decode(std::string_view body, Attestation& out);

// What is wrong with a decoded attestation whose provider_id is set, as the
// text of a 400 answer; nothing when it can be judged.
[[nodiscard]] std::optional<std::string> attestationProblem(const Attestation& a);

enum class Verdict {
  SignatureValid,
  SignatureInvalid,  // not the signature of the root by the attested key
  KeyChanged,        // another key than the provider attested with first
  Refused,           // the node did not sign: the batch failed its checks
};

// The listing's name of a verdict: "signature valid", "signature invalid",
// "public key changed", "refused".
[[nodiscard]] std::string_view verdictName(Verdict v);
// The verdict of a name verdictName() gives; nothing for any other text.
[[nodiscard]] std::optional<Verdict> verdictNamed(std::string_view name);

// One provider's latest attestation of one batch.
struct AttestationView {
  localdispatcher::Attestation Attestation;
  localdispatcher::Verdict Verdict = localdispatcher::Verdict::Refused;
  std::string FirstKey;  // the key the provider attested with first
  std::chrono::system_clock::time_point ReceivedAt;
};

// A batch with its attestations, ordered by provider identifier.
struct AttestedBatch {
  std::int64_t Epoch = 0;
  std::string Root;
  std::vector<AttestationView> Attestations;
  std::int64_t ValidSignatures = 0;  // attestations with Verdict::SignatureValid
};

// Writes one attestation as judged (replacing the provider's earlier one of
// the same batch); an error means that it was not kept.
using AttestationWriter = std::function<Result<void>(const AttestationView&)>;

class AttestationBook {
 public:
  // Starts with the attestations `kept` (each provider's first key is the
  // FirstKey they carry) and writes every new one through `writer` (null:
  // memory only).
  explicit AttestationBook(std::vector<AttestationView> kept = {}, AttestationWriter writer = {});
  AttestationBook(const AttestationBook&) = delete;
  AttestationBook& operator=(const AttestationBook&) = delete;

  struct Recorded {
    localdispatcher::Verdict Verdict = localdispatcher::Verdict::Refused;
    std::string FirstKey;              // differs from the attested one for KeyChanged
    std::int64_t ValidSignatures = 0;  // of this batch, this attestation included
  };
  // Judges an attestation that attestationProblem() passed and keeps it;
  // fails, changing nothing, when the writer cannot keep it.
  [[nodiscard]] Result<Recorded> record(const Attestation& a,
                                        std::chrono::system_clock::time_point when);

  // Whether `provider` has attested the batch (epoch, root) in any way.
  [[nodiscard]] bool attested(std::string_view provider, std::int64_t epoch,
                              std::string_view root) const;

  // Every batch that has an attestation, ordered by epoch, then root.
  [[nodiscard]] std::vector<AttestedBatch> list() const;

 private:
  using BatchKey = std::pair<std::int64_t, std::string>;

  const AttestationWriter writer_;
  std::mutex writeMu_;  // held by record() from its judgement to its entry
  mutable std::mutex mu_;
  // State below is protected by mu_.
  std::map<BatchKey, std::map<std::string, AttestationView, std::less<>>, std::less<>> batches_;
  std::map<std::string, std::string, std::less<>> firstKeys_;  // provider -> public key
};

// The log line of one recorded attestation (without date or line end), e.g.
//   epoch 42: prov-1 signed, signature valid (2 of 3 nodes)
//   epoch 9: prov-1 refused the batch: "root mismatch: got … want …" (0 of 3 nodes)
// "(N of M nodes)": the valid signatures of this batch so far, of the
// `nodes` providers registered now. `served` is false for a batch that this
// dispatcher does not hand out, which the line then says. Outside texts are
// shown by shownCapped() (shown.h).
[[nodiscard]] std::string attestationLogLine(const Attestation& a,
                                             const AttestationBook::Recorded& r, std::int64_t nodes,
                                             bool served);

}  // namespace zorvik::localdispatcher

// The validator's batch source over the dispatcher link: the pending batch
// is fetched from the dispatcher and read as it arrives, and every verdict
// goes back to it as a signed attestation.
//
//  - Fetch: POST <dispatcher>/v1/validator/batch with the worker token as
//    bearer credential and {"provider_id":…}. 204: nothing pending (no
//    batch, no error). 200: the
//    body is one batch in the batch-file form (workload/batch_file.h), read
//    by the batch-file reader as it arrives. Any other status (3xx included:
//    nothing is redirected) is an error, quoted by answerStatusError.
//  - Attest: POST <dispatcher>/v1/validator/attestation, same credential,
//    {"provider_id","epoch","root","public_key","signature"} for a batch
//    that verified, or with "error" (the failure's message) in place of
//    "signature" for one that did not; any 2xx answer accepts it. Sent for
//    every batch whose epoch and root were read.
//  - Nothing signed is lost: an attestation is kept in the ledger
//    (ledger.h) until accepted, and those waiting go out, oldest first,
//    before each fetch; a restart finds them in the state directory.
//  - Never two roots for one epoch: once an epoch is signed, a batch of that
//    epoch with another root is withdrawn before it is judged (logged once,
//    attested with an "error"), and one with the same root is withdrawn too,
//    its stored attestation sent again: the run then counts as one without
//    a batch.
//  - Limits of a fetch (the transfer fails past them): StreamLimits.
//
// Faults are logged when they first happen or change ("batches: …"), not on
// every run. Used by the validator's run alone: one call at a time, on the
// scheduling task. Its HTTP client is its own, so a long transfer never
// holds up a heartbeat.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <utility>

#include "base/error.h"
#include "batches/ledger.h"
#include "batches/source_health.h"
#include "dispatcher/credential.h"
#include "dispatcher/http_transport.h"
#include "workload/validator.h"

namespace zorvik::batches {

inline constexpr std::string_view kBatchPath = "/v1/validator/batch";
inline constexpr std::string_view kAttestationPath = "/v1/validator/attestation";
// The ledger's file name in the state directory.
inline constexpr std::string_view kLedgerFile = "batch-ledger.txt";

struct DispatcherSourceOptions {
  std::string DispatcherURL;  // base URL; the paths are appended as they are
  std::string ProviderID;
  std::string WorkerToken;  // from the registration answer
  // The worker token shared with the heartbeat loop, which replaces it when
  // it registers again; read for every request. Null: WorkerToken serves.
  std::shared_ptr<const dispatcher::Credential> Credential;
  std::string PublicKey;  // the validator key's public half, 64 lowercase hex characters
  std::string StateDir;   // where the ledger lives
  // Where the source says it cannot work (kinds "record" and "fetch"); null:
  // nothing reported.
  std::shared_ptr<SourceHealth> Health;
  // A fetch's limits. Tests shorten them.
  dispatcher::HttpClient::StreamLimits FetchLimits{};
  // An attestation's limits: the same, but at most a minute in all.
  dispatcher::HttpClient::StreamLimits AttestLimits{
      std::uint64_t{2} << 30, 64 << 10, std::chrono::seconds(30), std::chrono::seconds(60)};
};

class DispatcherSource : public workload::BatchSource {
 public:
  explicit DispatcherSource(DispatcherSourceOptions options);
  ~DispatcherSource() override;

  // Loads the ledger on first use (a ledger that cannot be read makes every
  // call fail until it can, so that no epoch is signed twice), sends the
  // attestations waiting, then fetches.
  [[nodiscard]] Result<std::unique_ptr<workload::SuppliedBatch>> next(
      std::stop_token stop) override;

  // The ledger as it stands, for tests.
  [[nodiscard]] const Ledger& ledger() const { return ledger_; }

 private:
  class Batch;
  class BodySource;

  // What the ledger says of a batch of `epoch` with `root`.
  enum class Standing { New, SignedSame, SignedOther };
  [[nodiscard]] Standing standing(std::int64_t epoch, const std::string& root) const;
  // Acts on a batch withdrawn for its standing (sends the stored
  // attestation again, or logs and attests the refusal).
  void withdraw(Standing standing, std::int64_t epoch, const std::string& root);
  void settle(const workload::BatchHeader& header, const workload::BatchVerdict& verdict);

  [[nodiscard]] std::string attestation(std::int64_t epoch, std::string_view root,
                                        const workload::BatchVerdict& verdict) const;
  // Sends the waiting attestations, oldest first, until one is not accepted.
  void sendWaiting();
  [[nodiscard]] Result<void> send(const std::string& body);
  // The worker token to send now.
  [[nodiscard]] std::string token() const;
  void keep(Result<void> written);

  // Logs `error` under `what` unless it is the fault last logged for `what`;
  // cleared() forgets it once the operation succeeds again.
  void fault(std::optional<std::string>& last, std::string_view what, const Error& error);
  // Tells options_.Health that `kind` is at fault with `error`, or, with
  // null, that it works again.
  void report(std::string_view kind, const Error* error);

  DispatcherSourceOptions options_;
  std::unique_ptr<dispatcher::HttpClient> http_;
  Ledger ledger_;
  bool loaded_ = false;
  std::stop_token stop_;  // the current run's
  // Refusals logged in this process: (epoch, refused root).
  std::set<std::pair<std::int64_t, std::string>> refused_;
  std::optional<std::string> lastLoadFault_, lastFetchFault_, lastSendFault_, lastWriteFault_;
};

}  // namespace zorvik::batches

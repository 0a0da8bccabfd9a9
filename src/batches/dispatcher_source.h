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
//  - One root per epoch, recorded before signed: the signing record
//    (record/signing_record.h, beside the validator key) reserves (key,
//    epoch, root) in a committed transaction as soon as the reader has the
//    epoch and root, before the validator may sign. A batch of an epoch
//    signed or reserved with another root is withdrawn before it is judged
//    (logged once, attested with an "error"); one with the same root that
//    was signed is withdrawn too, its stored attestation sent again: the run
//    then counts as one without a batch. When the reservation cannot be
//    committed (a full disk, a read-only folder, an I/O error) the batch is
//    withdrawn unjudged and nothing is signed: a fault of the source.
//  - Nothing signed is lost: a verdict's attestation is committed to the
//    record's outbox before it is sent, and the waiting ones go out, oldest
//    first, before each fetch, also after a restart. An attestation answered
//    400, 403, 404, 409, 410, 413 or 422 is set aside (kept in the record,
//    logged once) and the next one goes out; 401 waits for a new worker
//    token; 408, 429, 5xx, any other status and transport failures are
//    retried with back-off (retry.h), honouring Retry-After.
//  - The outbox is bounded (MaxWaiting attestations, MaxWaitingBytes):
//    while it is full no batch is fetched, so nothing is signed that cannot
//    be queued.
//  - The record's key: a key made in this run is entered at once; a loaded key
//    the record does not know is not used for signing (the source reports the
//    fault and what to do) unless EnterUnknownKey. A key that lives for this
//    run only (it could not be saved) has its record in memory.
//  - The batch ledger of earlier versions in the state directory
//    (record/legacy_ledger.h) is imported once when its attestations carry
//    this key, then renamed "<ledger>.imported".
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
#include <vector>

#include "base/error.h"
#include "batches/fetch_pacing.h"
#include "batches/retry.h"
#include "batches/source_health.h"
#include "dispatcher/credential.h"
#include "dispatcher/protocol.h"
#include "http/http_transport.h"
#include "platform/file_lock.h"
#include "record/signing_record.h"
#include "workload/validator.h"

namespace zorvik::batches {

using dispatcher::kAttestationPath;
using dispatcher::kBatchPath;
// The outbox's bounds: attestations waiting, and their bytes.
inline constexpr std::int64_t kMaxWaiting = 1000;
inline constexpr std::int64_t kMaxWaitingBytes = std::int64_t{16} << 20;
// The most attestations kept set aside; the oldest beyond go.
inline constexpr std::int64_t kMaxSetAside = 1000;

struct DispatcherSourceOptions {
  std::string DispatcherURL;  // base URL; the paths are appended as they are
  std::string ProviderID;
  // The worker token shared with the heartbeat loop, which replaces it when
  // it registers again; read for every request. Set by the caller (null:
  // no token is sent).
  std::shared_ptr<const dispatcher::Credential> Credential;
  std::string PublicKey;  // the validator key's public half, 64 lowercase hex characters
  std::string StateDir;   // where an earlier version's batch ledger lies
  std::string RecordDir;  // the validator key's folder: the signing record's
  // The record's lock, when start-up took it; otherwise the source takes it.
  std::shared_ptr<platform::FileLock> RecordLock;
  bool KeyMadeThisRun = false;   // the key was made by this run: entered at once
  bool RecordInMemory = false;   // the key lives for this run only
  bool EnterUnknownKey = false;  // ZORVIK_NEW_SIGNING_RECORD=1
  // The outbox's bounds. Tests lower them.
  std::int64_t MaxWaiting = kMaxWaiting;
  std::int64_t MaxWaitingBytes = kMaxWaitingBytes;
  // The back-off of attestations that were not accepted. Tests shorten it.
  std::chrono::milliseconds RetryFirst = std::chrono::seconds(1);
  std::chrono::milliseconds RetryMax = std::chrono::minutes(10);
  // Where the source says it cannot work (kinds "record", "outbox_full" and
  // "fetch"); null: nothing reported.
  std::shared_ptr<SourceHealth> Health;
  // A fetch's limits. Tests shorten them.
  http::HttpClient::StreamLimits FetchLimits{};
  // How long the validator's run without a batch waits (its noBatchWait):
  // the fetch's pacing, jitter and back-off are measured in it
  // (fetch_pacing.h). Tests shorten it, and may fix the jitter's draws.
  std::chrono::milliseconds RunWait =
      std::chrono::duration_cast<std::chrono::milliseconds>(workload::ZorvValidator::kNoBatchWait);
  FetchPacing::Random FetchRandom;
  // An attestation's limits: the same, but at most a minute in all.
  http::HttpClient::StreamLimits AttestLimits{std::uint64_t{2} << 30, 64 << 10,
                                              std::chrono::seconds(30), std::chrono::seconds(60)};
};

class DispatcherSource : public workload::BatchSource {
 public:
  explicit DispatcherSource(DispatcherSourceOptions options);
  ~DispatcherSource() override;

  // Opens the record on first use (a record that cannot be opened, or a key it
  // does not know, makes every call fail until that passes, so that no epoch
  // is signed twice), sends the attestations waiting, then fetches unless
  // the outbox is full.
  [[nodiscard]] Result<std::unique_ptr<workload::SuppliedBatch>> next(
      std::stop_token stop) override;

  // The record, once open; for tests.
  [[nodiscard]] record::SigningRecord* signingRecord() const { return record_.get(); }

 private:
  class Batch;
  class BodySource;
  class FetchStop;

  // Opens the record, migrates an old ledger and checks the key.
  [[nodiscard]] Result<void> openRecord();
  [[nodiscard]] Result<void> migrateLedger(record::SigningRecord& rec);
  // Judges the batch of `epoch` with `root` and reserves it when it is new.
  [[nodiscard]] Result<record::Standing> judge(std::int64_t epoch, const std::string& root);
  // Acts on a batch withdrawn for its standing (sends the stored
  // attestation again, or logs and attests the refusal).
  void withdraw(const record::Standing& standing, std::int64_t epoch, const std::string& root);
  // Drops a reservation made by a read that ended without a verdict.
  void release(std::int64_t epoch, const std::string& root);
  void settle(const workload::BatchHeader& header, const workload::BatchVerdict& verdict);

  [[nodiscard]] std::string attestation(std::int64_t epoch, std::string_view root,
                                        const workload::BatchVerdict& verdict) const;
  void enqueue(std::int64_t epoch, const std::string& body);
  // Sends the waiting attestations, oldest first, until one must wait.
  void sendWaiting();
  enum class Sent { Accepted, SetAside, WaitForToken, Retry };
  [[nodiscard]] Sent send(const record::Attestation& a);
  // The headers of every batch request (protocol.h).
  [[nodiscard]] static const std::vector<std::string>& batchHeaders();
  // Notes what the fetch's answer says about pacing and its protocol.
  void paced(const http::HttpClient::BodyStream* answer);
  // The worker token to send now.
  [[nodiscard]] std::string token() const;
  // The record failed: logged once per cause, reported each time.
  void recordFault(const Error& error);
  // The record works (again).
  void recordWorks();

  // Logs `error` under `what` unless it is the fault last logged for `what`;
  // the caller resets `last` once the operation succeeds again.
  void fault(std::optional<std::string>& last, std::string_view what, const Error& error);
  // Tells options_.Health that `kind` is at fault with `error`, or, with
  // null, that it works again.
  void report(std::string_view kind, const Error* error);

  DispatcherSourceOptions options_;
  std::unique_ptr<http::HttpClient> http_;
  std::unique_ptr<record::SigningRecord> record_;
  std::stop_token stop_;  // the current run's
  // Refusals logged in this process: (epoch, refused root).
  std::set<std::pair<std::int64_t, std::string>> refused_;
  std::optional<std::string> lastRecordFault_, lastFetchFault_, lastSendFault_, lastFullFault_;
  // The fetch's pacing, and what of it was last logged: an unreadable
  // Retry-After, an answer in another protocol version.
  FetchPacing pacing_;
  std::optional<std::string> lastPacingFault_, lastProtocolFault_;
  Backoff backoff_;
  std::chrono::steady_clock::time_point nextSend_{};
  std::optional<std::string> refusedToken_;  // the token a 401 refused
};

}  // namespace zorvik::batches

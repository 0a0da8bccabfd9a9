// The signing record: what this validator key has signed, kept in one SQLite
// database beside the key (its folder is the one thing to back up and move),
// so that the node never signs two roots for one epoch and never loses a
// signature it made.
//
// It holds, per public key it knows: how the key came to it, the epochs
// signed or reserved (each with its root), the attestations waiting to be
// sent, oldest first, and the attestations set aside (refused by the
// dispatcher for good). Every change is one transaction committed with full
// synchronous writes (write-ahead log): a change that returned is on disk.
//
// Schema (version kSchemaVersion, kept in the file's user_version; the file is
// marked with the application_id kApplicationId):
//
//   keys(id INTEGER PRIMARY KEY, public_key TEXT UNIQUE (64 lowercase hex),
//        origin TEXT ('made' | 'imported' | 'migrated' | 'entered'),
//        added_at TEXT (RFC 3339, UTC))
//   epochs(key_id, epoch INTEGER, root TEXT, state TEXT ('reserved' | 'signed'),
//          attestation TEXT (the body that attested a signed epoch),
//          PRIMARY KEY(key_id, epoch))
//   outbox(id INTEGER PRIMARY KEY AUTOINCREMENT, key_id, epoch INTEGER,
//          body TEXT (the attestation as sent), status INTEGER (NULL while
//          waiting; the HTTP status that set it aside), reason TEXT,
//          set_aside_at TEXT)
//
// A reserved epoch counts as signed with its root: the batch source reserves
// (key, epoch, root) before the validator may sign, so a crash between the two
// never lets another root through.
//
// One process at a time: the node and zorvik-node hold the record's lock file
// (lockRecord) while they use it. Not thread-safe: one thread uses an object.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "platform/file_lock.h"

namespace zorvik::record {

// The record's file and its lock file, in the key's folder.
inline constexpr std::string_view kRecordFile = "signing-record.sqlite";
inline constexpr std::string_view kLockFile = "signing-record.lock";
inline constexpr int kSchemaVersion = 1;
inline constexpr std::int32_t kApplicationId = 0x5a6f5276;  // "ZoRv"

// How a key came into the record.
enum class KeyOrigin {
  Made,      // made by the node in a run that used this record
  Imported,  // from an interchange file (zorvik-node record import)
  Migrated,  // from the batch ledger of an earlier version
  Entered,   // a loaded key entered by ZORVIK_NEW_SIGNING_RECORD=1
};
[[nodiscard]] std::string_view originName(KeyOrigin origin);

// What the record says of a batch of one epoch and root.
struct Standing {
  enum class StandingKind {
    Reserved,    // nothing recorded for the epoch, or a reservation of this very
                 // root: reserved now, the batch may be judged
    SignedSame,  // signed with this root: `Attestation` is what attested it
                 // (an epoch imported without its attestation is Reserved:
                 // the same root may be judged and signed again, which gives
                 // the same signature)
    Other,       // signed or reserved with another root, `Root`
  };
  StandingKind Kind = StandingKind::Reserved;
  std::string Root;
  std::string Attestation;
  // Reserved: the reservation was made by this call (none stood before).
  bool Fresh = false;
};

// An attestation in the outbox.
struct Attestation {
  std::int64_t Id = 0;  // its place in the queue: a lower one goes first
  std::string PublicKey;
  std::int64_t Epoch = 0;
  std::string Body;
  std::optional<long> Status;  // set aside: the HTTP status that refused it
  std::string Reason;          // set aside: why, as logged
  std::string SetAsideAt;      // RFC 3339
};

// The waiting attestations of one key: how many, how many bytes.
struct OutboxSize {
  std::int64_t Count = 0;
  std::int64_t Bytes = 0;
};

// One key's entry in the record.
struct KeyEntry {
  std::string PublicKey;
  std::string Origin;
  std::string AddedAt;
  std::int64_t Signed = 0;    // epochs signed
  std::int64_t Reserved = 0;  // epochs reserved and not yet signed
  std::optional<std::int64_t> FirstEpoch, LastEpoch;
};

struct EpochEntry {
  std::int64_t Epoch = 0;
  std::string Root;
  bool Signed = false;      // false: reserved
  std::string Attestation;  // what attested it, where known (import: not known)
};

// A key with its epochs, as moved between records.
struct KeyEpochs {
  std::string PublicKey;
  std::vector<EpochEntry> Epochs;
  // Attestations to queue for the key: (epoch, body).
  std::vector<std::pair<std::int64_t, std::string>> Waiting;
};

// The outcome of taking the record's lock.
struct RecordLock {
  std::optional<platform::FileLock> Lock;  // held until destroyed
  // Another process holds it; `Error` then reads "signing record
  // <dir>/signing-record.sqlite is in use by another process (process ID
  // <pid>): one key must not sign in two places; stop that process first"
  // (the ID where the platform tells it).
  bool HeldElsewhere = false;
  zorvik::Error Error;  // when not held
};

// Takes the record's lock file in `dir` (created when missing).
[[nodiscard]] RecordLock lockRecord(std::string_view dir);

class SigningRecord {
 public:
  // Opens the record file at `path`, creating it (mode 0600) when missing, and
  // brings its schema to this version. The caller holds the lock. Fails on a
  // file that is no record ("<path>: not a signing record ..."), one of a
  // newer schema, a symbolic link whose target is missing, or one that
  // cannot be opened or written ("<path>: <cause>").
  [[nodiscard]] static Result<std::unique_ptr<SigningRecord>> open(const std::string& path);
  // A record in memory, for a key that lives only for this run.
  [[nodiscard]] static Result<std::unique_ptr<SigningRecord>> inMemory();

  ~SigningRecord();
  SigningRecord(const SigningRecord&) = delete;
  SigningRecord& operator=(const SigningRecord&) = delete;

  [[nodiscard]] const std::string& path() const { return path_; }

  // ---- keys ----
  [[nodiscard]] Result<bool> knowsKey(std::string_view publicKey);
  // Enters the key unless it is known already (then nothing changes).
  [[nodiscard]] Result<void> addKey(std::string_view publicKey, KeyOrigin origin);
  [[nodiscard]] Result<std::vector<KeyEntry>> keys();

  // ---- epochs ----
  // Judges a batch of `epoch` with `root` for the key and, when nothing
  // stands against it, reserves the epoch for that root in the same
  // transaction. The key must be known.
  [[nodiscard]] Result<Standing> reserve(std::string_view publicKey, std::int64_t epoch,
                                         std::string_view root);
  // The batch verified and its root was signed: the reservation becomes
  // "signed" with `attestation`, which is queued behind the others, in one
  // transaction.
  [[nodiscard]] Result<void> recordSigned(std::string_view publicKey, std::int64_t epoch,
                                          std::string_view root, std::string_view attestation);
  // The batch failed verification: its reservation of `root` is dropped
  // (nothing was signed for the epoch) and `attestation` queued, in one
  // transaction.
  [[nodiscard]] Result<void> recordRefused(std::string_view publicKey, std::int64_t epoch,
                                           std::string_view root, std::string_view attestation);
  // Drops a reservation of `root` made by a read that ended before any
  // verdict (nothing was signed); a signed epoch stays.
  [[nodiscard]] Result<void> release(std::string_view publicKey, std::int64_t epoch,
                                     std::string_view root);
  // Every epoch of the key, in epoch order.
  [[nodiscard]] Result<std::vector<EpochEntry>> epochs(std::string_view publicKey);
  // Enters keys with their signed epochs (import, migration) in one
  // transaction, after checking them all: another root for an epoch the record
  // holds refuses the whole set ("epoch <n> of key <k>: the record holds root
  // <a>, the file root <b>; nothing was imported"); an epoch it holds with the
  // same root is left as it is. A reservation counts as a signature here too.
  // Keys new to the record come in with `origin`.
  [[nodiscard]] Result<void> importKeys(const std::vector<KeyEpochs>& keys, KeyOrigin origin);

  // ---- the outbox ----
  // Queues `body` for the key unless the very same body waits or was set
  // aside already.
  [[nodiscard]] Result<void> enqueue(std::string_view publicKey, std::int64_t epoch,
                                     std::string_view body);
  [[nodiscard]] Result<OutboxSize> waitingSize(std::string_view publicKey);
  // The oldest waiting attestations of the key, at most `limit`.
  [[nodiscard]] Result<std::vector<Attestation>> waiting(std::string_view publicKey,
                                                         std::int64_t limit);
  // The dispatcher accepted it.
  [[nodiscard]] Result<void> sent(std::int64_t id);
  // The dispatcher will never accept it: kept, out of the queue; of those
  // kept so, the oldest beyond `keep` go.
  [[nodiscard]] Result<void> setAside(std::int64_t id, long status, std::string_view reason,
                                      std::int64_t keep = 1000);
  [[nodiscard]] Result<std::vector<Attestation>> setAsideList();
  // Every waiting attestation of every key, oldest first (record show).
  [[nodiscard]] Result<std::vector<Attestation>> allWaiting();

 private:
  struct Impl;
  SigningRecord(std::string path, std::unique_ptr<Impl> impl);
  [[nodiscard]] Result<void> prepare();
  [[nodiscard]] Result<std::int64_t> keyId(std::string_view publicKey);
  // The verdict's change to the epoch (signed, or its reservation dropped)
  // and its attestation queued, in one transaction.
  [[nodiscard]] Result<void> settle(std::string_view publicKey, std::int64_t epoch,
                                    std::string_view root, std::string_view attestation,
                                    bool signedIt);

  std::string path_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zorvik::record

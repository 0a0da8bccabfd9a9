// The batch ledger of earlier versions, in the state directory: the epochs
// the batch source had signed, each with its root and its attestation, and
// the attestations that the dispatcher had not accepted yet, oldest first.
// The signing record (signing_record.h) replaced it: the node reads it once,
// to migrate it, and never writes it; its writer stays for the benchmark that
// sets the two side by side.
//
// One text file, replaced whole and atomically (platform::writeFileAtomic)
// on every change, so that a crash leaves either the old or the new state.
// Its lines:
//
//   zorvik batch ledger 1
//   signed <epoch> <root> <attestation>
//   outbox <attestation>
//
// <epoch> a signed 64-bit decimal, <root> 64 lowercase hexadecimal
// characters, <attestation> the JSON body as sent (one line: the JSON writer
// escapes every control character). "signed" lines come first, in the order
// the epochs were signed; "outbox" lines in the order they are to be sent.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zorvik::record {

// The ledger's file name in the state directory.
inline constexpr std::string_view kLedgerFile = "batch-ledger.txt";

struct SignedEpoch {
  std::int64_t Epoch = 0;
  std::string Root;
  std::string Attestation;  // the body that attested it
};

// Not thread-safe; the batch source uses it from one task.
class Ledger {
 public:
  // The ledger kept in the file at `path`; nothing is read yet.
  explicit Ledger(std::string path);

  // Reads the file; a missing file is an empty ledger. Fails, leaving the
  // ledger empty, on a file that cannot be read or breaks the form above
  // ("<path>: line <n>: <what>"); the file is then left as it is.
  [[nodiscard]] Result<void> load();

  [[nodiscard]] const std::string& path() const { return path_; }

  // The epoch's record, or nullptr when it has not been signed.
  [[nodiscard]] const SignedEpoch* signedEpoch(std::int64_t epoch) const;

  // The epochs signed, in the order they were.
  [[nodiscard]] const std::vector<SignedEpoch>& signedEpochs() const { return signed_; }

  // The attestations waiting to be sent, oldest first.
  [[nodiscard]] const std::deque<std::string>& outbox() const { return outbox_; }

  // Each change takes effect in memory at once and is then written out; the
  // error is that of writing (the change stays in memory, and the next
  // successful write carries it).
  //
  // Records `epoch` as signed with `root` and queues its attestation.
  [[nodiscard]] Result<void> recordSigned(std::int64_t epoch, std::string root,
                                          std::string attestation);
  // Queues an attestation behind the others, unless the very same body is
  // already waiting.
  [[nodiscard]] Result<void> enqueue(std::string attestation);
  // Drops the oldest waiting attestation (the dispatcher accepted it).
  [[nodiscard]] Result<void> dropOldest();

  // The file's text for the current state.
  [[nodiscard]] std::string text() const;

 private:
  [[nodiscard]] Result<void> save() const;

  std::string path_;
  std::vector<SignedEpoch> signed_;
  std::deque<std::string> outbox_;
};

}  // namespace zorvik::record

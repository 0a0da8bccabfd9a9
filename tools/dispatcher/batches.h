// The batch files that the local dispatcher hands out to nodes.
//
// A batch file is a regular file in the batches directory whose name ends in
// ".json" and does not begin with a dot, in the form that zorvik-batch reads
// (workload/batch_file.h). Files are handed out in name order (byte order of
// the names, so "01-…" before "02-…"). Each file is read once when it is first
// seen, and again when its size or modification time changes: its epoch, root
// and number of lines are kept, and the node's own checks are run over it so
// that the log and the listing say what a node should answer.
//
// The directory is looked at again on every call to rescan(), so a producer
// may add batches while the dispatcher runs. It should write a new batch under a
// name that is not served (e.g. "next.json.tmp") and rename it into place: a
// file that is still being written reads as a broken batch and is skipped
// until it changes. A file that changes after it was handed out makes nodes
// attest a root the dispatcher did not announce (the listing shows it apart).
//
// Each batch is logged once as it is read (epoch, root, payouts, whether it
// verifies, and a warning when its epoch or root come after its payouts).
//
// Skipped, with one log line when first seen: a file that is not a batch, one
// without "epoch" or "root", and one with the epoch and root of a file earlier
// in name order (the same batch twice).
//
// Thread-safety: every member function may be called from any thread. A file
// is read by the first caller that sees it, outside the lock; a concurrent
// caller waits for that reading rather than reading the file again.
#pragma once

#include <chrono>
#include <cstdint>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/error.h"

namespace zorvik::localdispatcher {

// One batch that can be handed out.
struct BatchFile {
  std::string Name;  // the file's name in the directory
  std::string Path;  // the directory joined with the name
  std::int64_t Epoch = 0;
  std::string Root;  // as the file states it
  std::int64_t Lines = 0;
  // The outcome of the node's checks over the file: empty when it verifies,
  // else the node's error text ("root mismatch: got … want …").
  std::string Problem;
  // The file states its epoch or root only after its first payout line: a
  // node then reads the whole file before it can tell that it has judged the
  // batch already. Its log line warns.
  bool HeaderAfterPayouts = false;
};

// What the first reading of a file found: the batch, or why it is skipped.
// Exposed for tests.
struct BatchReading {
  std::optional<BatchFile> Batch;
  std::string Skipped;  // why there is no batch: the reader's error text
};

// Reads the batch file at `path` (named `name`) as a stream, whatever its
// size. Pure apart from reading the file.
[[nodiscard]] BatchReading readBatch(const std::string& path, const std::string& name);

class BatchShelf {
 public:
  // `dir` must name a readable directory (checkDirectory).
  explicit BatchShelf(std::string dir);

  BatchShelf(const BatchShelf&) = delete;
  BatchShelf& operator=(const BatchShelf&) = delete;

  // Fails with what is wrong with `dir` and what to do, when it is not a
  // directory that can be listed.
  [[nodiscard]] static Result<void> checkDirectory(const std::string& dir);

  [[nodiscard]] const std::string& directory() const { return dir_; }

  // The batches of the directory as it is now, in name order, each (epoch,
  // root) once. A directory that cannot be listed any more gives none and a
  // log line.
  //
  // Every call lists the directory and reads each served file's size and
  // modification time (so one call per fetch and per attestation): that is
  // what sees a file rewritten in place, which leaves the directory's own
  // time as it was. A file is read again only when its size or time
  // changed; one that has not is not opened.
  [[nodiscard]] std::vector<BatchFile> rescan();

 private:
  // What identifies one version of a file.
  struct FileStamp {
    std::uintmax_t Size = 0;
    std::int64_t Modified = 0;  // file time in the file system's ticks
    friend bool operator==(const FileStamp&, const FileStamp&) = default;
  };
  struct Slot {
    FileStamp Stamp;
    std::shared_future<BatchReading> Reading;
    bool DuplicateLogged = false;
  };
  // The served files of the directory by name.
  using Listing = std::map<std::string, FileStamp>;
  // What one rescan reads itself (the files new or changed since the last
  // look), and every served file's reading in name order.
  struct Claim {
    std::vector<std::pair<std::string, std::promise<BatchReading>>> ToRead;
    std::vector<std::pair<std::string, std::shared_future<BatchReading>>> Order;
  };

  // The served files of the directory and their stamps; `ec` is set when
  // it cannot be listed. Outside the lock.
  [[nodiscard]] Listing listServed(std::error_code& ec) const;
  // Forgets every file after a failed listing; logs the first failure.
  void forgetAll(const std::error_code& ec);
  // Forgets the files gone from `seen` and claims those new or changed, each
  // for this call only; logs when the directory can be listed again.
  [[nodiscard]] Claim claim(const Listing& seen);
  // The batches of `claimed`, each (epoch, root) once: the first in name
  // order. Waits for readings of other calls; logs each duplicate once.
  [[nodiscard]] std::vector<BatchFile> firstOfEach(const Claim& claimed);

  const std::string dir_;

  std::mutex mu_;
  // State below is protected by mu_. Keyed by file name.
  std::map<std::string, Slot> slots_;
  bool listingFailed_ = false;  // the last listing failed (logged once)
};

}  // namespace zorvik::localdispatcher

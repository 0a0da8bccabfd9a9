/*
 * Turns a directory of JSON batch files into the list of batches to hand out, opening a file only
 * when its size or modification time is new. A rescan lists the directory without the lock, then
 * claims new or changed files under mu_ by putting a shared future in each one's slot, then reads
 * them unlocked and fulfils the promises. A concurrent rescan that finds such a future waits on
 * it. The last step walks the readings in name order and drops repeated pairs of epoch and root.
 */
#include "tools/dispatcher/batches.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>
#include <utility>

#include "base/byte_source.h"
#include "base/log.h"
#include "tools/dispatcher/shown.h"
#include "workload/batch_file.h"
#include "workload/validator.h"

namespace zorvik::localdispatcher {
namespace {

namespace fs = std::filesystem;

struct CloseFile {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using FileHandle = std::unique_ptr<std::FILE, CloseFile>;

// A file read in the reader's chunks, without a buffer of its own.
class FileSource : public ByteSource {
 public:
  // setvbuf is allowed only before any other operation on the stream, so it belongs here and not
  // in read().
  FileSource(FileHandle file, std::string path) : file_(std::move(file)), path_(std::move(path)) {
    std::setvbuf(file_.get(), nullptr, _IONBF, 0);
  }

  Result<std::size_t> read(char* buf, std::size_t size) override {
    const std::size_t n = std::fread(buf, 1, size, file_.get());
    // A count of zero means either end of file or failure, and ferror tells them apart. When an
    // error cuts a read short, the bytes already obtained are returned first.
    if (n == 0 && std::ferror(file_.get()))
      return fail("read " + path_ + ": " + std::strerror(errno));
    return n;
  }

 private:
  FileHandle file_;
  std::string path_;
};

// The suffix has five characters, so the size test demands something before it: "a.json" passes,
// ".json" does not. The match is case-sensitive, and "next.json.tmp" is refused because the suffix
// must come last.
bool servedName(const std::string& name) {
  return name.size() > 5 && name.front() != '.' && name.ends_with(".json");
}

std::string describe(const BatchFile& b) {
  std::string line = "batch ";
  appendShown(line, b.Name);
  line += ": epoch " + std::to_string(b.Epoch) + ", root ";
  line += shownCapped(b.Root);
  line += ", " + std::to_string(b.Lines) + " payouts (";
  line += b.Problem.empty() ? "verifies" : "does not verify: " + shownCapped(b.Problem);
  line += ')';
  if (b.HeaderAfterPayouts) {
    line +=
        "; warn: its epoch and root come after its payouts, so a node downloads all of it "
        "before it can tell that it has judged it already: write \"epoch\" and \"root\" first";
  }
  return line;
}

// The batch file at `path` read, with its log line: the batch, or why it is
// skipped.
BatchReading readAndLog(const std::string& path, const std::string& name) {
  BatchReading reading = readBatch(path, name);
  if (reading.Batch) {
    logLine(describe(*reading.Batch));
  } else {
    logLine("batch file skipped: " + shownCapped(reading.Skipped));
  }
  return reading;
}

}  // namespace

BatchReading readBatch(const std::string& path, const std::string& name) {
  BatchReading out;
  // C does not require fopen to set errno, so clearing it keeps an earlier failure out of the
  // message below.
  errno = 0;
  FileHandle file(std::fopen(path.c_str(), "rb"));
  if (!file) {
    out.Skipped = "open " + path + ": " + std::strerror(errno);
    return out;
  }
  FileSource source(std::move(file), path);
  workload::BatchVerifier verifier;
  workload::BatchHeader read;
  bool firstLine = true;
  bool headerLate = false;
  const Result<void> done = workload::readBatchFile(
      source, name,
      [&](const workload::payoutLine& l) {
        // The header is inspected once, at the first payout, while the file is still being
        // streamed. With "epoch" first, then the payouts, then "root", read.Root is still unset
        // here and the flag becomes true. A file without payouts leaves it false.
        if (firstLine)
          headerLate = !read.Epoch || !read.Root;
        firstLine = false;
        verifier.add(l);
      },
      read);
  if (!done) {
    out.Skipped = done.error().message();
    return out;
  }
  // When both are missing, the message names "epoch", as that is tested first.
  if (!read.Epoch || !read.Root) {
    out.Skipped = name + ": no \"" + std::string(read.Epoch ? "root" : "epoch") +
                  "\"; a batch is handed out only with its epoch and root";
    return out;
  }
  BatchFile b;
  b.Name = name;
  b.Path = path;
  b.Epoch = *read.Epoch;
  b.Root = *read.Root;
  b.Lines = read.Lines;
  b.HeaderAfterPayouts = headerLate;
  // finish() needs every payout added, so it follows the whole read. A failed check does not skip
  // the batch: it is still handed out, with the error text kept for the log and the listing.
  if (Result<void> verified = verifier.finish(b.Root); !verified)
    b.Problem = verified.error().message();
  out.Batch = std::move(b);
  return out;
}

BatchShelf::BatchShelf(std::string dir) : dir_(std::move(dir)) {}

Result<void> BatchShelf::checkDirectory(const std::string& dir) {
  std::error_code ec;
  const fs::file_status status = fs::status(dir, ec);
  // A missing path can be reported through `ec` too; it is let past so that the next check can
  // answer with advice.
  if (ec && ec != std::errc::no_such_file_or_directory)
    return fail("--batches " + dir + ": " + ec.message());
  if (!fs::exists(status))
    return fail("--batches " + dir +
                ": no such directory; make it and put batch files (*.json) "
                "in it, or leave the option out");
  if (!fs::is_directory(status))
    return fail("--batches " + dir +
                ": not a directory; give the directory that holds the "
                "batch files (*.json)");
  // status() can succeed on a directory that may not be listed, so only opening it shows whether
  // it can be.
  fs::directory_iterator probe(dir, ec);
  if (ec)
    return fail("--batches " + dir + ": cannot list it: " + ec.message());
  return {};
}

std::vector<BatchFile> BatchShelf::rescan() {
  std::error_code ec;
  const Listing seen = listServed(ec);
  if (ec) {
    forgetAll(ec);
    return {};
  }
  Claim claimed = claim(seen);
  for (auto& [name, promise] : claimed.ToRead)
    promise.set_value(readAndLog((fs::path(dir_) / name).string(), name));
  // This must come after the loop: it waits on every future in `claimed`, including those whose
  // promises this very call has to fulfil.
  return firstOfEach(claimed);
}

// An error halfway through also ends the loop with `ec` set, and rescan() then drops the partial
// result. Otherwise files not yet reached would look deleted.
BatchShelf::Listing BatchShelf::listServed(std::error_code& ec) const {
  Listing seen;
  for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Errors on a single file get their own code, so one that vanishes during the scan is passed
    // over without failing the listing.
    std::error_code fileEc;
    if (!servedName(name) || !it->is_regular_file(fileEc))
      continue;
    FileStamp stamp;
    stamp.Size = it->file_size(fileEc);
    if (fileEc)
      continue;  // gone since the listing
    stamp.Modified = it->last_write_time(fileEc).time_since_epoch().count();
    if (fileEc)
      continue;
    // Directory iteration has no specified order; the map's sorting by name is what gives the name
    // order later on.
    seen.emplace(name, stamp);
  }
  return seen;
}

void BatchShelf::forgetAll(const std::error_code& ec) {
  bool first = false;
  {
    std::lock_guard lock(mu_);
    // Only the change from working to failing is logged, not each later call. Clearing the slots
    // means every file is read afresh after recovery.
    first = !listingFailed_;
    listingFailed_ = true;
    slots_.clear();
  }
  if (first) {
    logLine("cannot list the batches directory " + shownCapped(dir_) + ": " + ec.message() +
            "; no batch is handed out until it can be listed again");
  }
}

BatchShelf::Claim BatchShelf::claim(const Listing& seen) {
  Claim claimed;
  bool listedAgain = false;
  {
    std::lock_guard lock(mu_);
    listedAgain = listingFailed_;
    listingFailed_ = false;
    // Dropping a slot does not disturb a call still waiting for its reading, since that call holds
    // its own copy of the shared future.
    std::erase_if(slots_, [&](const auto& s) { return !seen.contains(s.first); });
    for (const auto& [name, stamp] : seen) {
      Slot& slot = slots_[name];
      // A slot just made by operator[] has no valid future, so new files and changed ones take the
      // same branch.
      if (!slot.Reading.valid() || !(slot.Stamp == stamp)) {
        std::promise<BatchReading> promise;
        // The future is stored before the lock is released, so another call with the same stamp
        // finds it and does not claim the file too. DuplicateLogged starts over: a changed file
        // that is still a duplicate is logged again.
        slot = Slot{stamp, promise.get_future().share(), false};
        claimed.ToRead.emplace_back(name, std::move(promise));
      }
      claimed.Order.emplace_back(name, slot.Reading);
    }
  }
  if (listedAgain)
    logLine("the batches directory " + shownCapped(dir_) + " can be listed again");
  return claimed;
}

// If 01-a.json and 02-b.json both state epoch 7 and the same root, emplace keeps the first and the
// second goes to `duplicates`.
std::vector<BatchFile> BatchShelf::firstOfEach(const Claim& claimed) {
  std::vector<BatchFile> out;
  std::map<std::pair<std::int64_t, std::string>, std::string> firstOf;
  std::vector<std::pair<std::string, std::string>> duplicates;  // name, the earlier file
  for (const auto& [name, future] : claimed.Order) {
    // get() blocks until the reading is done. The reference stays valid because `claimed` keeps
    // the shared state alive.
    const BatchReading& reading = future.get();
    if (!reading.Batch)
      continue;
    const BatchFile& b = *reading.Batch;
    const auto [first, isNew] = firstOf.emplace(std::make_pair(b.Epoch, b.Root), b.Name);
    if (isNew) {
      out.push_back(b);
    } else {
      duplicates.emplace_back(name, first->second);
    }
  }
  for (const auto& [name, earlier] : duplicates) {
    {
      std::lock_guard lock(mu_);
      const auto slot = slots_.find(name);
      // Another call may have removed the slot since the claim. Testing and setting the flag under
      // one lock keeps two concurrent calls from both logging the duplicate.
      if (slot == slots_.end() || slot->second.DuplicateLogged)
        continue;
      slot->second.DuplicateLogged = true;
    }
    std::string line = "batch file skipped: ";
    appendShown(line, name);
    line += ": the same epoch and root as ";
    appendShown(line, earlier);
    line += ", which is handed out in its place";
    logLine(line);
  }
  return out;
}

}  // namespace zorvik::localdispatcher

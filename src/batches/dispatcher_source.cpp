#include "batches/dispatcher_source.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "base/byte_source.h"
#include "base/cancel.h"
#include "base/capped_text.h"
#include "base/json_write.h"
#include "base/log.h"
#include "http/answer_error.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "record/legacy_ledger.h"
#include "workload/batch_file.h"
#include "workload/pipeline.h"

namespace zorvik::batches {
namespace {

using http::HttpClient;

// The error of an answer with a status of 300 or more, from what arrives of
// its body (at most http::kMaxErrorBody bytes, as for every call).
Error statusError(HttpClient::BodyStream& answer, std::string_view path) {
  std::string body;
  char buf[16 << 10];
  while (body.size() < http::kMaxErrorBody) {
    const auto n = answer.read(buf, std::min(sizeof buf, http::kMaxErrorBody - body.size()));
    if (!n || *n == 0)
      break;
    body.append(buf, *n);
  }
  const std::uint64_t length =
      std::max<std::uint64_t>(answer.announcedLength().value_or(0), body.size());
  return http::answerStatusError(path, answer.status(), body, length);
}

// A root as a log line shows it: a well-formed one as it stands, anything
// else the peer sent quoted and cut, so that a log line stays one line.
bool isRoot(std::string_view root) {
  return root.size() == 64 && std::all_of(root.begin(), root.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::string shownRoot(std::string_view root) {
  return isRoot(root) ? std::string(root) : quotedCapped(root);
}

// The value of `"<key>":` in an attestation the node wrote (its own JSON:
// compact, keys once), or empty.
std::string_view member(std::string_view body, std::string_view key) {
  const std::string pattern = "\"" + std::string(key) + "\":";
  const auto at = body.find(pattern);
  if (at == std::string_view::npos)
    return {};
  std::string_view rest = body.substr(at + pattern.size());
  if (!rest.empty() && rest.front() == '"') {
    rest.remove_prefix(1);
    return rest.substr(0, rest.find('"'));
  }
  return rest.substr(0, rest.find_first_of(",}"));
}

std::int64_t epochOf(std::string_view body) {
  const std::string_view text = member(body, "epoch");
  std::int64_t epoch = 0;
  std::from_chars(text.data(), text.data() + text.size(), epoch);
  return epoch;
}

// The largest batch ledger of an earlier version that is read: far above any
// that one wrote (every epoch a line of some 400 bytes).
constexpr std::uint64_t kMaxLegacyLedger = std::uint64_t{1} << 30;

// Statuses that say the dispatcher will never take the attestation as it is.
bool refusedForGood(long status) {
  switch (status) {
    case 400:
    case 403:
    case 404:
    case 409:
    case 410:
    case 413:
    case 422:
      return true;
    default:
      return false;
  }
}

// The verifier's threads from which a body is read ahead (Batch::read), and
// from which the read ahead takes the place of one of them.
constexpr unsigned kReadAheadThreads = 3;
constexpr unsigned kReadAheadInPlaceThreads = 5;
static_assert(kReadAheadInPlaceThreads >= kReadAheadThreads, "in place implies read ahead");

// Reads an answer body ahead on a thread of its own, into a ring of a few
// blocks, so that the network's receive path (the system calls, and on
// loopback the sender's side of TCP as well) runs beside the reader's thread,
// which also feeds the digest, instead of on it. Holds kBlocks * kBlock bytes
// at most; the transfer's own bounds and limits hold as they do for the
// stream. The stream is read from this thread alone until the destructor has
// joined it.
class ReadAhead {
 public:
  static constexpr std::size_t kBlock = std::size_t{128} << 10;
  static constexpr std::size_t kBlocks = 8;

  // `interrupt` is the stream's stop source: raised by the destructor to end
  // a read that waits on the peer.
  ReadAhead(HttpClient::BodyStream& answer, std::stop_source& interrupt)
      : answer_(answer), interrupt_(interrupt) {
    for (Block& b : blocks_)
      b.Data = std::make_unique<char[]>(kBlock);
    thread_ = std::thread([this] { run(); });
  }
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;
  ~ReadAhead() {
    {
      const std::lock_guard lock(mu_);
      closing_ = true;
      if (!ended_)
        interrupt_.request_stop();
    }
    space_.notify_one();
    thread_.join();
  }

  // As BodyStream::read, from the blocks read ahead.
  [[nodiscard]] Result<std::size_t> read(char* buf, std::size_t size) {
    std::unique_lock lock(mu_);
    while (head_ == tail_ && !ended_) {
      readerWaits_ = true;
      filled_.wait(lock);
      readerWaits_ = false;
    }
    if (head_ == tail_) {
      if (failure_)
        return fail(*failure_);
      return std::size_t{0};
    }
    // The head block is the reader's until it is handed back.
    Block& b = blocks_[head_ % kBlocks];
    lock.unlock();
    const std::size_t n = std::min(size, b.Size - at_);
    std::memcpy(buf, b.Data.get() + at_, n);
    at_ += n;
    if (at_ == b.Size) {
      at_ = 0;
      lock.lock();
      ++head_;
      const bool wake = filling_;
      lock.unlock();
      if (wake)
        space_.notify_one();
    }
    return n;
  }

  // The stream's bytes read when it failed: where a failure the reader meets
  // lies in the body.
  [[nodiscard]] std::uint64_t failedAt() const {
    const std::lock_guard lock(mu_);
    return failedAt_;
  }

 private:
  struct Block {
    std::unique_ptr<char[]> Data;
    std::size_t Size = 0;
  };

  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      while (tail_ - head_ == kBlocks && !closing_) {
        filling_ = true;
        space_.wait(lock);
        filling_ = false;
      }
      if (closing_)
        return;
      // The tail block is this thread's until it is handed on.
      Block& b = blocks_[tail_ % kBlocks];
      lock.unlock();
      b.Size = 0;
      std::optional<Error> failure;
      bool end = false;
      while (b.Size < kBlock) {
        Result<std::size_t> n = answer_.read(b.Data.get() + b.Size, kBlock - b.Size);
        if (!n) {
          failure = n.error();
          break;
        }
        if (*n == 0) {
          end = true;
          break;
        }
        b.Size += *n;
      }
      const std::uint64_t at = answer_.bytesRead();
      lock.lock();
      if (b.Size > 0)
        ++tail_;
      if (failure || end) {
        ended_ = true;
        failure_ = std::move(failure);
        failedAt_ = at;
      }
      if (readerWaits_)
        filled_.notify_one();
      if (ended_)
        return;
    }
  }

  HttpClient::BodyStream& answer_;
  std::stop_source& interrupt_;
  std::array<Block, kBlocks> blocks_;
  std::size_t at_ = 0;  // read of the head block; the reader's alone

  mutable std::mutex mu_;
  std::condition_variable filled_;  // a block was handed on, or the body ended
  std::condition_variable space_;   // a block was handed back, or closing_
  // Under mu_: blocks handed back by the reader, and handed on by the thread.
  std::uint64_t head_ = 0;
  std::uint64_t tail_ = 0;
  bool ended_ = false;  // the body's end or failure follows the blocks handed on
  std::optional<Error> failure_;
  std::uint64_t failedAt_ = 0;
  bool readerWaits_ = false;
  bool filling_ = false;  // the thread waits for a block
  bool closing_ = false;
  std::thread thread_;  // last: started once the rest stands
};

}  // namespace

// A stop source for one fetch: raised with the run's stop token, and by the
// body's reader to end its read ahead.
class DispatcherSource::FetchStop {
 public:
  explicit FetchStop(std::stop_token run) : link_(std::move(run), Raise{&source_}) {}
  [[nodiscard]] std::stop_token token() const { return source_.get_token(); }
  [[nodiscard]] std::stop_source& source() { return source_; }

 private:
  struct Raise {
    std::stop_source* Source;
    void operator()() const { Source->request_stop(); }
  };
  std::stop_source source_;
  std::stop_callback<Raise> link_;
};

// The answer body as the batch reader's byte source. Before handing on more
// bytes it looks whether the epoch and root read so far withdraw the batch,
// so that a batch the ledger settles is not read on; a failure of the
// transfer reads "<path>: byte <n>: <cause>".
class DispatcherSource::BodySource : public ByteSource {
 public:
  // Past `readAheadFrom` bytes the body is read ahead on a thread of its own
  // (never, at SIZE_MAX), which the reader counts as one of its threads
  // where `inPlace` (which implies a read ahead); `interrupt` is the
  // stream's stop source.
  BodySource(DispatcherSource& owner, HttpClient::BodyStream& answer,
             const workload::BatchHeader& header, std::stop_source& interrupt,
             std::uint64_t readAheadFrom, bool inPlace)
      : owner_(owner),
        answer_(answer),
        header_(header),
        interrupt_(interrupt),
        readAheadFrom_(readAheadFrom),
        inPlace_(inPlace) {}

  [[nodiscard]] Result<std::size_t> read(char* buf, std::size_t size) override {
    if (!judged_ && header_.Epoch && header_.Root) {
      judge();
      if (withdrawn())
        return fail("the batch was withdrawn");
    }
    if (!ahead_ && answer_.bytesRead() >= readAheadFrom_)
      ahead_ = std::make_unique<ReadAhead>(answer_, interrupt_);
    auto n = ahead_ ? ahead_->read(buf, size) : answer_.read(buf, size);
    if (!n) {
      const std::uint64_t at = ahead_ ? ahead_->failedAt() : answer_.bytesRead();
      return fail(Error::wrap(std::string(kBatchPath) + ": byte " + std::to_string(at), n.error()));
    }
    return *n;
  }

  [[nodiscard]] unsigned threadsOfItsOwn() const override { return inPlace_ ? 1 : 0; }

  // Ends the read ahead: the stream is this thread's again.
  void endReadAhead() { ahead_.reset(); }

  // Asks the record once the epoch and root are known.
  void judge() {
    judged_ = true;
    standing_ = owner_.judge(*header_.Epoch, *header_.Root);
  }
  [[nodiscard]] bool judged() const { return judged_; }
  // The record stands against the batch, or could not be asked.
  [[nodiscard]] bool withdrawn() const {
    return judged_ && (!standing_ || standing_->Kind != record::Standing::StandingKind::Reserved);
  }
  [[nodiscard]] const Result<record::Standing>& standing() const { return standing_; }

 private:
  DispatcherSource& owner_;
  HttpClient::BodyStream& answer_;
  const workload::BatchHeader& header_;
  std::stop_source& interrupt_;
  const std::uint64_t readAheadFrom_;
  const bool inPlace_;
  std::unique_ptr<ReadAhead> ahead_;
  bool judged_ = false;
  Result<record::Standing> standing_;
};

class DispatcherSource::Batch : public workload::SuppliedBatch {
 public:
  Batch(DispatcherSource& owner, std::unique_ptr<FetchStop> stop,
        std::unique_ptr<HttpClient::BodyStream> answer)
      : owner_(owner), stop_(std::move(stop)), answer_(std::move(answer)) {}

  [[nodiscard]] Result<ReadEnd> read(workload::BatchVerifier& verifier,
                                     workload::BatchHeader& header) override {
    // A thread reads ahead from where the verifier spreads its work, and
    // only where it has at least two workers besides this thread: there this
    // thread's share (the digest) sets the pace, and the receive path is
    // better taken off it. With fewer, every processor is busy anyway, and a
    // third thread only adds its hand-offs. From kReadAheadInPlaceThreads on
    // the read ahead takes a worker's place (BodySource::threadsOfItsOwn):
    // there the workers outpace the digest, and a thread more than the
    // processors held the digest up whenever it took this thread's
    // processor or the read ahead's. With fewer threads the workers set the
    // pace on a file of long totals, and the thread more is the better.
    const workload::ParallelOptions& parallel = verifier.parallel();
    const unsigned threads = workload::threadsFor(parallel.Threads);
    const std::uint64_t readAheadFrom =
        threads >= kReadAheadThreads ? parallel.FileFrom : UINT64_MAX;
    BodySource body(owner_, *answer_, header, stop_->source(), readAheadFrom,
                    threads >= kReadAheadInPlaceThreads);
    Result<void> read = workload::readBatchFile(body, kBatchPath, verifier, header);
    // The transfer ends here, whatever is left of it: the client is free
    // again for the attestation.
    body.endReadAhead();
    answer_.reset();
    if (!read && owner_.stop_.stop_requested()) {
      // Shutting down: not the batch's fault, and nothing was signed.
      if (body.judged() && body.standing() && body.standing()->Fresh)
        owner_.release(*header.Epoch, *header.Root);
      return ReadEnd::Withdrawn;
    }
    // A batch that states its epoch and root after its lines is judged once
    // read, still before anything is signed.
    if (read && !body.judged() && header.Epoch && header.Root)
      body.judge();
    if (body.withdrawn()) {
      if (body.standing())
        owner_.withdraw(*body.standing(), *header.Epoch, *header.Root);
      return ReadEnd::Withdrawn;
    }
    if (!read)
      return fail(read.error());
    return ReadEnd::Complete;
  }

  void settle(const workload::BatchHeader& header, const workload::BatchVerdict& verdict) override {
    owner_.settle(header, verdict);
  }

 private:
  DispatcherSource& owner_;
  std::unique_ptr<FetchStop> stop_;  // outlives the stream
  std::unique_ptr<HttpClient::BodyStream> answer_;
};

DispatcherSource::DispatcherSource(DispatcherSourceOptions options)
    : options_(std::move(options)),
      http_(std::make_unique<HttpClient>(std::chrono::seconds(60))),
      pacing_(options_.RunWait, options_.FetchRandom),
      backoff_(options_.RetryFirst, options_.RetryMax) {}

DispatcherSource::~DispatcherSource() = default;

Result<void> DispatcherSource::openRecord() {
  std::unique_ptr<record::SigningRecord> rec;
  if (options_.RecordInMemory) {
    Result<std::unique_ptr<record::SigningRecord>> opened = record::SigningRecord::inMemory();
    if (!opened)
      return fail(Error::wrap("signing record", opened.error()));
    rec = std::move(*opened);
  } else {
    if (!options_.RecordLock) {
      record::RecordLock lock = record::lockRecord(options_.RecordDir);
      if (!lock.Lock)
        return fail(lock.Error);
      options_.RecordLock = std::make_shared<platform::FileLock>(std::move(*lock.Lock));
    }
    Result<std::unique_ptr<record::SigningRecord>> opened =
        record::SigningRecord::open(platform::joinPath({options_.RecordDir, record::kRecordFile}));
    if (!opened)
      return fail(Error::wrap("signing record", opened.error()));
    rec = std::move(*opened);
    if (Result<void> migrated = migrateLedger(*rec); !migrated)
      return migrated;
  }
  Result<bool> known = rec->knowsKey(options_.PublicKey);
  if (!known)
    return fail(Error::wrap("signing record " + rec->path(), known.error()));
  if (!*known) {
    if (options_.KeyMadeThisRun || options_.RecordInMemory) {
      if (Result<void> added = rec->addKey(options_.PublicKey, record::KeyOrigin::Made); !added)
        return fail(Error::wrap("signing record " + rec->path(), added.error()));
    } else if (options_.EnterUnknownKey) {
      if (Result<void> added = rec->addKey(options_.PublicKey, record::KeyOrigin::Entered); !added)
        return fail(Error::wrap("signing record " + rec->path(), added.error()));
      logLine("batches: entered the validator key " + options_.PublicKey +
              " into the signing record " + rec->path() +
              " as a key that has never signed (ZORVIK_NEW_SIGNING_RECORD=1); unset the "
              "variable for the next starts");
    } else {
      return fail("signing record " + rec->path() + ": the validator key " + options_.PublicKey +
                  " was made before and is not in it, so it is not used for signing (its "
                  "epochs signed elsewhere are unknown here): import the record from where the "
                  "key came from (zorvik-node record import FILE, with the node stopped), or, "
                  "for a key that has certainly never signed a batch, start the node once with "
                  "ZORVIK_NEW_SIGNING_RECORD=1");
    }
  }
  record_ = std::move(rec);
  return {};
}

Result<void> DispatcherSource::migrateLedger(record::SigningRecord& rec) {
  if (options_.StateDir.empty())
    return {};
  const std::string path = platform::joinPath({options_.StateDir, record::kLedgerFile});
  // What an earlier version's killed writes left beside it.
  (void)platform::removeStaleTempFiles(options_.StateDir, record::kLedgerFile);
  std::array<char, 1> probe{};
  const platform::FileHead head = platform::readFileHead(path, probe);
  if (head.Found == platform::FileHead::FoundKind::Nothing)
    return {};
  if (head.Found == platform::FileHead::FoundKind::File && head.Size > kMaxLegacyLedger) {
    return fail(path + " (the batch ledger of an earlier version) holds " +
                std::to_string(head.Size) + " bytes, more than a ledger can (" +
                std::to_string(kMaxLegacyLedger) +
                "): it is not imported; move it aside, then start again");
  }
  record::Ledger ledger(path);
  if (Result<void> loaded = ledger.load(); !loaded)
    return fail(Error::wrap("batch ledger of an earlier version", loaded.error()));
  record::KeyEpochs mine{options_.PublicKey, {}, {}};
  const auto ours = [&](std::string_view body) {
    return member(body, "public_key") == options_.PublicKey;
  };
  for (const record::SignedEpoch& e : ledger.signedEpochs()) {
    if (ours(e.Attestation))
      mine.Epochs.push_back(record::EpochEntry{e.Epoch, e.Root, true, e.Attestation});
  }
  for (const std::string& body : ledger.outbox()) {
    if (ours(body))
      mine.Waiting.emplace_back(epochOf(body), body);
  }
  if (mine.Epochs.empty() && mine.Waiting.empty()) {
    logLine("batches: " + path +
            " (the batch ledger of an earlier version) holds nothing of this key; it is left "
            "as it is and not imported");
    return {};
  }
  if (Result<void> imported = rec.importKeys({mine}, record::KeyOrigin::Migrated); !imported)
    return fail(Error::wrap("importing " + path, imported.error()));
  std::string renamed = path + ".imported";
  Result<bool> moved = platform::renameNoReplace(path, renamed);
  for (int n = 2; moved && !*moved && n < 10; ++n) {
    renamed = path + ".imported-" + std::to_string(n);
    moved = platform::renameNoReplace(path, renamed);
  }
  std::string tail = "renamed it " + renamed;
  if (!moved || !*moved)
    tail = "it could not be renamed (" +
           (moved ? std::string("every name is taken") : moved.error().message()) +
           "), so it is imported again at the next start, which changes nothing";
  logLine("batches: imported " + std::to_string(mine.Epochs.size()) + " signed epochs and " +
          std::to_string(mine.Waiting.size()) + " waiting attestations of " + path +
          " into the signing record " + rec.path() + "; " + tail);
  return {};
}

Result<std::unique_ptr<workload::SuppliedBatch>> DispatcherSource::next(std::stop_token stop) {
  stop_ = stop;
  if (!record_) {
    if (Result<void> opened = openRecord(); !opened) {
      recordFault(opened.error());
      return fail(opened.error());
    }
    recordWorks();
  }
  sendWaiting();
  if (stop.stop_requested())
    return fail(canceledError());

  // Nothing is fetched that could not be queued.
  Result<record::OutboxSize> queued = record_->waitingSize(options_.PublicKey);
  if (!queued) {
    recordFault(queued.error());
    return fail(queued.error());
  }
  if (queued->Count >= options_.MaxWaiting || queued->Bytes >= options_.MaxWaitingBytes) {
    Error full("the outbox is full (" + std::to_string(queued->Count) + " attestations, " +
               std::to_string(queued->Bytes) +
               " bytes waiting): no batch is fetched until the dispatcher accepts them");
    fault(lastFullFault_, "outbox", full);
    report("outbox_full", &full);
    return fail(std::move(full));
  }
  if (lastFullFault_) {
    logLine("batches: the outbox has room again; fetching batches");
    lastFullFault_.reset();
    report("outbox_full", nullptr);
  }

  // The dispatcher's pacing and the jitter (fetch_pacing.h).
  const FetchPacing::Plan plan = pacing_.beforeFetch(std::chrono::steady_clock::now());
  if (!plan.Fetch)
    return fail("no batch pending");
  if (!sleepFor(stop, plan.Jitter))
    return fail(canceledError());

  std::string request;
  json::ObjectWriter w(request);
  w.string("provider_id", options_.ProviderID);
  w.close();
  auto fetchStop = std::make_unique<FetchStop>(stop);
  auto answer = http_->postStreaming(
      fetchStop->token(), options_.DispatcherURL + std::string(kBatchPath), std::move(request),
      token(), options_.FetchLimits, batchHeaders(), {std::string(dispatcher::kProtocolHeader)});
  if (!stop.stop_requested())
    paced(answer ? answer->get() : nullptr);
  if (!answer) {
    if (!stop.stop_requested()) {
      fault(lastFetchFault_, "fetch", answer.error());
      report("fetch", &answer.error());
    }
    return fail(answer.error());
  }
  const long status = (*answer)->status();
  if (status == 204) {
    lastFetchFault_.reset();
    report("fetch", nullptr);
    return std::unique_ptr<workload::SuppliedBatch>();
  }
  if (status != 200) {
    Error error = statusError(**answer, kBatchPath);
    if (!stop.stop_requested()) {
      fault(lastFetchFault_, "fetch", error);
      report("fetch", &error);
    }
    return fail(std::move(error));
  }
  lastFetchFault_.reset();
  report("fetch", nullptr);
  return std::unique_ptr<workload::SuppliedBatch>(
      std::make_unique<Batch>(*this, std::move(fetchStop), std::move(*answer)));
}

Result<record::Standing> DispatcherSource::judge(std::int64_t epoch, const std::string& root) {
  Result<record::Standing> standing = record_->reserve(options_.PublicKey, epoch, root);
  if (!standing) {
    Error error = Error::wrap("signing record " + record_->path() + ": reserving epoch " +
                                  std::to_string(epoch) + " (nothing is signed until it can be)",
                              standing.error());
    recordFault(error);
    return fail(std::move(error));
  }
  recordWorks();
  return standing;
}

void DispatcherSource::withdraw(const record::Standing& standing, std::int64_t epoch,
                                const std::string& root) {
  if (standing.Kind == record::Standing::StandingKind::SignedSame) {
    enqueue(epoch, standing.Attestation);
  } else if (standing.Kind == record::Standing::StandingKind::Other) {
    const std::string epochText = std::to_string(epoch);
    if (refused_.emplace(epoch, root).second) {
      logLine("batches: epoch " + epochText + ": refusing root " + shownRoot(root) +
              ": the epoch was signed with root " + standing.Root);
    }
    workload::BatchVerdict refusal;
    refusal.Error = "epoch " + epochText + " was signed with root " + standing.Root +
                    "; another root is refused";
    enqueue(epoch, attestation(epoch, root, refusal));
  }
  sendWaiting();
}

void DispatcherSource::release(std::int64_t epoch, const std::string& root) {
  if (Result<void> released = record_->release(options_.PublicKey, epoch, root); !released)
    recordFault(released.error());
}

void DispatcherSource::settle(const workload::BatchHeader& header,
                              const workload::BatchVerdict& verdict) {
  // A batch that broke before its epoch and root were read cannot be named
  // in an attestation.
  if (!header.Epoch || !header.Root)
    return;
  const std::string body = attestation(*header.Epoch, *header.Root, verdict);
  // Signed: the reservation becomes the signature, and its attestation is
  // queued with it. Should that fail, the reservation stands: the same batch
  // offered again is judged and signed again (the same signature), another
  // root for the epoch is refused.
  Result<void> kept =
      verdict.Verified
          ? record_->recordSigned(options_.PublicKey, *header.Epoch, *header.Root, body)
          : record_->recordRefused(options_.PublicKey, *header.Epoch, *header.Root, body);
  if (!kept)
    recordFault(kept.error());
  else
    recordWorks();
  sendWaiting();
}

std::string DispatcherSource::attestation(std::int64_t epoch, std::string_view root,
                                          const workload::BatchVerdict& verdict) const {
  std::string body;
  json::ObjectWriter w(body);
  w.string("provider_id", options_.ProviderID);
  w.integer("epoch", epoch);
  // A root that is none (the batch then failed) may be the peer's text of any
  // length: cut, so that an attestation stays small. A verdict cuts the
  // batch's texts it quotes itself.
  w.string("root", isRoot(root) ? std::string(root) : cappedText(root));
  w.string("public_key", options_.PublicKey);
  if (verdict.Verified)
    w.string("signature", verdict.Signature);
  else
    w.string("error", verdict.Error);
  w.close();
  return body;
}

void DispatcherSource::enqueue(std::int64_t epoch, const std::string& body) {
  if (Result<void> queued = record_->enqueue(options_.PublicKey, epoch, body); !queued)
    recordFault(queued.error());
}

void DispatcherSource::sendWaiting() {
  if (!record_ || std::chrono::steady_clock::now() < nextSend_)
    return;
  if (refusedToken_) {
    if (*refusedToken_ == token())
      return;  // the token a 401 refused: wait for a new one
    refusedToken_.reset();
  }
  while (!stop_.stop_requested()) {
    Result<std::vector<record::Attestation>> waiting = record_->waiting(options_.PublicKey, 16);
    if (!waiting) {
      recordFault(waiting.error());
      return;
    }
    if (waiting->empty())
      return;
    for (const record::Attestation& a : *waiting) {
      if (stop_.stop_requested())
        return;
      switch (send(a)) {
        case Sent::Accepted:
        case Sent::SetAside:
          break;
        case Sent::WaitForToken:
        case Sent::Retry:
          return;
      }
    }
  }
}

const std::vector<std::string>& DispatcherSource::batchHeaders() {
  static const std::vector<std::string> headers{"User-Agent: " + dispatcher::batchUserAgent(),
                                                dispatcher::batchProtocolHeader()};
  return headers;
}

void DispatcherSource::paced(const HttpClient::BodyStream* answer) {
  const long status = answer != nullptr ? answer->status() : 0;
  static const std::optional<std::string> kNone;
  const std::optional<std::string>& retryAfter = answer != nullptr ? answer->retryAfter() : kNone;
  if (pacing_.answered(status, retryAfter, std::chrono::steady_clock::now(),
                       std::chrono::system_clock::now())) {
    lastPacingFault_.reset();
  } else {
    fault(lastPacingFault_, "fetch",
          Error("the dispatcher's Retry-After " + quotedCapped(*retryAfter) +
                " is neither seconds nor an HTTP date; it is ignored"));
  }
  if (answer == nullptr)
    return;
  const std::optional<std::string>& version = answer->header(dispatcher::kProtocolHeader);
  if (version && *version != dispatcher::kBatchProtocolVersion) {
    fault(
        lastProtocolFault_, "fetch",
        Error("the dispatcher answers in batch protocol version " + quotedCapped(*version) +
              ", which this node does not speak (it speaks version " +
              std::string(dispatcher::kBatchProtocolVersion) + "); the answer is read as version " +
              std::string(dispatcher::kBatchProtocolVersion) +
              ": update the node if the pool asks for a newer one"));
  }
}

DispatcherSource::Sent DispatcherSource::send(const record::Attestation& a) {
  auto answer = http_->postStreaming(stop_, options_.DispatcherURL + std::string(kAttestationPath),
                                     a.Body, token(), options_.AttestLimits, batchHeaders());
  std::optional<std::chrono::seconds> retryAfter;
  Error error;
  long status = 0;
  if (answer) {
    status = (*answer)->status();
    if (status >= 200 && status < 300) {
      if (Result<void> done = record_->sent(a.Id); !done)
        recordFault(done.error());
      backoff_.succeeded();
      if (lastSendFault_) {
        logLine("batches: the dispatcher accepts attestations again");
        lastSendFault_.reset();
      }
      return Sent::Accepted;
    }
    if (const auto& value = (*answer)->retryAfter())
      retryAfter = parseRetryAfter(*value, std::chrono::system_clock::now());
    error = statusError(**answer, kAttestationPath);
  } else {
    error = answer.error();
  }
  if (stop_.stop_requested())
    return Sent::Retry;
  if (refusedForGood(status)) {
    logLine("batches: attestation of epoch " + std::to_string(a.Epoch) +
            " set aside (kept in the signing record, not sent again): " + error.message());
    if (Result<void> done = record_->setAside(a.Id, status, error.message(), kMaxSetAside); !done) {
      recordFault(done.error());
      return Sent::Retry;
    }
    if (options_.Health)
      options_.Health->failed("attestation_set_aside");
    return Sent::SetAside;
  }
  fault(lastSendFault_, "attestation not accepted, kept to send again", error);
  if (status == 401) {
    refusedToken_ = token();
    return Sent::WaitForToken;
  }
  nextSend_ = std::chrono::steady_clock::now() + backoff_.failed(retryAfter);
  return Sent::Retry;
}

std::string DispatcherSource::token() const {
  return options_.Credential ? options_.Credential->token() : std::string();
}

void DispatcherSource::recordFault(const Error& error) {
  fault(lastRecordFault_, "record", error);
  report("record", &error);
}

void DispatcherSource::recordWorks() {
  if (lastRecordFault_) {
    lastRecordFault_.reset();
    report("record", nullptr);
  }
}

void DispatcherSource::fault(std::optional<std::string>& last, std::string_view what,
                             const Error& error) {
  if (last && *last == error.message())
    return;
  last = error.message();
  logLine("batches: " + std::string(what) + ": " + error.message());
}

void DispatcherSource::report(std::string_view kind, const Error* error) {
  if (!options_.Health)
    return;
  if (error)
    options_.Health->fault(kind, error->message());
  else
    options_.Health->recovered(kind);
}

}  // namespace zorvik::batches

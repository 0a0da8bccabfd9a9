#include "workload/line_lanes.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace zorvik::workload {

Result<std::size_t> ReplaySource::read(char* buf, std::size_t size) {
  if (backAt_ < back_.size()) {
    const std::size_t n = std::min(size, back_.size() - backAt_);
    std::memcpy(buf, back_.data() + backAt_, n);
    backAt_ += n;
    if (backAt_ == back_.size()) {
      back_.clear();
      backAt_ = 0;
    }
    return n;
  }
  if (error_)
    return tl::unexpected<Error>(*error_);
  if (ended_)
    return 0;
  Result<std::size_t> n = source_.read(buf, size);
  if (!n)
    error_ = n.error();
  else if (*n == 0)
    ended_ = true;
  return n;
}

void ReplaySource::giveBack(std::string_view bytes) {
  back_.erase(0, backAt_);
  backAt_ = 0;
  back_.insert(0, bytes);
}

void ReplaySource::fail(Error error) {
  if (!error_)
    error_ = std::move(error);
}

namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Where to cut `bytes` so that the part before holds whole items: after the
// last ',' that follows a '}' (white space between them allowed), or npos.
// A '}' and ',' inside a string fool it; the worker of the chunk then finds an
// item that runs past its end, and the general reader takes over there.
std::size_t lastCut(std::string_view bytes) {
  for (std::size_t i = bytes.rfind(','); i != std::string_view::npos && i > 0;
       i = bytes.rfind(',', i - 1)) {
    std::size_t j = i;
    while (j > 0 && isSpace(bytes[j - 1]))
      --j;
    if (j > 0 && bytes[j - 1] == '}')
      return i + 1;
  }
  return std::string_view::npos;
}

// The place at the end of `b` bytes that follow `a` bytes ending at `at`,
// both counted as texts of their own.
json::Place follow(json::Place at, json::Place b) {
  if (b.Line > 1)
    return {at.Line + b.Line - 1, b.Column};
  return {at.Line, at.Column + b.Column - 1};
}

// The verifier's threads less those the source reads on by itself (one is
// left at least): a thread that reads ahead takes a worker's processor.
unsigned threadsBeside(const ParallelOptions& options, const ByteSource& source) {
  const unsigned all = threadsFor(options.Threads);
  return all - std::min(all - 1, source.threadsOfItsOwn());
}

void scanChunk(LineLanes::Chunk& chunk) {
  chunk.Forms.clear();
  chunk.Fault.clear();
  chunk.Scan = scanLines(chunk.Input.view(), chunk.Forms, chunk.Fault);
}

}  // namespace

LineLanes::LineLanes(ReplaySource& source, BatchVerifier& verifier, BatchHeader& header)
    : source_(source),
      verifier_(verifier),
      header_(header),
      options_(verifier.parallel()),
      threads_(threadsBeside(options_, source)),
      parallelFrom_(options_.FileFrom) {}

LineLanes::~LineLanes() = default;

ScanEnd LineLanes::run(json::Lexer& lexer) {
  if (threads_ > 1 && taken_ >= parallelFrom_)
    return inParallel(lexer);
  return onThisThread(lexer);
}

ScanEnd LineLanes::onThisThread(json::Lexer& lexer) {
  forms_.clear();
  fault_.clear();
  const ScanResult scan = scanLines(lexer.held(), forms_, fault_);
  verifier_.addForms(forms_.view(), scan.Lines, fault_);
  header_.Lines += scan.Lines;
  lexer.advance(scan.Consumed, scan.End);
  taken_ += scan.Consumed;
  return scan.Stop;
}

bool LineLanes::fill(Chunk& chunk) {
  chunk.Input.clear();
  chunk.Input.append(carry_.view());
  carry_.clear();
  bool more = true;
  while (chunk.Input.size() < options_.ChunkBytes) {
    if (options_.Stop.stop_requested()) {
      source_.fail(canceledError());
      more = false;
      break;
    }
    const std::size_t want = options_.ChunkBytes - chunk.Input.size();
    char* w = chunk.Input.room(want);
    const Result<std::size_t> n = source_.read(w, want);
    if (!n || *n == 0) {
      more = false;  // the source keeps its end or failure for the reader
      break;
    }
    chunk.Input.commit(w + *n);
  }
  if (more) {
    const std::string_view bytes = chunk.Input.view();
    if (const std::size_t cut = lastCut(bytes); cut != std::string_view::npos) {
      carry_.append(bytes.substr(cut));
      chunk.Input.truncate(cut);
    }
  }
  return more;
}

ScanEnd LineLanes::inParallel(json::Lexer& lexer) {
  if (!workers_) {
    // The workers read and cut the chunks, one after the other, and read
    // their payouts; the reader's thread feeds the digest. Four slots beyond
    // the threads keep the digest fed while the workers wait to be woken.
    workers_ = std::make_unique<OrderedWorkers<Chunk>>(
        threads_ - 1, std::size_t{threads_} + 4, [this](Chunk& chunk) { return fill(chunk); },
        scanChunk);
  }
  carry_.clear();
  carry_.append(lexer.release());
  workers_->start();
  std::uint64_t taken = 0;  // from where the lexer stood
  json::Place at{1, 1};
  ScanEnd end = ScanEnd::AtItem;
  while (Chunk* done = workers_->oldest()) {
    const ScanResult& scan = done->Scan;
    verifier_.addForms(done->Forms.view(), scan.Lines, done->Fault);
    header_.Lines += scan.Lines;
    taken += scan.Consumed;
    at = follow(at, scan.End);
    if (scan.Stop == ScanEnd::AtItem && scan.Consumed == done->Input.size()) {
      workers_->retire();
      continue;
    }
    // The general reader goes on from here: what was read beyond goes back
    // to the source, in order.
    workers_->stop();
    end = scan.Stop;
    std::string back(done->Input.view().substr(scan.Consumed));
    for (std::size_t i = 1; i < workers_->inFlight(); ++i)
      back += workers_->inFlightJob(i).Input.view();
    back += carry_.view();
    carry_.clear();
    workers_->discardAll();
    source_.giveBack(back);
    // An item the workers could not take: this thread reads on for a while
    // before the pipeline is tried again, so that input that stops it often
    // costs no more than reading it on one thread.
    if (end == ScanEnd::AtItem)
      parallelFrom_ = taken_ + taken + 2 * options_.ChunkBytes;
    break;
  }
  lexer.resume(taken, at);
  taken_ += taken;
  return end;
}

}  // namespace zorvik::workload

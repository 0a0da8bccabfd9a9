// The fast ways through the payouts of a batch file that is read into a
// BatchVerifier (batch_file.h): on the reader's thread, the lane of
// line_scan.h over the lexer's buffer; past ParallelOptions::FileFrom bytes,
// the ordered pipeline, which cuts the bytes that follow into chunks at the
// ends of payout objects, has its workers read them, and feeds their forms to
// the verifier strictly in order.
//
// Either way hands back to the general reader where it stops: at the first
// item it cannot take whole (one that breaks the file's rules, so that the
// general reader reports it with its place, or one that runs past what is at
// hand), or after the last item. The bytes it read beyond that go back to the
// source (ReplaySource), so that the reader meets them, and then the source's
// end or failure, as if they had never been taken.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/byte_source.h"
#include "base/error.h"
#include "base/json_lexer.h"
#include "workload/batch_file.h"
#include "workload/batch_verifier.h"
#include "workload/line_scan.h"
#include "workload/pipeline.h"

namespace zorvik::workload {

// A byte source that hands out the bytes given back to it before those of the
// source it reads, and keeps that source's end or failure: once met, it is
// what every later read gives (after any bytes given back).
class ReplaySource : public ByteSource {
 public:
  explicit ReplaySource(ByteSource& source) : source_(source) {}

  [[nodiscard]] Result<std::size_t> read(char* buf, std::size_t size) override;
  [[nodiscard]] unsigned threadsOfItsOwn() const override { return source_.threadsOfItsOwn(); }
  // Puts `bytes` before every byte not yet read.
  void giveBack(std::string_view bytes);
  // Ends the source here with `error`, as if it had failed.
  void fail(Error error);

 private:
  ByteSource& source_;
  std::string back_;  // bytes given back, from backAt_ on
  std::size_t backAt_ = 0;
  bool ended_ = false;
  std::optional<Error> error_;
};

class LineLanes {
 public:
  // All three must outlive the lanes; `source` is the one the reader's lexer
  // reads.
  LineLanes(ReplaySource& source, BatchVerifier& verifier, BatchHeader& header);
  LineLanes(const LineLanes&) = delete;
  LineLanes& operator=(const LineLanes&) = delete;
  ~LineLanes();

  // Takes items from where `lexer` stands, at the '{' of an item of the
  // payouts array, as far as the fast ways go; the lexer then stands where
  // the general reader goes on: where an item may begin, or after an item.
  [[nodiscard]] ScanEnd run(json::Lexer& lexer);

  // A chunk of the file and what a worker made of it.
  struct Chunk {
    ByteBuffer Input;
    ByteBuffer Forms;
    std::string Fault;
    ScanResult Scan;
  };

 private:
  ScanEnd onThisThread(json::Lexer& lexer);
  ScanEnd inParallel(json::Lexer& lexer);
  // Fills `chunk` with the carried bytes and more from the source, cut after
  // the last item that ends in it; false once the source has ended. The
  // pipeline's workers call it one at a time; it alone touches the source
  // and carry_ while the pipeline runs.
  bool fill(Chunk& chunk);

  ReplaySource& source_;
  BatchVerifier& verifier_;
  BatchHeader& header_;
  const ParallelOptions& options_;
  unsigned threads_;
  std::uint64_t taken_ = 0;     // bytes of the payouts the lanes took
  std::uint64_t parallelFrom_;  // the pipeline starts once taken_ reaches this
  ByteBuffer forms_;            // this thread's lane
  std::string fault_;
  ByteBuffer carry_;                                // bytes read after the last cut
  std::unique_ptr<OrderedWorkers<Chunk>> workers_;  // made on first use
};

}  // namespace zorvik::workload

// The two ways of reading a batch file into a verdict, side by side, for the
// tests and the fuzz target that compare them: the general way (each line
// read into a payoutLine, handed on and written by appendLineForm) and the
// verifier's (the lanes of workload/line_lanes.h, on this thread or over the
// pipeline). Header only; no test framework.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/byte_source.h"
#include "workload/batch_file.h"
#include "workload/batch_verifier.h"
#include "workload/payout.h"

namespace zorvik::test {

// What reading a batch file gave.
struct BatchOutcome {
  std::string ReadError;  // empty: read whole
  std::optional<std::int64_t> Epoch;
  std::optional<std::string> Root;
  std::int64_t Lines = 0;
  std::string Verdict;  // of finish() against the general way's root: "ok" or the error
  // Only the general way fills these:
  std::string Forms;                  // the lines' forms, one after the other
  std::vector<std::size_t> FormEnds;  // where each line's form ends in Forms
  std::string LineRoot;               // the root of the lines read

  [[nodiscard]] bool operator==(const BatchOutcome& o) const {
    return ReadError == o.ReadError && Epoch == o.Epoch && Root == o.Root && Lines == o.Lines &&
           Verdict == o.Verdict;
  }
  // One line for a failure message.
  [[nodiscard]] std::string text() const {
    return "read: \"" + ReadError + "\" epoch: " + (Epoch ? std::to_string(*Epoch) : "-") +
           " root: " + Root.value_or("-") + " lines: " + std::to_string(Lines) + " verdict: \"" +
           Verdict + "\"";
  }
};

inline std::string verdictText(workload::BatchVerifier& verifier, std::string_view root) {
  const Result<void> v = verifier.finish(root);
  return v ? "ok" : v.error().message();
}

// The general way, as the node read a batch before the lanes existed.
// `piece` is the most the source hands out at once.
inline BatchOutcome readGeneral(std::string_view text, std::size_t piece = SIZE_MAX) {
  TextSource source(text, piece);
  BatchOutcome o;
  workload::BatchVerifier verifier;
  workload::RootDigest digest;
  workload::BatchHeader header;
  const Result<void> read = workload::readBatchFile(
      source, "f",
      [&](const workload::payoutLine& line) {
        verifier.add(line);
        digest.add(line);
        (void)workload::appendLineForm(o.Forms, line);
        o.FormEnds.push_back(o.Forms.size());
      },
      header);
  if (!read)
    o.ReadError = read.error().message();
  o.Epoch = header.Epoch;
  o.Root = header.Root;
  o.Lines = header.Lines;
  o.LineRoot = digest.finish();
  o.Verdict = verdictText(verifier, o.LineRoot);
  return o;
}

// The verifier's way under `parallel`, its verdict judged against `lineRoot`
// (the general way's).
inline BatchOutcome readVerifier(ByteSource& source, const workload::ParallelOptions& parallel,
                                 std::string_view lineRoot) {
  BatchOutcome o;
  workload::BatchVerifier verifier(parallel);
  workload::BatchHeader header;
  const Result<void> read = workload::readBatchFile(source, "f", verifier, header);
  if (!read)
    o.ReadError = read.error().message();
  o.Epoch = header.Epoch;
  o.Root = header.Root;
  o.Lines = header.Lines;
  o.Verdict = verdictText(verifier, lineRoot);
  return o;
}

inline BatchOutcome readVerifier(std::string_view text, const workload::ParallelOptions& parallel,
                                 std::string_view lineRoot, std::size_t piece = SIZE_MAX) {
  TextSource source(text, piece);
  return readVerifier(source, parallel, lineRoot);
}

// Options that run the pipeline on any input, in chunks of `chunkBytes`.
inline workload::ParallelOptions pipelineOn(unsigned threads, std::size_t chunkBytes) {
  workload::ParallelOptions p;
  p.Threads = threads;
  p.FileFrom = 0;
  p.ChunkBytes = chunkBytes;
  return p;
}

// Options that keep all the work on the caller's thread.
inline workload::ParallelOptions oneThread() {
  workload::ParallelOptions p;
  p.Threads = 1;
  return p;
}

}  // namespace zorvik::test

#include "workload/batch_verifier.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <utility>

#include "base/capped_text.h"
#include "workload/line_scan.h"

namespace zorvik::workload {
namespace {

// An amount with six digits after the point, as in "12.750000"; the
// infinities and NaN as "+Inf", "-Inf" and "NaN".
void appendFixed6(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  // The largest double has 309 integer digits; with sign, point and six
  // decimals it fits comfortably.
  char buf[400];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 6);
  out.append(buf, res.ptr);
}

// The forms and the first fault of a run of lines in memory, made by a
// worker.
struct LinesJob {
  std::span<const payoutLine> Lines;
  ByteBuffer Forms;
  std::string Fault;
};

void formLines(LinesJob& job) {
  job.Forms.clear();
  job.Fault.clear();
  for (const payoutLine& line : job.Lines) {
    if (hasLineForm(line)) {
      char* w = job.Forms.room(maxLineFormSize(line.ProviderID.size()));
      job.Forms.commit(writeLineForm(w, line));
    }
    if (job.Fault.empty())
      job.Fault = lineFault(line.ProviderID, line.PowZORV, line.AiZORV, line.TotalZORV);
  }
}

}  // namespace

std::string lineFault(std::string_view providerID, double pow, double ai, double total) {
  if (pow < 0 || ai < 0)
    return "negative payout for " + cappedText(providerID);
  const double sum = pow + ai;
  if (abs(sum - total) > kTotalTolerance) {
    std::string msg = "total mismatch for " + cappedText(providerID) + ": ";
    appendFixed6(msg, total);
    msg += " != ";
    appendFixed6(msg, sum);
    return msg;
  }
  return {};
}

void BatchVerifier::add(const payoutLine& line) {
  digest_.add(line);
  if (firstFault_.empty())
    firstFault_ = lineFault(line.ProviderID, line.PowZORV, line.AiZORV, line.TotalZORV);
  ++lines_;
}

void BatchVerifier::add(std::span<const payoutLine> lines) {
  const unsigned threads = lines.size() < parallel_.LinesFrom ? 1 : threadsFor(parallel_.Threads);
  if (threads <= 1) {
    for (const payoutLine& line : lines)
      add(line);
    return;
  }
  // The workers take the runs and write their forms; the caller's thread
  // feeds the digest.
  const std::size_t per = std::max<std::size_t>(1, parallel_.ChunkLines);
  std::size_t next = 0;
  const auto takeRun = [&](LinesJob& job) {
    job.Lines = lines.subspan(next, std::min(per, lines.size() - next));
    next += job.Lines.size();
    return next < lines.size();
  };
  OrderedWorkers<LinesJob> workers(threads - 1, threads + 2, takeRun, formLines);
  workers.start();
  while (LinesJob* done = workers.oldest()) {
    addForms(done->Forms.view(), static_cast<std::int64_t>(done->Lines.size()), done->Fault);
    workers.retire();
  }
}

void BatchVerifier::addForms(std::string_view forms, std::int64_t count, std::string_view fault) {
  digest_.addForms(forms);
  if (firstFault_.empty())
    firstFault_ = fault;
  lines_ += count;
}

zorvik::Result<void> BatchVerifier::finish(std::string_view statedRoot) {
  // The lines were checked while they were at hand, but the root is judged
  // first, so the outcome is that of checking the root and then the lines in
  // order; a line fault found on the way is only reported when the root
  // matches.
  const std::string root = digest_.finish();
  if (root != statedRoot)
    return fail("root mismatch: got " + root + " want " + cappedText(statedRoot));
  if (!firstFault_.empty())
    return fail(std::move(firstFault_));
  return {};
}

}  // namespace zorvik::workload

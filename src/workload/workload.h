// What the node's workloads share: the Workload interface and the Result
// record that one run of a workload reports.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>

#include "base/error.h"
#include "gpu/gpu.h"

namespace zorvik::workload {

// What a run came to, for the counters and views that tally runs: set by
// the workload (and its batch source) beside the note, which is for people
// and is never parsed.
struct Outcome {
  enum class OutcomeKind {
    None,            // the workload says nothing in this form
    NothingPending,  // no batch (also one withdrawn as already settled)
    SourceFault,     // no batch, because the batch source cannot work
    Signed,          // a batch verified and signed: Epoch and Lines
    Refused,         // a batch that failed verification: Epoch when it was read
  };
  OutcomeKind Kind = OutcomeKind::None;
  std::optional<std::int64_t> Epoch;
  std::int64_t Lines = 0;  // with Signed: the payout lines verified

  friend bool operator==(const Outcome&, const Outcome&) = default;
};

// What one run of a workload reports. Handed over by value through the result
// queue; it has no stored or wire form. An empty WorkloadName means "nothing
// to report": the scheduler does not forward such a Result.
struct Result {
  std::string WorkloadName;
  bool OK = false;              // whether the run reached its aim; the scheduler ignores it
  std::int64_t DurationMS = 0;  // whole milliseconds, truncated
  double USDCEarned = 0;
  double ZORVEarned = 0;
  std::int64_t BytesServed = 0;
  std::int64_t Tokens = 0;
  std::string Note;  // one-line description of the outcome
  workload::Outcome Outcome;

  friend bool operator==(const Result&, const Result&) = default;
};

// One kind of work the node can do. Implementations are made at start-up,
// handed to the Registry and live until the process ends.
//
// Threads: Eligible is called once, by whoever registers the workload.
// Priority is called under the registry's write lock (at every registration)
// and so must not call back into the registry. Name and Run are called from
// the scheduling task only, one run at a time.
class Workload {
 public:
  virtual ~Workload() = default;

  // Whether the workload can run on a node that offers `caps`.
  [[nodiscard]] virtual bool Eligible(gpu::Capability caps) const = 0;
  // The workload's name; also its key in the registry's disabled set.
  [[nodiscard]] virtual std::string Name() const = 0;
  // Rank in the schedule: higher runs first.
  [[nodiscard]] virtual std::int64_t Priority() const = 0;

  // One unit of work. `stop` is the daemon's cancellation signal; the run may
  // wait on it. Gives either a Result, which the scheduler forwards when it
  // bears a name, or an error, which the scheduler drops (no Result counts
  // beside an error, so the pair "result and error" is one or the other here).
  [[nodiscard]] virtual zorvik::Result<Result> Run(std::stop_token stop) = 0;
};

}  // namespace zorvik::workload

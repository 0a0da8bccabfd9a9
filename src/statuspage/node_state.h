// The node's state for people: one snapshot that the tasks update and every
// view reads (status.json, the metrics text of /metrics and metrics.prom, the
// page, /history.json, /healthz). A plain value: history.h keeps the one
// instance of a running node under its lock; the views are pure functions
// of a NodeState (statusJSON in zorvd-validator/status.h, metricsText in
// metrics_text.h, historyJSON and health in history.h).
//
// Bounded: at most kMaxBeats heartbeats and kMaxResults results are kept,
// each heartbeat's error text once, cut as base/capped_text.h cuts outside
// texts, with at most kMaxErrorTexts different texts at a time; a kept
// result's note is cut the same way. The last heartbeat and the last result
// are kept whole besides, as the status file shows them.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zorvik::statuspage {

using WallTime = std::chrono::system_clock::time_point;

inline constexpr std::size_t kMaxBeats = 8640;
inline constexpr std::size_t kMaxResults = 50;
inline constexpr std::size_t kMaxErrorTexts = 64;

// The node's facts, fixed after start-up (the period changes only on a
// re-registration).
struct NodeFacts {
  std::string ProviderID;
  std::string PublicKey;
  std::string Version;
  std::string DispatcherURL;  // already redacted
  WallTime StartedAt;
  std::int64_t HeartbeatSec = 0;
};

// What a finished batch run did, as far as the counters care.
enum class BatchOutcome { None, Signed, Refused };

// Whether the batch source can work (batches/source_health.h, as the
// command hands it over).
struct SourceState {
  struct Fault {
    std::string Kind;    // a metric label of our own: "fetch", "record", …
    std::string Reason;  // one line, its outside texts already cut
    WallTime Since;
  };
  std::optional<Fault> Oldest;                                 // null while the source is up
  std::vector<std::pair<std::string, std::int64_t>> Failures;  // by kind, since the start
};

struct NodeState {
  // One heartbeat as the timeline keeps it.
  struct Beat {
    std::int64_t At;  // unix seconds
    std::uint32_t RoundTripMS;
    std::int16_t Error;  // index into Errors, -1 for none
    bool OK;
  };
  struct ErrorText {
    std::string Text;
    std::size_t Uses = 0;  // a slot with no uses is free
  };
  struct LastBeat {
    WallTime At;
    bool OK = false;
    std::string Error;  // whole; empty when OK
  };
  struct ResultSeen {
    WallTime At;
    std::string Name;
    bool OK = false;
    std::string Note;
    std::int64_t DurationMS = 0;
  };

  explicit NodeState(NodeFacts facts = {}) : Node(std::move(facts)) {}

  // A registration succeeded; `again` after a refused heartbeat.
  void registered(WallTime at, std::int64_t heartbeatSec, bool again);
  // A heartbeat returned; `error` is empty when it succeeded.
  void heartbeat(WallTime at, bool ok, std::string_view error, std::chrono::nanoseconds roundTrip);
  // A workload Result was logged. `epoch` is the epoch signed, when one was.
  void result(WallTime at, std::string_view name, bool ok, std::string_view note,
              std::int64_t durationMS, BatchOutcome batch, std::optional<std::int64_t> epoch);
  // The batch source's state, from now on; without a call the node has no
  // batch source and shows none.
  void batchSource(SourceState state);

  NodeFacts Node;
  std::optional<WallTime> RegisteredAt;  // the last registration
  std::int64_t Registrations = 0;        // the first one included
  std::int64_t Reregistrations = 0;
  std::optional<WallTime> LastReregistration;

  std::deque<Beat> Beats;  // oldest first
  std::vector<ErrorText> Errors;
  std::unordered_map<std::string, std::int16_t> ErrorIndex;
  std::optional<LastBeat> LastHeartbeat;
  std::int64_t HeartbeatsOK = 0;
  std::int64_t HeartbeatsFailed = 0;
  std::int64_t FailedInARow = 0;  // since the last one that succeeded (or the start)
  std::optional<WallTime> LastOK;
  std::optional<WallTime> FailingSince;
  double RoundTripSum = 0;  // seconds

  std::deque<ResultSeen> Results;  // newest first, notes cut
  std::optional<ResultSeen> LastResult;
  std::deque<std::int64_t> EpochsSigned;                                   // newest first
  std::unordered_map<std::string, std::int64_t> ResultsOK, ResultsFailed;  // by workload
  std::int64_t BatchesSigned = 0;
  std::int64_t BatchesRefused = 0;

  std::optional<SourceState> Source;  // Failures sorted by kind

 private:
  std::int16_t intern(std::string_view error);
  void release(std::int16_t index);
};

}  // namespace zorvik::statuspage

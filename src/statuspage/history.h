// What the status page, /metrics and <state dir>/metrics.prom show: the
// node's facts, its recent heartbeats and workload results, and counters
// since the start. Bounded: it holds at most kMaxBeats heartbeats and
// kMaxResults results, each error text once, cut as base/capped_text.h cuts
// outside texts, with at most kMaxErrorTexts different texts at a time; a
// result's note is cut the same way. Safe to use from any
// thread.
//
// /history.json, the one JSON object the page draws (compact, keys in this
// order; times are RFC 3339 in UTC to the second):
//
//   node              object  {"provider_id","public_key","version",
//                              "dispatcher_url" (credential shown as ***),
//                              "started_at","heartbeat_sec"}
//   now               time    when the object was made
//   state             text    "online", "degraded" (heartbeats get through
//                             but the batch source cannot work), "failing"
//                             or "starting"
//   state_since       time    failing, degraded: since when; else null
//   registrations     int     registrations since the start (the first too)
//   reregistrations   int     those after a refused heartbeat
//   last_reregistration_at    time or null
//   heartbeats_ok, heartbeats_failed   int   since the start
//   failed_in_a_row   int
//   last_ok_at        time or null
//   beats             array   oldest first, each [unix seconds, 1 ok / 0
//                             failed, round trip in ms, index into "errors"
//                             or -1]
//   errors            array   of texts
//   results           array   newest first, each {"at","name","ok","note",
//                             "duration_ms"}
//   epochs_signed     array   of ints, newest first (at most kMaxResults)
//   batch_source      object  null without a batch source; else {"up",
//                             "fault_kind", "fault", "fault_since" (the
//                             oldest fault; null while up), "failures"
//                             (an object: kind -> count since the start)}
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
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

// The node's state as the page and /healthz say it.
struct Health {
  enum class StateKind { Starting, Online, Degraded, Failing };
  StateKind State = StateKind::Starting;
  WallTime Since{};  // with Failing and Degraded
  // One line of our own words; with Degraded it ends in the source's reason.
  std::string Reason;
};

class History {
 public:
  explicit History(NodeFacts facts);
  History(const History&) = delete;
  History& operator=(const History&) = delete;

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

  [[nodiscard]] Health health(WallTime now) const;
  [[nodiscard]] std::string historyJSON(WallTime now) const;
  // The Prometheus text form (version 0.0.4) of the counters.
  [[nodiscard]] std::string metricsText() const;
  [[nodiscard]] std::int64_t heartbeatSec() const;
  // Changes with every change above, so that a view made at one version
  // can be served again until the next.
  [[nodiscard]] std::uint64_t version() const { return version_.load(); }

 private:
  struct Beat {
    std::int64_t At;  // unix seconds
    std::uint32_t RoundTripMS;
    std::int16_t Error;  // index into errors_, -1 for none
    bool OK;
  };
  struct ResultSeen {
    WallTime At;
    std::string Name;
    bool OK;
    std::string Note;
    std::int64_t DurationMS;
  };
  struct ErrorText {
    std::string Text;
    std::size_t Uses = 0;
  };

  Health healthLocked(WallTime now) const;
  Health heartbeatHealthLocked(WallTime now) const;
  std::int16_t internLocked(std::string_view error);
  void releaseLocked(std::int16_t index);

  std::atomic<std::uint64_t> version_{0};
  mutable std::mutex mu_;
  // State below is protected by mu_.
  NodeFacts facts_;
  std::deque<Beat> beats_;
  std::vector<ErrorText> errors_;  // a slot with no uses is free
  std::unordered_map<std::string, std::int16_t> errorIndex_;
  std::deque<ResultSeen> results_;
  std::deque<std::int64_t> epochsSigned_;
  std::int64_t registrations_ = 0;
  std::int64_t reregistrations_ = 0;
  std::optional<WallTime> lastReregistration_;
  std::optional<WallTime> registeredAt_;
  std::int64_t beatsOK_ = 0;
  std::int64_t beatsFailed_ = 0;
  std::int64_t failedInARow_ = 0;
  std::optional<WallTime> lastOK_;
  std::optional<WallTime> lastBeat_;
  std::optional<WallTime> failingSince_;
  double roundTripSum_ = 0;  // seconds
  std::unordered_map<std::string, std::int64_t> resultsOK_, resultsFailed_;
  std::optional<SourceState> source_;
  std::int64_t batchesSigned_ = 0;
  std::int64_t batchesRefused_ = 0;
};

}  // namespace zorvik::statuspage

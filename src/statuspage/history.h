// The node's state of a running node (node_state.h) under one lock: the
// tasks update it here, and every view reads it here, so that each view
// shows one moment of it. The views of the page are below: its health
// (/healthz) and /history.json. Safe to use from any thread.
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
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "statuspage/node_state.h"

namespace zorvik::statuspage {

// The node's state as the page and /healthz say it.
struct Health {
  enum class StateKind { Starting, Online, Degraded, Failing };
  StateKind State = StateKind::Starting;
  WallTime Since{};  // with Failing and Degraded
  // One line of our own words; with Degraded it ends in the source's reason.
  std::string Reason;
};

// The views above, of `state` at `now`. Pure.
[[nodiscard]] Health health(const NodeState& state, WallTime now);
[[nodiscard]] std::string historyJSON(const NodeState& state, WallTime now);

// The rule for the lock: it guards memory only. An update or a view holds it
// while it changes the state or makes its bytes from it, never across a
// file, a socket or a wait; whoever writes a view to a file makes the bytes
// under the lock (read) and writes them after it is released. So a reader
// waits at most for one update or one view in memory, never for a disk.
class History {
 public:
  explicit History(NodeFacts facts);
  History(const History&) = delete;
  History& operator=(const History&) = delete;

  // The updates of NodeState. Each is followed, on the caller's thread and
  // outside the lock, by the call set with onChange.
  void registered(WallTime at, std::int64_t heartbeatSec, bool again);
  void heartbeat(WallTime at, bool ok, std::string_view error, std::chrono::nanoseconds roundTrip);
  void result(WallTime at, std::string_view name, bool ok, std::string_view note,
              std::int64_t durationMS, BatchOutcome batch, std::optional<std::int64_t> epoch);
  void batchSource(SourceState state);

  // Called after every update above (the files written from the state).
  // Set once, before any task runs.
  void onChange(std::function<void()> changed) { changed_ = std::move(changed); }

  // Calls `view` with the state under the lock and returns what it returns;
  // `view` makes bytes in memory and nothing else.
  template <typename View>
  auto read(View&& view) const {
    std::lock_guard lock(mu_);
    return view(static_cast<const NodeState&>(state_));
  }

  [[nodiscard]] Health health(WallTime now) const;
  [[nodiscard]] std::string historyJSON(WallTime now) const;
  // metrics_text.h
  [[nodiscard]] std::string metricsText() const;
  // Changes with every update, so that a view made at one version can be
  // served again until the next.
  [[nodiscard]] std::uint64_t version() const { return version_.load(); }

 private:
  template <typename Update>
  void update(Update&& change);

  std::function<void()> changed_;
  std::atomic<std::uint64_t> version_{0};
  mutable std::mutex mu_;
  // State below is protected by mu_.
  NodeState state_;
};

}  // namespace zorvik::statuspage

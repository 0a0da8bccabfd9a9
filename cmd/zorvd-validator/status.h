// The status file: what a running node says about its own health, for the
// provider, a monitoring agent or a script, in <state directory>/status.json.
// It is one view of the node's state (statuspage/node_state.h); beside it,
// metrics.prom holds another (statuspage/metrics_text.h).
//
// The file is one compact JSON object (no white space, no line end at the
// end), every key always present, keys in this order:
//
//   daemon_version              text   the version sent at registration
//   provider_id                 text
//   dispatcher_url              text   as configured; a credential in it is
//                                      shown as "***" (http/url.h)
//   public_key                  text   the validator public key, 64 hex digits
//   started_at                  time   when the process started
//   registered_at               time   when registration succeeded
//   heartbeat_sec               int    the heartbeat period in seconds
//   last_heartbeat_at           time   when the last heartbeat returned; null
//                                      before the first one
//   last_heartbeat_ok           bool   its outcome; null before the first one
//   last_heartbeat_error        text   its error when it failed; else null
//   heartbeats_failed_in_a_row  int    failed heartbeats since the last one
//                                      that succeeded (or since the start)
//   last_result                 object the last workload result logged, or
//                                      null: {"name":text,"ok":bool,
//                                      "note":text,"at":time}
//   batch_source                object null without a batch source
//                                      (ZORVIK_BATCH_SOURCE unset); else
//                                      {"up":bool,"fault_kind":text,
//                                      "fault":text,"fault_since":time}, the
//                                      last three null while up
//
// Times are RFC 3339 in UTC to the second ("2026-12-15T09:15:39Z"). Texts use
// the JSON string form of base/json_write.h. The worker token and the secret
// half of the key are never written. Example, after one failed heartbeat:
//
//   {"daemon_version":"validator-0.1.0","provider_id":"p-1",
//    "dispatcher_url":"https://api.zorvik.network","public_key":"374b…1980",
//    "started_at":"2026-12-15T09:14:38Z","registered_at":"2026-12-15T09:14:38Z",
//    "heartbeat_sec":60,"last_heartbeat_at":"2026-12-15T09:15:38Z",
//    "last_heartbeat_ok":false,"last_heartbeat_error":"/v1/provider/heartbeat:
//    503 busy","heartbeats_failed_in_a_row":1,"last_result":null,
//    "batch_source":null}
//   (shown on several lines here; the file is one line without a line end)
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "config/config.h"
#include "statuspage/history.h"
#include "statuspage/node_state.h"

namespace zorvik::cmd {

using WallTime = std::chrono::system_clock::time_point;

// The file's bytes for `state`, as described above. Pure.
[[nodiscard]] std::string statusJSON(const statuspage::NodeState& state);

// When the process started: taken while the program is being loaded, before
// main runs.
[[nodiscard]] WallTime processStartTime();

// The metrics text written beside status.json.
inline constexpr char kMetricsFileName[] = "metrics.prom";

// Writes the two files of the node's state, status.json and metrics.prom,
// after every change of `state` (History::onChange), each atomically
// (platform::writeFileAtomic, mode 0644), so that a reader sees either the
// previous file or the new one. Both texts are made at one moment, under the
// state's lock; the files are written after it is released, under this
// writer's own lock, which only the writers take: writes land in the order
// of the changes, a file never goes back to an older state, and a reader of
// the state (the page) never waits for a disk. A failed write never stops
// the caller: the first failure of each file is logged as "warn: could not
// write status file: <error>" or "warn: could not write metrics file:
// <error>", later ones are not, until a write of it succeeds again. Safe to
// call from any thread.
class StatusFile {
 public:
  StatusFile(std::string statusPath, std::string metricsPath,
             std::shared_ptr<const statuspage::History> state);
  StatusFile(const StatusFile&) = delete;
  StatusFile& operator=(const StatusFile&) = delete;

  // Writes both files from the state as it stands.
  void write();

  // Waits for a write under way to end, then leaves the files alone for
  // good: at shutdown, so that the process, which ends without waiting for
  // its tasks, never ends in the middle of a write and leaves its temporary
  // file behind.
  void close();

  [[nodiscard]] const std::string& path() const { return statusPath_; }

 private:
  const std::string statusPath_;
  const std::string metricsPath_;
  const std::shared_ptr<const statuspage::History> state_;
  std::mutex mu_;
  // State below is protected by mu_.
  bool statusFailing_ = false;
  bool metricsFailing_ = false;
  bool closed_ = false;
};

// After registration: the node's state, with its facts, the registration
// made now and the heartbeat period in use. On the program's thread
// (platform/entry.h); the result lives until the process ends and is shared
// by the tasks that update it and the views that read it.
[[nodiscard]] std::shared_ptr<statuspage::History> startNodeState(
    const config::Config& cfg, std::string_view publicKey,
    std::chrono::nanoseconds heartbeatPeriod);

// Then: the files <cfg.StateDir>/status.json and metrics.prom of `state`,
// written once before it is returned and after every change from then on.
// First removes the temporary files that an earlier run left in the state
// directory when it ended during a write of either
// (platform::removeStaleTempFiles: only their own names). On the program's
// thread, before any task runs.
[[nodiscard]] std::shared_ptr<StatusFile> startStatusFile(
    const config::Config& cfg, const std::shared_ptr<statuspage::History>& state);

}  // namespace zorvik::cmd

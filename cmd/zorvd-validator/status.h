// The status file: what a running node says about its own health, for the
// provider, a monitoring agent or a script, in <state directory>/status.json.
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

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/config.h"
#include "heartbeat/heartbeat.h"
#include "workload/workload.h"
#include "zorvd-validator/result_logger.h"

namespace zorvik::cmd {

using WallTime = std::chrono::system_clock::time_point;

// The content of the status file.
struct NodeStatus {
  struct Heartbeat {
    WallTime At;
    bool OK = false;
    std::string Error;  // empty when OK
  };
  struct ResultSeen {
    std::string Name;
    bool OK = false;
    std::string Note;
    WallTime At;
  };

  std::string DaemonVersion;
  std::string ProviderID;
  std::string DispatcherURL;
  std::string PublicKey;
  WallTime StartedAt;
  WallTime RegisteredAt;
  std::int64_t HeartbeatSec = 0;
  std::optional<Heartbeat> LastHeartbeat;
  std::int64_t HeartbeatsFailedInARow = 0;
  std::optional<ResultSeen> LastResult;
  struct SourceSeen {
    bool Up = true;
    std::string FaultKind;  // below: when not Up
    std::string Fault;
    WallTime FaultSince;
  };
  std::optional<SourceSeen> BatchSource;
};

// The file's bytes for `status`, as described above. Pure.
[[nodiscard]] std::string statusJSON(const NodeStatus& status);

// When the process started: taken while the program is being loaded, before
// main runs.
[[nodiscard]] WallTime processStartTime();

// Keeps a NodeStatus and rewrites the file after every change, atomically
// (platform::writeFileAtomic, mode 0644), so that a reader sees either the
// previous status or the new one. A failed write never stops the caller: the
// first failure is logged as "warn: could not write status file: <error>",
// later ones are not, until a write succeeds again. Safe to call from any
// thread.
class StatusFile {
 public:
  StatusFile(std::string path, NodeStatus initial);
  StatusFile(const StatusFile&) = delete;
  StatusFile& operator=(const StatusFile&) = delete;

  // Writes the status as it stands.
  void write();
  // Record a heartbeat's outcome or a logged Result, then write.
  void heartbeatDone(const Result<void>& outcome, WallTime at);
  void resultLogged(const workload::Result& result, WallTime at);
  // Record a registration made again after a refused heartbeat (its time
  // and the period it gave), then write.
  void reregistered(WallTime at, std::int64_t heartbeatSec);
  // Record the batch source's state, then write.
  void batchSource(NodeStatus::SourceSeen source);

  // Waits for a write under way to end, then leaves the files alone for
  // good: at shutdown, so that the process, which ends without waiting for
  // its tasks, never ends in the middle of a write and leaves its temporary
  // file behind.
  void close();

  // Called after every write of the file, under the same lock, so that a
  // companion file (metrics.prom) is written in step with it. Set once,
  // before any task runs.
  void setCompanion(std::function<void()> writeToo) { companion_ = std::move(writeToo); }

  [[nodiscard]] NodeStatus snapshot() const;
  // Changes with every write, so that the bytes made at one version can be
  // served again until the next.
  [[nodiscard]] std::uint64_t version() const { return version_.load(); }
  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  void writeLocked();

  const std::string path_;
  std::atomic<std::uint64_t> version_{0};
  mutable std::mutex mu_;
  // State below is protected by mu_. The write happens under it too, so that
  // two tasks' writes land in the order of their changes and the file never
  // goes back to an older status.
  NodeStatus status_;
  bool failing_ = false;
  bool closed_ = false;
  std::function<void()> companion_;
};

// The metrics text written beside status.json (status_page.h).
inline constexpr char kMetricsFileName[] = "metrics.prom";

// After registration: the status file <cfg.StateDir>/status.json of this
// node, with the registration time now and the heartbeat period in use,
// written once before it is returned. First removes the temporary files that
// an earlier run left in the state directory when it ended during a write of
// status.json or metrics.prom (platform::removeStaleTempFiles: only their own
// names). On the program's
// thread (platform/entry.h); the result lives until the process ends and is
// shared by the observers below.
[[nodiscard]] std::shared_ptr<StatusFile> startStatusFile(const config::Config& cfg,
                                                          std::string_view publicKey,
                                                          std::chrono::nanoseconds heartbeatPeriod);

// Observers for the heartbeat loop and the result logger that record into
// `file` with the current time. Each keeps `file` alive.
[[nodiscard]] heartbeat::Beat::Observer heartbeatObserver(std::shared_ptr<StatusFile> file);
[[nodiscard]] ResultObserver resultObserver(std::shared_ptr<StatusFile> file);

}  // namespace zorvik::cmd

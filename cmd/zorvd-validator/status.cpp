#include "zorvd-validator/status.h"

#include <algorithm>
#include <utility>

#include "base/json_write.h"
#include "base/log.h"
#include "base/rfc3339.h"
#include "http/url.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "version.h"

namespace zorvik::cmd {
namespace {

// Readable by everyone: monitoring agents run as other users. It holds
// nothing secret.
constexpr unsigned kStatusFileMode = 0644;
constexpr char kStatusFileName[] = "status.json";

// Initialised with the program's static data, before main runs.
const WallTime processStart = std::chrono::system_clock::now();

}  // namespace

std::string statusJSON(const NodeStatus& s) {
  std::string out;
  out.reserve(512 + s.DispatcherURL.size());
  json::ObjectWriter w(out);
  w.string("daemon_version", s.DaemonVersion);
  w.string("provider_id", s.ProviderID);
  w.string("dispatcher_url", s.DispatcherURL);
  w.string("public_key", s.PublicKey);
  w.string("started_at", rfc3339UTC(s.StartedAt));
  w.string("registered_at", rfc3339UTC(s.RegisteredAt));
  w.integer("heartbeat_sec", s.HeartbeatSec);
  if (s.LastHeartbeat) {
    w.string("last_heartbeat_at", rfc3339UTC(s.LastHeartbeat->At));
    w.boolean("last_heartbeat_ok", s.LastHeartbeat->OK);
    if (s.LastHeartbeat->OK)
      w.null("last_heartbeat_error");
    else
      w.string("last_heartbeat_error", s.LastHeartbeat->Error);
  } else {
    w.null("last_heartbeat_at");
    w.null("last_heartbeat_ok");
    w.null("last_heartbeat_error");
  }
  w.integer("heartbeats_failed_in_a_row", s.HeartbeatsFailedInARow);
  if (s.LastResult) {
    json::ObjectWriter r(w.key("last_result"));
    r.string("name", s.LastResult->Name);
    r.boolean("ok", s.LastResult->OK);
    r.string("note", s.LastResult->Note);
    r.string("at", rfc3339UTC(s.LastResult->At));
    r.close();
  } else {
    w.null("last_result");
  }
  if (s.BatchSource) {
    json::ObjectWriter b(w.key("batch_source"));
    b.boolean("up", s.BatchSource->Up);
    if (s.BatchSource->Up) {
      b.null("fault_kind");
      b.null("fault");
      b.null("fault_since");
    } else {
      b.string("fault_kind", s.BatchSource->FaultKind);
      b.string("fault", s.BatchSource->Fault);
      b.string("fault_since", rfc3339UTC(s.BatchSource->FaultSince));
    }
    b.close();
  } else {
    w.null("batch_source");
  }
  w.close();
  return out;
}

WallTime processStartTime() {
  return processStart;
}

StatusFile::StatusFile(std::string path, NodeStatus initial)
    : path_(std::move(path)), status_(std::move(initial)) {}

void StatusFile::write() {
  std::lock_guard lock(mu_);
  writeLocked();
}

void StatusFile::heartbeatDone(const Result<void>& outcome, WallTime at) {
  std::lock_guard lock(mu_);
  NodeStatus::Heartbeat beat;
  beat.At = at;
  beat.OK = outcome.has_value();
  if (!outcome)
    beat.Error = outcome.error().message();
  status_.LastHeartbeat = std::move(beat);
  status_.HeartbeatsFailedInARow = outcome ? 0 : status_.HeartbeatsFailedInARow + 1;
  writeLocked();
}

void StatusFile::resultLogged(const workload::Result& result, WallTime at) {
  std::lock_guard lock(mu_);
  status_.LastResult = NodeStatus::ResultSeen{result.WorkloadName, result.OK, result.Note, at};
  writeLocked();
}

void StatusFile::reregistered(WallTime at, std::int64_t heartbeatSec) {
  std::lock_guard lock(mu_);
  status_.RegisteredAt = at;
  status_.HeartbeatSec = heartbeatSec;
  writeLocked();
}

void StatusFile::batchSource(NodeStatus::SourceSeen source) {
  std::lock_guard lock(mu_);
  status_.BatchSource = std::move(source);
  writeLocked();
}

void StatusFile::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
}

NodeStatus StatusFile::snapshot() const {
  std::lock_guard lock(mu_);
  return status_;
}

void StatusFile::writeLocked() {
  if (closed_)
    return;
  version_.fetch_add(1);
  const Result<void> written =
      platform::writeFileAtomic(path_, statusJSON(status_), kStatusFileMode);
  if (companion_)
    companion_();
  if (written) {
    failing_ = false;
    return;
  }
  // Once per run of failures, not once per period: a state directory that
  // stays unwritable must not flood the log.
  if (!failing_)
    logLine("warn: could not write status file: " + written.error().message());
  failing_ = true;
}

std::shared_ptr<StatusFile> startStatusFile(const config::Config& cfg, std::string_view publicKey,
                                            std::chrono::nanoseconds heartbeatPeriod) {
  NodeStatus status;
  status.DaemonVersion = std::string(kDaemonVersion);
  status.ProviderID = cfg.ProviderID;
  status.DispatcherURL = http::redactedURL(cfg.DispatcherURL);
  status.PublicKey = std::string(publicKey);
  status.StartedAt = processStartTime();
  status.RegisteredAt = std::chrono::system_clock::now();
  status.HeartbeatSec = std::chrono::duration_cast<std::chrono::seconds>(heartbeatPeriod).count();
  // The process ends without waiting for a write in progress (and may be
  // killed at any moment): the temporary files of earlier runs' unfinished
  // writes are cleared away before this run writes its own.
  for (const char* name : {kStatusFileName, kMetricsFileName})
    (void)platform::removeStaleTempFiles(cfg.StateDir, name);
  auto file = std::make_shared<StatusFile>(platform::joinPath({cfg.StateDir, kStatusFileName}),
                                           std::move(status));
  file->write();
  return file;
}

heartbeat::Beat::Observer heartbeatObserver(std::shared_ptr<StatusFile> file) {
  return [file = std::move(file)](const Result<void>& outcome) {
    file->heartbeatDone(outcome, std::chrono::system_clock::now());
  };
}

ResultObserver resultObserver(std::shared_ptr<StatusFile> file) {
  return [file = std::move(file)](const workload::Result& result) {
    file->resultLogged(result, std::chrono::system_clock::now());
  };
}

}  // namespace zorvik::cmd

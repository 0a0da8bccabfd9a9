#include "zorvd-validator/status.h"

#include <utility>

#include "base/json_write.h"
#include "base/log.h"
#include "base/rfc3339.h"
#include "http/url.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "statuspage/metrics_text.h"
#include "version.h"

namespace zorvik::cmd {
namespace {

// Readable by everyone: monitoring agents (the node_exporter and
// windows_exporter text-file collectors among them) run as other users.
// Neither file holds anything secret.
constexpr unsigned kStateFileMode = 0644;
constexpr char kStatusFileName[] = "status.json";

// Initialised with the program's static data, before main runs.
const WallTime processStart = std::chrono::system_clock::now();

// Writes one file; on a failure, warns once per run of failures, not once
// per change: a state directory that stays unwritable must not flood the
// log.
void writeLogged(const std::string& path, const std::string& bytes, const char* what,
                 bool& failing) {
  const Result<void> written = platform::writeFileAtomic(path, bytes, kStateFileMode);
  if (!written && !failing)
    logLine(std::string("warn: could not write ") + what + " file: " + written.error().message());
  failing = !written;
}

}  // namespace

std::string statusJSON(const statuspage::NodeState& s) {
  std::string out;
  out.reserve(512 + s.Node.DispatcherURL.size());
  json::ObjectWriter w(out);
  w.string("daemon_version", s.Node.Version);
  w.string("provider_id", s.Node.ProviderID);
  w.string("dispatcher_url", s.Node.DispatcherURL);
  w.string("public_key", s.Node.PublicKey);
  w.string("started_at", rfc3339UTC(s.Node.StartedAt));
  w.string("registered_at", rfc3339UTC(s.RegisteredAt.value_or(s.Node.StartedAt)));
  w.integer("heartbeat_sec", s.Node.HeartbeatSec);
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
  w.integer("heartbeats_failed_in_a_row", s.FailedInARow);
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
  if (s.Source) {
    json::ObjectWriter b(w.key("batch_source"));
    const auto& fault = s.Source->Oldest;
    b.boolean("up", !fault);
    if (!fault) {
      b.null("fault_kind");
      b.null("fault");
      b.null("fault_since");
    } else {
      b.string("fault_kind", fault->Kind);
      b.string("fault", fault->Reason);
      b.string("fault_since", rfc3339UTC(fault->Since));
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

StatusFile::StatusFile(std::string statusPath, std::string metricsPath,
                       std::shared_ptr<const statuspage::History> state)
    : statusPath_(std::move(statusPath)),
      metricsPath_(std::move(metricsPath)),
      state_(std::move(state)) {}

void StatusFile::write() {
  std::lock_guard lock(mu_);
  if (closed_)
    return;
  const auto [status, metrics] = state_->read([](const statuspage::NodeState& s) {
    return std::make_pair(statusJSON(s), statuspage::metricsText(s));
  });
  writeLogged(statusPath_, status, "status", statusFailing_);
  writeLogged(metricsPath_, metrics, "metrics", metricsFailing_);
}

void StatusFile::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
}

std::shared_ptr<statuspage::History> startNodeState(const config::Config& cfg,
                                                    std::string_view publicKey,
                                                    std::chrono::nanoseconds heartbeatPeriod) {
  statuspage::NodeFacts facts;
  facts.ProviderID = cfg.ProviderID;
  facts.PublicKey = std::string(publicKey);
  facts.Version = std::string(kDaemonVersion);
  facts.DispatcherURL = http::redactedURL(cfg.DispatcherURL);
  facts.StartedAt = processStartTime();
  const auto sec = std::chrono::duration_cast<std::chrono::seconds>(heartbeatPeriod).count();
  facts.HeartbeatSec = sec;
  auto state = std::make_shared<statuspage::History>(std::move(facts));
  state->registered(std::chrono::system_clock::now(), sec, false);
  return state;
}

std::shared_ptr<StatusFile> startStatusFile(const config::Config& cfg,
                                            const std::shared_ptr<statuspage::History>& state) {
  // The process ends without waiting for a write in progress (and may be
  // killed at any moment): the temporary files of earlier runs' unfinished
  // writes are cleared away before this run writes its own.
  for (const char* name : {kStatusFileName, kMetricsFileName})
    (void)platform::removeStaleTempFiles(cfg.StateDir, name);
  auto file =
      std::make_shared<StatusFile>(platform::joinPath({cfg.StateDir, kStatusFileName}),
                                   platform::joinPath({cfg.StateDir, kMetricsFileName}), state);
  file->write();
  // Weak: the file holds the state, which must not hold the file in turn.
  state->onChange([weak = std::weak_ptr<StatusFile>(file)] {
    if (const auto f = weak.lock())
      f->write();
  });
  return file;
}

}  // namespace zorvik::cmd

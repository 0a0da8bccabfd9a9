/*
 * Judges the node's health, writes its state as JSON, and runs updates and views of that state
 * under one mutex. Health comes from the heartbeats first, and a source fault then replaces the
 * verdict unless heartbeats are failing. The update methods of History pass a lambda to update,
 * which changes the state under the lock and calls the change hook after releasing it. The views
 * go through read to the free functions of the same names. Health is not stored but worked out
 * from the given time at each call, so it can change without an update.
 */
#include "statuspage/history.h"

#include <utility>

#include "base/json_write.h"
#include "base/quote.h"
#include "base/rfc3339.h"
#include "heartbeat/period.h"
#include "statuspage/metrics_text.h"

namespace zorvik::statuspage {
namespace {

void timeOrNull(json::ObjectWriter& w, std::string_view key, const std::optional<WallTime>& t) {
  if (t)
    w.string(key, rfc3339UTC(*t));
  else
    w.null(key);
}

// Declared ahead because health, which is outside the unnamed namespace, calls it before its
// definition.
Health heartbeatHealth(const NodeState& s, WallTime now);

}  // namespace

Health health(const NodeState& s, WallTime now) {
  Health h = heartbeatHealth(s, now);
  // Heartbeats that fail say more than a source that cannot fetch over the
  // same link; otherwise a broken source is what the provider must see.
  if (h.State != Health::StateKind::Failing && s.Source && s.Source->Oldest) {
    const SourceState::Fault& f = *s.Source->Oldest;
    // This replaces Starting as well as Online, so a node still waiting for its first heartbeat
    // can already be degraded.
    h.State = Health::StateKind::Degraded;
    h.Since = f.Since;
    h.Reason = "degraded since " + rfc3339UTC(f.Since) + ": the batch source cannot work (" +
               f.Kind + "): " + escapeNonPrintable(f.Reason);
  }
  return h;
}

namespace {

Health heartbeatHealth(const NodeState& s, WallTime now) {
  // An interval of zero or less falls back to the default here, while historyJSON writes the
  // stored number unchanged.
  const auto period = std::chrono::seconds(
      s.Node.HeartbeatSec > 0 ? s.Node.HeartbeatSec : heartbeat::kDefaultHeartbeatSec);
  Health h;
  if (!s.LastHeartbeat) {
    const WallTime from = s.RegisteredAt.value_or(s.Node.StartedAt);
    // Two whole periods are allowed, the limit included: with a 30 s interval the node is starting
    // up to 60 s after `from` and failing after that.
    if (now - from <= 2 * period) {
      h.State = Health::StateKind::Starting;
      h.Reason = "starting: no heartbeat has returned yet";
      return h;
    }
    h.State = Health::StateKind::Failing;
    // The failure is dated from the start of the wait, not from the end of the two periods.
    h.Since = from;
    h.Reason = "failing since " + rfc3339UTC(from) + ": no heartbeat has returned";
    return h;
  }
  // All three conditions are needed: a set FailingSince means failing at once, even when the last
  // success is recent.
  if (s.LastOK && !s.FailingSince && now - *s.LastOK <= 2 * period) {
    h.State = Health::StateKind::Online;
    h.Reason = "online";
    return h;
  }
  h.State = Health::StateKind::Failing;
  if (s.FailingSince) {
    h.Since = *s.FailingSince;
    h.Reason = "failing since " + rfc3339UTC(h.Since) + ": " + std::to_string(s.FailedInARow) +
               " heartbeats failed in a row";
  } else {
    // This branch needs LastOK, so NodeState must have set it or FailingSince by the time
    // LastHeartbeat is set. The date is when the allowance ran out: with a 30 s interval and a
    // last success at 12:00:00, it is 12:01:00.
    h.Since = *s.LastOK + 2 * period;
    h.Reason = "failing since " + rfc3339UTC(h.Since) + ": no heartbeat has returned since " +
               rfc3339UTC(*s.LastOK);
  }
  return h;
}

}  // namespace

std::string historyJSON(const NodeState& s, WallTime now) {
  std::string out;
  // Only an estimate to save reallocations; the string still grows when names or notes are longer.
  out.reserve(256 + s.Beats.size() * 24 + s.Results.size() * 160);
  json::ObjectWriter w(out);
  {
    json::ObjectWriter n(w.key("node"));
    n.string("provider_id", s.Node.ProviderID);
    n.string("public_key", s.Node.PublicKey);
    n.string("version", s.Node.Version);
    n.string("dispatcher_url", s.Node.DispatcherURL);
    n.string("started_at", rfc3339UTC(s.Node.StartedAt));
    n.integer("heartbeat_sec", s.Node.HeartbeatSec);
    n.close();
  }
  w.string("now", rfc3339UTC(now));
  const Health h = health(s, now);
  w.string("state", h.State == Health::StateKind::Online     ? "online"
                    : h.State == Health::StateKind::Failing  ? "failing"
                    : h.State == Health::StateKind::Degraded ? "degraded"
                                                             : "starting");
  // Since is not filled in for the other two states, so its default value must not be written.
  if (h.State == Health::StateKind::Failing || h.State == Health::StateKind::Degraded)
    w.string("state_since", rfc3339UTC(h.Since));
  else
    w.null("state_since");
  w.integer("registrations", s.Registrations);
  w.integer("reregistrations", s.Reregistrations);
  timeOrNull(w, "last_reregistration_at", s.LastReregistration);
  w.integer("heartbeats_ok", s.HeartbeatsOK);
  w.integer("heartbeats_failed", s.HeartbeatsFailed);
  w.integer("failed_in_a_row", s.FailedInARow);
  timeOrNull(w, "last_ok_at", s.LastOK);
  // The array is appended by hand to the string that key returns, and must be complete before w
  // writes the next key. One beat looks like [1700000000,1,42,-1].
  std::string& beats = w.key("beats");
  beats += '[';
  for (std::size_t i = 0; i < s.Beats.size(); ++i) {
    const NodeState::Beat& b = s.Beats[i];
    if (i > 0)
      beats += ',';
    beats += '[';
    json::appendInt(beats, b.At);
    beats += b.OK ? ",1," : ",0,";
    json::appendInt(beats, b.RoundTripMS);
    beats += ',';
    json::appendInt(beats, b.Error);
    beats += ']';
  }
  beats += ']';
  std::string& errors = w.key("errors");
  errors += '[';
  for (std::size_t i = 0; i < s.Errors.size(); ++i) {
    if (i > 0)
      errors += ',';
    // An entry with no uses becomes an empty string instead of being skipped, because beats refer
    // to errors by index and a gap would shift the later ones.
    json::appendString(errors, s.Errors[i].Uses > 0 ? std::string_view(s.Errors[i].Text) : "");
  }
  errors += ']';
  std::string& results = w.key("results");
  results += '[';
  for (std::size_t i = 0; i < s.Results.size(); ++i) {
    if (i > 0)
      results += ',';
    json::ObjectWriter r(results);
    r.string("at", rfc3339UTC(s.Results[i].At));
    r.string("name", s.Results[i].Name);
    r.boolean("ok", s.Results[i].OK);
    r.string("note", s.Results[i].Note);
    r.integer("duration_ms", s.Results[i].DurationMS);
    r.close();
  }
  results += ']';
  std::string& epochs = w.key("epochs_signed");
  epochs += '[';
  for (std::size_t i = 0; i < s.EpochsSigned.size(); ++i) {
    if (i > 0)
      epochs += ',';
    json::appendInt(epochs, s.EpochsSigned[i]);
  }
  epochs += ']';
  if (s.Source) {
    json::ObjectWriter b(w.key("batch_source"));
    const auto& fault = s.Source->Oldest;
    // The source counts as up exactly when it has no oldest fault; past failures still show in the
    // counts below.
    b.boolean("up", !fault);
    if (fault) {
      b.string("fault_kind", fault->Kind);
      b.string("fault", fault->Reason);
      b.string("fault_since", rfc3339UTC(fault->Since));
    } else {
      b.null("fault_kind");
      b.null("fault");
      b.null("fault_since");
    }
    json::ObjectWriter f(b.key("failures"));
    for (const auto& [kind, n] : s.Source->Failures)
      f.integer(kind, n);
    // The inner object is closed before the one that holds it.
    f.close();
    b.close();
  } else {
    w.null("batch_source");
  }
  w.close();
  return out;
}

History::History(NodeFacts facts) : state_(std::move(facts)) {}

template <typename Update>
void History::update(Update&& change) {
  {
    std::lock_guard lock(mu_);
    // Raised inside the lock: if it were raised before, a reader could load the new number, still
    // read the old state and keep that view as current.
    version_.fetch_add(1);
    change(state_);
  }
  // The lock is released by now, since a hook that calls read would otherwise deadlock on the
  // mutex. changed_ itself is read without a lock, which is why it must be set before any task
  // runs.
  if (changed_)
    changed_();
}

void History::registered(WallTime at, std::int64_t heartbeatSec, bool again) {
  update([&](NodeState& s) { s.registered(at, heartbeatSec, again); });
}

void History::heartbeat(WallTime at, bool ok, std::string_view error,
                        std::chrono::nanoseconds roundTrip) {
  update([&](NodeState& s) { s.heartbeat(at, ok, error, roundTrip); });
}

void History::result(WallTime at, std::string_view name, bool ok, std::string_view note,
                     std::int64_t durationMS, BatchOutcome batch,
                     std::optional<std::int64_t> epoch) {
  update([&](NodeState& s) { s.result(at, name, ok, note, durationMS, batch, epoch); });
}

void History::batchSource(SourceState state) {
  // Capturing the parameter by reference works because update runs the lambda before it returns.
  update([&](NodeState& s) { s.batchSource(std::move(state)); });
}

Health History::health(WallTime now) const {
  // The qualified name picks the free function; the plain name would find this member.
  return read([now](const NodeState& s) { return statuspage::health(s, now); });
}

std::string History::historyJSON(WallTime now) const {
  return read([now](const NodeState& s) { return statuspage::historyJSON(s, now); });
}

std::string History::metricsText() const {
  return read([](const NodeState& s) { return statuspage::metricsText(s); });
}

}  // namespace zorvik::statuspage

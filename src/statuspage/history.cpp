#include "statuspage/history.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <utility>

#include "base/capped_text.h"
#include "base/json_write.h"
#include "base/quote.h"
#include "base/rfc3339.h"
#include "heartbeat/period.h"

namespace zorvik::statuspage {
namespace {

std::int64_t unixSeconds(WallTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

void timeOrNull(json::ObjectWriter& w, std::string_view key, const std::optional<WallTime>& t) {
  if (t)
    w.string(key, rfc3339UTC(*t));
  else
    w.null(key);
}

// A label value of the text format: backslash, double quote and line feed
// escaped.
std::string labelValue(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '"')
      out += "\\\"";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

// A sample value: integers as they are, other numbers with enough digits to
// read back.
std::string number(double value) {
  std::string out;
  if (!json::appendNumber(out, value))
    return "NaN";
  return out;
}

void family(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out += "# HELP ";
  out += name;
  out += ' ';
  out += help;
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
}

void sample(std::string& out, std::string_view name, std::string_view labels, double value) {
  out += name;
  if (!labels.empty()) {
    out += '{';
    out += labels;
    out += '}';
  }
  out += ' ';
  out += number(value);
  out += '\n';
}

}  // namespace

History::History(NodeFacts facts) : facts_(std::move(facts)) {}

void History::registered(WallTime at, std::int64_t heartbeatSec, bool again) {
  std::lock_guard lock(mu_);
  version_.fetch_add(1);
  ++registrations_;
  registeredAt_ = at;
  facts_.HeartbeatSec = heartbeatSec;
  if (again) {
    ++reregistrations_;
    lastReregistration_ = at;
  }
}

std::int16_t History::internLocked(std::string_view error) {
  const std::string text = cappedText(error);
  if (auto found = errorIndex_.find(text); found != errorIndex_.end()) {
    ++errors_[static_cast<std::size_t>(found->second)].Uses;
    return found->second;
  }
  std::size_t slot = 0;
  while (slot < errors_.size() && errors_[slot].Uses > 0)
    ++slot;
  if (slot == errors_.size()) {
    if (errors_.size() >= kMaxErrorTexts)
      return -1;  // every slot in use: this beat's text is not kept
    errors_.emplace_back();
  } else {
    errorIndex_.erase(errors_[slot].Text);
  }
  errors_[slot] = ErrorText{text, 1};
  errorIndex_.emplace(text, static_cast<std::int16_t>(slot));
  return static_cast<std::int16_t>(slot);
}

void History::releaseLocked(std::int16_t index) {
  if (index < 0)
    return;
  ErrorText& e = errors_[static_cast<std::size_t>(index)];
  if (e.Uses > 0)
    --e.Uses;
}

void History::heartbeat(WallTime at, bool ok, std::string_view error,
                        std::chrono::nanoseconds roundTrip) {
  std::lock_guard lock(mu_);
  version_.fetch_add(1);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(roundTrip).count();
  Beat beat{unixSeconds(at),
            static_cast<std::uint32_t>(std::clamp<std::int64_t>(ms, 0, 0xFFFFFFFF)),
            ok ? std::int16_t{-1} : internLocked(error), ok};
  if (beats_.size() == kMaxBeats) {
    releaseLocked(beats_.front().Error);
    beats_.pop_front();
  }
  beats_.push_back(beat);
  lastBeat_ = at;
  roundTripSum_ += std::chrono::duration<double>(roundTrip).count();
  if (ok) {
    ++beatsOK_;
    failedInARow_ = 0;
    lastOK_ = at;
    failingSince_.reset();
  } else {
    ++beatsFailed_;
    ++failedInARow_;
    if (!failingSince_)
      failingSince_ = at;
  }
}

void History::result(WallTime at, std::string_view name, bool ok, std::string_view note,
                     std::int64_t durationMS, BatchOutcome batch,
                     std::optional<std::int64_t> epoch) {
  std::lock_guard lock(mu_);
  version_.fetch_add(1);
  if (results_.size() == kMaxResults)
    results_.pop_back();
  results_.push_front(ResultSeen{at, std::string(name), ok, cappedText(note), durationMS});
  ++(ok ? resultsOK_ : resultsFailed_)[std::string(name)];
  if (batch == BatchOutcome::Signed)
    ++batchesSigned_;
  if (batch == BatchOutcome::Refused)
    ++batchesRefused_;
  if (epoch) {
    if (epochsSigned_.size() == kMaxResults)
      epochsSigned_.pop_back();
    epochsSigned_.push_front(*epoch);
  }
}

void History::batchSource(SourceState state) {
  std::lock_guard lock(mu_);
  version_.fetch_add(1);
  std::sort(state.Failures.begin(), state.Failures.end());
  source_ = std::move(state);
}

std::int64_t History::heartbeatSec() const {
  std::lock_guard lock(mu_);
  return facts_.HeartbeatSec;
}

Health History::health(WallTime now) const {
  std::lock_guard lock(mu_);
  return healthLocked(now);
}

Health History::healthLocked(WallTime now) const {
  Health h = heartbeatHealthLocked(now);
  // Heartbeats that fail say more than a source that cannot fetch over the
  // same link; otherwise a broken source is what the provider must see.
  if (h.State != Health::StateKind::Failing && source_ && source_->Oldest) {
    const SourceState::Fault& f = *source_->Oldest;
    h.State = Health::StateKind::Degraded;
    h.Since = f.Since;
    h.Reason = "degraded since " + rfc3339UTC(f.Since) + ": the batch source cannot work (" +
               f.Kind + "): " + escapeNonPrintable(f.Reason);
  }
  return h;
}

Health History::heartbeatHealthLocked(WallTime now) const {
  const auto period = std::chrono::seconds(
      facts_.HeartbeatSec > 0 ? facts_.HeartbeatSec : heartbeat::kDefaultHeartbeatSec);
  Health h;
  if (!lastBeat_) {
    const WallTime from = registeredAt_.value_or(facts_.StartedAt);
    if (now - from <= 2 * period) {
      h.State = Health::StateKind::Starting;
      h.Reason = "starting: no heartbeat has returned yet";
      return h;
    }
    h.State = Health::StateKind::Failing;
    h.Since = from;
    h.Reason = "failing since " + rfc3339UTC(from) + ": no heartbeat has returned";
    return h;
  }
  if (lastOK_ && !failingSince_ && now - *lastOK_ <= 2 * period) {
    h.State = Health::StateKind::Online;
    h.Reason = "online";
    return h;
  }
  h.State = Health::StateKind::Failing;
  if (failingSince_) {
    h.Since = *failingSince_;
    h.Reason = "failing since " + rfc3339UTC(h.Since) + ": " + std::to_string(failedInARow_) +
               " heartbeats failed in a row";
  } else {
    h.Since = *lastOK_ + 2 * period;
    h.Reason = "failing since " + rfc3339UTC(h.Since) + ": no heartbeat has returned since " +
               rfc3339UTC(*lastOK_);
  }
  return h;
}

std::string History::historyJSON(WallTime now) const {
  std::lock_guard lock(mu_);
  std::string out;
  out.reserve(256 + beats_.size() * 24 + results_.size() * 160);
  json::ObjectWriter w(out);
  {
    json::ObjectWriter n(w.key("node"));
    n.string("provider_id", facts_.ProviderID);
    n.string("public_key", facts_.PublicKey);
    n.string("version", facts_.Version);
    n.string("dispatcher_url", facts_.DispatcherURL);
    n.string("started_at", rfc3339UTC(facts_.StartedAt));
    n.integer("heartbeat_sec", facts_.HeartbeatSec);
    n.close();
  }
  w.string("now", rfc3339UTC(now));
  const Health h = healthLocked(now);
  w.string("state", h.State == Health::StateKind::Online     ? "online"
                    : h.State == Health::StateKind::Failing  ? "failing"
                    : h.State == Health::StateKind::Degraded ? "degraded"
                                                             : "starting");
  if (h.State == Health::StateKind::Failing || h.State == Health::StateKind::Degraded)
    w.string("state_since", rfc3339UTC(h.Since));
  else
    w.null("state_since");
  w.integer("registrations", registrations_);
  w.integer("reregistrations", reregistrations_);
  timeOrNull(w, "last_reregistration_at", lastReregistration_);
  w.integer("heartbeats_ok", beatsOK_);
  w.integer("heartbeats_failed", beatsFailed_);
  w.integer("failed_in_a_row", failedInARow_);
  timeOrNull(w, "last_ok_at", lastOK_);
  std::string& beats = w.key("beats");
  beats += '[';
  for (std::size_t i = 0; i < beats_.size(); ++i) {
    const Beat& b = beats_[i];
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
  for (std::size_t i = 0; i < errors_.size(); ++i) {
    if (i > 0)
      errors += ',';
    json::appendString(errors, errors_[i].Uses > 0 ? std::string_view(errors_[i].Text) : "");
  }
  errors += ']';
  std::string& results = w.key("results");
  results += '[';
  for (std::size_t i = 0; i < results_.size(); ++i) {
    if (i > 0)
      results += ',';
    json::ObjectWriter r(results);
    r.string("at", rfc3339UTC(results_[i].At));
    r.string("name", results_[i].Name);
    r.boolean("ok", results_[i].OK);
    r.string("note", results_[i].Note);
    r.integer("duration_ms", results_[i].DurationMS);
    r.close();
  }
  results += ']';
  std::string& epochs = w.key("epochs_signed");
  epochs += '[';
  for (std::size_t i = 0; i < epochsSigned_.size(); ++i) {
    if (i > 0)
      epochs += ',';
    json::appendInt(epochs, epochsSigned_[i]);
  }
  epochs += ']';
  if (source_) {
    json::ObjectWriter b(w.key("batch_source"));
    const auto& fault = source_->Oldest;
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
    for (const auto& [kind, n] : source_->Failures)
      f.integer(kind, n);
    f.close();
    b.close();
  } else {
    w.null("batch_source");
  }
  w.close();
  return out;
}

std::string History::metricsText() const {
  std::lock_guard lock(mu_);
  std::string out;
  out.reserve(3072);
  family(out, "zorvik_build_info", "gauge", "The node's version; always 1.");
  sample(out, "zorvik_build_info", "version=\"" + labelValue(facts_.Version) + "\"", 1);
  family(out, "zorvik_start_time_seconds", "gauge", "When the process started, in Unix time.");
  sample(out, "zorvik_start_time_seconds", "", static_cast<double>(unixSeconds(facts_.StartedAt)));
  family(out, "zorvik_registrations_total", "counter",
         "Successful registrations with the dispatcher, the first one included.");
  sample(out, "zorvik_registrations_total", "", static_cast<double>(registrations_));
  family(out, "zorvik_reregistrations_total", "counter",
         "Registrations made again after the dispatcher refused the worker token.");
  sample(out, "zorvik_reregistrations_total", "", static_cast<double>(reregistrations_));
  family(out, "zorvik_last_reregistration_timestamp_seconds", "gauge",
         "When the last re-registration succeeded, in Unix time; 0 before the first.");
  sample(out, "zorvik_last_reregistration_timestamp_seconds", "",
         lastReregistration_ ? static_cast<double>(unixSeconds(*lastReregistration_)) : 0);
  family(out, "zorvik_heartbeats_total", "counter", "Heartbeats sent, by result.");
  sample(out, "zorvik_heartbeats_total", "result=\"ok\"", static_cast<double>(beatsOK_));
  sample(out, "zorvik_heartbeats_total", "result=\"failed\"", static_cast<double>(beatsFailed_));
  family(out, "zorvik_last_heartbeat_success_timestamp_seconds", "gauge",
         "When the last successful heartbeat returned, in Unix time; 0 before the first.");
  sample(out, "zorvik_last_heartbeat_success_timestamp_seconds", "",
         lastOK_ ? static_cast<double>(unixSeconds(*lastOK_)) : 0);
  family(out, "zorvik_heartbeat_period_seconds", "gauge", "The heartbeat period in use.");
  sample(out, "zorvik_heartbeat_period_seconds", "", static_cast<double>(facts_.HeartbeatSec));
  family(out, "zorvik_heartbeat_failures_in_a_row", "gauge",
         "Heartbeats failed since the last one that succeeded.");
  sample(out, "zorvik_heartbeat_failures_in_a_row", "", static_cast<double>(failedInARow_));
  family(out, "zorvik_heartbeat_round_trip_seconds", "summary",
         "Time from sending a heartbeat to its answer or failure.");
  sample(out, "zorvik_heartbeat_round_trip_seconds_sum", "", roundTripSum_);
  sample(out, "zorvik_heartbeat_round_trip_seconds_count", "",
         static_cast<double>(beatsOK_ + beatsFailed_));
  family(out, "zorvik_workload_results_total", "counter", "Workload results logged, by outcome.");
  // In name order, so that the text is the same for the same counts.
  std::map<std::string, std::pair<std::int64_t, std::int64_t>> byName;
  for (const auto& [name, n] : resultsOK_)
    byName[name].first = n;
  for (const auto& [name, n] : resultsFailed_)
    byName[name].second = n;
  for (const auto& [name, counts] : byName) {
    const std::string label = "workload=\"" + labelValue(name) + "\",outcome=";
    sample(out, "zorvik_workload_results_total", label + "\"ok\"",
           static_cast<double>(counts.first));
    sample(out, "zorvik_workload_results_total", label + "\"failed\"",
           static_cast<double>(counts.second));
  }
  family(out, "zorvik_batches_signed_total", "counter", "Payout batches verified and signed.");
  sample(out, "zorvik_batches_signed_total", "", static_cast<double>(batchesSigned_));
  family(out, "zorvik_batches_refused_total", "counter",
         "Payout batches that failed verification and were not signed.");
  sample(out, "zorvik_batches_refused_total", "", static_cast<double>(batchesRefused_));
  if (source_) {
    family(out, "zorvik_batch_source_up", "gauge",
           "1 while the batch source can work, 0 while a fault keeps it from it.");
    sample(out, "zorvik_batch_source_up", "", source_->Oldest ? 0 : 1);
    family(out, "zorvik_batch_source_failures_total", "counter",
           "Failures of the batch source since the start, by kind.");
    for (const auto& [kind, n] : source_->Failures)
      sample(out, "zorvik_batch_source_failures_total", "kind=\"" + labelValue(kind) + "\"",
             static_cast<double>(n));
  }
  return out;
}

}  // namespace zorvik::statuspage

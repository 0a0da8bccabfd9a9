/*
 * Turns one NodeState snapshot into the whole metrics text, with no other input but the snapshot.
 * metricsText owns the string and a Writer appends to it, so the order of calls is the order of
 * the text. Each family() call must come before its samples, because a sample takes its name from
 * the last family given. Label values are escaped before they reach the Writer, which writes
 * labels as they stand.
 */
#include "statuspage/metrics_text.h"

#include <map>
#include <utility>

#include "base/json_write.h"

namespace zorvik::statuspage {
namespace {

// Cuts fractions off instead of rounding: 1.9 s after the epoch gives 1.
std::int64_t unixSeconds(WallTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// When appendNumber refuses a value, the text NaN stands in for it, which this format can carry
// and JSON cannot.
std::string number(double value) {
  std::string out;
  if (!json::appendNumber(out, value))
    return "NaN";
  return out;
}

// Writes one family after another: each family's name is given once, to
// family(), and its samples take it from there.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void family(std::string_view name, std::string_view type, std::string_view help) {
    // Only a view is kept, so the name must outlive the family's samples; the callers here pass
    // literals.
    name_ = name;
    out_ += "# HELP ";
    out_ += name;
    out_ += ' ';
    out_ += help;
    out_ += "\n# TYPE ";
    out_ += name;
    out_ += ' ';
    out_ += type;
    out_ += '\n';
  }
  // A sample of the current family; `suffix` names a summary's part.
  void sample(double value, std::string_view labels = {}, std::string_view suffix = {}) {
    out_ += name_;
    out_ += suffix;
    // Without labels the braces are left out: `a 1`, but `a{b="c"} 1` with one.
    if (!labels.empty()) {
      out_ += '{';
      out_ += labels;
      out_ += '}';
    }
    out_ += ' ';
    out_ += number(value);
    out_ += '\n';
  }
  // A plain int would fit this overload and the double one equally well and not compile, hence the
  // std::int64_t{1} in the calls below. The cast to double is exact up to 2^53.
  void sample(std::int64_t value, std::string_view labels = {}) {
    sample(static_cast<double>(value), labels);
  }

 private:
  std::string& out_;
  std::string_view name_;
};

// Only the value is escaped; the name must already be a valid label name.
std::string label(std::string_view name, std::string_view value) {
  return std::string(name) + "=\"" + metricsLabelValue(value) + '"';
}

double timeOrZero(const std::optional<WallTime>& t) {
  return t ? static_cast<double>(unixSeconds(*t)) : 0;
}

}  // namespace

std::string metricsLabelValue(std::string_view text) {
  std::string out;
  for (char c : text) {
    // One pass over the input, so a backslash added here is not escaped a second time.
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

std::string metricsText(const NodeState& s) {
  std::string out;
  out.reserve(3072);
  Writer w(out);
  w.family("zorvik_build_info", "gauge", "The node's version; always 1.");
  w.sample(std::int64_t{1}, label("version", s.Node.Version));
  w.family("zorvik_start_time_seconds", "gauge", "When the process started, in Unix time.");
  w.sample(unixSeconds(s.Node.StartedAt));
  w.family("zorvik_registrations_total", "counter",
           "Successful registrations with the dispatcher, the first one included.");
  w.sample(s.Registrations);
  w.family("zorvik_reregistrations_total", "counter",
           "Registrations made again after the dispatcher refused the worker token.");
  w.sample(s.Reregistrations);
  w.family("zorvik_last_reregistration_timestamp_seconds", "gauge",
           "When the last re-registration succeeded, in Unix time; 0 before the first.");
  w.sample(timeOrZero(s.LastReregistration));
  w.family("zorvik_heartbeats_total", "counter", "Heartbeats sent, by result.");
  w.sample(s.HeartbeatsOK, R"(result="ok")");
  w.sample(s.HeartbeatsFailed, R"(result="failed")");
  w.family("zorvik_last_heartbeat_success_timestamp_seconds", "gauge",
           "When the last successful heartbeat returned, in Unix time; 0 before the first.");
  w.sample(timeOrZero(s.LastOK));
  w.family("zorvik_heartbeat_period_seconds", "gauge", "The heartbeat period in use.");
  w.sample(s.Node.HeartbeatSec);
  w.family("zorvik_heartbeat_failures_in_a_row", "gauge",
           "Heartbeats failed since the last one that succeeded.");
  w.sample(s.FailedInARow);
  w.family("zorvik_heartbeat_round_trip_seconds", "summary",
           "Time from sending a heartbeat to its answer or failure.");
  w.sample(s.RoundTripSum, {}, "_sum");
  // heartbeat() adds the round trip of failed beats to the sum too, so both counters belong in the
  // count. The cast selects the overload that takes a suffix.
  w.sample(static_cast<double>(s.HeartbeatsOK + s.HeartbeatsFailed), {}, "_count");
  w.family("zorvik_workload_results_total", "counter", "Workload results logged, by outcome.");
  // In name order, so that the text is the same for the same counts.
  std::map<std::string, std::pair<std::int64_t, std::int64_t>> byName;
  // operator[] starts a new pair at zero, so a workload found in only one map still gets both
  // samples: 3 successes and no failure give 3 and 0.
  for (const auto& [name, n] : s.ResultsOK)
    byName[name].first = n;
  for (const auto& [name, n] : s.ResultsFailed)
    byName[name].second = n;
  for (const auto& [name, counts] : byName) {
    const std::string workload = label("workload", name) + ",outcome=";
    w.sample(counts.first, workload + "\"ok\"");
    w.sample(counts.second, workload + "\"failed\"");
  }
  w.family("zorvik_batches_signed_total", "counter", "Payout batches verified and signed.");
  w.sample(s.BatchesSigned);
  w.family("zorvik_batches_refused_total", "counter",
           "Payout batches that failed verification and were not signed.");
  w.sample(s.BatchesRefused);
  // Source stays null until batchSource() is called, and then both families are absent, not zero.
  if (s.Source) {
    w.family("zorvik_batch_source_up", "gauge",
             "1 while the batch source can work, 0 while a fault keeps it from it.");
    w.sample(std::int64_t{s.Source->Oldest ? 0 : 1});
    w.family("zorvik_batch_source_failures_total", "counter",
             "Failures of the batch source since the start, by kind.");
    // batchSource() has sorted these by kind, which keeps the order of the samples stable.
    for (const auto& [kind, n] : s.Source->Failures)
      w.sample(n, label("kind", kind));
  }
  return out;
}

}  // namespace zorvik::statuspage

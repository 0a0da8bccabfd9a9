// Fuzzes the metrics text: the node's state, fed through its own updates,
// written out and read back by a reader of the text form written apart from
// the writer.
//
// Input: split at NUL bytes into the version, two workload names and two
// fault kinds (missing pieces empty); the last 8 bytes are counts and flags
// (missing bytes zero). Checked for every input:
//  - every line is a HELP line, a TYPE line or a sample, as metrics_text.h
//    states them; names are valid; each family's HELP and TYPE come before
//    its samples, and a sample carries its family's name (a summary's with
//    _sum or _count); no family and no sample with the same labels twice;
//  - the families are the documented ones in their order, the batch
//    source's only with a batch source;
//  - the label values read back as the texts given, and the samples as the
//    counts fed.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz_check.h"
#include "statuspage/metrics_text.h"
#include "statuspage/node_state.h"

namespace {

using Labels = std::vector<std::pair<std::string, std::string>>;

struct Sample {
  std::string Name;
  Labels Labels;
  std::string Value;
};

struct Family {
  std::string Name;
  std::string Type;
  std::vector<Sample> Samples;
};

bool validName(std::string_view name) {
  if (name.empty())
    return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':';
    if (!letter && !(i > 0 && c >= '0' && c <= '9'))
      return false;
  }
  return true;
}

// Reads `{l="v",...}` at the start of `rest`, unescaping the values.
Labels readLabels(std::string_view& rest, const std::string& text) {
  Labels labels;
  rest.remove_prefix(1);  // {
  for (;;) {
    const std::size_t eq = rest.find('=');
    FUZZ_CHECK(eq != std::string_view::npos && eq + 1 < rest.size() && rest[eq + 1] == '"', text);
    const std::string name(rest.substr(0, eq));
    FUZZ_CHECK(validName(name), text);
    rest.remove_prefix(eq + 2);
    std::string value;
    for (;;) {
      FUZZ_CHECK(!rest.empty(), text);
      const char c = rest.front();
      rest.remove_prefix(1);
      if (c == '"')
        break;
      if (c == '\\') {
        FUZZ_CHECK(!rest.empty(), text);
        const char e = rest.front();
        rest.remove_prefix(1);
        FUZZ_CHECK(e == '\\' || e == '"' || e == 'n', text);
        value += e == 'n' ? '\n' : e;
      } else {
        value += c;
      }
    }
    labels.emplace_back(name, value);
    FUZZ_CHECK(!rest.empty(), text);
    const char next = rest.front();
    rest.remove_prefix(1);
    if (next == '}')
      return labels;
    FUZZ_CHECK(next == ',', text);
  }
}

std::vector<Family> readText(const std::string& text) {
  FUZZ_CHECK(!text.empty() && text.back() == '\n', text);
  std::vector<Family> families;
  std::set<std::string> names;
  std::set<std::pair<std::string, Labels>> samples;
  std::string_view all = text;
  while (!all.empty()) {
    const std::size_t end = all.find('\n');
    std::string_view line = all.substr(0, end);
    all.remove_prefix(end + 1);
    if (line.starts_with("# HELP ")) {
      line.remove_prefix(7);
      const std::string name(line.substr(0, line.find(' ')));
      FUZZ_CHECK(validName(name) && line.size() > name.size() + 1, text);
      FUZZ_CHECK(names.insert(name).second, text);
      const std::string type = "# TYPE " + name + ' ';
      const std::size_t typeEnd = all.find('\n');
      const std::string_view typeLine = all.substr(0, typeEnd);
      FUZZ_CHECK(typeLine.starts_with(type), text);
      const std::string kind(typeLine.substr(type.size()));
      FUZZ_CHECK(kind == "gauge" || kind == "counter" || kind == "summary", text);
      all.remove_prefix(typeEnd + 1);
      families.push_back(Family{name, kind, {}});
      continue;
    }
    FUZZ_CHECK(!line.starts_with("#") && !families.empty(), text);
    Family& f = families.back();
    const std::size_t nameEnd = line.find_first_of("{ ");
    FUZZ_CHECK(nameEnd != std::string_view::npos, text);
    Sample s;
    s.Name = std::string(line.substr(0, nameEnd));
    FUZZ_CHECK(f.Type == "summary" ? s.Name == f.Name + "_sum" || s.Name == f.Name + "_count"
                                   : s.Name == f.Name,
               text);
    std::string_view rest = line.substr(nameEnd);
    if (rest.front() == '{')
      s.Labels = readLabels(rest, text);
    FUZZ_CHECK(rest.size() > 1 && rest.front() == ' ', text);
    s.Value = std::string(rest.substr(1));
    FUZZ_CHECK(s.Value.find(' ') == std::string::npos, text);
    FUZZ_CHECK(samples.emplace(s.Name, s.Labels).second, text);
    f.Samples.push_back(std::move(s));
  }
  return families;
}

const Family& family(const std::vector<Family>& families, std::string_view name,
                     const std::string& text) {
  for (const Family& f : families) {
    if (f.Name == name)
      return f;
  }
  FUZZ_CHECK(false, text);
}

// The value of the one sample of `name` with these labels.
std::string value(const std::vector<Family>& families, std::string_view name, const Labels& labels,
                  const std::string& text) {
  for (const Family& f : families) {
    for (const Sample& s : f.Samples) {
      if (s.Name == name && s.Labels == labels)
        return s.Value;
    }
  }
  FUZZ_CHECK(false, text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const zorvik::fuzz::TextsAndTail in = zorvik::fuzz::splitTextsAndTail(data, size, 5);
  const std::vector<std::string_view>& texts = in.Texts;
  const std::array<std::uint8_t, 8>& tail = in.Tail;

  using namespace std::chrono;
  using zorvik::statuspage::BatchOutcome;
  const zorvik::statuspage::WallTime t0{seconds{1'797'000'000}};
  zorvik::statuspage::NodeFacts facts;
  facts.Version = std::string(texts[0]);
  facts.StartedAt = t0;
  zorvik::statuspage::NodeState state(facts);
  state.registered(t0, tail[0], false);
  const int okBeats = tail[1] % 8, failedBeats = tail[2] % 8;
  for (int i = 0; i < okBeats + failedBeats; ++i)
    state.heartbeat(t0 + seconds(i), i < okBeats, i < okBeats ? "" : "e", milliseconds(tail[3]));
  // The two workloads: the first's results all succeed, the second's fail.
  const std::string a(texts[1]), b(texts[2]);
  const int aResults = tail[4] % 4, bResults = tail[5] % 4;
  for (int i = 0; i < aResults; ++i)
    state.result(t0, a, true, "", 1, BatchOutcome::Signed, i);
  for (int i = 0; i < bResults; ++i)
    state.result(t0, b, false, "", 1, BatchOutcome::Refused, std::nullopt);
  const bool source = tail[6] & 1;
  const std::string kindA(texts[3]), kindB(texts[4]);
  std::map<std::string, std::int64_t> failures;
  if (source) {
    zorvik::statuspage::SourceState st;
    if (tail[6] & 2)
      st.Oldest = zorvik::statuspage::SourceState::Fault{kindA, "reason", t0};
    failures[kindA] += tail[7] % 16;
    failures[kindB] += tail[7] / 16;
    for (const auto& [kind, n] : failures)
      st.Failures.emplace_back(kind, n);
    state.batchSource(st);
  }

  const std::string text = zorvik::statuspage::metricsText(state);
  const std::vector<Family> families = readText(text);

  std::vector<std::string> want = {"zorvik_build_info",
                                   "zorvik_start_time_seconds",
                                   "zorvik_registrations_total",
                                   "zorvik_reregistrations_total",
                                   "zorvik_last_reregistration_timestamp_seconds",
                                   "zorvik_heartbeats_total",
                                   "zorvik_last_heartbeat_success_timestamp_seconds",
                                   "zorvik_heartbeat_period_seconds",
                                   "zorvik_heartbeat_failures_in_a_row",
                                   "zorvik_heartbeat_round_trip_seconds",
                                   "zorvik_workload_results_total",
                                   "zorvik_batches_signed_total",
                                   "zorvik_batches_refused_total"};
  if (source) {
    want.push_back("zorvik_batch_source_up");
    want.push_back("zorvik_batch_source_failures_total");
  }
  std::vector<std::string> got;
  for (const Family& f : families)
    got.push_back(f.Name);
  FUZZ_CHECK(got == want, text);

  const auto is = [&](std::string_view name, const Labels& labels, std::int64_t n) {
    FUZZ_CHECK(value(families, name, labels, text) == std::to_string(n), text);
  };
  is("zorvik_build_info", {{"version", facts.Version}}, 1);
  is("zorvik_start_time_seconds", {}, 1'797'000'000);
  is("zorvik_registrations_total", {}, 1);
  is("zorvik_heartbeat_period_seconds", {}, tail[0]);
  is("zorvik_heartbeats_total", {{"result", "ok"}}, okBeats);
  is("zorvik_heartbeats_total", {{"result", "failed"}}, failedBeats);
  is("zorvik_heartbeat_failures_in_a_row", {}, okBeats + failedBeats == 0 ? 0 : failedBeats);
  is("zorvik_heartbeat_round_trip_seconds_count", {}, okBeats + failedBeats);
  is("zorvik_batches_signed_total", {}, aResults);
  is("zorvik_batches_refused_total", {}, bResults);
  // One workload name given twice counts in one place.
  std::map<std::string, std::pair<std::int64_t, std::int64_t>> results;
  if (aResults > 0)
    results[a].first += aResults;
  if (bResults > 0)
    results[b].second += bResults;
  const Family& w = family(families, "zorvik_workload_results_total", text);
  FUZZ_CHECK(w.Samples.size() == 2 * results.size(), text);
  for (const auto& [name, counts] : results) {
    is("zorvik_workload_results_total", {{"workload", name}, {"outcome", "ok"}}, counts.first);
    is("zorvik_workload_results_total", {{"workload", name}, {"outcome", "failed"}}, counts.second);
  }
  if (source) {
    is("zorvik_batch_source_up", {}, (tail[6] & 2) ? 0 : 1);
    const Family& f = family(families, "zorvik_batch_source_failures_total", text);
    FUZZ_CHECK(f.Samples.size() == failures.size(), text);
    for (const auto& [kind, n] : failures)
      is("zorvik_batch_source_failures_total", {{"kind", kind}}, n);
  }
  return 0;
}

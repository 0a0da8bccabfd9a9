// The metrics of a node, in the Prometheus text exposition format, version
// 0.0.4: what /metrics serves (Content-Type "text/plain; version=0.0.4;
// charset=utf-8") and what <state dir>/metrics.prom holds, for the
// node_exporter and windows_exporter text-file collectors.
//
// The text is lines, each ended by one line feed (the last one too), and
// nothing else:
//
//   # HELP <name> <help text>     one per family, before its TYPE line
//   # TYPE <name> <type>          gauge, counter or summary; before its samples
//   <name>[{<labels>}] <value>    one sample
//
// Names match [a-zA-Z_:][a-zA-Z0-9_:]*; a summary's samples are named
// <name>_sum and <name>_count. Labels are <label>="<value>" joined by ",",
// the value with backslash, double quote and line feed written \\, \" and
// \n and every other byte as it stands. A value is written in the number
// form of base/json_write.h (counts in plain decimal digits), NaN for a value
// that form has none for. No family appears twice and no sample twice with
// the same labels.
//
// The families, in this order (samples of one family in label order; the
// last two only with a batch source):
//
//   zorvik_build_info{version}                        gauge, always 1
//   zorvik_start_time_seconds                         gauge
//   zorvik_registrations_total                        counter
//   zorvik_reregistrations_total                      counter
//   zorvik_last_reregistration_timestamp_seconds      gauge, 0 before the first
//   zorvik_heartbeats_total{result="ok"|"failed"}     counter
//   zorvik_last_heartbeat_success_timestamp_seconds   gauge, 0 before the first
//   zorvik_heartbeat_period_seconds                   gauge
//   zorvik_heartbeat_failures_in_a_row                gauge
//   zorvik_heartbeat_round_trip_seconds               summary (_sum, _count)
//   zorvik_workload_results_total{workload,outcome="ok"|"failed"}  counter
//   zorvik_batches_signed_total                       counter
//   zorvik_batches_refused_total                      counter
//   zorvik_batch_source_up                            gauge, 1 or 0
//   zorvik_batch_source_failures_total{kind}          counter
//
// Times are Unix seconds. No secret and no peer text is in it: the labels
// carry the version, workload names and fault kinds of our own.
#pragma once

#include <string>
#include <string_view>

#include "statuspage/node_state.h"

namespace zorvik::statuspage {

// The text above for `state`. Pure.
[[nodiscard]] std::string metricsText(const NodeState& state);

// A label value in the form above. Pure.
[[nodiscard]] std::string metricsLabelValue(std::string_view text);

}  // namespace zorvik::statuspage

#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/) with clang, address and undefined
# behaviour sanitizers, and runs each one for a bounded time from its checked-in
# seed corpus fuzz/corpus/<target>/ (read only: what a run finds goes to a
# scratch directory). Prints per target the executions, the coverage (cov:
# edges, ft: features), the corpus reached and the crashes; a crashing input is
# kept in <build dir>/crashes/ and the script fails.
#
# Usage: scripts/fuzz.sh [seconds per target] [build dir]
#   defaults: 45 seconds, build-fuzz. A longer local run: scripts/fuzz.sh 1800
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-45}
dir=$root/${2:-build-fuzz}
# shellcheck source=scripts/jobs.sh
source "$root/scripts/jobs.sh"
targets=(fuzz_options fuzz_register_answer fuzz_json_write fuzz_quote fuzz_batch_file
  fuzz_batch_lanes fuzz_status_file fuzz_metrics_text)

cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DZORVIK_WERROR=ON \
  -DZORVIK_FUZZ=ON -DZORVIK_TESTS=OFF -DZORVIK_SANITIZE=address,undefined >/dev/null
cmake --build "$dir" --target fuzz_targets --parallel "$zorvik_jobs"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$dir/crashes"

# Runs one target; its exit status goes to $work/<target>/status. libFuzzer
# uses one core per target, so as many targets run side by side as there are
# jobs (ZORVIK_JOBS, scripts/jobs.sh; default one per core).
run() {
  local t=$1 status=0
  mkdir -p "$work/$t/corpus" "$work/$t/artifacts"
  # -runs bounds the count as well, should a machine be much faster than
  # expected; -timeout catches an input that hangs, -rss_limit_mb one that
  # eats memory.
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    "$dir/fuzz/$t" -max_total_time="$seconds" -runs=100000000 -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$work/$t/artifacts/" \
    "$work/$t/corpus" "$root/fuzz/corpus/$t" >"$work/$t/log" 2>&1 || status=$?
  echo "$status" >"$work/$t/status"
}
for t in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$zorvik_jobs" ]; do
    wait -n || true
  done
  run "$t" &
done
wait

failed=0
printf '%-22s %12s %8s %8s %8s %8s\n' target executions cov ft corpus crashes
for t in "${targets[@]}"; do
  log=$work/$t/log
  status=$(cat "$work/$t/status")
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
  ft=$(grep -o 'ft: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
  corpus=$(grep -o 'corp: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
  crashes=$(find "$work/$t/artifacts" -type f | wc -l)
  printf '%-22s %12s %8s %8s %8s %8s\n' "$t" "${execs:-?}" "${cov:-?}" "${ft:-?}" \
    "${corpus:-?}" "$crashes"
  if [ "$status" -ne 0 ] || [ "$crashes" -ne 0 ]; then
    failed=1
    cp "$work/$t/artifacts/"* "$dir/crashes/" 2>/dev/null || true
    echo "---- $t failed (status $status); end of its log:" >&2
    tail -40 "$log" >&2
  fi
done
if [ "$failed" -ne 0 ]; then
  echo "fuzzing found a crash; inputs kept in $dir/crashes/" >&2
  exit 1
fi

#!/usr/bin/env bash
# Builds the validator node and runs it.
#
#   scripts/run.sh [node options...]
#       Runs the whole system on this machine, offline: starts the local
#       dispatcher (zorvik-dispatcher) on a free loopback port with two of the
#       test vectors to hand out (testdata/batches: the worked example, which
#       verifies, and a batch with a negative payout, which does not), then
#       the node against it, taking its batches from the dispatcher
#       (ZORVIK_BATCH_SOURCE=dispatcher). Within seconds the node signs epoch
#       42 and refuses epoch 11, and the dispatcher checks both attestations.
#       The node's output is shown unchanged; the dispatcher's log lines carry
#       the prefix "[dispatcher] ". Without --id the provider is
#       "demo-provider" (unless ZORVIK_PROVIDER_ID is set); without --state the
#       node keeps its state, and its key with its signing record (HOME), in
#       a temporary directory, forgotten at the end like everything the local
#       dispatcher knows: every run shows a fresh node signing, whatever key an
#       earlier run or version left in ~/.zorvik. With --state it runs as the
#       user's own node, with the key of ~/.zorvik and its record (a record
#       that has signed epoch 42 before sends its stored attestation again
#       rather than signing anew). Ctrl+C stops both; the exit status is the
#       node's.
#       ZORVIK_LOCAL_HEARTBEAT_SEC sets the heartbeat period that the local
#       dispatcher hands out (default 10 seconds); ZORVIK_LOCAL_BATCHES=DIR
#       hands out the batch files of DIR instead of the two vectors;
#       ZORVIK_BATCH_SOURCE, when set (even empty), is passed to the node as
#       it is.
#       The node serves its status page on a free loopback port (its log line
#       "status page at http://127.0.0.1:<port>/" says where; set
#       ZORVIK_STATUS_ADDR to choose) and registers again when the restarted
#       dispatcher refuses its token (ZORVIK_REREGISTER=1).
#
#   ZORVIK_BUILD_DIR: the build directory, relative to the repository
#   (default "build-run": a tree of its own, without the tests, so that it
#   never stands in for the test build "build" of scripts/test.sh).
#
#   scripts/run.sh --standalone [node options...]
#       Runs the node alone with the options given, e.g. against another
#       dispatcher: scripts/run.sh --standalone --dispatcher URL --id ID
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${ZORVIK_BUILD_DIR:-build-run}
node=$root/$build/cmd/zorvd-validator/zorvd-validator
dispatcher=$root/$build/tools/dispatcher/zorvik-dispatcher

say() { echo "run.sh: $*" >&2; }

build_all() {
  "$root/scripts/install-deps.sh"
  "$root/scripts/build.sh" "$build" -DZORVIK_TESTS=OFF >&2
}

if [ "${1:-}" = "--standalone" ]; then
  shift
  build_all
  exec "$node" "$@"
fi

# The node takes its options with one or two dashes, the value after "=" or
# as the next argument.
have_id=false
have_state=false
for arg in "$@"; do
  case "$arg" in
    -h | -help | --help)
      build_all
      say "runs the node against a local dispatcher; 'scripts/run.sh --standalone" \
        "--dispatcher URL --id ID' runs it alone. The node's options:"
      exec "$node" "$@"
      ;;
    -id | --id | -id=* | --id=*) have_id=true ;;
    -state | --state | -state=* | --state=*) have_state=true ;;
    -dispatcher | --dispatcher | -dispatcher=* | --dispatcher=*)
      say "this form runs the node against a local dispatcher of its own; to use" \
        "another one, run: scripts/run.sh --standalone --dispatcher URL --id ID"
      exit 2
      ;;
  esac
done
build_all

id_args=()
if ! $have_id && [ -z "${ZORVIK_PROVIDER_ID:-}" ]; then
  id_args=(--id demo-provider)
fi

tmp=$(mktemp -d "${TMPDIR:-/tmp}/zorvik-run.XXXXXX")
state_args=()
node_env=()
if ! $have_state; then
  state_args=(--state "$tmp/state")
  mkdir -m 700 "$tmp/home"
  node_env=(HOME="$tmp/home")
fi

batches=${ZORVIK_LOCAL_BATCHES:-}
if [ -z "$batches" ]; then
  batches=$tmp/batches
  mkdir "$batches"
  cp "$root/testdata/batches/01-worked-example.json" "$root/testdata/batches/11-negative-payout.json" \
    "$batches/"
fi
dispatcher_pid=""
prefix_pid=""
node_pid=""
# shellcheck disable=SC2317 # called by the EXIT trap
cleanup() {
  if [ -n "$dispatcher_pid" ]; then
    kill -TERM "$dispatcher_pid" 2>/dev/null || true
    wait "$dispatcher_pid" 2>/dev/null || true
  fi
  if [ -n "$prefix_pid" ]; then
    wait "$prefix_pid" 2>/dev/null || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT

# The dispatcher's log goes through a pipe that puts the prefix in front of
# each line; its one line on standard output is where it listens.
mkfifo "$tmp/log"
sed -u 's/^/[dispatcher] /' <"$tmp/log" >&2 &
prefix_pid=$!
"$dispatcher" --listen 127.0.0.1:0 --heartbeat-sec "${ZORVIK_LOCAL_HEARTBEAT_SEC:-10}" \
  --batches "$batches" >"$tmp/out" 2>"$tmp/log" &
dispatcher_pid=$!

url=""
for _ in $(seq 100); do
  url=$(sed -n 's/^listening on //p' "$tmp/out")
  if [ -n "$url" ]; then
    break
  fi
  if ! kill -0 "$dispatcher_pid" 2>/dev/null; then
    break
  fi
  sleep 0.1
done
if [ -z "$url" ]; then
  say "the local dispatcher did not start (its log is above)"
  exit 1
fi

# A background job of a script starts with SIGINT ignored until the node
# installs its own handler; Ctrl+C reaches the node directly from the
# terminal once it runs, and the trap passes an interrupt or terminate of
# this script on as SIGTERM, which the node also takes as a request to stop.
interrupted=false
trap 'interrupted=true; if [ -n "$node_pid" ]; then kill -TERM "$node_pid" 2>/dev/null || true; fi' \
  INT TERM
export ZORVIK_STATUS_ADDR=${ZORVIK_STATUS_ADDR:-127.0.0.1:0}
export ZORVIK_REREGISTER=${ZORVIK_REREGISTER:-1}
say "status page: the node's line 'status page at http://...' below gives its address"
ZORVIK_BATCH_SOURCE=${ZORVIK_BATCH_SOURCE-dispatcher} \
  env "${node_env[@]}" "$node" "${id_args[@]}" "${state_args[@]}" "$@" --dispatcher "$url" &
node_pid=$!
# A trapped signal ends `wait` at once, while the node may still be shutting
# down; the shell keeps the node's status, so waiting again gives it.
set +e
wait "$node_pid"
status=$?
while $interrupted; do
  interrupted=false
  wait "$node_pid"
  status=$?
done
exit "$status"

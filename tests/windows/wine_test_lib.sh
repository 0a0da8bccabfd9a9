# shellcheck shell=bash
# Helpers of the Windows end-to-end tests (node_e2e.sh, setup_e2e.sh), which
# source this file and set $test_case, $root, $work, $dispatcher and $pids;
# the helpers set $port and $status for them. Every wait is bounded.
# shellcheck disable=SC2154,SC2034

# Progress on standard error, with the seconds since the start.
note() {
  echo "[$SECONDS s] $*" >&2
}

fail() {
  echo "FAIL [$test_case]: $*" >&2
  exit 1
}

# A command that ends the script through "set -e" says which one and where,
# instead of the script ending without a word (functions and subshells too).
set -E
trap 'echo "FAIL [${test_case:-?}]: line $LINENO: \"$BASH_COMMAND\" failed with status $?" >&2' ERR

# Runs this script again in a network namespace of its own, with only its own
# loopback interface, unless it runs in one already. The service listens on
# the fixed status-page port 8789, which two tests at once (or a node of the
# developer's) would otherwise share; the dispatcher and every Wine process
# of the case run inside too. Root gets a namespace directly; anyone else
# through a user namespace.
own_network_namespace() {
  if [ -n "${ZORVIK_TEST_NETNS:-}" ]; then
    return 0
  fi
  local map=()
  if [ "$(id -u)" -ne 0 ]; then
    map=(--map-root-user)
  fi
  export ZORVIK_TEST_NETNS=1
  exec unshare "${map[@]}" --net -- bash -c 'ip link set lo up && exec bash "$@"' bash "$0" "$@"
}

# Waits up to $1 seconds for file $2 to hold a line matching the fixed text $3.
wait_for_line() {
  local deadline=$((SECONDS + $1))
  while ! tr -d '\r' 2>/dev/null <"$2" | grep -qF -- "$3"; do
    if [ "$SECONDS" -ge "$deadline" ]; then
      return 1
    fi
    sleep 0.2
  done
}

# Waits up to $1 seconds for process $2 to end; its exit status goes to $status.
wait_for_exit() {
  local deadline=$((SECONDS + $1))
  while kill -0 "$2" 2>/dev/null; do
    if [ "$SECONDS" -ge "$deadline" ]; then
      return 1
    fi
    sleep 0.2
  done
  status=0
  wait "$2" || status=$?
}

# The Windows value of an environment variable in the Wine prefix.
windows_env() {
  wine cmd /c "echo %$1%" </dev/null | tr -d '\r\n'
}

# Starts the local dispatcher with the remaining arguments; sets $port.
start_dispatcher() {
  "$dispatcher" --listen 127.0.0.1:0 --heartbeat-sec 1 "$@" >"$work/dispatcher.log" 2>&1 &
  pids+=($!)
  wait_for_line 10 "$work/dispatcher.log" "listening on http://127.0.0.1:" ||
    fail "the dispatcher did not start: $(cat "$work/dispatcher.log")"
  port=$(grep -o 'listening on http://127.0.0.1:[0-9]*' "$work/dispatcher.log" | head -1 |
    sed 's/.*://')
}

# Runs the command line $2 in a Command Prompt, from a script file, so that
# the line reaches cmd.exe exactly as written here (a command line that Wine
# builds from arguments quotes them its own way); its output goes to
# $work/$1.log. Sets $status.
run_cmd() {
  printf '@%s\r\n' "$2" >"$work/$1.cmd"
  status=0
  wine cmd /c "$(winepath -w "$work/$1.cmd")" </dev/null >"$work/$1.log" 2>&1 || status=$?
}

service_key='HKLM\System\CurrentControlSet\Services\zorvd-validator'

# The state of service zorvd-validator as "sc query" shows it (RUNNING, ...).
service_state() {
  wine sc query zorvd-validator </dev/null 2>/dev/null | tr -d '\r' |
    sed -n 's/^ *STATE *: *[0-9]* *\([A-Z_]*\).*/\1/p'
}

# Waits up to $1 seconds for the service to reach state $2.
wait_for_state() {
  local deadline=$((SECONDS + $1))
  while [ "$(service_state)" != "$2" ]; do
    if [ "$SECONDS" -ge "$deadline" ]; then
      return 1
    fi
    sleep 0.5
  done
}

# The data of registry value $2 of key $1, as "reg query" prints it, or
# nothing when the value cannot be read. A query that fails is tried again a
# few times (on a busy machine "reg query" now and then fails on a value that
# is there); it never ends the script by itself, so that the caller's check
# says what was read.
registry_value() {
  local out _
  for _ in 1 2 3 4 5; do
    if out=$(wine reg query "$1" /v "$2" </dev/null 2>/dev/null); then
      printf '%s\n' "$out" | tr -d '\r' | sed -n "s/^ *$2 *REG_[A-Z_]* *//p"
      return 0
    fi
    sleep 0.5
  done
}

# The data of the service's registry value $1.
service_value() {
  registry_value "$service_key" "$1"
}

service_installed() {
  wine reg query "$service_key" </dev/null >/dev/null 2>&1
}

# The node's settings for a service, as install-service.cmd and the setup
# record them in the service's "Environment" value.
service_environment=(ZORVIK_BATCH_SOURCE=dispatcher ZORVIK_REREGISTER=1
  ZORVIK_STATUS_ADDR=127.0.0.1:8789 GOOS=windows GOARCH=amd64)

# The Unix process IDs of this Wine prefix's processes whose command line
# matches the pattern $1 (other Wine sessions may run the same programs).
prefix_processes() {
  local pid
  for pid in $(pgrep -f "$1" || true); do
    if tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null | grep -qxF "WINEPREFIX=$WINEPREFIX"; then
      echo "$pid"
    fi
  done
}

# Prepares the prefix's service manager for a service test.
#
# "wineboot --init" leaves two services.exe running in a new prefix, and with
# two of them a service is neither started nor shown by "sc query"; with both
# ended, the next Wine program starts one afresh, which starts a service as
# recorded, also as NT AUTHORITY\LocalService. (The session is this test's
# alone.)
#
# Wine's service manager never reads a service's "Environment" value, so
# the service would run without its batch source and status page. The test
# checks that value's text, and gives the service the same variables
# through the system environment, which every Wine program started from now
# on inherits, the service manager and its services among them.
#
# Wine ends its system processes, the service manager and its services
# among them, a few seconds after its last ordinary process: one is kept
# alive from here to the end (bounded by its own count).
prepare_service_manager() {
  local pid deadline variable
  for variable in "${service_environment[@]}"; do
    wine reg add 'HKLM\System\CurrentControlSet\Control\Session Manager\Environment' \
      /v "${variable%%=*}" /d "${variable#*=}" /f </dev/null >/dev/null 2>&1 ||
      fail "could not set ${variable%%=*} in the system environment"
  done
  for pid in $(prefix_processes 'services\.exe'); do
    kill -KILL "$pid" 2>/dev/null || true
    deadline=$((SECONDS + 10))
    while kill -0 "$pid" 2>/dev/null && [ "$SECONDS" -lt "$deadline" ]; do
      sleep 0.2
    done
  done
  wine cmd /c "ping -n 400 127.0.0.1 >nul" </dev/null >/dev/null 2>&1 &
  pids+=($!)
}

# The recorded "Environment" value holds exactly the node's service settings.
check_service_environment() {
  local want got
  want=$(
    IFS=$'\n'
    echo "${service_environment[*]}"
  )
  want=${want//$'\n'/\\0}
  got=$(service_value Environment)
  [ "$got" = "$want" ] || fail "the service's Environment is '$got', not '$want'"
}

# The status page answers on 127.0.0.1:8789.
check_status_page() {
  local code
  code=$(curl -s -o "$work/page.html" -w '%{http_code}' --max-time 10 http://127.0.0.1:8789/) ||
    true
  [ "$code" = 200 ] || fail "the status page at http://127.0.0.1:8789/ answered '$code', not 200"
  grep -qi '<html' "$work/page.html" || fail "the status page is no HTML page: $(head -c 300 "$work/page.html")"
}

# Batch files of the test vectors for the local dispatcher's --batches folder.
batch_vector() {
  echo "$root/testdata/batches/$1.json"
}

#!/usr/bin/env bash
# End-to-end tests of the Windows node under Wine, against a dispatcher on the
# Linux side of the loopback interface: the local dispatcher built for Linux,
# and TLS servers from the openssl command.
#
# Usage: node_e2e.sh <case> <zorvd-validator.exe> <trust_root.exe> <Linux build dir>
#
#   usage  -h prints the Linux usage text, with Windows paths for defaults
#   no-id  no provider ID: exit 1 and the "config: ..." line
#   node   key in %USERPROFILE%\.zorvik, registration, heartbeats, the
#          validator's "no batch pending", SIGINT arriving as Ctrl+C; then the
#          dispatcher's certificate: self-signed and wrong-name certificates
#          are refused before anything is sent, a trusted one is accepted
#   text   a provider ID outside the ANSI code page, as an argument and in
#          ZORVIK_PROVIDER_ID, reaches the dispatcher as the same UTF-8
#          bytes; standard output and standard error redirected to files are
#          byte for byte the Linux node's (time stamps aside)
#   service  install-service.cmd, run from a folder named with & and ( ),
#          copies the program to Program Files and records the service's
#          command line exactly (an ID with & and ^), its automatic start,
#          account (LocalService) and environment; the service runs as
#          recorded, registers as a Windows node, signs a batch, serves its
#          status page on 8789, beats every period over reused connections
#          and stops cleanly on "sc stop"; uninstall-service.cmd removes the
#          service and the program's folder, not the key or the state
#          directory
#
# Runs inside the Wine session of scripts/windows.sh (ctest there), or starts
# a session of its own; the service case has a session and a network
# namespace of its own (wine_test_lib.sh). Every wait is bounded.
set -euo pipefail

if [ $# -ne 4 ]; then
  echo "usage: $0 usage|no-id|node|text|service <zorvd-validator.exe> <trust_root.exe> <Linux build dir>" >&2
  exit 2
fi
test_case=$1
exe=$2
trust_root=$3
host_build=$4
root=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=tests/windows/wine_test_lib.sh
source "$root/tests/windows/wine_test_lib.sh"
if [ "$test_case" = service ]; then
  own_network_namespace "$@"
fi
dispatcher=$host_build/tools/dispatcher/zorvik-dispatcher
linux_node=$host_build/cmd/zorvd-validator/zorvd-validator

work=$(mktemp -d "${TMPDIR:-/tmp}/zorvik-win-e2e.XXXXXX")
touch "$work/dispatcher.log" "$work/node.err"
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do
    kill -KILL "$p" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

# The service case restarts its prefix's service manager
# (prepare_service_manager) and installs into Program Files: it always has a
# Wine session of its own.
if [ -z "${ZORVIK_WINE_SESSION:-}" ] || [ "$test_case" = service ]; then
  # shellcheck source=scripts/wine-session.sh
  source "$root/scripts/wine-session.sh"
  zorvik_wine_session cleanup
fi

# ---- usage ----
case_usage() {
  local status=0 local_app_data
  env -u LOCALAPPDATA "$linux_node" -h >"$work/linux.txt" 2>&1 || status=$?
  [ "$status" -eq 0 ] || fail "the Linux node's -h exited with $status"
  status=0
  wine "$exe" -h </dev/null >"$work/windows.raw" 2>&1 || status=$?
  [ "$status" -eq 0 ] || fail "-h exited with $status, not 0"
  tr -d '\r' <"$work/windows.raw" >"$work/windows.txt"

  # The same text, but for the program's name and the state directory's
  # default, which comes from %LOCALAPPDATA% (unset on Linux). Backslashes are
  # doubled in a quoted default.
  local_app_data=$(windows_env LOCALAPPDATA)
  [ -n "$local_app_data" ] || fail "%LOCALAPPDATA% is empty in the Wine prefix"
  local windows_name state
  windows_name=$(head -1 "$work/windows.txt" | sed -n 's/^Usage of \(.*\):$/\1/p')
  [[ "$windows_name" == *'\zorvd-validator.exe' ]] ||
    fail "first line is not 'Usage of <path>\\zorvd-validator.exe:': $(head -1 "$work/windows.txt")"
  state="${local_app_data}\\Zorvik"
  state=${state//\\/\\\\}
  {
    echo "Usage of $windows_name:"
    tail -n +2 "$work/linux.txt" | sed "s|(default \"Zorvik\")|(default \"${state//\\/\\\\}\")|"
  } >"$work/expected.txt"
  diff -u "$work/expected.txt" "$work/windows.txt" >&2 ||
    fail "the usage text differs from the Linux one (expected first)"
  grep -qF 'AppData\\Local\\Zorvik' "$work/windows.txt" ||
    fail "the state default is not under %LOCALAPPDATA%"
}

# ---- no-id ----
case_no_id() {
  local status=0
  env -u ZORVIK_PROVIDER_ID wine "$exe" </dev/null >"$work/out" 2>"$work/err" || status=$?
  [ "$status" -eq 1 ] || fail "exit status $status without a provider ID, not 1"
  local lines
  lines=$(tr -d '\r' <"$work/err")
  [[ "$lines" =~ ^[0-9]{4}/[0-9]{2}/[0-9]{2}\ [0-9]{2}:[0-9]{2}:[0-9]{2}\ config:\ provider\ ID\ required:\ pass\ --id=\<id\>\ or\ set\ ZORVIK_PROVIDER_ID$ ]] ||
    fail "expected one 'config: provider ID required: ...' line, got: $lines"
  [ ! -s "$work/out" ] || fail "unexpected standard output: $(cat "$work/out")"
}

# ---- node ----
# Starts an openssl TLS server with the certificate and key $work/certs/$1.*
# that records what it receives in $work/$1.log; sets $tls_port.
start_tls_server() {
  # The server quits when its input ends: it reads a FIFO that this script
  # holds open (read-write, so that opening it never blocks) until it ends.
  if [ ! -p "$work/hold" ]; then
    mkfifo "$work/hold"
    exec 9<>"$work/hold"
  fi
  openssl s_server -accept 127.0.0.1:0 -cert "$work/certs/$1.pem" -key "$work/certs/$1.key" \
    -tls1_2 -naccept 1 <"$work/hold" >"$work/$1.log" 2>&1 &
  pids+=($!)
  wait_for_line 10 "$work/$1.log" "ACCEPT 127.0.0.1:" ||
    fail "openssl s_server did not start: $(cat "$work/$1.log")"
  tls_port=$(sed -n 's/^ACCEPT 127.0.0.1://p' "$work/$1.log" | head -1)
}

make_certificates() {
  local c=$work/certs
  mkdir -p "$c"
  (
    cd "$c"
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
      -keyout self.key -out self.pem -subj /CN=localhost \
      -addext subjectAltName=DNS:localhost,IP:127.0.0.1
    # The authority signs with RSA: Wine's check of an ECDSA signature failed
    # now and then ("a signature in the certificate chain is not valid") for
    # certificates that openssl verifies.
    openssl req -x509 -newkey rsa:2048 -nodes -days 2 \
      -keyout ca.key -out ca.pem -subj "/CN=Zorvik test authority"
    printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' >good.ext
    printf 'subjectAltName=DNS:elsewhere.invalid\nextendedKeyUsage=serverAuth\n' >other.ext
    for name in good other; do
      openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
        -keyout "$name.key" -out "$name.csr" -subj "/CN=$name"
      openssl x509 -req -in "$name.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
        -extfile "$name.ext" -out "$name.pem"
    done
  ) >"$work/openssl.log" 2>&1 || fail "making the test certificates failed: $(cat "$work/openssl.log")"
}

# Runs the node against https://localhost:$tls_port until it ends or the TLS
# server has seen the registration; the node's lines go to $work/$1.err.
node_against_tls() {
  wine "$exe" --id=wine-tls --dispatcher="https://localhost:$tls_port" </dev/null \
    >"$work/$1.out" 2>"$work/$1.err" &
  local pid=$!
  pids+=("$pid")
  local deadline=$((SECONDS + 30))
  while kill -0 "$pid" 2>/dev/null && ! grep -qF 'POST /v1/provider/register' "$work/$1.log"; do
    [ "$SECONDS" -lt "$deadline" ] || fail "$1: neither refused nor sent within 30 s"
    sleep 0.2
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

# The node refuses the server with certificate $1 for reason $2, and sends it
# nothing.
expect_refused() {
  start_tls_server "$1"
  node_against_tls "$1"
  wait_for_line 1 "$work/$1.err" \
    "register: Post \"https://localhost:$tls_port/v1/provider/register\": SSL certificate problem: $2" ||
    fail "certificate '$1' was not refused for '$2': $(tr -d '\r' <"$work/$1.err")"
  ! grep -qF 'POST /v1/' "$work/$1.log" || fail "a request reached the server with certificate '$1'"
  note "certificate '$1' refused"
}

case_node() {
  local home key_path status out_err public secret
  home=$(winepath -u "$(windows_env USERPROFILE)")
  [ -d "$home" ] || fail "%USERPROFILE% ($home) is not a directory"
  key_path=$home/.zorvik/validator.key
  rm -rf "$home/.zorvik"

  start_dispatcher
  note "node against the dispatcher on port $port"
  # A shell without job control starts background commands with SIGINT
  # ignored, and an ignored signal stays ignored across exec: job control on.
  set -m
  wine "$exe" --id=wine-e2e --dispatcher="http://127.0.0.1:$port" </dev/null \
    >"$work/node.out" 2>"$work/node.err" &
  local node=$!
  set +m
  pids+=("$node")
  # The validator reports "no batch pending" after its 30-second wait.
  wait_for_line 90 "$work/node.err" '[zorv_validator] ok=true dur=0ms note="no batch pending"' ||
    fail "no 'no batch pending' result within 90 s: $(tr -d '\r' <"$work/node.err")"
  grep -qF 'registered provider "wine-e2e" (daemon "validator-0.1.0"' "$work/dispatcher.log" ||
    fail "the dispatcher saw no registration: $(cat "$work/dispatcher.log")"
  grep -qF 'POST /v1/provider/heartbeat 200' "$work/dispatcher.log" ||
    fail "the dispatcher saw no heartbeat: $(cat "$work/dispatcher.log")"
  wait_for_line 1 "$work/node.err" "registered with pool as validator node" ||
    fail "the node did not log its registration"

  # The key file, where Windows keeps a user's files; its public half is the
  # one the node printed, and its secret half appears in no output.
  [ -f "$key_path" ] || fail "no key file at %USERPROFILE%\\.zorvik\\validator.key ($key_path)"
  [ "$(stat -c %s "$key_path")" -eq 64 ] || fail "the key file is not 64 bytes"
  public=$(tail -c 32 "$key_path" | od -An -tx1 | tr -d ' \n')
  secret=$(head -c 32 "$key_path" | od -An -tx1 | tr -d ' \n')
  wait_for_line 1 "$work/node.err" "validator public key: $public" ||
    fail "the logged public key is not the key file's"

  # SIGINT to the Wine process arrives as Ctrl+C.
  note "no batch pending; sending SIGINT"
  kill -INT "$node"
  wait_for_exit 20 "$node" || fail "the node did not end within 20 s of SIGINT"
  [ "$status" -eq 0 ] || fail "exit status $status after SIGINT, not 0"
  wait_for_line 1 "$work/node.err" "shutdown" || fail "no 'shutdown' line after SIGINT"
  out_err=$(cat "$work/node.out" "$work/node.err")
  if [[ "$out_err" == *"$secret"* ]]; then
    fail "the secret half of the key appears in the output"
  fi

  # Ending cleanly is not a matter of luck: a few more short runs, each
  # interrupted once registered.
  local run
  for run in 1 2 3; do
    set -m
    wine "$exe" --id=wine-e2e --dispatcher="http://127.0.0.1:$port" </dev/null \
      >"$work/again$run.out" 2>"$work/again$run.err" &
    node=$!
    set +m
    pids+=("$node")
    wait_for_line 20 "$work/again$run.err" "registered with pool as validator node" ||
      fail "run $run: not registered within 20 s: $(tr -d '\r' <"$work/again$run.err")"
    # Until the banner is out and a moment after, an interrupt still gets the
    # platform's default handling (no "shutdown" line); on a loaded machine
    # that moment after registration can be long.
    wait_for_line 20 "$work/again$run.out" "just keep this running" ||
      fail "run $run: no banner within 20 s"
    sleep 0.5
    kill -INT "$node"
    wait_for_exit 20 "$node" || fail "run $run: the node did not end within 20 s of SIGINT"
    [ "$status" -eq 0 ] || fail "run $run: exit status $status after SIGINT, not 0"
    wait_for_line 1 "$work/again$run.err" "shutdown" || fail "run $run: no 'shutdown' line"
  done
  note "three more interrupted runs ended cleanly"

  # The dispatcher's certificate. Nothing may reach a server that fails the
  # check: the registration request would carry the provider's ID.
  note "shut down; the certificate cases"
  make_certificates
  expect_refused self "the certificate chain ends in a root that this system does not trust"
  # A certificate issued by an authority the user trusts, for another name.
  wine "$trust_root" "$work/certs/ca.pem" </dev/null || fail "trust_root.exe failed"
  expect_refused other "the certificate is not valid for localhost"

  # The same authority, for the right name: the request goes out.
  start_tls_server good
  node_against_tls good
  grep -qF 'POST /v1/provider/register' "$work/good.log" ||
    fail "the request did not reach a server with a trusted certificate:" \
      "$(tr -d '\r' <"$work/good.err")"
  note "certificates checked"
}

# ---- text ----
# Runs program $1 (the .exe under Wine, or the Linux node) with the remaining
# arguments until its banner is out, then interrupts it; its output goes to
# $work/$run.out and $work/$run.err. Sets $status.
run_until_banner() {
  local run=$1 pid
  shift
  set -m
  "$@" </dev/null >"$work/$run.out" 2>"$work/$run.err" &
  pid=$!
  set +m
  pids+=("$pid")
  wait_for_line 30 "$work/$run.out" "just keep this running" ||
    fail "$run: no banner within 30 s: $(cat "$work/$run.err")"
  wait_for_line 5 "$work/$run.err" "registered with pool as validator node" ||
    fail "$run: not registered: $(cat "$work/$run.err")"
  sleep 0.5  # the signal wait begins just after the banner
  kill -INT "$pid"
  wait_for_exit 20 "$pid" || fail "$run: did not end within 20 s of SIGINT"
  [ "$status" -eq 0 ] || fail "$run: exit status $status after SIGINT, not 0"
}

# Log lines without their date and time.
messages() {
  sed -E 's|^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ||' "$1"
}

case_text() {
  # Wine takes the Linux side's arguments and environment in the locale's
  # character set; its ANSI code page stays 1252, which has no 東 or 京.
  export LC_ALL=C.UTF-8
  local id='prov-東京' home
  start_dispatcher
  # The Linux node runs with the key the Windows one made.
  home=$(winepath -u "$(windows_env USERPROFILE)")
  mkdir -p "$work/linux-home"

  run_until_banner win-arg wine "$exe" "--id=$id" --dispatcher="http://127.0.0.1:$port" \
    --wallet=wallet-東
  grep -qF "registered provider \"$id\" (daemon" "$work/dispatcher.log" ||
    fail "the dispatcher did not see the ID as $id: $(grep registered "$work/dispatcher.log")"
  grep -qF "  Provider ID : $id" "$work/win-arg.out" || fail "the banner does not show $id"

  # Standard output and standard error redirected: the Linux node's bytes.
  cp -r "$home/.zorvik" "$work/linux-home/"
  # Wine writes the file with the umask's mode, which the Linux node would
  # warn about (a key open to others); the Windows side has no such warning.
  chmod 600 "$work/linux-home/.zorvik/validator.key"
  run_until_banner linux env HOME="$work/linux-home" "$linux_node" "--id=$id" \
    --dispatcher="http://127.0.0.1:$port" --wallet=wallet-東 --state="$work/linux-state"
  cmp "$work/linux.out" "$work/win-arg.out" >&2 ||
    fail "standard output differs from the Linux node's: $(od -c "$work/win-arg.out" | head -20)"
  messages "$work/linux.err" >"$work/linux.msg"
  messages "$work/win-arg.err" >"$work/win-arg.msg"
  cmp "$work/linux.msg" "$work/win-arg.msg" >&2 ||
    fail "standard error differs from the Linux node's: $(diff "$work/linux.msg" "$work/win-arg.msg")"
  ! grep -q $'\r' "$work/win-arg.out" "$work/win-arg.err" || fail "a CR in the redirected output"
  grep -qF "No minimum required — just" "$work/win-arg.out" ||
    fail "the em dash is not the UTF-8 bytes E2 80 94"

  # The same ID through the environment.
  : >"$work/dispatcher.log"
  run_until_banner win-env env ZORVIK_PROVIDER_ID="$id" wine "$exe" \
    --dispatcher="http://127.0.0.1:$port"
  grep -qF "registered provider \"$id\" (daemon" "$work/dispatcher.log" ||
    fail "through ZORVIK_PROVIDER_ID the dispatcher saw: $(grep registered "$work/dispatcher.log")"
  note "the ID arrived intact; the output is the Linux node's"
}

# ---- service ----
# Runs uninstall-service.cmd from Windows folder $1 until the service is gone.
# Wine's service manager now and then fails to open a service that exists
# ("failed to open service 1060"), which sc reports as any other failure: a few
# attempts.
uninstall_service() {
  local attempt
  for attempt in 1 2 3 4 5; do
    run_cmd uninstall "\"$1\\uninstall-service.cmd\""
    if [ "$status" -eq 0 ] && ! service_installed; then
      return 0
    fi
    sleep 1
  done
  fail "the service is still installed: $(tr -d '\r' <"$work/uninstall.log")"
}

case_service() {
  mkdir -p "$work/batches"
  cp "$(batch_vector 01-worked-example)" "$work/batches/"
  start_dispatcher --batches "$work/batches"

  # The release's layout (the scripts beside the .exe), in a folder whose
  # name holds characters that cut a command line where they stand unquoted.
  local dir_win='C:\Zorvik (test) & more' dir state_win state programs target_win target
  # (No "!": Windows' cmd.exe keeps it in an argument, Wine 8's drops it.)
  local id='prov&1^x' wallet='w&1|2^3 (x)' intended want got key_before attempt
  dir=$(winepath -u "$dir_win")
  state_win="$dir_win\\state"
  state=$dir/state
  programs=$(windows_env ProgramW6432)
  if [ -z "$programs" ] || [ "$programs" = '%ProgramW6432%' ]; then
    programs=$(windows_env ProgramFiles)
  fi
  target_win="$programs\\Zorvik Validator"
  target=$(winepath -u "$target_win")
  prepare_service_manager
  # A service left behind by an interrupted run of this test.
  if service_installed; then
    wine sc stop zorvd-validator </dev/null >/dev/null 2>&1 || true
    wine sc delete zorvd-validator </dev/null >/dev/null 2>&1 || true
  fi
  rm -rf "$dir" "$target"
  mkdir -p "$dir"
  cp "$exe" "$dir/"
  local script
  for script in install-service.cmd uninstall-service.cmd; do
    sed 's/\r*$/\r/' "$root/packaging/windows/$script" >"$dir/$script"
  done
  touch "$work/before-install"

  run_cmd install "\"$dir_win\\install-service.cmd\" \"$id\" --dispatcher \"http://127.0.0.1:$port\" --state \"$state_win\" --wallet \"$wallet\""
  # The service's command line is exactly the intended one: each argument
  # whole, the program in Program Files.
  intended="\"$target_win\\zorvd-validator.exe\" \"--id=$id\" \"--dispatcher\" \"http://127.0.0.1:$port\" \"--state\" \"$state_win\" \"--wallet\" \"$wallet\""
  got=$(service_value ImagePath)
  [ "$got" = "$intended" ] ||
    fail "the service's command line is: $got; expected: $intended; install-service.cmd said: $(tr -d '\r' <"$work/install.log")"
  for want in 'Start:0x2' 'ObjectName:NT AUTHORITY\LocalService'; do
    got=$(service_value "${want%%:*}")
    [ "$got" = "${want#*:}" ] || fail "the service's ${want%%:*} is '$got', not '${want#*:}'"
  done
  check_service_environment
  # The program and the uninstaller were copied where only administrators
  # can change them.
  cmp "$exe" "$target/zorvd-validator.exe" >&2 || fail "no copy of the program in $target"
  cmp "$dir/uninstall-service.cmd" "$target/uninstall-service.cmd" >&2 ||
    fail "no copy of uninstall-service.cmd in $target"
  [ "$status" -eq 0 ] || fail "install-service.cmd failed: $(tr -d '\r' <"$work/install.log")"
  # It started the service, as recorded: LocalService.
  wait_for_state 30 RUNNING || fail "the service is not running (state $(service_state))"
  note "installed as intended from '$dir_win' and running"

  # The ID reached the node whole, as a Windows node; it takes its batch
  # from the dispatcher and signs it, serves its status page, and beats
  # every period (1 s here).
  wait_for_line 30 "$work/dispatcher.log" "registered provider \"$id\"" ||
    fail "the dispatcher saw no registration of \"$id\": $(cat "$work/dispatcher.log")"
  grep -qF "registered provider \"$id\" (daemon \"validator-0.1.0\", os \"windows\", arch \"amd64\")" \
    "$work/dispatcher.log" || fail "not registered as a Windows node: $(grep registered "$work/dispatcher.log")"
  wait_for_line 60 "$work/dispatcher.log" "signed, signature valid" ||
    fail "the service signed no batch: $(cat "$work/dispatcher.log")"
  check_status_page
  local deadline=$((SECONDS + 30)) beats
  while beats=$(grep -c 'POST /v1/provider/heartbeat 200 ' "$work/dispatcher.log" || true) &&
    [ "$beats" -lt 4 ]; do
    [ "$SECONDS" -lt "$deadline" ] || fail "$beats heartbeats within 30 s at a period of 1 s"
    sleep 0.5
  done
  # Connections are reused: the local dispatcher's HTTP server closes one
  # after five requests, so a new one may open, but not one per beat.
  local connections
  connections=$(grep 'POST /v1/provider/heartbeat 200 ' "$work/dispatcher.log" |
    sed 's/.* 127.0.0.1:\([0-9]*\) .*/\1/' | sort -u | wc -l)
  [ "$connections" -lt "$beats" ] ||
    fail "$beats heartbeats over $connections connections: $(grep heartbeat "$work/dispatcher.log")"
  wait_for_line 10 "$state/zorvd-validator.log" "registered with pool as validator node" ||
    fail "no log file with the registration in $state: $(ls -la "$state" 2>&1)"
  note "service running, $beats heartbeats; stopping it"
  for attempt in 1 2 3 4 5; do
    wine sc stop zorvd-validator </dev/null >/dev/null 2>&1 || true
    if wait_for_state 10 STOPPED; then
      break
    fi
    [ "$attempt" -lt 5 ] || fail "not stopped after 5 attempts of sc stop (state $(service_state))"
  done
  got=$(wine sc query zorvd-validator </dev/null 2>/dev/null | tr -d '\r')
  grep -qE 'WIN32_EXIT_CODE *: *0 ' <<<"$got" || fail "stopped with an error: $got"
  wait_for_line 1 "$state/zorvd-validator.log" "shutdown" || fail "no 'shutdown' line in the log"
  ! grep -q $'\r' "$state/zorvd-validator.log" || fail "CR in the service's log"
  key_before=$(find "$WINEPREFIX/drive_c" -path '*/.zorvik/validator.key' -newer "$work/before-install")
  [ -n "$key_before" ] || fail "the service made no validator.key"
  note "service stopped cleanly; uninstalling"

  # uninstall-service.cmd of the folder it was installed from removes the
  # service and the program's folder; the key and the state directory stay.
  uninstall_service "$dir_win"
  [ ! -e "$target" ] || fail "$target_win is still there: $(ls -la "$target" 2>&1)"
  [ -f "$state/zorvd-validator.log" ] || fail "the state directory went with the service"
  [ -f "$key_before" ] || fail "the key $key_before went with the service"

  # The provider ID alone: nothing else on the command line; removed with
  # the installed copy of uninstall-service.cmd. That one removes the service
  # and the program; the folder with the script itself goes on Windows on the
  # line that ends the script ("(goto)"), which Wine 8's cmd neither has nor
  # could do (it keeps the running script open): not checked here.
  run_cmd install "\"$dir_win\\install-service.cmd\" prov-alone"
  got=$(service_value ImagePath)
  [ "$got" = "\"$target_win\\zorvd-validator.exe\" \"--id=prov-alone\"" ] ||
    fail "with the ID alone, the command line is: $got"
  uninstall_service "$target_win"
  [ ! -e "$target/zorvd-validator.exe" ] || fail "the installed uninstaller left the program"
  rm -rf "$target"
  rm -rf "$dir"
}

case "$test_case" in
  usage) case_usage ;;
  no-id) case_no_id ;;
  node) case_node ;;
  text) case_text ;;
  service) case_service ;;
  *) fail "unknown case (usage, no-id, node, text or service)" ;;
esac
echo "PASS [$test_case]"

#!/usr/bin/env bash
# Tests of the Windows setup program and of Authenticode signing, on the
# release that scripts/windows.sh packages before it runs the tests.
#
# Usage: setup_e2e.sh <case> <Windows build dir> <Linux build dir>
#
#   signing  scripts/windows-package.sh with a throwaway self-signed
#            code-signing certificate signs the programs and the setup
#            (osslsigncode verifies them), a changed byte fails verification,
#            and removing the signature gives back the reproducible .exe byte
#            for byte; without a certificate it says that it signs nothing
#   setup    under Wine: wrong command lines change nothing; a key made by a
#            console run is moved into the service by a silent install (one
#            identity: the dispatcher counts the service's signature under
#            the console's public key); the service runs as LocalService,
#            registered with the given settings, signs an epoch and serves its
#            page on 8789; a silent upgrade to a signed build of another
#            version keeps the key, the signing record and the settings; a
#            second run changes a setting; a silent uninstall leaves the key
#            folder and the state directory byte for byte
#
# The setup case has a Wine session and a network namespace of its own
# (wine_test_lib.sh). Every wait is bounded.
set -euo pipefail

if [ $# -ne 3 ]; then
  echo "usage: $0 signing|setup <Windows build dir> <Linux build dir>" >&2
  exit 2
fi
test_case=$1
build_win=$2
host_build=$3
root=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=tests/windows/wine_test_lib.sh
source "$root/tests/windows/wine_test_lib.sh"
if [ "$test_case" = setup ]; then
  own_network_namespace "$@"
fi
# shellcheck source=scripts/windows-package.sh
source "$root/scripts/windows-package.sh"
dispatcher=$host_build/tools/dispatcher/zorvik-dispatcher
exe=$build_win/cmd/zorvd-validator/zorvd-validator.exe
name=$(cat "$build_win/windows-package-name")
version=${name#zorvd-validator-}
version=${version%-windows-x86_64}
setup=$build_win/package/$name-setup.exe
[ -f "$setup" ] || {
  echo "$setup is missing: scripts/windows.sh packages the release before it runs the tests" >&2
  exit 1
}

work=$(mktemp -d "${TMPDIR:-/tmp}/zorvik-win-setup.XXXXXX")
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do
    kill -KILL "$p" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
# Signing is set up by the cases themselves only.
unset ZORVIK_SIGN_PKCS12 ZORVIK_SIGN_PASSWORD_FILE ZORVIK_SIGN_TIMESTAMP_URL

# A throwaway self-signed code-signing certificate in $work/sign: cert.pem,
# sign.p12 and its password file; exported for scripts/windows-sign.sh.
make_signing_certificate() {
  local c=$work/sign
  mkdir -p "$c"
  (
    cd "$c"
    printf 'a throwaway password\n' >password
    openssl req -x509 -newkey rsa:2048 -nodes -days 2 -keyout key.pem -out cert.pem \
      -subj "/CN=Zorvik test code signing" \
      -addext keyUsage=critical,digitalSignature -addext extendedKeyUsage=codeSigning
    openssl pkcs12 -export -inkey key.pem -in cert.pem -out sign.p12 -passout file:password
  ) >"$work/openssl.log" 2>&1 || fail "making the test certificate failed: $(cat "$work/openssl.log")"
  export ZORVIK_SIGN_PKCS12=$c/sign.p12 ZORVIK_SIGN_PASSWORD_FILE=$c/password
}

# osslsigncode verify of file $1 against the test certificate; its output
# goes to $work/verify.log.
verify_signature() {
  osslsigncode verify -CAfile "$work/sign/cert.pem" -in "$1" >"$work/verify.log" 2>&1
}

# ---- signing ----
case_signing() {
  local out=$work/package paths zip signed_setup f entry
  make_signing_certificate
  paths=$(windows_package "$build_win" "$out" 2>"$work/package.log") ||
    fail "packaging with a certificate failed: $(cat "$work/package.log")"
  zip=$(sed -n 1p <<<"$paths")
  signed_setup=$(sed -n 2p <<<"$paths")
  ! grep -q UNSIGNED "$work/package.log" || fail "signed, yet it says UNSIGNED: $(cat "$work/package.log")"

  # Every program, in the setup and in the zip, and the setup itself.
  for f in "$out/programs/zorvd-validator.exe" "$signed_setup"; do
    verify_signature "$f" || fail "$(basename "$f") does not verify: $(cat "$work/verify.log")"
    grep -qF "Signature verification: ok" "$work/verify.log" ||
      fail "no 'Signature verification: ok' for $(basename "$f"): $(cat "$work/verify.log")"
    note "$(basename "$f"): $(grep -F 'Signature verification' "$work/verify.log")"
  done
  mkdir -p "$work/unzipped"
  (cd "$work/unzipped" && unzip -q "$zip")
  entry=$work/unzipped/$name/zorvd-validator.exe
  cmp "$out/programs/zorvd-validator.exe" "$entry" >&2 || fail "the zip holds another program than the setup"
  # The checksums in the zip are of the signed program.
  (cd "$work/unzipped/$name" && sha256sum --quiet -c SHA256SUMS) >&2 ||
    fail "SHA256SUMS does not match the zip's files"

  # A changed byte inside the signed image: the digest no longer matches.
  cp "$entry" "$work/changed.exe"
  printf '\x5a' | dd of="$work/changed.exe" bs=1 seek=$((0x1400)) conv=notrunc status=none
  cmp -s "$entry" "$work/changed.exe" && printf '\xa5' |
    dd of="$work/changed.exe" bs=1 seek=$((0x1400)) conv=notrunc status=none
  ! verify_signature "$work/changed.exe" || fail "a changed byte still verifies: $(cat "$work/verify.log")"
  note "a changed byte: $(grep -iE 'mismatch|failed' "$work/verify.log" | head -1)"

  # Without the signature, the reproducible build's bytes.
  osslsigncode remove-signature -in "$entry" -out "$work/unsigned.exe" >"$work/remove.log" 2>&1 ||
    fail "remove-signature failed: $(cat "$work/remove.log")"
  cmp "$exe" "$work/unsigned.exe" >&2 ||
    fail "the signed program without its signature is not the build's zorvd-validator.exe"
  note "without its signature the program is the build's, byte for byte"

  # Without a certificate: unsigned, and said so.
  unset ZORVIK_SIGN_PKCS12 ZORVIK_SIGN_PASSWORD_FILE
  windows_package "$build_win" "$work/plain" >/dev/null 2>"$work/plain.log" ||
    fail "packaging without a certificate failed: $(cat "$work/plain.log")"
  grep -qF "UNSIGNED" "$work/plain.log" || fail "no word of unsigned files: $(cat "$work/plain.log")"
  cmp "$exe" "$work/plain/programs/zorvd-validator.exe" >&2 || fail "the unsigned package's program is not the build's"
  cmp "$setup" "$work/plain/$name-setup.exe" >&2 || fail "two unsigned setups of one build differ"
  ! osslsigncode verify -in "$work/plain/$name-setup.exe" >/dev/null 2>&1 ||
    fail "the unsigned setup carries a signature"
  # Half a configuration is refused rather than taken for "unsigned".
  ZORVIK_SIGN_PKCS12=$work/sign/sign.p12 windows_package "$build_win" "$work/half" \
    >/dev/null 2>"$work/half.log" && fail "a certificate without a password file was accepted"
  grep -qF "set both ZORVIK_SIGN_PKCS12 and ZORVIK_SIGN_PASSWORD_FILE" "$work/half.log" ||
    fail "half a signing configuration: $(cat "$work/half.log")"
}

# ---- setup ----
programs_win=
programs=
settings_key='HKLM\Software\Zorvik\Validator'
uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Zorvik Validator'

# Runs setup program $2 from a Command Prompt with the arguments $3 as the
# installing user whose profile is $console_win; output to $work/$1.log,
# exit code in $status.
run_setup() {
  run_cmd "$1" "set \"USERPROFILE=$console_win\"&& \"$(winepath -w "$2")\" $3"
}

# The SHA-256 of every file under folder $1, one line each, by path.
folder_sums() {
  (cd "$1" && find . -type f -print0 | LC_ALL=C sort -z | xargs -0 -r sha256sum)
}

# The service as the setup records it, with the settings $1 (the ID), $2
# (the wallet) and $3 (the dispatcher).
check_registered() {
  local want got
  want="\"$programs_win\\zorvd-validator.exe\" \"--id=$1\" \"--wallet=$2\" \"--dispatcher=$3\""
  got=$(service_value ImagePath)
  [ "$got" = "$want" ] || fail "the service's command line is: $got; expected: $want"
  for want in 'Start:0x2' 'ObjectName:NT AUTHORITY\LocalService'; do
    got=$(service_value "${want%%:*}")
    [ "$got" = "${want#*:}" ] || fail "the service's ${want%%:*} is '$got', not '${want#*:}'"
  done
  check_service_environment
  for want in "ProviderID:$1" "Wallet:$2" "DispatcherURL:$3"; do
    got=$(registry_value "$settings_key" "${want%%:*}")
    [ "$got" = "${want#*:}" ] || fail "the remembered ${want%%:*} is '$got', not '${want#*:}'"
  done
}

# Stops the service (a few attempts: Wine's service manager now and then
# fails to open a service that exists).
stop_service() {
  local _
  for _ in 1 2 3 4 5; do
    wine sc stop zorvd-validator </dev/null >/dev/null 2>&1 || true
    if wait_for_state 20 STOPPED; then
      return 0
    fi
  done
  fail "the service did not stop (state $(service_state))"
}

case_setup() {
  local id='prov-setup-1' wallet='w&1 2^3' dispatcher_url home home_win console_win console
  local service_dir key_sum got want line second status_file
  make_signing_certificate
  mkdir -p "$work/batches"
  cp "$(batch_vector 01-worked-example)" "$work/batches/a.json"
  start_dispatcher --batches "$work/batches"
  dispatcher_url="http://127.0.0.1:$port"

  # shellcheck source=scripts/wine-session.sh
  source "$root/scripts/wine-session.sh"
  zorvik_wine_session cleanup
  prepare_service_manager
  programs_win="$(windows_env ProgramW6432)\\Zorvik Validator"
  programs=$(winepath -u "$programs_win")

  # Wine runs every program, services too, in the one profile of its user,
  # and its registry lacks the LocalService account's profile entry, which
  # Windows has (C:\Windows\ServiceProfiles\LocalService). Recorded as that
  # profile, Wine's one profile is where the service keeps its key, as
  # Windows' LocalService would; the installing user's is another one,
  # $console_win, given to the console run and the setup the way Windows gives
  # every user a profile of their own.
  home_win=$(windows_env USERPROFILE)
  home=$(winepath -u "$home_win")
  wine reg add 'HKLM\SOFTWARE\Microsoft\Windows NT\CurrentVersion\ProfileList\S-1-5-19' \
    /v ProfileImagePath /t REG_EXPAND_SZ /d "$home_win" /f </dev/null >/dev/null 2>&1 ||
    fail "could not record LocalService's profile"
  console_win='C:\users\console'
  console=$(winepath -u "$console_win")
  mkdir -p "$console/AppData/Local"
  service_dir=$home/.zorvik
  rm -rf "$service_dir"

  # 1. The provider first ran the node in a Command Prompt: a key, and an
  # epoch signed with it.
  note "a console run signs epoch 42"
  set -m
  run_cmd console "set \"USERPROFILE=$console_win\"&& \"$(winepath -w "$exe")\" --id=$id --dispatcher=$dispatcher_url --state=$console_win\\state" &
  set +m
  pids+=($!)
  wait_for_line 60 "$work/dispatcher.log" "epoch 42: $id signed, signature valid" ||
    fail "the console run signed no epoch: $(cat "$work/dispatcher.log")"
  local node
  node=$(prefix_processes 'zorvd-validator\.exe' | head -1)
  [ -n "$node" ] || fail "the console node's process is gone"
  kill -INT "$node"
  local deadline=$((SECONDS + 20))
  while kill -0 "$node" 2>/dev/null; do
    [ "$SECONDS" -lt "$deadline" ] || fail "the console node did not end within 20 s of SIGINT"
    sleep 0.2
  done
  [ -f "$console/.zorvik/validator.key" ] || fail "the console run made no key in $console_win\\.zorvik"
  cp -r "$console/.zorvik" "$work/console-key-folder"
  key_sum=$(sha256sum <"$console/.zorvik/validator.key")

  # 2. Wrong command lines stop the setup before it changes anything.
  local bad
  while IFS='|' read -r bad want; do
    run_setup wrong "$setup" "/S $bad"
    [ "$status" -eq 2 ] || fail "setup $bad: exit code $status, not 2"
    wait_for_line 1 "$work/wrong.log" "$want" ||
      fail "setup $bad did not say '$want': $(tr -d '\r' <"$work/wrong.log")"
    ! service_installed || fail "setup $bad installed the service"
    [ ! -e "$programs" ] || fail "setup $bad installed the program"
    [ -f "$console/.zorvik/validator.key" ] || fail "setup $bad moved the key"
    note "refused: /S $bad"
  done <<EOF
/WALLET=x|setup: the provider ID is required
/ID=$id /MOVEKEY=maybe|setup: /MOVEKEY= takes yes or no, got "maybe"
/ID=$id /MOVEKEY=yes /COLOUR=blue|setup: unknown option "/COLOUR=blue"
/ID=$id|pass /MOVEKEY=yes to move that folder to the service
/ID=$id\\ /MOVEKEY=yes|setup: the provider ID cannot end in a backslash
EOF

  # 3. The silent install moves the console's key folder to the service
  # before the service first starts; the service signs the next epoch with
  # it.
  cp "$(batch_vector 03-escapes)" "$work/batches/b.json"
  note "silent install"
  run_setup install "$setup" "/S \"/ID=$id\" \"/WALLET=$wallet\" /DISPATCHER=$dispatcher_url /MOVEKEY=yes"
  [ "$status" -eq 0 ] || fail "the silent install ended with $status: $(tr -d '\r' <"$work/install.log")"
  [ "$(service_state)" = RUNNING ] || fail "the service is $(service_state), not RUNNING"
  check_registered "$id" "$wallet" "$dispatcher_url"
  [ ! -e "$console/.zorvik" ] || fail "the console's key folder is still there: $(ls -la "$console/.zorvik")"
  [ "$(sha256sum <"$service_dir/validator.key")" = "$key_sum" ] ||
    fail "the service's key is not the console run's"
  # The running service writes its record and lock file: every file of the
  # console's folder is there (the key byte for byte, above), and the record's
  # content is checked once the service is stopped (step 4).
  (cd "$work/console-key-folder" && find . -type f) | while read -r f; do
    [ -f "$service_dir/$f" ] || fail "the service's key folder lacks the console's $f"
  done
  wait_for_line 60 "$work/dispatcher.log" "epoch 3: $id signed, signature valid" ||
    fail "the service signed no epoch, or under another key: $(cat "$work/dispatcher.log")"
  ! grep -qF "another public key" "$work/dispatcher.log" || fail "two identities: $(cat "$work/dispatcher.log")"
  grep -qF "registered provider \"$id\" (daemon \"validator-$version\", os \"windows\", arch \"amd64\")" \
    "$work/dispatcher.log" || fail "not registered as a Windows node: $(grep registered "$work/dispatcher.log")"
  check_status_page
  for want in "DisplayName:Zorvik validator node" "DisplayVersion:$version" "Publisher:Zorvik" \
    "QuietUninstallString:\"$programs_win\\uninstall.exe\" /S"; do
    got=$(registry_value "$uninstall_key" "${want%%:*}")
    [ "$got" = "${want#*:}" ] || fail "Add/Remove Programs: ${want%%:*} is '$got', not '${want#*:}'"
  done
  grep -qF 'URL=http://127.0.0.1:8789/' \
    "$(winepath -u 'C:\ProgramData\Microsoft\Windows\Start Menu\Programs\Zorvik Validator\Zorvik validator status.url')" ||
    fail "no Start-menu entry for the status page"
  cmp "$exe" "$programs/zorvd-validator.exe" >&2 || fail "the installed program is not the build's"
  note "installed: running as LocalService with the console's key, epoch 3 signed, page on 8789"

  # 4. A silent upgrade to a signed build of another version, with the
  # settings it remembers. Meanwhile the dispatcher offers epoch 3 again
  # with another root, which the kept signing record refuses.
  local next="${version%.*}.$((${version##*.} + 1))"
  mkdir -p "$work/next"
  cp "$exe" "$work/next/"
  "$root/scripts/windows-sign.sh" "$work/next/zorvd-validator.exe" 2>/dev/null ||
    fail "could not sign the upgrade's program"
  second=$work/zorvd-validator-$next-setup.exe
  windows_setup "$work/next" "$next" "$second" 2>"$work/makensis.log" ||
    fail "could not build the setup of $next: $(cat "$work/makensis.log")"
  stop_service
  # One record: the console's epoch 42 and the service's epoch 3, under the
  # one key.
  [ -f "$programs/zorvik-node.exe" ] || fail "the setup installed no zorvik-node.exe"
  run_cmd record "\"$programs_win\\zorvik-node.exe\" record show --dir \"$home_win\\.zorvik\""
  [ "$status" -eq 0 ] || fail "zorvik-node record show ended with $status: $(tr -d '\r' <"$work/record.log")"
  grep -qF "2 epochs signed, 0 reserved (epochs 3 to 42)" "$work/record.log" ||
    fail "the service's record is not the console's and its own: $(tr -d '\r' <"$work/record.log")"
  note "the service's record holds the console's epoch 42 and its own epoch 3"
  folder_sums "$service_dir" >"$work/before-upgrade"
  sed 's/"epoch": 42,/"epoch": 3,/' "$(batch_vector 01-worked-example)" >"$work/batches/c.json"
  note "silent upgrade to $next"
  run_setup upgrade "$second" "/S"
  [ "$status" -eq 0 ] || fail "the upgrade ended with $status: $(tr -d '\r' <"$work/upgrade.log")"
  [ "$(service_state)" = RUNNING ] || fail "after the upgrade the service is $(service_state)"
  check_registered "$id" "$wallet" "$dispatcher_url"
  got=$(registry_value "$uninstall_key" DisplayVersion)
  [ "$got" = "$next" ] || fail "after the upgrade Add/Remove Programs shows $got, not $next"
  cmp "$work/next/zorvd-validator.exe" "$programs/zorvd-validator.exe" >&2 ||
    fail "the upgrade did not replace the program"
  verify_signature "$programs/uninstall.exe" ||
    fail "the signed build's uninstaller does not verify: $(cat "$work/verify.log")"
  [ "$(sha256sum <"$service_dir/validator.key")" = "$key_sum" ] || fail "the upgrade changed the key"
  while read -r _ line; do
    [ -f "$service_dir/$line" ] || fail "the upgrade removed $line from the key folder"
  done <"$work/before-upgrade"
  wait_for_line 90 "$work/dispatcher.log" "epoch 3: $id refused the batch" ||
    fail "the upgraded service did not refuse epoch 3 with another root: $(cat "$work/dispatcher.log")"
  [ "$(grep -c "epoch 3: $id signed" "$work/dispatcher.log")" -eq 1 ] ||
    fail "epoch 3 signed twice: $(cat "$work/dispatcher.log")"
  note "upgraded to $next: key, record and settings kept"

  # 5. A setting changed by running the setup again; the others stay.
  local registrations
  registrations=$(grep -c "registered provider \"$id\"" "$work/dispatcher.log")
  run_setup change "$second" "/S \"/WALLET=w-changed\""
  [ "$status" -eq 0 ] || fail "the settings change ended with $status: $(tr -d '\r' <"$work/change.log")"
  check_registered "$id" "w-changed" "$dispatcher_url"
  [ "$(service_state)" = RUNNING ] || fail "after the change the service is $(service_state)"
  deadline=$((SECONDS + 30))
  while [ "$(grep -c "registered provider \"$id\"" "$work/dispatcher.log")" -le "$registrations" ]; do
    [ "$SECONDS" -lt "$deadline" ] || fail "the service did not register again after the change"
    sleep 0.5
  done
  note "wallet changed, the service restarted with it"

  # 6. The silent uninstall removes the service, the program and the entry;
  # the key folder and the state directory stay, byte for byte.
  stop_service
  folder_sums "$service_dir" >"$work/before-uninstall"
  status_file=$home/AppData/Local/Zorvik/zorvd-validator.log
  [ -f "$status_file" ] || fail "the service wrote no log in its state directory"
  run_cmd uninstall "\"$programs_win\\uninstall.exe\" /S"
  [ "$status" -eq 0 ] || fail "the uninstaller ended with $status: $(tr -d '\r' <"$work/uninstall.log")"
  # The uninstaller runs on from a copy of itself in the temporary folder.
  deadline=$((SECONDS + 60))
  while service_installed || [ -e "$programs" ] ||
    wine reg query "$uninstall_key" </dev/null >/dev/null 2>&1; do
    [ "$SECONDS" -lt "$deadline" ] ||
      fail "after 60 s still there: service $(service_installed && echo yes || echo no), program $(ls "$programs" 2>&1)"
    sleep 0.5
  done
  folder_sums "$service_dir" >"$work/after-uninstall"
  diff "$work/before-uninstall" "$work/after-uninstall" >&2 || fail "the uninstall changed the key folder"
  grep -q 'validator.key' "$work/after-uninstall" || fail "no key after the uninstall"
  [ -f "$status_file" ] || fail "the uninstall removed the state directory"
  ! wine reg query "$settings_key" </dev/null >/dev/null 2>&1 || fail "the remembered settings are still there"
  note "uninstalled; the key folder and the state directory are kept"
}

case "$test_case" in
  signing) case_signing ;;
  setup) case_setup ;;
  *) fail "unknown case (signing or setup)" ;;
esac
echo "PASS [$test_case]"

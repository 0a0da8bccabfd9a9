#!/usr/bin/env bash
# The Wine sessions' prefixes (scripts/wine-session.sh). A session started
# where none is named makes the template and owns it; a session started by a
# command of the first clones the same template. Each clone shares Wine's
# DLLs and programs with the template, and no other file: what one prefix
# writes to its registry stays its own. Stopping a clone removes its prefix
# and leaves the template to its owner; the owner's stop removes both.
#
# Inside the Windows stage the first session is a clone of the stage's
# template, which scripts/windows.sh owns and checks the removal of: a
# template of this test's own would take another 690 MB of /tmp at the
# stage's busiest.
#
# Usage: wine_session_test.sh (the second session runs as
# "wine_session_test.sh nested").
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=scripts/wine-session.sh
source "$root/scripts/wine-session.sh"

fail() {
  echo "FAIL [wine session${nested:+, nested}]: $*" >&2
  exit 1
}

# Checks the session's prefix against the template's.
check_clone() {
  local dll=drive_c/windows/system32/kernel32.dll
  [ -f "$WINEPREFIX/$dll" ] || fail "the prefix has no $dll"
  [ "$(stat -c %i "$WINEPREFIX/$dll")" = "$(stat -c %i "$ZORVIK_WINE_TEMPLATE/prefix/$dll")" ] ||
    fail "$dll is a copy of the template's, not a link to it"
  # A file of the prefix's own with a second link would be written through
  # two prefixes.
  local mistakes
  mistakes=$(zorvik_wine_find_private "$WINEPREFIX" -links +1)
  [ -z "$mistakes" ] || fail "files shared with another prefix: $mistakes"
  [ "$(head -c 64 "$WINEPREFIX/wineserver")" != "$(head -c 64 "$ZORVIK_WINE_TEMPLATE/prefix/wineserver")" ] ||
    fail "the session's wineserver uses the template's server folder"
  local out
  out=$(wine cmd /c "echo %SystemRoot%" </dev/null | tr -d '\r\n')
  [ "$out" = 'C:\windows' ] || fail "a program in the prefix printed '$out', not 'C:\\windows'"
}

nested=""
if [ "${1:-}" = nested ]; then
  nested=yes
  [ -n "${ZORVIK_WINE_TEMPLATE:-}" ] || fail "the first session named no template"
  template=$ZORVIK_WINE_TEMPLATE
  zorvik_wine_session
  check_clone
  wine reg add 'HKCU\Software\ZorvikSessionTest' /v clone /d nested /f </dev/null >/dev/null
  session=$ZORVIK_WINE_SESSION
  # The registry reaches the disk when the server ends.
  zorvik_wine_end_server "$WINEPREFIX"
  grep -q ZorvikSessionTest "$WINEPREFIX/user.reg" || fail "the registry key was not written"
  if grep -q ZorvikSessionTest "$template/prefix/user.reg"; then
    fail "the key written in the clone reached the template"
  fi
  zorvik_wine_stop
  [ ! -e "$session" ] || fail "the stopped session left $session"
  [ -f "$template/prefix/system.reg" ] || fail "the nested session removed the template"
  exit 0
fi

owner=no
if [ -z "${ZORVIK_WINE_TEMPLATE:-}" ]; then
  owner=yes
fi
zorvik_wine_session
template=$ZORVIK_WINE_TEMPLATE
session=$ZORVIK_WINE_SESSION
check_clone
bash "$0" nested
if wine reg query 'HKCU\Software\ZorvikSessionTest' </dev/null >/dev/null 2>&1; then
  fail "the key written in the nested session is in the first session's registry"
fi
zorvik_wine_stop
[ ! -e "$session" ] || fail "the stopped session left $session"
if [ "$owner" = yes ]; then
  [ ! -e "$template" ] || fail "the owner's stop left the template $template"
else
  [ -f "$template/prefix/system.reg" ] || fail "a session that did not make the template removed it"
fi
echo "wine session: clones share only Wine's own files; only the owner removes the template"

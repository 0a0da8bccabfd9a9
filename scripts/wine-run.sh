#!/usr/bin/env bash
# Runs one Windows program under Wine and exits with its exit status. This is
# the CMAKE_CROSSCOMPILING_EMULATOR of the Windows build (cmake/mingw-w64-x86_64.cmake),
# so ctest runs the test programs, and lists their tests, through it. The
# program's output passes unchanged (with Windows' CR LF line ends).
#
# Usage: scripts/wine-run.sh <program.exe> [args...]
#
# Inside a Wine session (scripts/wine-session.sh, as scripts/windows.sh sets up
# around ctest) the program runs in that session's prefix. Outside one it gets
# a throwaway session of its own, which costs the creation of a prefix (several
# seconds) on every call.
set -euo pipefail

if [ $# -eq 0 ]; then
  echo "usage: $0 <program.exe> [args...]" >&2
  exit 2
fi

if [ -n "${ZORVIK_WINE_SESSION:-}" ]; then
  exec wine "$@" </dev/null
fi

# shellcheck source=scripts/wine-session.sh
source "$(dirname "$0")/wine-session.sh"
zorvik_wine_session
status=0
wine "$@" </dev/null || status=$?
exit "$status"

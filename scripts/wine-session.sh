# shellcheck shell=bash
# Wine session for running the Windows test programs headless. Source this file,
# then call zorvik_wine_session once before the programs run: it starts a
# session that ends with the shell (scripts/windows.sh does so around ctest).
# zorvik_wine_start and zorvik_wine_stop are its two halves.
#
# A session is a fresh Wine prefix in a temporary folder with its own
# wineserver, started detached (new session, standard streams on /dev/null)
# and kept alive until zorvik_wine_stop. Started any other way, the wineserver
# and Wine's helper processes would inherit the output pipe of the first test
# program and outlive it, and ctest would wait for that pipe to close forever.
#
# Exports WINEPREFIX, WINEDEBUG, WINEDLLOVERRIDES and ZORVIK_WINE_SESSION for
# the commands that follow; scripts/wine-run.sh runs programs in the session.

# Starts a fresh session for the rest of this shell (a session that the
# environment names already is left to its owner). The session is stopped
# when the shell exits, after the command `$1` when given (the caller's own
# clean-up), and an interrupt or terminate signal ends the shell through that
# exit.
# shellcheck disable=SC2120 # the clean-up command is optional
zorvik_wine_session() {
  unset ZORVIK_WINE_SESSION
  # The clean-up command is the caller's, fixed now.
  # shellcheck disable=SC2064
  trap "${1:+$1; }zorvik_wine_stop" EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  zorvik_wine_start
}

zorvik_wine_start() {
  local cmd
  for cmd in wine wineserver; do
    if ! command -v "$cmd" >/dev/null 2>&1; then
      echo "wine-session: $cmd not found: install Wine (scripts/windows.sh installs it)" >&2
      return 1
    fi
  done
  ZORVIK_WINE_SESSION=$(mktemp -d "${TMPDIR:-/tmp}/zorvik-wine.XXXXXX")
  export ZORVIK_WINE_SESSION
  export WINEPREFIX=$ZORVIK_WINE_SESSION/prefix
  export WINEARCH=win64
  # No debug channels; no Mono, Gecko or desktop menu entries: none is needed
  # by console programs, and each would want a download or a desktop.
  export WINEDEBUG=-all
  export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
  mkdir -p "$WINEPREFIX"
  # Without -f the wineserver returns only once it listens, and its daemon
  # child has left our session with stdin and stdout closed; stderr is ours to
  # redirect. -p keeps it (and Wine's system processes) alive between
  # programs; the limit ends it by itself should zorvik_wine_stop never run
  # (a killed script), five minutes after its last program.
  if ! setsid wineserver -p300 </dev/null >/dev/null 2>&1; then
    echo "wine-session: could not start wineserver for $WINEPREFIX" >&2
    return 1
  fi
  # Create the prefix now, so that the first test does not pay for it within
  # its own time limit and the system processes start without our pipes.
  if ! wine wineboot --init </dev/null >/dev/null 2>&1; then
    echo "wine-session: could not create the Wine prefix $WINEPREFIX" >&2
    zorvik_wine_stop
    return 1
  fi
}

# Ends every process of the session and removes its prefix. Safe to call twice.
zorvik_wine_stop() {
  if [ -z "${ZORVIK_WINE_SESSION:-}" ]; then
    return 0
  fi
  local server_dir="" dir
  if [ -d "$WINEPREFIX" ]; then
    # Debian's Wine keeps the server's socket in a folder of random name under
    # /tmp and records that name in the prefix; remove it with the session.
    if [ -f "$WINEPREFIX/wineserver" ]; then
      server_dir=$(head -c 64 "$WINEPREFIX/wineserver")
    fi
    wineserver -k </dev/null >/dev/null 2>&1 || true
    # -k only signals: wait for the server (and so its clients) to be gone
    # before the prefix is deleted under them.
    timeout 30 wineserver -w </dev/null >/dev/null 2>&1 || true
  fi
  if [[ "$server_dir" =~ ^wine-[A-Za-z0-9]+$ ]]; then
    for dir in "${TMPDIR:-/tmp}/$server_dir" "/tmp/$server_dir"; do
      if [ -d "$dir" ]; then
        rm -rf "$dir"
      fi
    done
  fi
  rm -rf "$ZORVIK_WINE_SESSION"
  unset ZORVIK_WINE_SESSION
}

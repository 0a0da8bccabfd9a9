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
# Every session's prefix is a clone of a template prefix. Wine copies its
# DLLs and programs, some 690 MB, into each prefix that it creates; the tests
# of scripts/windows.sh run in several prefixes at once, and a machine short
# of disk space failed them. A clone hard-links those files to the template's
# and copies the rest (the registry, .ini and .inf files: some 11 MB), and is
# ready in under a second instead of five. Wine writes the linked files only
# when it updates a prefix made by another version of Wine, which never
# happens to a template made in the same run, and no test writes to them. The
# first session of a process tree makes the template, names it in
# ZORVIK_WINE_TEMPLATE for the sessions that its commands start, and removes
# it when it ends.
#
# Exports WINEPREFIX, WINEDEBUG, WINEDLLOVERRIDES, ZORVIK_WINE_SESSION and
# ZORVIK_WINE_TEMPLATE for the commands that follow; scripts/wine-run.sh runs
# programs in the session.

# The files of a prefix that a clone shares with its template: Wine's own
# DLLs, programs, drivers and code-page tables.
zorvik_wine_shared_files=(dll exe drv sys ocx acm cpl tlb nls)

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
  export WINEARCH=win64
  # No debug channels; no Mono, Gecko or desktop menu entries: none is needed
  # by console programs, and each would want a download or a desktop.
  export WINEDEBUG=-all
  export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
  zorvik_wine_template || return 1
  ZORVIK_WINE_SESSION=$(mktemp -d "${TMPDIR:-/tmp}/zorvik-wine.XXXXXX")
  export ZORVIK_WINE_SESSION
  export WINEPREFIX=$ZORVIK_WINE_SESSION/prefix
  mkdir -p "$WINEPREFIX"
  if ! zorvik_wine_clone "$ZORVIK_WINE_TEMPLATE/prefix" "$WINEPREFIX"; then
    echo "wine-session: could not copy the Wine prefix $ZORVIK_WINE_TEMPLATE/prefix to" \
      "$WINEPREFIX: check the free space in ${TMPDIR:-/tmp} (df -h)" >&2
    zorvik_wine_stop
    return 1
  fi
  # Without -f the wineserver returns only once it listens, and its daemon
  # child has left our session with stdin and stdout closed; stderr is ours to
  # redirect. -p keeps it (and Wine's system processes) alive between
  # programs; the limit ends it by itself should zorvik_wine_stop never run
  # (a killed script), five minutes after its last program.
  if ! setsid wineserver -p300 </dev/null >/dev/null 2>&1; then
    echo "wine-session: could not start wineserver for $WINEPREFIX" >&2
    zorvik_wine_stop
    return 1
  fi
  # Start Wine's system processes now, so that the first test does not pay
  # for them within its own time limit and they start without our pipes.
  if ! wine wineboot --init </dev/null >/dev/null 2>&1; then
    echo "wine-session: could not start Wine in the prefix $WINEPREFIX" >&2
    zorvik_wine_stop
    return 1
  fi
}

# Makes the template prefix, unless ZORVIK_WINE_TEMPLATE names one already,
# and exports its folder as ZORVIK_WINE_TEMPLATE; zorvik_wine_stop removes it.
# Its wineserver ends once the prefix is made, so that the registry is on disk
# whole before any clone copies it.
zorvik_wine_template() {
  if [ -n "${ZORVIK_WINE_TEMPLATE:-}" ] && [ -f "$ZORVIK_WINE_TEMPLATE/prefix/system.reg" ]; then
    return 0
  fi
  ZORVIK_WINE_TEMPLATE=$(mktemp -d "${TMPDIR:-/tmp}/zorvik-wine-template.XXXXXX")
  export ZORVIK_WINE_TEMPLATE
  zorvik_wine_own_template=$ZORVIK_WINE_TEMPLATE
  local prefix=$ZORVIK_WINE_TEMPLATE/prefix made=yes
  mkdir -p "$prefix"
  if ! WINEPREFIX=$prefix setsid wineserver -p300 </dev/null >/dev/null 2>&1 ||
    ! WINEPREFIX=$prefix wine wineboot --init </dev/null >/dev/null 2>&1; then
    made=no
  fi
  zorvik_wine_end_server "$prefix"
  if [ "$made" != yes ] || [ ! -f "$prefix/system.reg" ]; then
    echo "wine-session: could not create the Wine prefix $prefix:" \
      "check the free space in ${TMPDIR:-/tmp} (df -h)" >&2
    zorvik_wine_stop
    return 1
  fi
}

# Runs find over the files of prefix $1 that a clone keeps to itself (none of
# zorvik_wine_shared_files), with the rest of the arguments as find's tests
# and actions.
zorvik_wine_find_private() {
  local prefix=$1 ext
  shift
  local private=()
  for ext in "${zorvik_wine_shared_files[@]}"; do
    private+=(! -iname "*.$ext")
  done
  find "$prefix" -type f "${private[@]}" "$@"
}

# Clones the template prefix $1 into the empty folder $2 (see the top of
# this file).
zorvik_wine_clone() {
  local template=$1 prefix=$2 file
  cp -a --link "$template/." "$prefix/" || return 1
  # The name of the template's server folder (zorvik_wine_end_server): each
  # prefix's server records its own.
  rm -f "$prefix/wineserver"
  while IFS= read -r -d '' file; do
    cp -p "$file" "$file.copy" && mv -f "$file.copy" "$file" || return 1
  done < <(zorvik_wine_find_private "$prefix" -print0)
}

# Ends every process of the session and removes its prefix, and the template
# when this shell made it. Safe to call twice.
zorvik_wine_stop() {
  if [ -n "${ZORVIK_WINE_SESSION:-}" ]; then
    zorvik_wine_end_server "$WINEPREFIX"
    rm -rf "$ZORVIK_WINE_SESSION"
    unset ZORVIK_WINE_SESSION
  fi
  if [ -n "${zorvik_wine_own_template:-}" ]; then
    rm -rf "$zorvik_wine_own_template"
    unset ZORVIK_WINE_TEMPLATE zorvik_wine_own_template
  fi
}

# Ends the wineserver of the prefix $1, and so every process in it, and
# removes the server's folder.
zorvik_wine_end_server() {
  local prefix=$1 server_dir="" dir
  if [ ! -d "$prefix" ]; then
    return 0
  fi
  # Debian's Wine keeps the server's socket in a folder of random name under
  # /tmp and records that name in the prefix; remove it with the session.
  if [ -f "$prefix/wineserver" ]; then
    server_dir=$(head -c 64 "$prefix/wineserver")
  fi
  WINEPREFIX=$prefix wineserver -k </dev/null >/dev/null 2>&1 || true
  # -k only signals: wait for the server (and so its clients) to be gone
  # before the prefix is deleted under them.
  WINEPREFIX=$prefix timeout 30 wineserver -w </dev/null >/dev/null 2>&1 || true
  if [[ "$server_dir" =~ ^wine-[A-Za-z0-9]+$ ]]; then
    for dir in "${TMPDIR:-/tmp}/$server_dir" "/tmp/$server_dir"; do
      if [ -d "$dir" ]; then
        rm -rf "$dir"
      fi
    done
  fi
}

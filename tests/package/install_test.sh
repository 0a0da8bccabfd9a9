#!/usr/bin/env bash
# cmake --install of a build tree into a temporary prefix gives the documented
# tree, with service files whose paths point into that prefix; the
# components split it into the node's files and the development tools; the
# documentation is installed whole, with links that still lead somewhere.
# Usage: install_test.sh <build dir> <source dir>
set -euo pipefail
build=$1
src=$2
tmp=$(mktemp -d "${TMPDIR:-/tmp}/zorvik-install.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
# expect_tree <prefix> <expected listing>: every file below the prefix with its
# permission bits, one "mode path" a line, sorted.
expect_tree() {
  local got
  got=$(cd "$1" && find . -type f -printf '%m %P\n' | LC_ALL=C sort)
  if [ "$got" != "$2" ]; then
    fail "tree below $1 differs"
    diff <(echo "$2") <(echo "$got") >&2 || true
  fi
}

node_files='600 etc/default/zorvd-validator
644 lib/systemd/system/zorvd-validator.service
644 share/doc/zorvd-validator/LICENSE
644 share/doc/zorvd-validator/README.md
755 bin/zorvd-validator
755 bin/zorvik-batch
755 bin/zorvik-node'
# The guides and their pictures, as the source tree's docs/ holds them.
guides=$(cd "$src" && find docs -maxdepth 1 -type f \( -name '*.md' -o -name '*.png' \) -printf '%P\n')
[ -n "$guides" ] || fail "no guides found in $src/docs"
while IFS= read -r guide; do
  node_files+=$'\n'"644 share/doc/zorvd-validator/docs/$guide"
done <<<"$guides"
node_files=$(echo "$node_files" | LC_ALL=C sort)

# Everything: the node's files and the local dispatcher.
all="$tmp/all"
cmake --install "$build" --prefix "$all" >/dev/null
expect_tree "$all" "$(printf '%s\n755 bin/zorvik-dispatcher\n' "$node_files" | LC_ALL=C sort)"

# The package's component alone, and the development tools alone.
cmake --install "$build" --prefix "$tmp/node" --component node >/dev/null
expect_tree "$tmp/node" "$node_files"
cmake --install "$build" --prefix "$tmp/dev" --component dev >/dev/null
expect_tree "$tmp/dev" "755 bin/zorvik-dispatcher"

# The unit runs the installed program and reads the installed environment file.
unit="$all/lib/systemd/system/zorvd-validator.service"
for line in "ExecStart=$all/bin/zorvd-validator" \
  "EnvironmentFile=-$all/etc/default/zorvd-validator" \
  "User=zorvik" "Restart=on-failure" "RestartSec=10" "StateDirectory=zorvd-validator" \
  "Environment=HOME=/var/lib/zorvd-validator LOCALAPPDATA=/var/lib/zorvd-validator" \
  "MemoryMax=128M" "NoNewPrivileges=yes" "ProtectSystem=strict" "ProtectHome=yes" "PrivateTmp=yes" \
  "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX" "WantedBy=multi-user.target"; do
  grep -qxF -- "$line" "$unit" || fail "$unit lacks the line '$line'"
done
if grep -n '@ZORVIK_' "$unit"; then
  fail "$unit holds an unreplaced placeholder"
fi

# systemd's own check of the unit (static: it needs no running systemd). It
# must pass without a single complaint, warnings included.
if ! verify=$(cd "$tmp" && systemd-analyze verify "$unit" 2>&1) || [ -n "$verify" ]; then
  fail "systemd-analyze verify: $verify"
fi

# The example environment file names the provider's three settings, empty (=
# not set), and turns on the batch source, re-registration and the status page
# on loopback. (Its mode, 0600, is in the tree above.)
env_file="$all/etc/default/zorvd-validator"
for line in ZORVIK_PROVIDER_ID= ZORVIK_DISPATCHER= ZORVIK_WALLET= \
  ZORVIK_BATCH_SOURCE=dispatcher ZORVIK_REREGISTER=1 ZORVIK_STATUS_ADDR=127.0.0.1:8789; do
  [ "$(grep -c "^${line%%=*}=" "$env_file")" -eq 1 ] || fail "$env_file sets ${line%%=*} other than once"
  grep -qxF -- "$line" "$env_file" || fail "$env_file lacks the line '$line'"
done
# What systemd would hand the node: every NAME=value line as it reads them.
if ! set_env=$(env -i sh -c "set -a; . '$env_file'; env" 2>&1); then
  fail "$env_file is not a valid list of NAME=value lines: $set_env"
fi
grep -qxF ZORVIK_STATUS_ADDR=127.0.0.1:8789 <<<"$set_env" ||
  fail "$env_file does not set ZORVIK_STATUS_ADDR when read: $set_env"

# The installed README and guides link to each other as in the source tree.
if ! links=$(bash "$src/tests/scripts/doc_links_test.sh" "$all/share/doc/zorvd-validator" 2>&1); then
  fail "the installed documentation: $links"
fi

# The installed program runs.
if ! usage=$("$all/bin/zorvd-validator" -h 2>&1); then
  fail "zorvd-validator -h did not exit with status 0"
fi
grep -q -- '-id string' <<<"$usage" || fail "zorvd-validator -h printed no usage text: $usage"

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)" >&2
  exit 1
fi
echo "install tree as documented; unit verified by systemd-analyze; documentation links resolve"

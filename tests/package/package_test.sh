#!/usr/bin/env bash
# The Debian package, end to end on this machine: build it with cpack, inspect
# it, install it with dpkg -i, run the node from PATH, check the system user
# and the unit, remove it with dpkg -r (then purge), and leave the machine as
# it was found.
#
# It changes the machine (installs a package, adds a user), so it runs only
# when asked: ZORVIK_ALLOW_SYSTEM_CHANGES=1, as root. Otherwise, and when the
# package is installed already, it reports itself skipped (status 77).
# Usage: package_test.sh <build dir> <version> <source dir>
set -euo pipefail
build=$1
version=$2
src=$3
doc_dir=/usr/share/doc/zorvd-validator
unit_path=/usr/lib/systemd/system/zorvd-validator.service
env_path=/etc/default/zorvd-validator
home=/var/lib/zorvd-validator

skip() {
  echo "SKIPPED: $*" >&2
  exit 77
}
[ "${ZORVIK_ALLOW_SYSTEM_CHANGES:-}" = 1 ] ||
  skip "installs a package and adds a user; set ZORVIK_ALLOW_SYSTEM_CHANGES=1 (scripts/test.sh does)"
[ "$(id -u)" -eq 0 ] || skip "dpkg -i needs root"
package_state() { dpkg-query -W -f='${db:Status-Status}' zorvd-validator 2>/dev/null || true; }
case "$(package_state)" in
"" | not-installed) ;;
*) skip "zorvd-validator is installed on this machine already ($(package_state)); not touching it" ;;
esac

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# What "as found" means: the account files byte for byte, and the paths the
# package and its user touch.
fingerprint() {
  sha256sum /etc/passwd /etc/group /etc/shadow /etc/gshadow 2>/dev/null || true
  for p in /usr/bin/zorvd-validator "$unit_path" "$env_path" "$home" "$doc_dir"; do
    if [ -e "$p" ]; then echo "present $p"; else echo "absent $p"; fi
  done
}
before=$(fingerprint)
had_user=no
getent passwd zorvik >/dev/null && had_user=yes
had_group=no
getent group zorvik >/dev/null && had_group=yes

tmp=$(mktemp -d "${TMPDIR:-/tmp}/zorvik-package.XXXXXX")
# dpkg waits for no lock: retry for a while when another installer holds it
# (other builds on this machine may be installing their packages).
with_dpkg() {
  local out
  for _ in $(seq 1 60); do
    if out=$(dpkg "$@" 2>&1); then
      printf '%s\n' "$out"
      return 0
    fi
    grep -q 'lock' <<<"$out" || {
      printf '%s\n' "$out" >&2
      return 1
    }
    sleep 2
  done
  printf '%s\n' "$out" >&2
  return 1
}
cleanup() {
  case "$(package_state)" in
  "" | not-installed) ;;
  *) with_dpkg --purge zorvd-validator >/dev/null || echo "cleanup: purge failed" >&2 ;;
  esac
  # The package keeps its user (see its postrm); the test made it, so the
  # test removes it.
  if [ "$had_user" = no ] && getent passwd zorvik >/dev/null; then userdel zorvik; fi
  if [ "$had_group" = no ] && getent group zorvik >/dev/null; then groupdel zorvik; fi
  if ! grep -q "^present $home\$" <<<"$before"; then rm -rf "$home"; fi
  rm -rf "$tmp"
}
trap cleanup EXIT

# ---- build ----
cpack --config "$build/CPackConfig.cmake" -B "$tmp" >"$tmp/cpack.log" 2>&1 || {
  cat "$tmp/cpack.log" >&2
  fail "cpack failed"
  exit 1
}
deb="$tmp/zorvd-validator_${version}_amd64.deb"
[ -f "$deb" ] || {
  ls "$tmp" >&2
  fail "no $deb"
  exit 1
}

# ---- inspect ----
info=$(dpkg-deb --info "$deb")
field() { dpkg-deb --field "$deb" "$1"; }
[ "$(field Package)" = zorvd-validator ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version)"
[ "$(field Architecture)" = amd64 ] || fail "Architecture: $(field Architecture)"
depends=$(field Depends)
# Computed by dpkg-shlibdeps from what the program links, plus adduser for
# the maintainer script.
dep_names=$(sed 's/ ([^)]*)//g; s/, */\n/g' <<<"$depends")
for dep in adduser libc6 libcurl4 libsodium23 libssl3 libstdc++6; do
  grep -qxF "$dep" <<<"$dep_names" || fail "Depends lacks $dep: $depends"
done
for script in postinst prerm postrm conffiles; do
  grep -Eq "^ +[0-9]+ bytes, +[0-9]+ lines +[*]? +$script( |$)" <<<"$info" ||
    fail "control archive lacks $script"
done
[ "$(dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles)" = "$env_path" ] ||
  fail "conffiles does not list exactly $env_path"

contents=$(dpkg-deb --contents "$deb" | awk '{print $1, $6}')
# The README and the licence, and beside them the guides of docs/ with their
# pictures, laid out as in the source tree.
guides=$(cd "$src" && find docs -maxdepth 1 -type f \( -name '*.md' -o -name '*.png' \) | LC_ALL=C sort)
[ -n "$guides" ] || fail "no guides found in $src/docs"
docs=(README.md LICENSE)
mapfile -t -O 2 docs <<<"$guides"
entries=("-rwxr-xr-x ./usr/bin/zorvd-validator" "-rwxr-xr-x ./usr/bin/zorvik-batch"
  "-rwxr-xr-x ./usr/bin/zorvik-node"
  "-rw-r--r-- .$unit_path" "-rw------- .$env_path")
for doc in "${docs[@]}"; do entries+=("-rw-r--r-- .$doc_dir/$doc"); done
for entry in "${entries[@]}"; do
  grep -qxF -- "$entry" <<<"$contents" || fail "package lacks '$entry'"
done
if grep -q zorvik-dispatcher <<<"$contents"; then fail "the development tool is in the package"; fi
files=$(grep -vc '/$' <<<"$contents")
[ "$files" -eq "${#entries[@]}" ] ||
  fail "the package holds $files files, expected ${#entries[@]}: $contents"

# ---- install ----
with_dpkg -i "$deb" >/dev/null || fail "dpkg -i failed"
[ "$(package_state)" = installed ] || fail "after dpkg -i the package is '$(package_state)'"

# The node runs from PATH.
found=$(PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin command -v zorvd-validator || true)
[ "$found" = /usr/bin/zorvd-validator ] || fail "zorvd-validator on PATH is '$found'"
if ! usage=$(env -i PATH=/usr/bin:/bin zorvd-validator -h 2>&1); then
  fail "zorvd-validator -h did not exit with status 0: $usage"
fi
grep -q -- '-id string' <<<"$usage" || fail "zorvd-validator -h printed no usage text: $usage"

# The installed documentation: every file of the package, with links that
# lead somewhere (unless this machine's dpkg leaves out /usr/share/doc, as
# slim container images do).
if grep -qs '^path-exclude[= ]*/usr/share/doc' /etc/dpkg/dpkg.cfg /etc/dpkg/dpkg.cfg.d/*; then
  echo "note: dpkg here excludes /usr/share/doc; the installed documentation was not checked"
else
  for doc in "${docs[@]}"; do
    [ -f "$doc_dir/$doc" ] || fail "$doc_dir/$doc is not installed"
  done
  if ! links=$(bash "$src/tests/scripts/doc_links_test.sh" "$doc_dir" 2>&1); then
    fail "the installed documentation: $links"
  fi
fi

# The system user: no login shell, home in the state directory, a system ID.
IFS=: read -r name _ uid gid _ user_home shell <<<"$(getent passwd zorvik || true)"
[ "$name" = zorvik ] || fail "no user zorvik"
[ "$user_home" = "$home" ] || fail "zorvik's home is '$user_home'"
[ "$shell" = /usr/sbin/nologin ] || fail "zorvik's shell is '$shell'"
if [ -z "$uid" ] || [ "$uid" -ge 1000 ]; then fail "zorvik is no system user (uid '$uid')"; fi
[ "$(getent group zorvik | cut -d: -f3)" = "$gid" ] || fail "zorvik's group is not 'zorvik'"
[ "$(stat -c %U:%G "$home" 2>&1)" = zorvik:zorvik ] || fail "$home is not zorvik's: $(stat -c %U:%G "$home" 2>&1)"

# The unit: systemd's check, the installed paths, installed disabled.
if ! verify=$(cd "$tmp" && systemd-analyze verify "$unit_path" 2>&1) || [ -n "$verify" ]; then
  fail "systemd-analyze verify: $verify"
fi
grep -qx "ExecStart=/usr/bin/zorvd-validator" "$unit_path" || fail "unit: wrong ExecStart"
grep -qx "EnvironmentFile=-$env_path" "$unit_path" || fail "unit: wrong EnvironmentFile"
grep -qx "MemoryMax=128M" "$unit_path" || fail "unit: no MemoryMax=128M"
# It may hold a dispatcher URL with a password: root's alone.
[ "$(stat -c '%a %U:%G' "$env_path" 2>&1)" = "600 root:root" ] ||
  fail "$env_path is not mode 600 root:root: $(stat -c '%a %U:%G' "$env_path" 2>&1)"
enabled=$(systemctl is-enabled zorvd-validator.service 2>&1 || true)
[ "$enabled" = disabled ] || fail "the unit is '$enabled', not disabled"
if [ -d /run/systemd/system ]; then
  echo "note: systemd runs here; the service is not started by this test (it needs a provider ID and a dispatcher)"
else
  echo "note: no running systemd on this machine (PID 1 is $(cat /proc/1/comm)): the unit was verified statically, no service was started"
fi

# ---- remove ----
with_dpkg -r zorvd-validator >/dev/null || fail "dpkg -r failed"
[ "$(package_state)" = config-files ] || fail "after dpkg -r the package is '$(package_state)'"
for p in /usr/bin/zorvd-validator "$unit_path" "$doc_dir"; do
  [ ! -e "$p" ] || fail "$p is still there after dpkg -r"
done
[ -f "$env_path" ] || fail "dpkg -r removed the configuration $env_path"
with_dpkg --purge zorvd-validator >/dev/null || fail "dpkg --purge failed"
[ ! -e "$env_path" ] || fail "$env_path is still there after purge"

cleanup
trap - EXIT
after=$(fingerprint)
if [ "$before" != "$after" ]; then
  fail "the machine is not as it was found"
  diff <(echo "$before") <(echo "$after") >&2 || true
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)" >&2
  exit 1
fi
echo "package $(basename "$deb") built, inspected, installed, checked and removed; machine as found"

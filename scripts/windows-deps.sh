#!/usr/bin/env bash
# Builds the dependencies of the Windows x86-64 build as static libraries from
# Debian's own source packages, at the versions of scripts/windows-deps.lock,
# and prints the prefix they are installed in (the only line on stdout).
#
# Usage: scripts/windows-deps.sh            build unless already built, print the prefix
#        scripts/windows-deps.sh --prefix   only print where the prefix is (or would be)
#
# The prefix lies outside the repository, in $ZORVIK_WIN_CACHE (default
# /var/cache/zorvik-win for root, ~/.cache/zorvik-win otherwise), named after a
# hash of the lock file, this script, the toolchain file and the installed
# cross compiler, so that a change to any of them builds a new one. A prefix is used only once its stamp file exists,
# which is written last: a build that was interrupted is started over.
#
# Sources come through apt with private state (its own sources file holding
# deb-src entries for the machine's Debian mirror and suites, its own lists and
# cache): the machine's apt configuration is never changed. apt verifies every
# file against the signed archive index.
#
# Needs: mingw-w64 (posix threads), autoconf, automake, libtool, make, cmake,
# ninja, dpkg-dev, flock, gcc and tclsh (SQLite's generators run on this
# machine); scripts/windows.sh installs them first.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
self=$root/scripts/windows-deps.sh
lock=$root/scripts/windows-deps.lock
toolchain=$root/cmake/mingw-w64-x86_64.cmake
if [ "$(id -u)" -eq 0 ]; then
  cache=${ZORVIK_WIN_CACHE:-/var/cache/zorvik-win}
else
  cache=${ZORVIK_WIN_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/zorvik-win}
fi
host=x86_64-w64-mingw32
# shellcheck source=scripts/jobs.sh
source "$root/scripts/jobs.sh"

say() { echo "windows-deps: $*" >&2; }
die() {
  say "$*"
  exit 1
}

print_only=no
case "${1:-}" in
  '') ;;
  --prefix) print_only=yes ;;
  *) die "usage: $0 [--prefix]" ;;
esac

# --- the lock file -----------------------------------------------------------

declare -A source_version=() host_version=()
while read -r kind name version extra; do
  case "$kind" in
    '' | '#'*) continue ;;
  esac
  if [ -z "${version:-}" ] || [ -n "${extra:-}" ]; then
    die "$lock: expected '<kind> <package> <version>', got: $kind $name ${version:-} ${extra:-}"
  fi
  case "$kind" in
    source) source_version[$name]=$version ;;
    host) host_version[$name]=$version ;;
    *) die "$lock: unknown kind '$kind' (expected source or host)" ;;
  esac
done <"$lock"

sources=(zlib libsodium curl googletest cpp-httplib sqlite3)
for p in "${sources[@]}"; do
  if [ -z "${source_version[$p]:-}" ]; then
    die "$lock names no version for the source package $p"
  fi
done

for p in "${!host_version[@]}"; do
  have=$(dpkg-query -W -f='${Version}' "$p" 2>/dev/null || true)
  if [ "$have" != "${host_version[$p]}" ]; then
    die "$p is installed at version '${have:-none}' but $lock pins ${host_version[$p]}:" \
      "install that version, or pin the installed one in $lock"
  fi
done

# --- where the prefix is -----------------------------------------------------

compiler=$(dpkg-query -W -f='${Package} ${Version}\n' \
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix mingw-w64-x86-64-dev \
  binutils-mingw-w64-x86-64 2>/dev/null || true)
key=$({
  cat "$lock" "$self" "$toolchain"
  echo "$compiler"
} | sha256sum | cut -c1-16)
prefix=$cache/$key
stamp=$prefix/.complete

if [ "$print_only" = yes ]; then
  echo "$prefix"
  exit 0
fi

if [ -f "$stamp" ]; then
  echo "$prefix"
  exit 0
fi

mkdir -p "$cache"
# Two builds at once (two terminals, two checkouts) would write one prefix.
exec 9>"$cache/.lock"
if ! flock -n 9; then
  say "waiting for another build of the Windows dependencies to finish"
  flock 9
fi
if [ -f "$stamp" ]; then
  echo "$prefix"
  exit 0
fi

say "building the Windows dependencies into $prefix"
started=$SECONDS
work=$cache/work-$key
rm -rf "$work" "$prefix"
mkdir -p "$work/logs" "$prefix"

# Runs one step with its output in a log of its own; on failure shows the end
# of that log. The step runs as a background job so that `set -e` holds inside
# it (bash ignores -e in functions called from a condition).
step() {
  local name=$1 log=$work/logs/$1.log status=0 t0=$SECONDS
  shift
  ("$@") >"$log" 2>&1 &
  wait $! || status=$?
  if [ "$status" -ne 0 ]; then
    say "$name failed (exit status $status); the end of $log:"
    tail -n 40 "$log" >&2
    say "fix the cause and run scripts/windows.sh again"
    exit 1
  fi
  say "$name done ($((SECONDS - t0)) s)"
}

# --- sources through apt, with private state ----------------------------------

apt_dir=$cache/apt
mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$cache/sources"
apt_opts=(
  -o "Dir::Etc::sourcelist=$apt_dir/debian.sources"
  -o "Dir::Etc::sourceparts=-"
  -o "Dir::State::Lists=$apt_dir/lists"
  -o "Dir::Cache=$apt_dir/cache"
)

# deb-src stanzas for the Debian archive entries (the machine's mirror and
# suites) of the machine's own apt sources, in both file formats.
write_sources() {
  local f
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    awk '
      /^[ \t]*deb[ \t]/ {
        line = $0
        sub(/^[ \t]*deb[ \t]+/, "", line)
        opts = ""
        if (line ~ /^\[/) {
          opts = substr(line, 2, index(line, "]") - 2)
          line = substr(line, index(line, "]") + 1)
          sub(/^[ \t]+/, "", line)
        }
        n = split(line, w, /[ \t]+/)
        if (n < 3) next
        signed = ""
        m = split(opts, o, /[ \t]+/)
        for (i = 1; i <= m; i++) if (o[i] ~ /^signed-by=/) signed = substr(o[i], 11)
        if (signed !~ /debian-archive-keyring/ && w[1] !~ /\/debian(-security)?\/?$/) next
        comps = w[3]
        for (i = 4; i <= n; i++) comps = comps " " w[i]
        printf "Types: deb-src\nURIs: %s\nSuites: %s\nComponents: %s\n", w[1], w[2], comps
        if (signed != "") printf "Signed-By: %s\n", signed
        printf "\n"
      }' "$f"
  done
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    awk '
      BEGIN { RS = ""; FS = "\n" }
      {
        types = ""; uris = ""; signed = ""; enabled = ""; out = ""
        for (i = 1; i <= NF; i++) {
          l = $i; k = tolower(l)
          if (l ~ /^#/) continue
          if (k ~ /^types:/) { types = l; continue }
          if (k ~ /^uris:/) uris = l
          if (k ~ /^signed-by:/) signed = l
          if (k ~ /^enabled:/) enabled = k
          out = out l "\n"
        }
        if (types !~ /[: \t]deb([ \t]|$)/ || enabled ~ /no/) next
        if (signed !~ /debian-archive-keyring/ && uris !~ /\/debian(-security)?\/?([ \t]|$)/) next
        printf "Types: deb-src\n%s\n", out
      }' "$f"
  done
}
write_sources >"$apt_dir/debian.sources"
if ! grep -q '^Types: deb-src' "$apt_dir/debian.sources"; then
  die "found no Debian archive entry in /etc/apt/sources.list or /etc/apt/sources.list.d/"
fi

fetch_sources() {
  apt-get "${apt_opts[@]}" update
  local p v offered newest
  for p in "${sources[@]}"; do
    v=${source_version[$p]}
    offered=$(apt-cache "${apt_opts[@]}" showsrc "$p" | sed -n 's/^Version: //p' | sort -u)
    if ! grep -qxF -- "$v" <<<"$offered"; then
      echo "apt offers the source package $p only at: $(tr '\n' ' ' <<<"$offered")" >&2
      echo "$lock pins $v: pin one of the offered versions there and run again" >&2
      return 1
    fi
    newest=$v
    while read -r o; do
      if [ -n "$o" ] && dpkg --compare-versions "$o" gt "$newest"; then newest=$o; fi
    done <<<"$offered"
    if [ "$newest" != "$v" ]; then
      echo "note: apt also offers $p $newest; $lock pins $v" >&2
    fi
  done
  # apt skips files it already holds with the right checksums.
  cd "$cache/sources"
  if id _apt >/dev/null 2>&1 && [ "$(id -u)" -eq 0 ]; then
    chown _apt "$cache/sources"  # lets apt download as its unprivileged user
  fi
  local specs=()
  for p in "${sources[@]}"; do specs+=("$p=${source_version[$p]}"); done
  apt-get "${apt_opts[@]}" source --download-only "${specs[@]}"
  for p in "${sources[@]}"; do
    v=${source_version[$p]}
    dpkg-source -x "$cache/sources/${p}_${v#*:}.dsc" "$work/$p"
  done
}
step "fetch and unpack the sources" fetch_sources
# Surface what apt noted about newer versions.
grep '^note: \|^apt offers' "$work/logs/fetch and unpack the sources.log" >&2 || true

# --- the builds ---------------------------------------------------------------

# Every compiler run maps the work and install directories to fixed names, so
# that no path of this machine's cache (__FILE__ in curl's and googletest's
# error texts, debug information in the archives) reaches the libraries or the
# programs linked with them: the .exe does not depend on $ZORVIK_WIN_CACHE.
prefix_map="-ffile-prefix-map=$work=windows-deps/src -ffile-prefix-map=$prefix=windows-deps/prefix"

cmake_args=(
  -G Ninja
  -DCMAKE_TOOLCHAIN_FILE="$toolchain"
  -DZORVIK_WIN_PREFIX="$prefix"
  -DCMAKE_INSTALL_PREFIX="$prefix"
  -DCMAKE_BUILD_TYPE=Release
  -DCMAKE_C_FLAGS="$prefix_map"
  -DCMAKE_CXX_FLAGS="$prefix_map"
  # -O2, as Debian builds them, rather than CMake's -O3: quicker to compile.
  -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG"
  -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG"
  -DBUILD_SHARED_LIBS=OFF
)

zlib_build() {
  cd "$work/zlib"
  # -O3 is what zlib's configure chooses when CFLAGS is not set.
  CHOST=$host CC=$host-gcc-posix CFLAGS="-O3 $prefix_map" ./configure --static --prefix="$prefix"
  make -j"$zorvik_jobs" libz.a
  make install
}

sodium_configure() {
  cd "$work/libsodium"
  autoreconf -fi
  # -g -O2 is autoconf's choice when CFLAGS is not set.
  ./configure --host=$host CC=$host-gcc-posix CFLAGS="-g -O2 $prefix_map" --prefix="$prefix" \
    --disable-shared --enable-static --disable-dependency-tracking
}
sodium_build() {
  cd "$work/libsodium"
  make -j"$zorvik_jobs"
  make install
}

# HTTP and HTTPS only, TLS through Windows' Schannel (and its certificate
# store), gzip through zlib; every other protocol and optional library off.
# A unity build: each of curl's ~150 files would otherwise parse the Windows
# headers anew, which took five times the compile time here.
curl_configure() {
  cmake -S "$work/curl" -B "$work/curl/build-win" "${cmake_args[@]}" \
    -DCMAKE_UNITY_BUILD=ON \
    -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF -DPICKY_COMPILER=OFF \
    -DHTTP_ONLY=ON -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON \
    -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none \
    -DCURL_ZLIB=ON -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF \
    -DUSE_NGHTTP2=OFF -DUSE_NGTCP2=OFF -DUSE_QUICHE=OFF -DUSE_MSH3=OFF \
    -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF -DCURL_USE_GSSAPI=OFF \
    -DUSE_LIBIDN2=OFF -DUSE_WIN32_IDN=OFF -DCURL_USE_LIBPSL=OFF -DENABLE_ARES=OFF
}
curl_build() {
  cmake --build "$work/curl/build-win" --parallel "$zorvik_jobs"
  cmake --install "$work/curl/build-win"
}

gtest_configure() {
  cmake -S "$work/googletest" -B "$work/googletest/build-win" "${cmake_args[@]}" \
    -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON
}
gtest_build() {
  cmake --build "$work/googletest/build-win" --parallel "$zorvik_jobs"
  cmake --install "$work/googletest/build-win"
}

# SQLite's source tree generates its one-file form (sqlite3.c, the form SQLite
# is meant to be compiled in) with tools that run on this machine: configure
# and make for the build machine make it, the cross compiler compiles it. The
# generated C does not depend on the machine that generated it. Options:
# serialized threading (any connection may be used from any thread), deleted
# content overwritten, as Debian's Linux library does; no loadable extensions,
# which the node never uses.
sqlite_build() {
  local gen=$work/sqlite3/build-gen
  mkdir -p "$gen"
  cd "$gen"
  CC=gcc ../configure --disable-tcl --disable-shared --disable-readline
  make sqlite3.c sqlite3.h sqlite3ext.h
  $host-gcc-posix -O2 -fno-strict-aliasing $prefix_map \
    -DSQLITE_THREADSAFE=1 -DSQLITE_SECURE_DELETE -DSQLITE_OMIT_LOAD_EXTENSION \
    -c sqlite3.c -o sqlite3.o
  rm -f libsqlite3.a
  $host-ar qcD libsqlite3.a sqlite3.o
  $host-ranlib -D libsqlite3.a
  install -D -m 644 libsqlite3.a "$prefix/lib/libsqlite3.a"
  install -D -m 644 sqlite3.h "$prefix/include/sqlite3.h"
  install -D -m 644 sqlite3ext.h "$prefix/include/sqlite3ext.h"
}

# Header only; the Windows build adds ws2_32 itself and uses no TLS here.
httplib_install() {
  install -D -m 644 "$work/cpp-httplib/httplib.h" "$prefix/include/httplib.h"
}

# The statically linked programs carry these libraries: keep their licences.
licences_install() {
  local p
  for p in "${sources[@]}"; do
    install -D -m 644 "$work/$p/debian/copyright" "$prefix/share/doc/$p/copyright"
  done
  grep -v '^#' "$lock" | grep . >"$prefix/share/doc/versions.txt"
}

# Configuring runs one process at a time, so the configures run in two lanes
# side by side; the builds then take both cores one after another.
(
  step "libsodium configure" sodium_configure
  step "googletest configure" gtest_configure
) &
lane=$!
step "zlib build" zlib_build
step "curl configure" curl_configure
wait "$lane" || exit 1
step "curl build" curl_build
step "libsodium build" sodium_build
step "googletest build" gtest_build
step "sqlite3 build" sqlite_build
step "cpp-httplib install" httplib_install
step "licences" licences_install

date -u +%Y-%m-%dT%H:%M:%SZ >"$stamp"
rm -rf "$work"
say "done in $((SECONDS - started)) s: $prefix"
echo "$prefix"

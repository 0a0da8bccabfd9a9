#!/usr/bin/env bash
# Cross-builds the validator node for Windows x86-64 (Debian's mingw-w64) into
# build-win and runs its tests under Wine.
#
# Usage: scripts/windows.sh               install what is missing, build, package, run every
#                                         test under Wine
#        scripts/windows.sh build         the same without the package and the tests; prints
#                                         the path of zorvd-validator.exe
#        scripts/windows.sh package       build, then the release zip and the setup program;
#                                         prints their paths (the zip's first)
#        scripts/windows.sh reproducible  builds the package twice from the committed sources
#                                         (HEAD), in two other directories, and fails unless
#                                         both give the same .exe, zip and setup, byte for byte
#
# The programs and the setup are signed when ZORVIK_SIGN_PKCS12 and
# ZORVIK_SIGN_PASSWORD_FILE name a code-signing certificate and its password
# (scripts/windows-sign.sh, docs/building.md); otherwise the package step says
# that they are unsigned.
#
# ZORVIK_JOBS=N runs at most N compilers or tests at once (default: one per
# core; scripts/jobs.sh).
#
# The build is reproducible: no build path and no time stamp reach the .exe,
# and the zip's entries are sorted, dated SOURCE_DATE_EPOCH (default: the time
# of the last commit) and carry fixed permissions.
#
# The dependencies are built once from Debian's source packages into a prefix
# outside the repository (scripts/windows-deps.sh) and reused while
# scripts/windows-deps.lock, that script and the toolchain file are unchanged.
# Every executable is linked statically and may import only Windows' own DLLs;
# this is checked after each build.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

mode=${1:-test}
case "$mode" in
  test | build | package | reproducible) ;;
  *)
    echo "usage: $0 [build|package|reproducible]" >&2
    exit 2
    ;;
esac
build_dir=$root/build-win
# shellcheck source=scripts/jobs.sh
source "$root/scripts/jobs.sh"

# shellcheck source=scripts/steps.sh
source "$root/scripts/steps.sh"
windows_start=$SECONDS

if [ "$mode" = reproducible ]; then
  # shellcheck source=scripts/windows-reproducible.sh
  source "$root/scripts/windows-reproducible.sh"
  exit 0
fi

step "installing missing packages"
# One list for every build, the Windows one's included (scripts/install-deps.sh).
scripts/install-deps.sh

step "Windows dependencies"
prefix=$(scripts/windows-deps.sh)
echo "using $prefix" >&2

step "cross-building for Windows x86-64 ($(basename "$build_dir"))"
# A build tree configured against another dependency prefix keeps that
# prefix's paths in its cache: start it afresh.
if [ -f "$build_dir/CMakeCache.txt" ] &&
  [ "$(sed -n 's/^ZORVIK_WIN_PREFIX:[A-Z]*=//p' "$build_dir/CMakeCache.txt")" != "$prefix" ]; then
  rm -rf "$build_dir"
fi
# Optimised as the default build, but without its DWARF debug information,
# which Windows' debuggers cannot read, and stripped of its symbol table: the
# .exe a provider gets. (-O2, not CMake's -O3: gcc 12's libstdc++ gives false
# -Wrestrict errors at -O3.)
#
# Reproducible: the source, build and dependency directories are mapped to
# fixed names in everything the compiler writes (__FILE__, also in the
# dependencies' headers, such as googletest's; debug paths), the linker
# writes no time stamp into the PE header, and static archives are written
# without dates, owners or modes.
cmake -S "$root" -B "$build_dir" -G Ninja -DZORVIK_WERROR=ON \
  -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG -ffile-prefix-map=$root=zorvik -ffile-prefix-map=$build_dir=build -ffile-prefix-map=$prefix=windows-deps/prefix" \
  -DCMAKE_EXE_LINKER_FLAGS_RELEASE="-s -Wl,--no-insert-timestamp" \
  -DCMAKE_CXX_ARCHIVE_CREATE="<CMAKE_AR> qcD <TARGET> <LINK_FLAGS> <OBJECTS>" \
  -DCMAKE_CXX_ARCHIVE_APPEND="<CMAKE_AR> qD <TARGET> <LINK_FLAGS> <OBJECTS>" \
  -DCMAKE_CXX_ARCHIVE_FINISH="<CMAKE_RANLIB> -D <TARGET>" \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
  -DZORVIK_WIN_PREFIX="$prefix" -DZORVIK_HOST_BUILD="$root/build" -DZORVIK_TESTS=ON >/dev/null
if [ "$mode" = package ]; then
  # Only what ships: the node, and the provider's tool where the build has it.
  shipped=(zorvd-validator)
  if cmake --build "$build_dir" --target help | grep -q '^zorvik-node:'; then
    shipped+=(zorvik-node)
  fi
  cmake --build "$build_dir" --target "${shipped[@]}" --parallel "$zorvik_jobs"
else
  cmake --build "$build_dir" --parallel "$zorvik_jobs"
fi

# The programs we build (not the package's setup program, which is NSIS'
# stub): a provider gets them alone, and anything they import besides the
# system's own DLLs (a C++ runtime, winpthreads, a dependency built as a DLL)
# would be missing.
step "checking that the executables import only Windows system DLLs"
system_dlls='^(kernel32|ntdll|user32|advapi32|msvcrt|ws2_32|mswsock|crypt32|bcrypt|secur32|winmm|shell32|shlwapi|ole32|oleaut32|iphlpapi|dnsapi|normaliz|wldap32|userenv|rpcrt4|version|dbghelp)\.dll$'
bad=0
while IFS= read -r -d '' exe; do
  while read -r dll; do
    if ! [[ "${dll,,}" =~ $system_dlls ]]; then
      echo "$exe imports $dll, which is not one of the Windows system DLLs listed in $0:" \
        "link it statically (or, if Windows itself ships it, add it to that list)" >&2
      bad=1
    fi
  done < <(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^[[:space:]]*DLL Name: //p')
done < <(find "$build_dir" -name '*.exe' -not -path '*/CMakeFiles/*' \
  -not -path "$build_dir/package/*" -print0)
if [ "$bad" -ne 0 ]; then
  exit 1
fi

exe=$build_dir/cmd/zorvd-validator/zorvd-validator.exe
if [ ! -f "$exe" ]; then
  echo "$exe is missing although the build succeeded: check that the zorvd-validator target is still defined for Windows (cmd/zorvd-validator/CMakeLists.txt)" >&2
  exit 1
fi
if [ "$mode" = build ]; then
  step_end
  echo "Windows build: $((SECONDS - windows_start)) s" >&2
  echo "$exe"
  exit 0
fi

step "packaging the release zip and the setup program"
# shellcheck source=scripts/windows-package.sh
source "$root/scripts/windows-package.sh"
package_paths=$(windows_package "$build_dir" "$build_dir/package")
echo "$package_paths" >&2
if [ "$mode" = package ]; then
  step_end
  echo "Windows package: $((SECONDS - windows_start)) s" >&2
  echo "$package_paths"
  exit 0
fi

# The end-to-end tests run the .exe against the local dispatcher built for
# Linux, and compare its usage text with the Linux node's.
step "building the Linux dispatcher and node for the end-to-end tests (build)"
cmake -S "$root" -B "$root/build" -G Ninja -DZORVIK_WERROR=ON -DZORVIK_TESTS=ON >/dev/null
cmake --build "$root/build" --target zorvik-dispatcher zorvd-validator --parallel "$zorvik_jobs"

step "running the Windows tests under Wine"
# shellcheck source=scripts/wine-session.sh
source "$root/scripts/wine-session.sh"
zorvik_wine_session
template=$ZORVIK_WINE_TEMPLATE
ctest --test-dir "$build_dir" --output-on-failure --no-tests=error -j "$zorvik_jobs"
# The session made the template that every test's prefix was cloned from; a
# template left behind would keep 690 MB of /tmp.
zorvik_wine_stop
if [ -e "$template" ]; then
  echo "the Wine session's stop left its template prefix $template (scripts/wine-session.sh)" >&2
  exit 1
fi
step_end
echo "Windows build and tests: $((SECONDS - windows_start)) s" >&2

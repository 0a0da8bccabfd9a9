#!/usr/bin/env bash
# Runs every test: the normal build, the address+undefined sanitizer build,
# and the compile-only check of the portable code for Windows x86-64.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=$(nproc)

step() { printf '\n== %s\n' "$*" >&2; }

step "installing missing packages"
scripts/install-deps.sh

step "build and test"
scripts/build.sh build
ctest --test-dir build --output-on-failure -j "$jobs"

step "build and test under AddressSanitizer + UndefinedBehaviorSanitizer"
scripts/build.sh build-asan -DCMAKE_BUILD_TYPE=Debug -DZORVIK_SANITIZE=address,undefined
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs"

step "compile the portable code for Windows x86-64 (mingw-w64)"
scripts/build.sh build-mingw-check -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
  -DZORVIK_PORTABLE_ONLY=ON -DZORVIK_TESTS=OFF

step "all tests passed"

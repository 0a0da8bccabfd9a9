#!/usr/bin/env bash
# Runs every test: the formatting check, the normal build, the Debian
# package (installed on this machine and removed again), the
# address+undefined sanitizer build,
# the concurrent and end-to-end tests under the thread sanitizer, a bounded
# fuzzing run of each parser and writer, and the Windows x86-64 cross-build
# with its tests under Wine (scripts/windows.sh). Each step reports how long
# it took. ZORVIK_JOBS caps the compilers and tests run at once
# (scripts/jobs.sh).
#
# Every tree is configured with the options its step needs stated, whatever
# an earlier configure left in its cache, and every ctest run fails when it
# finds no test: a step that ran nothing must not pass.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
# shellcheck source=scripts/jobs.sh
source "$root/scripts/jobs.sh"

# shellcheck source=scripts/steps.sh
source "$root/scripts/steps.sh"

# A first run from a clean clone took 3.2 GB at its peak: 2.3 GB of build
# trees, 0.9 GB of /tmp in the Windows stage (docs/building.md#disk-space). With
# less room than that, say so now rather than through a step failing later
# with "No space left on device".
# (Once per file system: the repository and $TMPDIR are often on one.)
need_mb=3500
df -Pm "$root" "${TMPDIR:-/tmp}" | awk -v need="$need_mb" 'NR > 1 && !seen[$1]++ && $4 < need {
  printf "warning: %d MB free in %s, and a first run takes some %d MB (docs/building.md#disk-space): a step may fail for want of space\n", $4, $6, need
}' >&2

step "installing missing packages"
scripts/install-deps.sh

step "formatting: every C++ file as .clang-format has it"
scripts/format.sh --check

step "build and test"
scripts/build.sh build -DZORVIK_TESTS=ON -DZORVIK_BENCH=ON
ctest --test-dir build --output-on-failure --no-tests=error -j "$zorvik_jobs"

step "Debian package: build, inspect, install, check and remove it on this machine"
# Installs the package and adds its user, then removes both; skipped by a
# plain ctest run.
ZORVIK_ALLOW_SYSTEM_CHANGES=1 ctest --test-dir build --output-on-failure --no-tests=error -L package

step "build and test under AddressSanitizer + UndefinedBehaviorSanitizer"
scripts/build.sh build-asan -DZORVIK_TESTS=ON -DCMAKE_BUILD_TYPE=Debug \
  -DZORVIK_SANITIZE=address,undefined
# The tests labelled browser (headless Chromium, Prometheus) ran once above;
# they check the page as served, not the node's memory, so they are not run
# again here.
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure --no-tests=error -j "$zorvik_jobs" -LE browser

step "build and test the concurrent and end-to-end tests under ThreadSanitizer"
# Only the tests labelled concurrent or e2e are built, with what they run.
cmake -S "$root" -B "$root/build-tsan" -G Ninja -DZORVIK_WERROR=ON -DZORVIK_TESTS=ON \
  -DZORVIK_SANITIZE=thread >/dev/null
cmake --build "$root/build-tsan" --target zorvik_concurrent_tests --parallel "$zorvik_jobs"
TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$root/tests/tsan.supp" \
  ctest --test-dir build-tsan --output-on-failure --no-tests=error -j "$zorvik_jobs" -L 'concurrent|e2e'

step "fuzz the parsers and writers, 45 s per target (libFuzzer)"
scripts/fuzz.sh 45 build-fuzz

step "Windows x86-64: cross-build, and the tests under Wine"
scripts/windows.sh

step "Windows x86-64: two more builds of the committed sources, compared byte for byte"
scripts/windows.sh reproducible

step "all tests passed"

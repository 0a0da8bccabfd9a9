#!/usr/bin/env bash
# The test scripts must never pass a stage that ran no test. Checks, on the
# scripts' text (each command joined across its continuation lines):
#  - every ctest call in scripts/ fails when it finds no test
#    (--no-tests=error);
#  - every tree that scripts/test.sh configures states -DZORVIK_TESTS=ON, so
#    a cache left by another configure cannot switch its tests off;
#  - scripts/run.sh, which builds without the tests, builds into none of the
#    trees that scripts/test.sh tests.
# Usage: stages_test.sh <source dir>
set -euo pipefail
root=${1:?usage: $0 <source dir>}
failed=0
fail() {
  echo "FAIL: $*" >&2
  failed=1
}

# The commands of a script, one per line, comments dropped.
commands() {
  sed -e ':a' -e '/\\$/N; s/\\\n//; ta' "$1" | sed -e 's/^[[:space:]]*//' | grep -v '^#' || true
}

for script in "$root"/scripts/*.sh; do
  while IFS= read -r line; do
    case "$line" in
      *--no-tests=error*) ;;
      *) fail "$(basename "$script"): ctest without --no-tests=error: $line" ;;
    esac
  done < <(commands "$script" | grep -E '(^|[[:space:]])ctest[[:space:]]' || true)
done

test_sh=$root/scripts/test.sh
configures=$(commands "$test_sh" | grep -E '(^|[[:space:]])(scripts/build\.sh|cmake -S)[[:space:]]' || true)
if [ -z "$configures" ]; then
  fail "test.sh: no configure step found"
fi
while IFS= read -r line; do
  case "$line" in
    *-DZORVIK_TESTS=ON*) ;;
    *) fail "test.sh: configure without -DZORVIK_TESTS=ON: $line" ;;
  esac
done <<<"$configures"

run_dir=$(sed -n 's/.*ZORVIK_BUILD_DIR:-\([^}]*\)}.*/\1/p' "$root/scripts/run.sh" | head -n 1)
if [ -z "$run_dir" ]; then
  fail "run.sh: no default build directory found"
fi
tested_dirs=$(commands "$test_sh" | sed -n 's/.*ctest --test-dir \([^ ]*\).*/\1/p' | sed 's|^"$root"/||; s|^\$root/||')
if [ -z "$tested_dirs" ]; then
  fail "test.sh: no ctest --test-dir found"
fi
while IFS= read -r dir; do
  if [ "$dir" = "$run_dir" ]; then
    fail "run.sh builds without the tests into $dir, which test.sh tests"
  fi
done <<<"$tested_dirs"

if [ "$failed" -eq 0 ]; then
  echo "ok: every ctest call fails on no tests; test.sh states ZORVIK_TESTS=ON; run.sh builds in $run_dir"
fi
exit "$failed"

# shellcheck shell=bash
# How many compilers, tests or fuzzers the scripts run at once: ZORVIK_JOBS,
# or one per core when it is unset or empty. A shared machine caps them with
# it (ZORVIK_JOBS=4 scripts/test.sh). Sourced by every script that builds or
# tests in parallel; sets $zorvik_jobs.
zorvik_jobs=${ZORVIK_JOBS:-$(nproc)}
if ! [[ "$zorvik_jobs" =~ ^[1-9][0-9]*$ ]]; then
  echo "ZORVIK_JOBS=$ZORVIK_JOBS: give how many jobs may run at once, a whole number of 1 or" \
    "more (or leave it unset for one per core)" >&2
  exit 2
fi

#!/usr/bin/env bash
# Configures and builds one build tree. Usage: scripts/build.sh <dir> [cmake args...]
# (<dir> relative to the source root; ZORVIK_JOBS caps the compilers: scripts/jobs.sh)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$1
shift
# shellcheck source=scripts/jobs.sh
source "$root/scripts/jobs.sh"
cmake -S "$root" -B "$root/$dir" -G Ninja -DZORVIK_WERROR=ON "$@" >/dev/null
cmake --build "$root/$dir" --parallel "$zorvik_jobs"

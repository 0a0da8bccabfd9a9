#!/usr/bin/env bash
# Builds the validator node and runs it with the arguments given.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" build -DZORVIK_TESTS=OFF >&2
exec "$root/build/cmd/zorvd-validator/zorvd-validator" "$@"

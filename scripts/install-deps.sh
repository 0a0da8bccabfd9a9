#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, when missing.
# Idempotent: does nothing (and needs no network) when all are present.
# Usage: scripts/install-deps.sh [extra packages...]
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config make
  libexpected-dev libcurl4-openssl-dev libsodium-dev libssl-dev zlib1g-dev
  nlohmann-json3-dev libcpp-httplib-dev libsqlite3-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  unicode-data
  clang libclang-rt-14-dev
  g++-mingw-w64-x86-64-posix nsis osslsigncode iproute2
  ca-certificates curl procps
  dpkg-dev file adduser systemd
  chromium prometheus nginx
)
packages+=("$@")

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then
  sudo="sudo"
fi
echo "installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null

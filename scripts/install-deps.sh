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
  clang libclang-rt-14-dev clang-format
  # The Windows build (scripts/windows.sh): the cross compilers; Wine runs its
  # tests; the autotools, util-linux (flock) and tcl (SQLite's generators)
  # build its dependencies (scripts/windows-deps.sh); nsis, osslsigncode and
  # zip make and sign the setup program and the zip; iproute2 and openssl
  # give the tests their network namespaces and certificates.
  g++-mingw-w64-x86-64-posix wine wine64 autoconf automake libtool util-linux tcl
  nsis osslsigncode zip iproute2 openssl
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

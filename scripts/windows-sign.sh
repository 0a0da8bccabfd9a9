#!/usr/bin/env bash
# Signs Windows programs with Authenticode (Debian's osslsigncode), in place.
# scripts/windows-package.sh calls it for the programs and the setup, and
# makensis for the setup's uninstaller as it writes it.
#
# Usage: scripts/windows-sign.sh FILE...
#
# The certificate comes from the environment:
#   ZORVIK_SIGN_PKCS12         a PKCS#12 file (.p12/.pfx) with the code-signing
#                              certificate, its chain and its private key
#   ZORVIK_SIGN_PASSWORD_FILE  a file whose first line is that file's password
#                              (a file, so that the password is on no command line)
#   ZORVIK_SIGN_TIMESTAMP_URL  optional: an RFC 3161 timestamp server, so that
#                              the signature stays valid after the certificate
#                              expires (needs the network)
# docs/building.md says how a release is signed.
set -euo pipefail

if [ $# -eq 0 ]; then
  echo "usage: $0 FILE..." >&2
  exit 2
fi
for var in ZORVIK_SIGN_PKCS12 ZORVIK_SIGN_PASSWORD_FILE; do
  if [ -z "${!var:-}" ] || [ ! -r "${!var}" ]; then
    echo "windows-sign: $var must name a readable file (set both ZORVIK_SIGN_PKCS12 and ZORVIK_SIGN_PASSWORD_FILE; docs/building.md)" >&2
    exit 1
  fi
done
if ! command -v osslsigncode >/dev/null 2>&1; then
  echo "windows-sign: osslsigncode not found: run scripts/install-deps.sh" >&2
  exit 1
fi
timestamp=()
if [ -n "${ZORVIK_SIGN_TIMESTAMP_URL:-}" ]; then
  timestamp=(-ts "$ZORVIK_SIGN_TIMESTAMP_URL")
fi
for file in "$@"; do
  signed="$file.signing"
  rm -f "$signed"
  if ! osslsigncode sign -pkcs12 "$ZORVIK_SIGN_PKCS12" -readpass "$ZORVIK_SIGN_PASSWORD_FILE" \
    -h sha256 -n "Zorvik validator node" -i "https://zorvik.network" "${timestamp[@]}" \
    -in "$file" -out "$signed" >"$signed.log" 2>&1; then
    echo "windows-sign: could not sign $file: $(cat "$signed.log")" >&2
    echo "windows-sign: check the certificate file and its password (ZORVIK_SIGN_PKCS12, ZORVIK_SIGN_PASSWORD_FILE)" >&2
    rm -f "$signed" "$signed.log"
    exit 1
  fi
  rm -f "$signed.log"
  mv -f "$signed" "$file"
  echo "windows-sign: signed $file" >&2
done

# shellcheck shell=bash
# The Windows release: the zip and the setup program; sourced by
# scripts/windows.sh and by the setup's test (tests/windows/setup_e2e.sh).
#
# windows_package <build dir> <output dir> builds, from the build's programs
# (zorvd-validator.exe, and zorvik-node.exe when the build has it) and
# packaging/windows:
#   <output dir>/zorvd-validator-<version>-windows-x86_64.zip, whose entries,
#     in one folder of the zip's name, are the programs, install-service.cmd,
#     uninstall-service.cmd, README.txt and SHA256SUMS (the SHA-256 of the
#     others);
#   <output dir>/zorvd-validator-<version>-windows-x86_64-setup.exe, the setup
#     program (packaging/windows/setup.nsi, built with makensis);
# and prints the two paths, one a line, the zip first.
#
# Signing: with ZORVIK_SIGN_PKCS12 and ZORVIK_SIGN_PASSWORD_FILE set, the
# programs (in the zip and in the setup), the setup's uninstaller and the setup
# are signed (scripts/windows-sign.sh); without them everything is unsigned,
# and this says so.
#
# Both are reproducible when unsigned: the zip's entries sorted by name, text
# files with CR LF line ends whatever the checkout's, permissions 0755 for
# programs and 0644 for the rest, every entry dated SOURCE_DATE_EPOCH
# (default: the time of the last commit) in UTC, no extra fields (owner,
# modification time); the setup from files of that same date. A signature
# holds the signing time, so signed files differ from build to build; removing
# it (osslsigncode remove-signature) gives back the unsigned bytes.

windows_package_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# Whether to sign: 0 when both signing variables are set, 1 when neither is;
# one without the other is an error (2).
windows_signing() {
  if [ -n "${ZORVIK_SIGN_PKCS12:-}" ] && [ -n "${ZORVIK_SIGN_PASSWORD_FILE:-}" ]; then
    return 0
  fi
  if [ -n "${ZORVIK_SIGN_PKCS12:-}" ] || [ -n "${ZORVIK_SIGN_PASSWORD_FILE:-}" ]; then
    echo "windows-package: set both ZORVIK_SIGN_PKCS12 and ZORVIK_SIGN_PASSWORD_FILE to sign, or neither (docs/building.md)" >&2
    return 2
  fi
  return 1
}

# windows_setup <folder> <version> <setup.exe>: the setup program of the
# programs in <folder> (zorvd-validator.exe, zorvik-node.exe if there), with
# README.txt added there, for <version> (x.y.z). Signs its uninstaller when
# signing is set up (not the setup itself: windows_package does).
windows_setup() {
  local programs=$1 version=$2 out=$3 epoch sign=() status=0
  epoch=$(windows_package_epoch) || return 1
  if ! command -v makensis >/dev/null 2>&1; then
    echo "windows-package: makensis not found: run scripts/install-deps.sh (Debian package nsis)" >&2
    return 1
  fi
  sed 's/\r*$/\r/' "$windows_package_root/packaging/windows/README.txt" >"$programs/README.txt"
  touch -h -d "@$epoch" "$programs"/*
  windows_signing || status=$?
  if [ "$status" -eq 2 ]; then
    return 1
  elif [ "$status" -eq 0 ]; then
    sign=("-DSIGN=bash $windows_package_root/scripts/windows-sign.sh")
  fi
  rm -f "$out"
  if ! makensis -V2 -INPUTCHARSET UTF8 -DVERSION="$version" -DSTAGE="$programs" \
    -DOUTFILE="$out" "${sign[@]}" "$windows_package_root/packaging/windows/setup.nsi" >&2; then
    echo "windows-package: makensis failed on packaging/windows/setup.nsi (its messages above)" >&2
    return 1
  fi
}

# The sources' date, seconds since 1970.
windows_package_epoch() {
  if [ -n "${SOURCE_DATE_EPOCH:-}" ]; then
    echo "$SOURCE_DATE_EPOCH"
    return 0
  fi
  git -C "$windows_package_root" log -1 --format=%ct 2>/dev/null || {
    echo "windows-package: not a git checkout: set SOURCE_DATE_EPOCH to the sources' date (seconds since 1970)" >&2
    return 1
  }
}

windows_package() {
  local build_dir=$1 out=$2 root=$windows_package_root name version epoch stage dir f
  local programs signing=yes status=0 setup
  name=$(cat "$build_dir/windows-package-name") || {
    echo "windows-package: $build_dir/windows-package-name is missing: configure the Windows build first" >&2
    return 1
  }
  version=${name#zorvd-validator-}
  version=${version%-windows-x86_64}
  epoch=$(windows_package_epoch) || return 1
  windows_signing || status=$?
  case "$status" in
    0) ;;
    1) signing=no ;;
    *) return 1 ;;
  esac

  # The programs, signed first when signing: the zip and the setup carry the
  # same bytes.
  programs=$out/programs
  rm -rf "$programs"
  mkdir -p "$programs"
  install -m 0755 "$build_dir/cmd/zorvd-validator/zorvd-validator.exe" "$programs/"
  if [ -f "$build_dir/tools/node/zorvik-node.exe" ]; then
    install -m 0755 "$build_dir/tools/node/zorvik-node.exe" "$programs/"
  fi
  if [ "$signing" = yes ]; then
    "$root/scripts/windows-sign.sh" "$programs"/*.exe || return 1
  fi

  stage=$out/stage
  dir=$stage/$name
  rm -rf "$stage" "$out/$name.zip"
  mkdir -p "$dir"
  cp -p "$programs"/*.exe "$dir/"
  for f in install-service.cmd uninstall-service.cmd README.txt; do
    # Windows' own tools expect CR LF; cmd.exe misreads labels without it.
    sed 's/\r*$/\r/' "$root/packaging/windows/$f" >"$dir/$f"
  done
  chmod 0755 "$dir"/*.cmd
  chmod 0644 "$dir/README.txt"
  (
    cd "$dir" || exit 1
    local files
    mapfile -t files < <(LC_ALL=C ls)
    sha256sum -- "${files[@]}" >SHA256SUMS
  )
  chmod 0644 "$dir/SHA256SUMS"
  touch -h -d "@$epoch" "$dir"/*
  (
    cd "$stage" || exit 1
    LC_ALL=C find "$name" -type f | LC_ALL=C sort |
      TZ=UTC zip -X -D -q -@ "$out/$name.zip"
  )

  setup=$out/$name-setup.exe
  windows_setup "$programs" "$version" "$setup" || return 1
  if [ "$signing" = yes ]; then
    "$root/scripts/windows-sign.sh" "$setup" || return 1
  else
    echo "windows-package: UNSIGNED: no code-signing certificate given (ZORVIK_SIGN_PKCS12," \
      "ZORVIK_SIGN_PASSWORD_FILE), so the programs and the setup are not signed and Windows" \
      "shows \"Unknown publisher\" and SmartScreen for them (docs/building.md)" >&2
  fi
  echo "$out/$name.zip"
  echo "$setup"
}

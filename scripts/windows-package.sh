# shellcheck shell=bash
# The Windows release zip; sourced by scripts/windows.sh.
#
# windows_package <build dir> <output dir> builds
# <output dir>/zorvd-validator-<version>-windows-x86_64.zip from the build's
# zorvd-validator.exe, zorvik-node.exe and packaging/windows, and prints its
# path. Its entries, in one folder of the zip's name: zorvd-validator.exe,
# zorvik-node.exe, install-service.cmd, uninstall-service.cmd, README.txt and
# SHA256SUMS (the SHA-256 of the other five).
#
# The zip is reproducible: entries sorted by name, text files with CR LF line
# ends whatever the checkout's, permissions 0755 for programs and 0644 for the
# rest, every entry dated SOURCE_DATE_EPOCH (default: the time of the last
# commit) in UTC, and no extra fields (owner, modification time).

windows_package() {
  local build_dir=$1 out=$2 root name epoch stage dir f
  root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  name=$(cat "$build_dir/windows-package-name") || {
    echo "windows-package: $build_dir/windows-package-name is missing: configure the Windows build first" >&2
    return 1
  }
  epoch=${SOURCE_DATE_EPOCH:-}
  if [ -z "$epoch" ]; then
    epoch=$(git -C "$root" log -1 --format=%ct 2>/dev/null) || {
      echo "windows-package: not a git checkout: set SOURCE_DATE_EPOCH to the sources' date (seconds since 1970)" >&2
      return 1
    }
  fi
  stage=$out/stage
  dir=$stage/$name
  rm -rf "$stage" "$out/$name.zip"
  mkdir -p "$dir"
  install -m 0755 "$build_dir/cmd/zorvd-validator/zorvd-validator.exe" "$dir/zorvd-validator.exe"
  install -m 0755 "$build_dir/tools/node/zorvik-node.exe" "$dir/zorvik-node.exe"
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
  echo "$out/$name.zip"
}

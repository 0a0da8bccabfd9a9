# shellcheck shell=bash
# The reproducibility check of the Windows build; sourced by scripts/windows.sh
# (mode "reproducible"), which has set $root.
# shellcheck disable=SC2154
#
# Exports the committed sources (HEAD) twice, into two directories of
# different names and depths, builds the release package in each with that
# copy's own scripts/windows.sh, and fails unless the two .exe files, the
# two zips and the two setup programs are byte for byte the same. Signing is
# off for both: a signature holds its time, and what is compared is the
# unsigned bytes (removing a signature gives them back). Uncommitted changes are not part of
# the check. The dependency prefix is shared (it is built from pinned sources
# and is the same for both), so each .exe is also searched for the paths of
# the dependency cache and of the build directories.

step "reproducibility: two builds of the committed sources in two directories"
repro_commit=$(git -C "$root" rev-parse HEAD)
SOURCE_DATE_EPOCH=$(git -C "$root" log -1 --format=%ct "$repro_commit")
export SOURCE_DATE_EPOCH
repro_dir=$(mktemp -d "${TMPDIR:-/tmp}/zorvik-repro.XXXXXX")
trap 'rm -rf "$repro_dir"' EXIT
repro_trees=("$repro_dir/first" "$repro_dir/second/tree")
repro_sums=()
unset ZORVIK_SIGN_PKCS12 ZORVIK_SIGN_PASSWORD_FILE ZORVIK_SIGN_TIMESTAMP_URL
for tree in "${repro_trees[@]}"; do
  mkdir -p "$tree"
  git -C "$root" archive "$repro_commit" | tar -x -C "$tree"
  # The build prints its progress on standard output too; the zip's and the
  # setup's paths come last.
  package_paths=$("$tree/scripts/windows.sh" package | tail -n 2)
  zip_path=$(head -n 1 <<<"$package_paths")
  setup_path=$(tail -n 1 <<<"$package_paths")
  exe=$tree/build-win/cmd/zorvd-validator/zorvd-validator.exe
  # Both builds share one dependency prefix, so comparing them cannot show a
  # path of it inside the .exe: look for one, and for this machine's paths
  # of the build itself.
  deps_cache=$(dirname "$("$tree/scripts/windows-deps.sh" --prefix)")
  for machine_path in "$deps_cache" "$repro_dir"; do
    if grep -q -a -F "$machine_path" "$exe"; then
      echo "not reproducible: $exe holds the build machine's path $machine_path" \
        "(find it with: strings -a $exe | grep -F $machine_path); map it with" \
        "-ffile-prefix-map where that code is compiled" >&2
      trap - EXIT
      exit 1
    fi
  done
  exe_sum=$(sha256sum <"$exe" | cut -d' ' -f1)
  zip_sum=$(sha256sum <"$zip_path" | cut -d' ' -f1)
  setup_sum=$(sha256sum <"$setup_path" | cut -d' ' -f1)
  echo "$tree: zorvd-validator.exe $exe_sum, $(basename "$zip_path") $zip_sum," \
    "$(basename "$setup_path") $setup_sum" >&2
  repro_sums+=("$exe_sum $zip_sum $setup_sum")
done
if [ "${repro_sums[0]}" != "${repro_sums[1]}" ]; then
  echo "not reproducible: two builds of $repro_commit differ (SHA-256 above);" \
    "compare the two build trees under $repro_dir with diffoscope or cmp -l" >&2
  trap - EXIT
  exit 1
fi
step_end
read -r exe_sum zip_sum setup_sum <<<"${repro_sums[0]}"
echo "reproducible: $repro_commit gives zorvd-validator.exe $exe_sum, zip $zip_sum" \
  "and setup $setup_sum ($((SECONDS - windows_start)) s)" >&2

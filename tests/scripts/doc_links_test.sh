#!/usr/bin/env bash
# Every relative link in README.md and docs/*.md leads somewhere: to a file or
# directory that exists and, with a #fragment, to a heading of the markdown
# file it names (the anchor GitHub makes of it). Links with a scheme (https:,
# mailto:) are not followed; links inside code (fenced blocks, `spans`) are
# not links. Run on the source tree, and by tests/package/install_test.sh on
# the installed documentation, whose layout must keep the same links working.
#
# First the checker is run on a small tree with known faults, so that a
# checker that finds nothing cannot pass.
# Usage: doc_links_test.sh <root>   (the directory that holds README.md and docs/)
set -euo pipefail
export LC_ALL=C

# links <file>: one "target" a line for each markdown link or image in it.
links() {
  awk '
    /^[ \t]*(```|~~~)/ { fenced = !fenced; next }
    fenced { next }
    {
      line = $0
      gsub(/`[^`]*`/, "", line)
      while (match(line, /\]\([^)[:space:]]+\)/)) {
        print substr(line, RSTART + 2, RLENGTH - 3)
        line = substr(line, RSTART + RLENGTH)
      }
    }' "$1"
}

# anchors <file>: the anchor of each heading: lower case, punctuation dropped,
# spaces as hyphens; a repeated heading gets -1, -2, ...
anchors() {
  awk '
    /^[ \t]*(```|~~~)/ { fenced = !fenced; next }
    fenced || !/^#+ / { next }
    {
      a = tolower($0)
      sub(/^#+ +/, "", a)
      sub(/ +#* *$/, "", a)
      gsub(/[^a-z0-9 _-]/, "", a)
      gsub(/ /, "-", a)
      if (seen[a]++) a = a "-" (seen[a] - 1)
      print a
    }' "$1"
}

# broken <root>: "file: target" for each link below root that leads nowhere.
broken() {
  local root=$1 file target path fragment
  for file in "$root"/README.md "$root"/docs/*.md; do
    [ -f "$file" ] || continue
    while IFS= read -r target; do
      case "$target" in
      *:*) continue ;; # a scheme: http:, https:, mailto:
      esac
      path=${target%%#*}
      fragment=
      [ "$path" = "$target" ] || fragment=${target#*#}
      if [ -z "$path" ]; then
        path=$file
      else
        path=$(dirname "$file")/$path
      fi
      if [ ! -e "$path" ]; then
        echo "${file#"$root"/}: $target"
      elif [ -n "$fragment" ] && ! anchors "$path" | grep -qxF -- "$fragment"; then
        echo "${file#"$root"/}: $target"
      fi
    done < <(links "$file")
  done
}

tmp=$(mktemp -d "${TMPDIR:-/tmp}/zorvik-links.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
mkdir "$tmp/docs"
cat >"$tmp/README.md" <<'EOF'
# Title

See [a](docs/a.md), [its part](docs/a.md#the-part-two), [b](docs/b.md) and
![a picture](docs/missing.png), [up](#title), [down](#nowhere),
[the web](https://example.com/x.md) and `[code](docs/code.md)`.

```sh
echo "[not a link](docs/fenced.md)"
```
EOF
cat >"$tmp/docs/a.md" <<'EOF'
# A

## The part: two

[back](../README.md#title), [again](../README.md#the-title), [self](#a)
EOF
expected='README.md: docs/b.md
README.md: docs/missing.png
README.md: #nowhere
docs/a.md: ../README.md#the-title'
got=$(broken "$tmp")
if [ "$got" != "$expected" ]; then
  echo "FAIL: the checker itself: on a tree with known faults it reported" >&2
  diff <(echo "$expected") <(echo "$got") >&2 || true
  exit 1
fi

root=$1
[ -f "$root/README.md" ] || {
  echo "FAIL: no $root/README.md" >&2
  exit 1
}
bad=$(broken "$root")
if [ -n "$bad" ]; then
  echo "FAIL: links that lead nowhere, below $root:" >&2
  echo "$bad" >&2
  exit 1
fi
echo "every link in $root/README.md and $root/docs/*.md leads somewhere"

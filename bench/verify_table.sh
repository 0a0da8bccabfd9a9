#!/usr/bin/env bash
# The table of `zorvik-batch verify` by file, length and processors: an older
# build ("today") and a newer one ("new") against the limit, SHA-256 alone
# over exactly the bytes the root hashes (`openssl dgst -sha256` over the
# forms that make_batch --forms writes). Run by hand on a quiet machine:
#
#   bench/verify_table.sh BASELINE_ZORVIK_BATCH NEW_ZORVIK_BATCH [BATCH_SOURCE_BENCH]
#
# Two files at 10^2, 10^4 and 10^6 lines: as most producers write them, and
# with 16- and 17-digit totals and escaped IDs (make_batch --long-totals
# --escaped-ids). For every file and every set of processors (taskset -c 0,
# 0,1 and 0-7) the three commands run in turn, today, limit, new, again and
# again after one warm-up round, so that a drift of the machine's speed
# touches all three alike; each figure is the median of the wall-clock
# seconds, with the minimum and maximum of the ratios taken round by round.
# Peak resident memory is that of one more run of each build, by
# /usr/bin/time.
#
# With BATCH_SOURCE_BENCH (bench/batch_source_bench) the 10^6-line files also
# go through the node's HTTP path, on 2 and 8 processors; its own lines give
# node and file seconds and their ratio, and, with the server apart, the
# ratio of the processor time the two paths took. Two forms, in turn in
# every round:
# the server in a process of its own on up to four processors outside the
# node's set (--server-cpus; the first ones this script may use, named in
# the table), as a dispatcher elsewhere would be, and the server on threads
# of the node's process, sharing its processors. A machine with no processor
# outside the set shows the shared form alone.
#
# Settings (environment): RUNS rounds counted (default 7), MAKE_BATCH (default
# bench/make_batch beside the new build's tools/batch), WORK the directory
# for the files (default a new one under /tmp, removed at the end; about
# 450 MB at 10^6 lines).
set -euo pipefail

if [[ $# -lt 2 || $# -gt 3 ]]; then
  echo "usage: $0 BASELINE_ZORVIK_BATCH NEW_ZORVIK_BATCH [BATCH_SOURCE_BENCH]" >&2
  exit 2
fi
today=$(realpath "$1")
new=$(realpath "$2")
source_bench=${3:+$(realpath "$3")}
make_batch=${MAKE_BATCH:-$(dirname "$new")/../../bench/make_batch}
runs=${RUNS:-7}
for tool in "$today" "$new" "$make_batch" ${source_bench:+"$source_bench"}; do
  if [[ ! -x $tool ]]; then
    echo "$0: $tool is not an executable file; build it first (docs/performance.md)" >&2
    exit 2
  fi
done
for tool in taskset openssl python3 /usr/bin/time; do
  if ! command -v "$tool" >/dev/null; then
    echo "$0: $tool is needed and not installed" >&2
    exit 2
  fi
done

if [[ -n ${WORK:-} ]]; then
  work=$WORK
  mkdir -p "$work"
else
  work=$(mktemp -d /tmp/verify_table.XXXXXX)
  trap 'rm -rf "$work"' EXIT
fi

echo "# $(uname -n), $(nproc) processors, load average: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "# today: $today"
echo "# new:   $new"
for n in 100 10000 1000000; do
  "$make_batch" --forms "$work/producer-$n.forms" "$n" "$work/producer-$n.json"
  "$make_batch" --long-totals --escaped-ids --forms "$work/long-$n.forms" "$n" \
    "$work/long-$n.json"
done

python3 - "$today" "$new" "$work" "$runs" "$source_bench" <<'EOF'
import re, statistics, subprocess, sys, time

today, new, work, runs, source_bench = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5]
CPUS = [("1", "0"), ("2", "0,1"), ("8", "0-7")]
FILES = [("producer's", "producer"), ("long totals", "long")]


def run(argv, cwd=None):
    """Wall seconds and output of one process."""
    t0 = time.perf_counter()
    p = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, cwd=cwd)
    wall = time.perf_counter() - t0
    out = p.stdout.decode(errors="replace")
    if p.returncode != 0:
        sys.exit(f"{' '.join(argv)} failed ({p.returncode}): {out}")
    return wall, out


def peak_mb(argv, cwd=None):
    """Peak resident memory of one more run, by /usr/bin/time: a child of this
    interpreter would count the interpreter's own pages copied before exec."""
    rss = f"{work}/rss"
    run(["/usr/bin/time", "-f", "%M", "-o", rss] + argv, cwd)
    with open(rss) as f:
        return int(f.read().split()[-1]) / 1024


def spread(values):
    return f"{min(values):.2f} to {max(values):.2f}"


print("| file, lines | CPUs | today | limit (SHA-256) | new (min to max) | new/today | "
      "new/limit | peak RSS today, new |")
print("|---|---|---|---|---|---|---|---|")
for label, stem in FILES:
    for n in (100, 10000, 1000000):
        batch = f"{work}/{stem}-{n}.json"
        forms = f"{work}/{stem}-{n}.forms"
        for count, cpus in CPUS:
            pin = ["taskset", "-c", cpus]
            cmds = {
                "today": pin + [today, "verify", batch],
                "limit": pin + ["openssl", "dgst", "-sha256", forms],
                "new": pin + [new, "verify", batch],
            }
            wall = {k: [] for k in cmds}
            for round_ in range(runs + 1):
                for k, argv in cmds.items():
                    seconds, _ = run(argv)
                    if round_ > 0:
                        wall[k].append(seconds)
            rss = {k: peak_mb(cmds[k]) for k in ("today", "new")}
            vs_today = [a / b for a, b in zip(wall["new"], wall["today"])]
            vs_limit = [a / b for a, b in zip(wall["new"], wall["limit"])]
            med = {k: statistics.median(v) for k, v in wall.items()}
            print(f"| {label}, {n} | {count} | {med['today']:.3f} s | {med['limit']:.3f} s | "
                  f"{med['new']:.3f} s ({min(wall['new']):.3f} to {max(wall['new']):.3f}) | "
                  f"{statistics.median(vs_today):.2f} ({spread(vs_today)}) | "
                  f"{statistics.median(vs_limit):.2f} ({spread(vs_limit)}) | "
                  f"{rss['today']:.1f}, {rss['new']:.1f} MB |", flush=True)

if source_bench:
    import os
    mine = sorted(os.sched_getaffinity(0))

    def cpu_list(cpus):
        return ",".join(str(c) for c in cpus)

    def expand(text):
        out = set()
        for part in text.split(","):
            first, _, last = part.partition("-")
            out.update(range(int(first), int(last or first) + 1))
        return out

    seconds = re.compile(r"([0-9.]+) s\b")
    processor = re.compile(r"^processor time of this process: node path ([0-9.]+) s, "
                           r"file path ([0-9.]+) s", re.M)

    def one(argv):
        # In the work directory: the node's signing record is written where
        # it runs.
        _, out = run(argv, work)
        lines = out.splitlines()
        n_line = next((l for l in lines if l.startswith("node path")), "")
        f_line = next((l for l in lines if l.startswith("file path")), "")
        if not (seconds.search(n_line) and seconds.search(f_line)):
            sys.exit(f"{source_bench}: no node and file times in its output:\n{out}")
        if "signed" not in n_line:
            sys.exit(f"{source_bench}: the node signed nothing, so its time is not that of "
                     f"verifying the batch:\n{out}")
        used = processor.search(out)
        if not used:
            sys.exit(f"{source_bench}: no processor times in its output:\n{out}")
        return (float(seconds.search(n_line).group(1)), float(seconds.search(f_line).group(1)),
                float(used.group(1)) / float(used.group(2)))

    def cell(node, direct, used, with_processor):
        ratio = [a / b for a, b in zip(node, direct)]
        text = (f"{statistics.median(node):.3f} / {statistics.median(direct):.3f} s, "
                f"{statistics.median(ratio):.2f} ({spread(ratio)})")
        if with_processor:
            text += f"; processor time {statistics.median(used):.2f}"
        return text

    print()
    print(f"# load average: {' '.join(open('/proc/loadavg').read().split()[:3])}")
    print("| file (10^6 lines) | CPUs | server on processors of its own: node / file, "
          "node/file (min to max); node/file processor time (median) | "
          "server sharing the node's processors: node / file, node/file (min to max) | "
          "peak RSS (own, shared) |")
    print("|---|---|---|---|---|")
    for label, stem in FILES:
        batch = f"{work}/{stem}-1000000.json"
        for count, cpus in CPUS[1:]:
            outside = [c for c in mine if c not in expand(cpus)][:4]
            forms = {"shared": ["taskset", "-c", cpus, source_bench, batch]}
            if outside:
                forms["own"] = ["taskset", "-c", cpus, source_bench, "--server-cpus",
                                cpu_list(outside), batch]
            times = {k: ([], [], []) for k in forms}
            for round_ in range(runs + 1):
                for k, argv in forms.items():
                    if round_ > 0:
                        for column, value in zip(times[k], one(argv)):
                            column.append(value)
                    else:
                        one(argv)
            own = (f"on {cpu_list(outside)}: {cell(*times['own'], True)}" if outside
                   else "no processor outside the node's set")
            rss = ", ".join(f"{peak_mb(forms[k], work):.1f}" for k in ("own", "shared")
                            if k in forms)
            print(f"| {label} | {count} | {own} | {cell(*times['shared'], False)} | {rss} MB |",
                  flush=True)
EOF

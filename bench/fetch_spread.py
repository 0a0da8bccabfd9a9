#!/usr/bin/env python3
"""How far apart the fetches of nodes started together fall, cycle by cycle.

Starts zorvik-dispatcher on loopback (no batches: every fetch is answered
204) and N real zorvd-validator nodes with ZORVIK_BATCH_SOURCE=dispatcher,
each in a home of its own, one right after the other. A node logs its
"no batch pending" Result one run's wait (30 s) after its fetch, so the
moment each such line arrives stands for the fetch; the spread of cycle k is
the time between the first and the last node's k-th line. Run by hand, never
by the test command:

  bench/fetch_spread.py --validator build/cmd/zorvd-validator/zorvd-validator \\
      --dispatcher build/tools/dispatcher/zorvik-dispatcher --nodes 50 --minutes 5
"""
import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

NO_BATCH = 'note="no batch pending"'


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--validator", required=True, help="the zorvd-validator to run")
    ap.add_argument("--dispatcher", required=True, help="the zorvik-dispatcher to run")
    ap.add_argument("--nodes", type=int, default=50)
    ap.add_argument("--minutes", type=float, default=5.0)
    args = ap.parse_args()
    validator = os.path.abspath(args.validator)
    dispatcher_path = os.path.abspath(args.dispatcher)

    scratch = tempfile.mkdtemp(prefix="zorvik-spread-")
    procs = []
    try:
        dispatcher = subprocess.Popen(
            [dispatcher_path, "--listen", "127.0.0.1:0"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        procs.append(dispatcher)
        m = re.match(r"listening on (http://\S+)", dispatcher.stdout.readline())
        if not m:
            sys.exit("zorvik-dispatcher did not come up")
        url = m.group(1)

        seen = [[] for _ in range(args.nodes)]  # per node: monotonic times of its lines
        lock = threading.Lock()

        def read(i, stream):
            for line in stream:
                if NO_BATCH in line:
                    now = time.monotonic()
                    with lock:
                        seen[i].append(now)

        readers = []
        for i in range(args.nodes):
            home = os.path.join(scratch, "node-%d" % i)
            os.makedirs(home)
            env = {"PATH": "/usr/bin:/bin", "HOME": home, "LOCALAPPDATA": home,
                   "ZORVIK_BATCH_SOURCE": "dispatcher"}
            p = subprocess.Popen(
                [validator, "--id", "node-%d" % i, "--dispatcher", url],
                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, env=env,
                cwd=home)
            procs.append(p)
            t = threading.Thread(target=read, args=(i, p.stderr), daemon=True)
            t.start()
            readers.append(t)

        time.sleep(args.minutes * 60)
    finally:
        for p in reversed(procs):
            p.terminate()
        for p in procs:
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
        shutil.rmtree(scratch, ignore_errors=True)

    with lock:
        cycles = min(len(s) for s in seen)
        spreads = [1000 * (max(s[k] for s in seen) - min(s[k] for s in seen))
                   for k in range(cycles)]
    print("%d nodes, %d cycles of every node" % (args.nodes, cycles))
    print("cycle  spread (ms)")
    for k, ms in enumerate(spreads):
        print("%5d  %10.1f" % (k + 1, ms))
    if spreads:
        print("first %.1f ms, last %.1f ms, median %.1f ms, largest %.1f ms" %
              (spreads[0], spreads[-1], statistics.median(spreads), max(spreads)))


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Reads the per-call timelines that a server built with call_timeline.patch writes, and prints
where a call's time went, per worker, and per 200 ms window (a worker that loses its processor to
another program shows as windows where its calls take much longer than the other's).

    python3 bench/diagnostics/call_timeline.py DIR/calls-1.tsv [...]

Each line of a file: born, request complete, answer ready, answer handed to the connection (all
microseconds of the steady clock), moved (1: the call ran on another worker than its connection's),
worker index.
"""
import collections
import sys

WINDOW_US = 200_000
EVEN = 1.2  # a window is even when the workers' median call times are within this factor


def percentile(values, fraction):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * fraction))] if values else 0


def spread(values):
    return " ".join(f"p{int(p * 100)}={percentile(values, p)}" for p in (0.5, 0.9, 0.99))


def report(path):
    calls = [list(map(int, line.split())) for line in open(path) if line.strip()]
    born, request, ready, handed, moved, worker = range(6)
    print(f"{path}: {len(calls)} calls, {sum(c[moved] for c in calls)} ran on another worker than their connection's")
    print("  headers to request complete µs:", spread([c[request] - c[born] for c in calls]))
    print("  the query µs:                  ", spread([c[ready] - c[request] for c in calls]))
    print("  answer ready to connection µs: ", spread([c[handed] - c[ready] for c in calls]))
    print("  headers to answer handed µs:   ", spread([c[handed] - c[born] for c in calls]))
    workers = sorted({c[worker] for c in calls})
    for w in workers:
        print(f"  worker {w}: {sum(1 for c in calls if c[worker] == w)} calls, query µs",
              spread([c[ready] - c[request] for c in calls if c[worker] == w]))
    start = min(c[request] for c in calls)
    windows = collections.defaultdict(lambda: collections.defaultdict(list))
    for c in calls:
        windows[(c[request] - start) // WINDOW_US][c[worker]].append(c)
    even, uneven = [], []
    print("  window: per worker, calls and median query µs")
    for key in sorted(windows):
        by_worker = windows[key]
        medians = [percentile([c[ready] - c[request] for c in by_worker[w]], 0.5) for w in workers]
        print(f"    {key * WINDOW_US / 1e6:5.1f} s  " +
              "  ".join(f"w{w}: {len(by_worker[w]):4d} {m:6d}" for w, m in zip(workers, medians)))
        if len(workers) > 1 and all(medians):
            (even if max(medians) < EVEN * min(medians) else uneven).extend(
                c for w in workers for c in by_worker[w])
    for name, group in (("even windows", even), ("uneven windows", uneven)):
        if group:
            print(f"  {name}: {len(group)} calls, headers to answer handed µs",
                  spread([c[handed] - c[born] for c in group]))


if __name__ == "__main__":
    for argument in sys.argv[1:]:
        report(argument)

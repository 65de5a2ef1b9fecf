#!/usr/bin/env python3
"""Whole signing operations of the service client: a baseline build against the current one.

    tools/bench-client/run.py BASELINE CURRENT [--rounds N] [--operations K]

BASELINE and CURRENT are two builds of bench_client (the same program compiled against two
versions of the core library). Each round runs both, one process each, in alternating order
(baseline first in even rounds, current first in odd ones); every process performs K operations
and its first is dropped as a warm-up (library initialisation). Two figures per operation: its
wall time, and the CPU time of the client's thread (the steadier one on a busy machine). A
round's figure is the median operation of each arm and the ratio current / baseline. Build both
with the same flags, e.g.

    cmake -S . -B build-bench-client -G Ninja -DCMAKE_BUILD_TYPE=Release \\
        -DKORVEL_BUILD_TESTS=ON -DKORVEL_BUILD_BENCHMARKS=ON -DKORVEL_BUILD_APP=OFF
    cmake --build build-bench-client --target bench_client

Not a test: it prints figures and exits 0.
"""

import argparse
import statistics
import subprocess


def run(binary, operations):
    out = subprocess.run([binary, str(operations)], check=True, capture_output=True, text=True)
    rows = [line.split() for line in out.stdout.splitlines()][1:]
    return [float(r[0]) for r in rows], [float(r[1]) for r in rows]


def spread(values):
    return f"min {min(values):.2f}  median {statistics.median(values):.2f}  max {max(values):.2f}"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("baseline")
    parser.add_argument("current")
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--operations", type=int, default=11)
    args = parser.parse_args()

    kinds = ("wall", "cpu")
    arms = {(arm, k): [] for arm in ("baseline", "current") for k in kinds}
    ratios = {k: [] for k in kinds}
    for r in range(args.rounds):
        order = ["baseline", "current"] if r % 2 == 0 else ["current", "baseline"]
        medians = {}
        for arm in order:
            for kind, times in zip(kinds, run(getattr(args, arm), args.operations)):
                arms[(arm, kind)].extend(times)
                medians[(arm, kind)] = statistics.median(times)
        line = f"round {r + 1:2}:"
        for kind in kinds:
            ratios[kind].append(medians[("current", kind)] / medians[("baseline", kind)])
            line += (f"  {kind} {medians[('baseline', kind)]:7.2f} -> "
                     f"{medians[('current', kind)]:7.2f} ms ({ratios[kind][-1]:.3f})")
        print(line, flush=True)

    print()
    for kind in kinds:
        print(f"{kind}, baseline operation (ms): {spread(arms[('baseline', kind)])}")
        print(f"{kind}, current operation (ms):  {spread(arms[('current', kind)])}")
        print(f"{kind}, ratio current/baseline per round: min {min(ratios[kind]):.3f}  "
              f"median {statistics.median(ratios[kind]):.3f}  max {max(ratios[kind]):.3f}")


if __name__ == "__main__":
    main()

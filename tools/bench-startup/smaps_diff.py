#!/usr/bin/env python3
"""Where two processes' memory differs, mapping by mapping.

    tools/bench-startup/smaps_diff.py AGENT.smaps FLOOR.smaps [--key Pss] [--top 40]

The files are /proc/PID/smaps copies (run.py --smaps DIR). Mappings are grouped by what they
map (a file's path, or [heap], [stack], anonymous); the sum of `key` (kB) of each group is printed
for both, with the difference, largest first.
"""

import argparse
import collections
import re


def groups(path, key):
    sums = collections.Counter()
    name = None
    with open(path) as f:
        for line in f:
            head = re.match(r"^[0-9a-f]+-[0-9a-f]+ \S+ \S+ \S+ \S+\s*(.*)$", line)
            if head:
                name = head.group(1).strip() or "[anonymous]"
                if name.startswith("[stack:"):
                    name = "[stack]"
                continue
            field = re.match(rf"^{key}:\s+(\d+) kB", line)
            if field:
                sums[name] += int(field.group(1))
    return sums


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("agent")
    parser.add_argument("floor")
    parser.add_argument("--key", default="Pss")
    parser.add_argument("--top", type=int, default=40)
    opts = parser.parse_args()
    a, b = groups(opts.agent, opts.key), groups(opts.floor, opts.key)
    rows = sorted(set(a) | set(b), key=lambda n: -abs(a[n] - b[n]))
    print(f"{opts.key} kB: agent {sum(a.values())}, floor {sum(b.values())}, "
          f"difference {sum(a.values()) - sum(b.values()):+}")
    for n in rows[:opts.top]:
        print(f"{a[n] - b[n]:+8} {a[n]:8} {b[n]:8}  {n}")


if __name__ == "__main__":
    main()

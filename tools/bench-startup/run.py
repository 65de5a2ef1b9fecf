#!/usr/bin/env python3
"""Start-up time and memory of the agent against a bare WebKitGTK window showing the same page.

    tools/bench-startup/run.py [--build DIR] [--runs N]

Both programs are started by WebKitWebDriver under Xvfb (the same driver overhead for both),
with a throw-away home, runtime and log folder. For each start:

  time    from the session request (the driver then starts the program) until the page shows
          the idle screen with "versão 0.1.3", polled through WebDriver;
  memory  two seconds later, the sum of VmRSS of the program and every process below it (the
          WebKit web and network processes); PSS is printed beside it, since RSS counts shared
          libraries once per process.

The bare window (korvel_bench_bare_webview, built by the bench preset) loads ui/index.html from
disk with a stand-in for the shell's global object. Build first:

    cmake --preset bench && cmake --build build/bench -j3 \\
        --target korvel-signing-agent korvel_bench_bare_webview

Not a test: it prints figures and exits 0 (77 without Xvfb or WebKitWebDriver).
"""

import argparse
import os
import statistics
import sys
import tempfile
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tools", "e2e"))
from korvel_e2e import Harness  # noqa: E402

READY = ("const v = document.getElementById('agent-version');"
         "const idle = document.getElementById('screen-idle');"
         "return !!v && v.textContent === 'vers\u00e3o 0.1.3' && !!idle && !idle.hidden;")


def children_of(pid):
    out = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        # The command name may hold blanks and parentheses: the fields follow the last ')'.
        fields = stat[stat.rfind(")") + 2:].split()
        if int(fields[1]) == pid:
            out.append(int(entry))
    return out


def descendants(pid):
    found, todo = [], [pid]
    while todo:
        for child in children_of(todo.pop()):
            found.append(child)
            todo.append(child)
    return found


def memory_kib(pid, key):
    path = f"/proc/{pid}/status" if key == "VmRSS" else f"/proc/{pid}/smaps_rollup"
    try:
        with open(path) as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def process_name(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return "?"


def one_start(h, driver_pid, binary, args):
    start = time.monotonic()
    s = h.session(binary, args=args)
    try:
        while not s.execute(READY):
            if time.monotonic() - start > 60:
                raise RuntimeError(f"{binary} did not reach the idle screen")
            time.sleep(0.005)
        elapsed = time.monotonic() - start
        time.sleep(2.0)
        pids = descendants(driver_pid)
        rss = sum(memory_kib(p, "VmRSS") for p in pids)
        pss = sum(memory_kib(p, "Pss") for p in pids)
        names = sorted(f"{process_name(p)} {memory_kib(p, 'VmRSS') / 1024:.0f}" for p in pids)
    finally:
        s.close()
    deadline = time.monotonic() + 15
    while descendants(driver_pid) and time.monotonic() < deadline:
        time.sleep(0.05)
    return elapsed, rss, pss, names


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "bench"))
    parser.add_argument("--runs", type=int, default=7)
    opts = parser.parse_args()
    agent = os.path.join(opts.build, "app", "korvel-signing-agent")
    bare = os.path.join(opts.build, "tools", "bench-startup", "korvel_bench_bare_webview")
    page = os.path.join(ROOT, "ui", "index.html")
    for path in (agent, bare):
        if not os.access(path, os.X_OK):
            print(f"missing {path}: build the bench preset first (see --help)")
            return 1

    logs = tempfile.mkdtemp(prefix="korvel-bench-logs-")
    os.environ["KORVEL_AGENT_LOG_DIR"] = logs
    for var in ("KORVEL_AGENT_DEV", "KORVEL_DEV_REQUEST", "KORVEL_AGENT_CONFIG",
                "KORVEL_PKCS11_MODULE"):
        os.environ.pop(var, None)
    programs = {"agent": (agent, ["--dev"]), "bare": (bare, [page])}
    results = {name: [] for name in programs}
    with Harness() as h:
        driver = next(p for p in h.procs if "WebKitWebDriver" in str(p.args[0]))
        # One warm-up start of each, not counted (disk cache, fontconfig cache).
        for name, (binary, args) in programs.items():
            one_start(h, driver.pid, binary, args)
        for run in range(opts.runs):
            order = list(programs) if run % 2 == 0 else list(reversed(programs))
            for name in order:
                binary, args = programs[name]
                elapsed, rss, pss, names = one_start(h, driver.pid, binary, args)
                results[name].append((elapsed, rss, pss))
                print(f"run {run + 1} {name:5}: {elapsed * 1000:7.1f} ms  RSS {rss / 1024:6.1f} MiB"
                      f"  PSS {pss / 1024:6.1f} MiB  ({', '.join(names)})", flush=True)

    med = {name: tuple(statistics.median(r[i] for r in rows) for i in range(3))
           for name, rows in results.items()}
    a, b = med["agent"], med["bare"]
    # Starts of one run are neighbours in time and share the machine's load of the moment.
    paired = statistics.median(x[0] / y[0] for x, y in zip(results["agent"], results["bare"]))
    print()
    print(f"median start-up: agent {a[0] * 1000:.1f} ms, bare {b[0] * 1000:.1f} ms, "
          f"ratio {a[0] / b[0]:.3f}; median of the per-run ratios {paired:.3f} (target <= 1.15)")
    print(f"median RSS: agent {a[1] / 1024:.1f} MiB, bare {b[1] / 1024:.1f} MiB, "
          f"difference {(a[1] - b[1]) / 1024:+.1f} MiB (target <= +15 MiB)")
    print(f"median PSS: agent {a[2] / 1024:.1f} MiB, bare {b[2] / 1024:.1f} MiB, "
          f"difference {(a[2] - b[2]) / 1024:+.1f} MiB")
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""CPU use of the agent while it waits: on the idle screen and on the request screen.

    tools/bench-idle/run.py [--build DIR] [--runs N] [--seconds S] [--settle S]
                            [--caret both|blink|steady]

Everything runs under one Xvfb with a throw-away home, runtime folder, session bus, SoftHSM2
token (tools/token-fixture/make-token.sh) and the fake signing service on loopback HTTPS, as in
tools/bench-startup. Each round has two arms, in alternating order, each with a new agent
started the same way (the launcher, no link) and left --settle seconds to finish its start:

  idle     the agent stays on its idle screen;
  request  a launch link is handed to it (a second start of the launcher) and it shows the
           request screen with the certificate list and the focus on the PIN; --settle seconds
           more for that to finish.

Then, for --seconds seconds with nobody touching the window, the CPU time (utime + stime from
/proc/<pid>/stat) of the agent's process and of its WebKit web process is read, and their
context switches (voluntary + involuntary, from /proc/<pid>/status) as a count of wake-ups.
min / median / max over the rounds are printed per arm and process, in CPU seconds per minute
of waiting. The fake service keeps the request open (nothing is signed), so the request screen
waits for the PIN throughout.

Each arm runs under both desktop settings of the text caret (--caret both, the default): GTK's
default, a caret that blinks (GNOME's default too), and one that does not (gtk-cursor-blink =
false, as GNOME's accessibility settings offer), written to the throw-away home's GTK settings
before each agent starts.

Build first (optimised, as every benchmark here):

    cmake --preset bench && cmake --build build/bench -j3 --target korvel-signing-agent \\
        fake-signing-service

Not a test: it prints figures and exits 0 (77 without Xvfb or WebKitWebDriver).
"""

import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tools", "e2e"))
from bench_world import desktop_session, link_for, signing_world, spread  # noqa: E402

CARETS = {"blink": "caret blinking (GTK's default)", "steady": "caret not blinking"}
from korvel_e2e import Harness  # noqa: E402

TICKS = os.sysconf("SC_CLK_TCK")


def stat_fields(pid):
    with open(f"/proc/{pid}/stat") as f:
        stat = f.read()
    # The command name may hold blanks and parentheses: the fields follow the last ')'.
    return stat[stat.rfind(")") + 2:].split()


def cpu_seconds(pid):
    fields = stat_fields(pid)
    return (int(fields[11]) + int(fields[12])) / TICKS  # utime, stime


def switches(pid):
    total = 0
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(("voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:")):
                total += int(line.split()[1])
    return total


def children(pid):
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                if int(stat_fields(entry)[1]) == pid:
                    found.append(int(entry))
            except (OSError, IndexError):
                pass
    return found


def process_name(pid):
    with open(f"/proc/{pid}/comm") as f:
        return f.read().strip()


def web_process(agent):
    for child in children(agent):
        if process_name(child).startswith("WebKitWebProces"):
            return child
    return None


class Agent:
    """The agent started by its launcher, ended (with its helpers) on leaving."""

    def __init__(self, launcher, env, log):
        self.launcher, self.env, self.log = launcher, env, log

    def __enter__(self):
        self.proc = subprocess.Popen([self.launcher], env=self.env, stdin=subprocess.DEVNULL,
                                     stdout=self.log, stderr=self.log)
        return self

    def __exit__(self, *exc):
        helpers = children(self.proc.pid)
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        deadline = time.monotonic() + 10
        while any(os.path.exists(f"/proc/{p}") for p in helpers) and time.monotonic() < deadline:
            time.sleep(0.05)
        return False


def set_caret(env, caret):
    """The desktop's caret setting for the agents started from now on."""
    gtk = os.path.join(env["XDG_CONFIG_HOME"], "gtk-3.0")
    os.makedirs(gtk, exist_ok=True)
    with open(os.path.join(gtk, "settings.ini"), "w") as f:
        f.write("[Settings]\n")
        if caret == "steady":
            f.write("gtk-cursor-blink = false\n")


def measure(agent, seconds):
    web = web_process(agent)
    if web is None:
        raise RuntimeError("the agent has no web process")
    pids = {"agent": agent, "web": web}
    before = {k: (cpu_seconds(p), switches(p)) for k, p in pids.items()}
    start = time.monotonic()
    time.sleep(seconds)
    took = time.monotonic() - start
    after = {k: (cpu_seconds(p), switches(p)) for k, p in pids.items()}
    # CPU seconds per minute, wake-ups per second.
    return {k: ((after[k][0] - before[k][0]) * 60 / took, (after[k][1] - before[k][1]) / took)
            for k in pids}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "bench"))
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--seconds", type=float, default=60.0)
    parser.add_argument("--settle", type=float, default=8.0)
    parser.add_argument("--caret", choices=["both", *CARETS], default="both",
                        help="the desktop's caret setting(s) to measure under")
    opts = parser.parse_args()
    carets = list(CARETS) if opts.caret == "both" else [opts.caret]
    launcher = os.path.join(opts.build, "app", "korvel-signing-agent")
    service = os.path.join(opts.build, "tools", "fake-service", "fake-signing-service")
    for path in (launcher, service):
        if not os.access(path, os.X_OK):
            print(f"missing {path}: build the bench preset first (see --help)")
            return 1

    work = tempfile.mkdtemp(prefix="korvel-bench-idle-")
    tokens = [f"request-{r}" for r in range(opts.runs)]
    fake, port = signing_world(work, service, tokens)

    arms = [(caret, screen) for caret in carets for screen in ("idle", "request")]
    results = {arm: [] for arm in arms}
    bus = None
    log = open(os.path.join(work, "programs.log"), "ab")
    try:
        with Harness() as h:
            env = dict(h.env)
            bus = desktop_session(env, blink=True)
            for r in range(opts.runs):
                order = arms if r % 2 == 0 else arms[::-1]
                for arm in order:
                    caret, screen = arm
                    set_caret(env, caret)
                    with Agent(launcher, env, log) as agent:
                        time.sleep(opts.settle)
                        if screen == "request":
                            handed = subprocess.run([launcher, link_for(port, f"request-{r}")],
                                                    env=env, stdin=subprocess.DEVNULL,
                                                    stdout=log, stderr=log, timeout=30)
                            if handed.returncode != 0:
                                raise RuntimeError(f"the second start ended with "
                                                   f"{handed.returncode}")
                            time.sleep(opts.settle)
                        m = measure(agent.proc.pid, opts.seconds)
                        results[arm].append(m)
                        print(f"run {r + 1} {caret:6} {screen:7}: agent {m['agent'][0]:.2f} s "
                              f"CPU/min, {m['agent'][1]:.0f} wake-ups/s; web process "
                              f"{m['web'][0]:.2f} s CPU/min, {m['web'][1]:.0f} wake-ups/s",
                              flush=True)
    finally:
        if bus is not None:
            bus.terminate()
            bus.wait()
        fake.stdin.close()
        fake.wait()
        log.close()
        if os.environ.get("KORVEL_BENCH_KEEP"):
            print(f"kept {work}")
        else:
            shutil.rmtree(work, ignore_errors=True)

    print()
    print(f"CPU seconds per minute, measured over {opts.seconds:g} s, {opts.runs} rounds "
          f"(min / median / max):")
    for caret, screen in arms:
        for proc in ("agent", "web"):
            cpu = [m[proc][0] for m in results[(caret, screen)]]
            wake = [m[proc][1] for m in results[(caret, screen)]]
            print(f"  {caret:6} {screen:7} {proc:5}: {spread(cpu, '{:.2f}')} s;  wake-ups/s "
                  f"{spread(wake, '{:.0f}')}")
    return 0


if __name__ == "__main__":
    sys.exit(main())

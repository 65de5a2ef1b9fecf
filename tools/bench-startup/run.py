#!/usr/bin/env python3
"""Start-up, memory and launch-link time of the agent against a bare WebKitGTK window.

    tools/bench-startup/run.py [--build DIR] [--runs N] [--pictures DIR] [--compare-agent PATH]
                               [--startup-only] [--agent LAUNCHER] [--settle-ms MS]

Everything runs under one Xvfb with a throw-away home, runtime folder, session bus, SoftHSM2
token (tools/token-fixture/make-token.sh) and the fake signing service on loopback HTTPS. Each
round measures three pairs, the arms of each pair one after the other, in alternating order:

  painted   from the exec of the program until its window shows its final idle screen, read
            from the X server's pixels (korvel_bench_paint_watch): the agent against
            korvel_bench_bare_webview, a bare WebKitGTK window with WebKit's default settings
            that shows ui/index.html from disk and whose stand-in for the shell answers
            agent_info and diagnostics with the agent's own answers, so that both windows end
            on the same picture;
  floor     the same start of korvel_bench_bare_webview --tuned --module ...: the bare window
            with the agent's own WebKit settings and web context, which also loads the PKCS#11
            modules the agent found and lists their tokens and certificates on a thread beside
            the window (its diagnostics answer waits for that listing); against it the window's
            mapped time (the exec to its MapNotify) is reported too;
  memory    two seconds after that picture, the sum of the PSS (and of the RSS and the private
            memory) of the program and every process below it (WebKit's web and network
            processes);
  link      a launch link handed to the running agent, from the exec of the second start until
            the window shows the request screen with the certificate list, against
            korvel_bench_bare_flow: the same HTTPS fetch of the request by a new service client
            and the same PKCS#11 listing, timed inside one process whose modules are already
            loaded (as the agent's idle screen left them). The service client loads the TLS trust
            anchors at its first connection, as a new program must; the running agent loaded
            them while it waited. A second bare run (--anchors-loaded) loads them before the
            clock as well, and is reported beside it;
  hand-over the launcher's own part of a link, from its exec until it exits, having handed a
            link to the running agent (which acknowledges it before it acts on it), against
            korvel_bench_bare_handover, the floor: a program linked to the C library alone that
            sends the same message to the same socket and waits for the same acknowledgement.
            --handovers pairs per round, in alternating order, after the link above, 0.2 s
            apart (each link is to a request the service does not know: the agent's error
            screen, which comes after the acknowledgement, is not measured). Both are started
            the same way (posix_spawn, waitpid), so the ratio includes that for both.

Per round the ratios agent / bare are taken; min, median and max of each are printed. Each
final picture is checked against the first one of its arm (a run that ended on another picture
is reported and left out). Build first:

    cmake --preset bench && cmake --build build/bench -j3 --target korvel-signing-agent \\
        korvel_bench_bare_webview korvel_bench_paint_watch korvel_bench_bare_flow \\
        korvel_bench_bare_handover fake-signing-service

Not a test: it prints figures and exits 0 (77 without Xvfb or WebKitWebDriver).
"""

import argparse
import ctypes
import json
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import zlib

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tools", "e2e"))
from bench_world import desktop_session, link_for, signing_world, spread  # noqa: E402
from korvel_e2e import Harness  # noqa: E402

PR_SET_CHILD_SUBREAPER = 36


# ---- processes -----------------------------------------------------------------------------

def children_map():
    kids = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        # The command name may hold blanks and parentheses: the fields follow the last ')'.
        ppid = int(stat[stat.rfind(")") + 2:].split()[1])
        kids.setdefault(ppid, []).append(int(entry))
    return kids


def tree(pid):
    kids, found, todo = children_map(), [], [pid]
    while todo:
        p = todo.pop()
        found.append(p)
        todo.extend(kids.get(p, []))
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


def cpu_ms(pid):
    """The user and system CPU time a process has used so far, in ms (the kernel's ticks)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            stat = f.read()
    except OSError:
        return 0.0
    fields = stat[stat.rfind(")") + 2:].split()
    return (int(fields[11]) + int(fields[12])) * 1000.0 / os.sysconf("SC_CLK_TCK")


def process_name(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return "?"


def end_tree(pid):
    """Ends a program started through the watch (reparented to us) and waits for its helpers."""
    pids = tree(pid)
    try:
        os.kill(pid, signal.SIGTERM)
    except ProcessLookupError:
        pass
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        reap()
        if all(gone(p) for p in pids):
            return
        time.sleep(0.02)
    for p in pids:
        if not gone(p):
            os.kill(p, signal.SIGKILL)
    time.sleep(0.1)
    reap()


def gone(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            stat = f.read()
        return stat[stat.rfind(")") + 2] == "Z"
    except OSError:
        return True


def reap():
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            return


# ---- pictures ------------------------------------------------------------------------------

def read_ppm(path):
    with open(path, "rb") as f:
        data = f.read()
    magic, size, depth, pixels = data.split(b"\n", 3)
    width, height = map(int, size.split())
    return width, height, pixels


def write_png(path, width, height, rgb):
    raw = b"".join(b"\0" + rgb[y * width * 3:(y + 1) * width * 3] for y in range(height))

    def chunk(kind, body):
        return (struct.pack(">I", len(body)) + kind + body +
                struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF))

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" +
                chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
                chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def differing_pixels(a, b):
    """How many pixels two pictures of one size differ in (None: not the same size)."""
    (wa, ha, pa), (wb, hb, pb) = read_ppm(a), read_ppm(b)
    if (wa, ha) != (wb, hb):
        return None
    return sum(1 for i in range(0, len(pa), 3) if pa[i:i + 3] != pb[i:i + 3])


# ---- the arms ------------------------------------------------------------------------------

class Bench:
    def __init__(self, opts, env, pictures):
        self.opts, self.env, self.pictures = opts, env, pictures
        self.references = {}
        self.mismatches = {}

    def watch(self, argv, out, window=None):
        cmd = [self.opts.watch, "--settle", str(self.opts.settle_ms), "--out", out, "--timeline"]
        if window:
            cmd += ["--window", window]
        # The programs' own output goes to a log: a pipe would stay open while they run.
        with open(os.path.join(self.pictures, "programs.log"), "a") as log:
            p = subprocess.run(cmd + ["--"] + argv, env=self.env, stdout=subprocess.PIPE,
                               stderr=log, text=True, stdin=subprocess.DEVNULL, timeout=120)
        fields = dict(kv.split("=", 1) for kv in p.stdout.split())
        if p.returncode != 0 or "pid" not in fields:
            if "pid" in fields and fields.get("exited") == "-1":
                end_tree(int(fields["pid"]))
            raise RuntimeError(f"{argv[0]}: no final picture ({p.stdout.strip()}; see "
                               "programs.log)")
        return fields

    def same_picture(self, arm, path):
        """Whether the run ended on its arm's picture; the first one becomes the reference."""
        if arm not in self.references:
            self.references[arm] = path
            return True
        diff = differing_pixels(self.references[arm], path)
        if diff == 0:
            return True
        self.mismatches[arm] = self.mismatches.get(arm, 0) + 1
        print(f"  {arm}: the final picture differs from the first one ({diff} pixels); "
              f"kept as {path}; run left out", flush=True)
        return False

    def window_start(self, arm, argv, tag):
        out = os.path.join(self.pictures, f"{arm}-{tag}.ppm")
        fields = self.watch(argv, out)
        pid = int(fields["pid"])
        time.sleep(max(0.0, 2.0 - self.opts.settle_ms / 1000))
        pids = tree(pid)
        pss = sum(memory_kib(p, "Pss") for p in pids)
        rss = sum(memory_kib(p, "VmRSS") for p in pids)
        # Pages mapped by these processes alone, whatever other programs on the machine map:
        # the steadier figure when other programs share the same libraries.
        uss = sum(memory_kib(p, "Private_Clean") + memory_kib(p, "Private_Dirty") for p in pids)
        cpu = sum(cpu_ms(p) for p in pids)
        names = sorted(process_name(p) for p in pids)
        if self.opts.smaps:
            for p in pids:
                shutil.copyfile(f"/proc/{p}/smaps", os.path.join(
                    self.opts.smaps, f"{arm}-{tag}-{process_name(p)}.smaps"))
        ok = self.same_picture(arm, out)
        return pid, fields, float(fields["painted_ms"]), pss, rss, names, ok, \
            float(fields["mapped_ms"]), cpu, uss

    def link_in_agent(self, pid, window, link, tag):
        out = os.path.join(self.pictures, f"agent-link-{tag}.ppm")
        fields = self.watch([self.opts.agent, link], out, window=window)
        if fields.get("exited") != "0":
            raise RuntimeError(f"the second start ended with {fields.get('exited')}")
        print(f"  link pictures at (ms): {fields.get('timeline')}", flush=True)
        return float(fields["painted_ms"]), self.same_picture("agent-link", out)

    def bare_flow(self, link, anchors_loaded=False):
        start = time.monotonic()
        argv = [self.opts.bare_flow] + (["--anchors-loaded"] if anchors_loaded else []) + [link]
        p = subprocess.run(argv, env=self.env, capture_output=True,
                           text=True, stdin=subprocess.DEVNULL, timeout=60)
        wall = (time.monotonic() - start) * 1000
        if p.returncode != 0:
            raise RuntimeError(f"bare flow failed: {p.stderr.strip()}")
        fields = dict(kv.split("=", 1) for kv in p.stdout.split())
        return float(fields["sum_ms"]), float(fields["https_ms"]), float(fields["listing_ms"]), wall


def exec_to_exit(argv, env):
    """Milliseconds from the start of `argv` until it has exited, its CPU milliseconds (user +
    system, the kernel's own count), and its exit status."""
    start = time.perf_counter_ns()
    pid = os.posix_spawn(argv[0], argv, env)
    _, status, usage = os.wait4(pid, 0)
    wall = (time.perf_counter_ns() - start) / 1e6
    return wall, (usage.ru_utime + usage.ru_stime) * 1000, os.waitstatus_to_exitcode(status)


def relocations(argv, env):
    """The dynamic loader's count of relocations for one start (LD_DEBUG=statistics)."""
    p = subprocess.run(argv, env=dict(env, LD_DEBUG="statistics"), capture_output=True,
                       text=True, stdin=subprocess.DEVNULL, timeout=30)
    return sum(int(line.split(":")[-1]) for line in p.stderr.splitlines()
               if "number of relocations:" in line)


def agent_answers(h, agent, folder):
    """agent_info and diagnostics as the agent answers them here, through WebDriver."""
    s = h.session(agent)
    try:
        s.wait_for("return document.getElementById('agent-version').textContent !== '';", 60)
        answers = {}
        for command in ("agent_info", "diagnostics"):
            status, value = s.invoke(command)
            if status != "ok":
                raise RuntimeError(f"{command}: {value}")
            answers[command] = os.path.join(folder, f"{command}.json")
            with open(answers[command], "w") as f:
                json.dump(value, f)
        return answers
    finally:
        s.close()
        time.sleep(1)
        reap()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "bench"))
    parser.add_argument("--runs", type=int, default=11)
    parser.add_argument("--settle-ms", type=int, default=1500)
    parser.add_argument("--handovers", type=int, default=5,
                        help="launcher / floor hand-over pairs per round")
    parser.add_argument("--identifier", default="br.com.korvel.signing-agent",
                        help="the build's application identifier (names the agent's socket)")
    parser.add_argument("--pictures", default=None,
                        help="where the final pictures go (default: BUILD/bench-startup)")
    parser.add_argument("--agent", default=None,
                        help="the agent's launcher to measure (default: BUILD/app/...; its window "
                             "program is ../libexec/ beside it)")
    parser.add_argument("--startup-only", action="store_true",
                        help="only the agent's start against the floor (no launch link, "
                             "hand-over or default bare window)")
    parser.add_argument("--smaps", default=None,
                        help="a folder for each process's /proc/PID/smaps at the memory sample, "
                             "to see where the memory goes (tools/bench-startup/smaps_diff.py)")
    parser.add_argument("--compare-agent", default=None,
                        help="another build of the agent whose idle screen is compared pixel by "
                             "pixel with this one's")
    opts = parser.parse_args()
    tools = os.path.join(opts.build, "tools")
    opts.agent = opts.agent or os.path.join(opts.build, "app", "korvel-signing-agent")
    opts.bare = os.path.join(tools, "bench-startup", "korvel_bench_bare_webview")
    opts.watch = os.path.join(tools, "bench-startup", "korvel_bench_paint_watch")
    opts.bare_flow = os.path.join(tools, "bench-startup", "korvel_bench_bare_flow")
    opts.bare_handover = os.path.join(tools, "bench-startup", "korvel_bench_bare_handover")
    service = os.path.join(tools, "fake-service", "fake-signing-service")
    for path in (opts.agent, opts.bare, opts.watch, opts.bare_flow, opts.bare_handover, service):
        if not os.access(path, os.X_OK):
            print(f"missing {path}: build the bench preset first (see --help)")
            return 1
    pictures = opts.pictures or os.path.join(opts.build, "bench-startup")
    os.makedirs(pictures, exist_ok=True)
    page = os.path.join(ROOT, "ui", "index.html")
    # Programs that the watch leaves running become our children when it ends.
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)

    work = tempfile.mkdtemp(prefix="korvel-bench-startup-")
    tokens = [f"{arm}-{r}" for r in range(opts.runs + 1) for arm in ("agent", "bare", "warm")]
    fake, port = signing_world(work, service, tokens)

    bus = None
    rows = []
    try:
        with Harness() as h:
            env = dict(h.env)
            bus = desktop_session(env)
            answers = agent_answers(h, opts.agent, work)
            bench = Bench(opts, env, pictures)
            bare_argv = [opts.bare, "--info", answers["agent_info"], "--diagnostics",
                         answers["diagnostics"], page]
            # The floor: the agent's WebKit settings and web context, and the modules the agent
            # found, loaded and listed on a thread beside the window.
            with open(answers["diagnostics"]) as f:
                modules = [m["path"] for m in json.load(f)["modules"] if m.get("loaded")]
            print(f"the floor's drivers: {', '.join(modules) or 'none'}", flush=True)
            tuned_argv = [opts.bare, "--tuned"] + [a for m in modules for a in ("--module", m)] + \
                bare_argv[1:]

            def handovers(tag, first_launcher):
                """Pairs of hand-overs to the running agent: the launcher and the floor."""
                times = {"launcher": [], "floor": [], "launcher-cpu": [], "floor-cpu": []}
                if tag == "1":
                    # Once, while an agent takes the hand-over (else the launcher starts one).
                    for name, argv in (("launcher", [opts.agent, link_for(port, "stats-l")]),
                                       ("floor", [opts.bare_handover, opts.identifier,
                                                  link_for(port, "stats-f")])):
                        print(f"  {name}: {relocations(argv, env)} relocations "
                              f"(LD_DEBUG=statistics)", flush=True)
                for i in range(opts.handovers):
                    arms = ["launcher", "floor"] if (i % 2 == 0) == first_launcher else \
                        ["floor", "launcher"]
                    for arm in arms:
                        link = link_for(port, f"handover-{tag}-{i}-{arm}")
                        argv = ([opts.agent, link] if arm == "launcher" else
                                [opts.bare_handover, opts.identifier, link])
                        took, cpu, code = exec_to_exit(argv, env)
                        if code != 0:
                            raise RuntimeError(f"the {arm}'s hand-over ended with {code}")
                        times[arm].append(took)
                        times[arm + "-cpu"].append(cpu)
                        time.sleep(0.2)
                return times

            def window_arm(arm, argv, tag):
                pid, fields, painted, pss, rss, names, ok, mapped, cpu, uss = bench.window_start(
                    arm, argv, tag)
                return pid, fields, {"painted": painted, "mapped": mapped, "pss": pss,
                                     "rss": rss, "uss": uss, "cpu": cpu, "names": names,
                                     "ok": ok}

            def agent_arm(tag, token, first_launcher=True):
                pid, fields, result = window_arm("agent", [opts.agent], tag)
                try:
                    if not opts.startup_only:
                        result["link"], result["link_ok"] = bench.link_in_agent(
                            pid, fields["window"], link_for(port, token), tag)
                        result["handed"] = handovers(tag, first_launcher)
                finally:
                    end_tree(pid)
                return result

            def bare_window(arm, argv, tag):
                pid, _, result = window_arm(arm, argv, tag)
                end_tree(pid)
                return result

            # One start of each first, not counted (disk cache, font cache, the bus's services);
            # its pictures are the references.
            agent_arm("warm-up", "agent-0")
            if not opts.startup_only:
                bare_window("bare", bare_argv, "warm-up")
                bench.bare_flow(link_for(port, "bare-0"))
                bench.bare_flow(link_for(port, "warm-0"), anchors_loaded=True)
            tuned_first = bare_window("tuned", tuned_argv, "warm-up")
            if opts.compare_agent:
                other = os.path.join(pictures, "compare-agent.ppm")
                pid = int(bench.watch([opts.compare_agent], other)["pid"])
                end_tree(pid)
                diff = differing_pixels(bench.references["agent"], other)
                print(f"idle screen of {opts.compare_agent} against this build: {diff} pixels "
                      f"differ", flush=True)
            for other in ("bare", "tuned"):
                if other in bench.references:
                    diff = differing_pixels(bench.references["agent"], bench.references[other])
                    print(f"idle screen of the agent against the {other} window: {diff} pixels "
                          f"differ", flush=True)
            print(f"processes: tuned {', '.join(tuned_first['names'])}", flush=True)

            arms = ["agent", "tuned"] if opts.startup_only else \
                ["agent", "tuned", "bare", "flow", "warm"]
            for r in range(1, opts.runs + 1):
                tag = str(r)
                row = {}
                order = arms if r % 2 else list(reversed(arms))
                for arm in order:
                    if arm == "agent":
                        row["agent"] = agent_arm(tag, f"agent-{r}", first_launcher=r % 2 == 1)
                    elif arm == "bare":
                        row["bare"] = bare_window("bare", bare_argv, tag)
                    elif arm == "tuned":
                        row["tuned"] = bare_window("tuned", tuned_argv, tag)
                    elif arm == "flow":
                        row["flow"] = bench.bare_flow(link_for(port, f"bare-{r}"))
                    else:
                        row["warm"] = bench.bare_flow(link_for(port, f"warm-{r}"),
                                                      anchors_loaded=True)
                rows.append(row)
                a, t = row["agent"], row["tuned"]
                print(f"run {r:2} ({' '.join(order)}): mapped agent {a['mapped']:5.0f} ms, tuned "
                      f"{t['mapped']:5.0f} ms; painted agent {a['painted']:5.0f} ms, tuned "
                      f"{t['painted']:5.0f} ms; PSS agent {a['pss'] / 1024:5.1f} MiB, tuned "
                      f"{t['pss'] / 1024:5.1f} MiB; RSS agent {a['rss'] / 1024:5.1f} MiB, tuned "
                      f"{t['rss'] / 1024:5.1f} MiB; CPU agent {a['cpu']:4.0f} ms, tuned "
                      f"{t['cpu']:4.0f} ms", flush=True)
                if opts.startup_only:
                    continue
                b, f = row["bare"], row["flow"]
                print(f"  painted bare {b['painted']:6.0f} ms; PSS bare {b['pss'] / 1024:5.1f} "
                      f"MiB; RSS bare {b['rss'] / 1024:5.1f} MiB; link "
                      f"agent {a['link']:6.1f} ms, bare {f[0]:5.1f} ms (HTTPS {f[1]:.1f} + listing "
                      f"{f[2]:.1f}; program exec to exit {f[3]:.0f}); bare with trust anchors "
                      f"loaded {row['warm'][0]:5.1f} ms", flush=True)
                h7 = a["handed"]
                print(f"  hand-over exec to exit (ms): launcher "
                      f"{' '.join(f'{t:.2f}' for t in h7['launcher'])}; floor "
                      f"{' '.join(f'{t:.2f}' for t in h7['floor'])}", flush=True)
                if r == 1:
                    print(f"  processes: agent {', '.join(a['names'])}; bare "
                          f"{', '.join(b['names'])}")
    finally:
        if bus is not None:
            bus.terminate()
            bus.wait()
        fake.stdin.close()
        fake.wait()
        reap()
        shutil.rmtree(work, ignore_errors=True)

    for name in ("agent", "bare", "tuned", "agent-link"):
        if name in bench.references:
            w, hh, rgb = read_ppm(bench.references[name])
            write_png(os.path.join(pictures, f"{name}.png"), w, hh, rgb)
    print()
    ok_tuned = [r for r in rows if r["agent"]["ok"] and r["tuned"]["ok"]]
    print(f"runs counted against the floor: {len(ok_tuned)} of {len(rows)}")
    print("the floor: the tuned bare window (the agent's WebKit settings and web context) with the "
          "same drivers listed on a thread")
    for key, label, unit, fmt, scale in (
            ("mapped", "window mapped", "ms", "{:.0f}", 1),
            ("painted", "painted idle screen", "ms", "{:.0f}", 1),
            ("pss", "PSS of all processes", "MiB", "{:.1f}", 1024),
            ("rss", "RSS of all processes", "MiB", "{:.1f}", 1024),
            ("uss", "private memory (USS) of all processes", "MiB", "{:.1f}", 1024),
            ("cpu", "CPU of all processes at the memory sample", "ms", "{:.0f}", 1)):
        agent = [r["agent"][key] / scale for r in ok_tuned]
        floor = [r["tuned"][key] / scale for r in ok_tuned]
        print(f"{label}, agent ({unit}): {spread(agent, fmt)}")
        print(f"{label}, floor ({unit}): {spread(floor, fmt)}")
        print(f"  ratio agent / floor: {spread([x / y for x, y in zip(agent, floor) if y > 0])}")
        if unit == "MiB":
            print(f"  agent - floor (MiB): {spread([x - y for x, y in zip(agent, floor)], '{:+.1f}')}")
    if opts.startup_only:
        print(f"pictures: {pictures}")
        return 0
    ok_paint = [r for r in rows if r["agent"]["ok"] and r["bare"]["ok"]]
    ok_link = [r for r in rows if r["agent"]["link_ok"]]
    paint = [r["agent"]["painted"] / r["bare"]["painted"] for r in ok_paint]
    pss = [r["agent"]["pss"] / r["bare"]["pss"] for r in ok_paint]
    rss = [r["agent"]["rss"] / r["bare"]["rss"] for r in ok_paint]
    link = [r["agent"]["link"] / r["flow"][0] for r in ok_link]
    link_warm = [r["agent"]["link"] / r["warm"][0] for r in ok_link]
    print()
    print(f"against WebKit's defaults: runs counted: {len(ok_paint)} of {len(rows)} for start-up "
          f"and memory, {len(ok_link)} of {len(rows)} for the launch link")
    print(f"painted idle screen, agent (ms):   {spread([r['agent']['painted'] for r in ok_paint], '{:.0f}')}")
    print(f"painted idle screen, bare (ms):    {spread([r['bare']['painted'] for r in ok_paint], '{:.0f}')}")
    print(f"ratio agent / bare:                {spread(paint)}  (target <= 0.8)")
    print(f"PSS of all processes, agent (MiB): {spread([r['agent']['pss'] / 1024 for r in ok_paint], '{:.1f}')}")
    print(f"PSS of all processes, bare (MiB):  {spread([r['bare']['pss'] / 1024 for r in ok_paint], '{:.1f}')}")
    print(f"ratio agent / bare:                {spread(pss)}  (target <= 1)")
    print(f"RSS of all processes, agent (MiB): {spread([r['agent']['rss'] / 1024 for r in ok_paint], '{:.1f}')}")
    print(f"RSS of all processes, bare (MiB):  {spread([r['bare']['rss'] / 1024 for r in ok_paint], '{:.1f}')}")
    print(f"ratio agent / bare:                {spread(rss)}  (target <= 1)")
    print(f"launch link to certificate list, agent (ms): {spread([r['agent']['link'] for r in ok_link], '{:.1f}')}")
    print(f"HTTPS fetch + PKCS#11 listing, bare (ms):    {spread([r['flow'][0] for r in ok_link], '{:.1f}')}")
    print(f"ratio agent / bare:                          {spread(link)}  (target <= 1.2)")
    print(f"the same, bare with its trust anchors loaded before the clock, as the running agent "
          f"keeps them:")
    print(f"  bare (ms): {spread([r['warm'][0] for r in ok_link], '{:.1f}')}")
    print(f"  ratio agent / bare: {spread(link_warm)}")
    launcher = [t for r in rows for t in r["agent"]["handed"]["launcher"]]
    floor = [t for r in rows for t in r["agent"]["handed"]["floor"]]
    pairs = [lt / ft for r in rows
             for lt, ft in zip(r["agent"]["handed"]["launcher"], r["agent"]["handed"]["floor"])]
    print(f"hand-over, launcher exec to exit (ms):       {spread(launcher, '{:.2f}')}")
    print(f"hand-over, libc-only floor exec to exit (ms): {spread(floor, '{:.2f}')}")
    print(f"ratio launcher / floor, pair by pair:         {spread(pairs)}  (target <= 1.05)")
    cpu_launcher = [t for r in rows for t in r["agent"]["handed"]["launcher-cpu"]]
    cpu_floor = [t for r in rows for t in r["agent"]["handed"]["floor-cpu"]]
    cpu_pairs = [lt / ft for r in rows
                 for lt, ft in zip(r["agent"]["handed"]["launcher-cpu"],
                                   r["agent"]["handed"]["floor-cpu"])
                 if ft > 0]
    print(f"hand-over CPU (user + system), launcher (ms): {spread(cpu_launcher, '{:.2f}')}")
    print(f"hand-over CPU (user + system), floor (ms):    {spread(cpu_floor, '{:.2f}')}")
    print(f"ratio launcher / floor, CPU, pair by pair:    {spread(cpu_pairs)}")
    print(f"pictures: {pictures}")
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""End-to-end tests of korvel-signing-agent under Xvfb and WebKitWebDriver.

    agent_e2e.py --agent PATH --case NAME [--screenshot-dir DIR]

Each case starts its own Xvfb, WebKitWebDriver and agent with a throw-away home, runtime and
log folder. Exit status: 0 passed, 1 failed, 77 skipped (no Xvfb or WebKitWebDriver).
"""

import argparse
import http.server
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "..", "tools", "e2e"))
from korvel_e2e import (CountingHandler, Harness, agent_programs, check,  # noqa: E402
                        frame_own_page, text_once_it_holds)

TITLE = "Korvel \u2014 Assinatura digital"
# The version of the build under test: the project's version, handed over by ctest.
VERSION = (os.environ.get("KORVEL_BUILD_VERSION")
           or sys.exit("KORVEL_BUILD_VERSION is not set: run the test through ctest"))


def wait_page_ready(s):
    # The page's start has run agent_info when the version is shown.
    s.wait_for("return document.getElementById('agent-version').textContent !== '';", 30)


def case_window(h, s, opts):
    wait_page_ready(s)
    status, title = s.invoke("plugin:window|title")
    check((status, title) == ("ok", TITLE), f"window title {title!r}")
    status, size = s.invoke("plugin:window|inner_size")
    check((status, size) == ("ok", {"width": 520, "height": 640}), f"inner size {size}")
    rect = s.window_rect()
    check((rect["x"], rect["y"]) == ((h.width - 520) // 2, (h.height - 640) // 2),
          f"window centred at {rect['x']},{rect['y']}")
    check(s.visible("screen-idle"), "idle screen shown")
    check(s.text("agent-version") == f"vers\u00e3o {VERSION}", "version shown from agent_info")
    check(s.visible("dev-badge"), "dev badge shown with --dev")
    if opts.screenshot_dir:
        os.makedirs(opts.screenshot_dir, exist_ok=True)
        print("screenshot:", s.screenshot(os.path.join(opts.screenshot_dir, "agent-idle.png")))


def case_no_dev(h, s, opts):
    wait_page_ready(s)
    check(s.text("agent-version") == f"vers\u00e3o {VERSION}", "version shown")
    check(not s.visible("dev-badge"), "no dev badge without --dev")
    status, info = s.invoke("agent_info")
    check(status == "ok" and info["dev"] is False, f"agent_info dev false: {info}")


def case_csp(h, s, opts):
    server = http.server.HTTPServer(("127.0.0.1", 0), CountingHandler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    target = f"http://127.0.0.1:{server.server_address[1]}/"
    try:
        wait_page_ready(s)
        result = s.execute_async(
            """
            const done = arguments[arguments.length - 1];
            const script = document.createElement('script');
            script.textContent = 'window.__inlineRan = true;';
            document.head.appendChild(script);
            fetch(arguments[0]).then(() => 'loaded', () => 'refused').then((fetched) =>
              setTimeout(() => done({inline: !!window.__inlineRan, fetched}), 300));
            """, target)
        print("result:", result)
        check(result["inline"] is False, "an inline script is refused, app.js ran")
        framed = frame_own_page(s)
        check(not framed["loaded"] and "frame-src" in framed["violations"],
              f"a frame is refused by the policy: {framed}")
        check(result["fetched"] == "refused", "a fetch to another address is refused")
        check(CountingHandler.hits == 0, "the other address was never reached")
    finally:
        server.shutdown()


def case_commands(h, s, opts):
    wait_page_ready(s)
    status, value = s.invoke("plugin:window|is_visible")
    check((status, value) == ("ok", True), "granted shell command plugin:window|is_visible")
    status, value = s.invoke("plugin:window|set_title", {"title": "x"})
    check(status == "error" and isinstance(value, str), f"refused plugin:window|set_title: {value!r}")
    status, title = s.invoke("plugin:window|title")
    check(title == TITLE, "the title is unchanged")
    keys = s.execute_async(
        "const done = arguments[arguments.length - 1];"
        "window.__KORVEL__.invoke('agent_info', {}).then((v) => done(Object.keys(v)));")
    check(keys == ["version", "dev", "known_origins", "log_path"], f"agent_info keys in order: {keys}")
    status, info = s.invoke("agent_info")
    check(info["version"] == VERSION and info["dev"] is True, "agent_info version and flag")
    check(info["known_origins"][0] == "https://assinatura.korvel.com.br", "built-in origin first")
    check(info["log_path"] == os.path.join(opts.log_dir, "agent.log"), "log path")
    status, value = s.invoke("Agent_info")
    check((status, value) == ("error", "Command Agent_info not found"), "case variant refused")
    # The whole name is matched, NULs included, and before the arguments are looked at.
    status, value = s.invoke("agent_info\u0000x")
    check((status, value) == ("error", "Command agent_info\u0000x not found"),
          f"a name with a NUL is not found: {value!r}")
    status, value = s.invoke("nope", [1, 2])
    check((status, value) == ("error", "Command nope not found"),
          f"an unknown name with non-object arguments is not found: {value!r}")
    status, value = s.invoke("plugin:window|is_visible", [1])
    check(status == "error" and "not a JSON object" in value,
          f"a known shell command refuses non-object arguments: {value!r}")
    status, value = s.invoke("take_pending_url")
    check((status, value) == ("ok", None), "nothing pending")
    # The page cannot raise the launch-link event that the shell raises for a later start.
    link = "korvel-sign://open?request=https%3A%2F%2Fassinatura.korvel.com.br%2Fr%2F9"
    status, value = s.invoke("plugin:event|emit",
                             {"event": "deep-link://new-url", "payload": [link]})
    check(status == "error" and "raised by the shell only" in value,
          f"page's launch-link event refused: {value!r}")
    time.sleep(0.5)
    status, value = s.invoke("take_pending_url")
    check((status, value) == ("ok", None), "and no link became pending")


def case_second_start(h, s, opts):
    wait_page_ready(s)
    s.execute_async(
        "const done = arguments[arguments.length - 1]; window.__got = [];"
        "window.__KORVEL__.event.listen('korvel://open-url', (e) => window.__got.push(e.payload))"
        ".then(() => done(true));")
    link = "korvel-sign://open?request=https%3A%2F%2Fassinatura.korvel.com.br%2Fr%2F1"
    start = time.monotonic()
    second = h.run([opts.agent, link], timeout=60)
    elapsed = time.monotonic() - start
    check(second.returncode == 0, f"the second start exits 0 after {elapsed:.1f} s")
    got = s.wait_for("return window.__got.length ? window.__got : null;", 10)
    check(got == [link], f"the running page received the link: {got}")
    status, focused = s.invoke("plugin:window|is_focused")
    check((status, focused) == ("ok", True), "the main window is focused")
    handles = s.call("GET", "/window/handles")
    check(len(handles) == 1, "no second window")
    status, pending = s.invoke("take_pending_url")
    check((status, pending) == ("ok", link), "the link is pending")
    status, pending = s.invoke("take_pending_url")
    check((status, pending) == ("ok", None), "and taken once")


def socket_file_name(identifier):
    """The single-instance socket's file name for an application identifier."""
    name = "".join(c if c.isascii() and (c.isalnum() or c in ".-_") else "_" for c in identifier)
    if not name or name.startswith("."):
        name = "app" + name
    return name + ".sock"


def read_log(opts, until, timeout=10):
    """agent.log's text once it holds `until` (or whatever it holds after `timeout`)."""
    return text_once_it_holds(os.path.join(opts.log_dir, "agent.log"), until, timeout)


def case_second_start_no_answer(h, s, opts):
    # A running instance that accepts the hand-over's connection and never answers.
    path = os.path.join(h.env["XDG_RUNTIME_DIR"], socket_file_name(opts.identifier))
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(path)
    server.listen(4)
    held = []

    def accept_and_hold():
        try:
            while True:
                held.append(server.accept()[0])
        except OSError:
            pass

    threading.Thread(target=accept_and_hold, daemon=True).start()
    link = "korvel-sign://open?request=https%3A%2F%2Fassinatura.korvel.com.br%2Fr%2F1"
    start = time.monotonic()
    try:
        second = h.run([opts.agent, link], timeout=45)
    except subprocess.TimeoutExpired:
        raise AssertionError("the second start did not end: it runs as a second agent")
    finally:
        server.close()
    elapsed = time.monotonic() - start
    stderr = second.stderr.decode("utf-8", "replace")
    print("stderr:", stderr)
    check(second.returncode == 101, f"the second start exits 101 after {elapsed:.1f} s")
    check(len(held) == 1, "it connected once")
    check("o Korvel Signing Agent em execução não respondeu" in stderr,
          "stderr says the running agent did not answer")
    text = read_log(opts, "não respondeu")
    check(re.search(r"^\S+ ERROR o Korvel Signing Agent em execução não respondeu: .+$", text, re.M),
          f"agent.log says so:\n{text}")
    check("iniciado" not in text, "no second agent started")


def case_start_links(h, s, opts):
    # Started with "KORVEL-SIGN://…" (upper-case scheme) and "--request-url korvel-sign://dev".
    wait_page_ready(s)
    text = read_log(opts, "iniciado")
    check("URL ignorado" not in text, f"the upper-case start link is not refused:\n{text}")
    check(text.count("URL de lançamento recebido") == 1,
          f"one link through the intake (not the development request):\n{text}")


def case_log(h, s, opts):
    wait_page_ready(s)
    path = os.path.join(opts.log_dir, "agent.log")
    text = read_log(opts, "iniciado")
    line = re.escape(f'Korvel Signing Agent iniciado version="{VERSION}" dev=true log="{path}"')
    pattern = r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO " + line + "$"
    check(re.search(pattern, text, re.M) is not None, f"start-up line in agent.log:\n{text}")
    home = h.env["HOME"]
    check(not os.path.exists(os.path.join(home, "Library", "Application Support",
                                          "Korvel Signing Agent", "logs")),
          "nothing logged under the home folder")


def case_no_disk_data(h, s, opts):
    # WebKit keeps nothing of the page on disk: no cache, cookies or storage between runs.
    wait_page_ready(s)
    stored = s.execute("localStorage.setItem('k', 'v'); sessionStorage.setItem('k', 'v');"
                       "document.cookie = 'k=v'; return localStorage.getItem('k');")
    check(stored == "v", "the page could use its storage, in memory")
    status, _ = s.invoke("agent_info")
    check(status == "ok", "the page ran its commands")
    s.close()  # ends the agent
    time.sleep(1.0)
    home = h.env["HOME"]
    written = []
    for root, dirs, files in os.walk(home):
        written += [os.path.relpath(os.path.join(root, n), home) for n in dirs + files]
    print("under the home folder:", sorted(p for p in written if p.count("/") < 3))
    for folder in (h.env["XDG_CACHE_HOME"], h.env["XDG_DATA_HOME"], h.env["XDG_CONFIG_HOME"],
                   h.env["XDG_STATE_HOME"]):
        for name in ("korvel-signing-agent", "webkitgtk"):
            path = os.path.join(folder, name)
            check(not os.path.exists(path), f"nothing written in {os.path.relpath(path, home)}")


def agent_pid(opts):
    """The id of the agent process of this case (its executable, with this case's log folder)."""
    programs = agent_programs(opts.agent)
    marker = f"KORVEL_AGENT_LOG_DIR={opts.log_dir}".encode()
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            if os.path.realpath(f"/proc/{entry}/exe") not in programs:
                continue
            with open(f"/proc/{entry}/environ", "rb") as f:
                if marker in f.read().split(b"\0"):
                    return int(entry)
        except OSError:
            continue
    return None


def case_idle(h, s, opts):
    # The development build once stopped itself about 10 s after every start (a sanitizer report
    # when WebKit released its script context): the agent must still run after 30 idle seconds.
    wait_page_ready(s)
    pid = agent_pid(opts)
    check(pid is not None, "the agent process is found")
    time.sleep(30)
    check(os.path.exists(f"/proc/{pid}"), "the agent still runs after 30 idle seconds")
    status, info = s.invoke("agent_info")
    check(status == "ok" and info["version"] == VERSION, "and still answers commands")
    with open(os.path.join(h.tmp, "webdriver.log"), encoding="utf-8", errors="replace") as f:
        output = f.read()
    check("runtime error" not in output and "Sanitizer" not in output,
          "no sanitizer report in the agent's output")


CASES = {"window": (case_window, ["--dev"]), "idle": (case_idle, ["--dev"]),
         "no_disk_data": (case_no_disk_data, ["--dev"]), "no_dev": (case_no_dev, []),
         "csp": (case_csp, ["--dev"]), "commands": (case_commands, ["--dev"]),
         "second_start": (case_second_start, ["--dev"]), "log": (case_log, ["--dev"]),
         "second_start_no_answer": (case_second_start_no_answer, None),
         "start_links": (case_start_links, ["--dev", "KORVEL-SIGN://open?request=x",
                                            "--request-url", "korvel-sign://dev"])}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--agent", required=True)
    parser.add_argument("--case", required=True, choices=sorted(CASES))
    parser.add_argument("--screenshot-dir")
    parser.add_argument("--identifier", default="br.com.korvel.signing-agent",
                        help="the application identifier, which names the single-instance socket")
    opts = parser.parse_args()
    case, args = CASES[opts.case]
    opts.log_dir = tempfile.mkdtemp(prefix="korvel-e2e-logs-")
    # The harness hands its environment to the driver, which starts the agent with it.
    os.environ["KORVEL_AGENT_LOG_DIR"] = opts.log_dir
    for var in ("KORVEL_AGENT_DEV", "KORVEL_DEV_REQUEST", "KORVEL_AGENT_CONFIG",
                "KORVEL_AGENT_TRUSTED", "KORVEL_PKCS11_MODULE"):
        os.environ.pop(var, None)
    try:
        with Harness() as h:
            # A case without arguments runs its own processes, without a driven agent.
            s = h.session(opts.agent, args=args) if args is not None else None
            try:
                case(h, s, opts)
            except AssertionError as e:
                print(f"FAILED: {e}")
                return 1
            finally:
                if s is not None:
                    s.close()
    finally:
        shutil.rmtree(opts.log_dir, ignore_errors=True)
    print("passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""End-to-end tests of the shell with korvel-shell-demo under Xvfb and WebKitWebDriver.

    shell_e2e.py --demo PATH
                 --case window|csp|commands|single_instance|start_link|frames|caret_rest
                 [--screenshot-dir DIR]

Exit status: 0 passed, 1 failed, 77 skipped (no Xvfb or WebKitWebDriver).
"""

import argparse
import http.server
import os
import shutil
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "..", "tools", "e2e"))
from korvel_e2e import CountingHandler, Harness, check, frame_own_page  # noqa: E402

TITLE = "Korvel \u2014 Assinatura digital"


def wait_page_ready(s):
    # The page's start has run when the version is shown.
    s.wait_for("return document.getElementById('agent-version').textContent !== '';", 20)


def case_window(h, s, opts):
    wait_page_ready(s)
    check(s.title() == "Korvel Signing Agent", "the page's title")
    check(s.url() == "korvel://localhost/index.html", "the page is served from korvel://localhost")
    status, title = s.invoke("plugin:window|title")
    check(status == "ok" and title == TITLE, f"window title {title!r}")
    status, size = s.invoke("plugin:window|inner_size")
    check(status == "ok" and size == {"width": 520, "height": 640}, f"inner size {size}")
    rect = s.window_rect()
    check((rect["x"], rect["y"]) == ((h.width - 520) // 2, (h.height - 640) // 2),
          f"window centred at {rect['x']},{rect['y']}")
    check(s.text("agent-version") == "vers\u00e3o 0.1.3", "version shown from agent_info")
    check(s.visible("dev-badge"), "dev badge shown")
    check(s.visible("screen-idle"), "idle screen shown")
    hidden = s.execute("return [...document.querySelectorAll('section.screen')]"
                       ".filter(e => !e.hidden).map(e => e.id);")
    check(hidden == ["screen-idle"], f"exactly one screen visible: {hidden}")
    styled = s.execute("return getComputedStyle(document.querySelector('.logo'))"
                       ".backgroundColor;")
    check(styled == "rgb(43, 30, 79)", f"style sheet applied ({styled})")
    # Minimum size: asking for less keeps 480 x 560.
    s.call("POST", "/window/rect", {"width": 300, "height": 300})
    time.sleep(0.5)
    status, size = s.invoke("plugin:window|inner_size")
    check(size["width"] >= 480 and size["height"] >= 560, f"minimum size kept: {size}")
    if opts.screenshot_dir:
        s.call("POST", "/window/rect", {"width": 520, "height": 640})
        time.sleep(0.5)
        os.makedirs(opts.screenshot_dir, exist_ok=True)
        print("screenshot:", s.screenshot(os.path.join(opts.screenshot_dir, "idle.png")))


def case_csp(h, s, opts):
    server = http.server.HTTPServer(("127.0.0.1", 0), CountingHandler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    target = f"http://127.0.0.1:{server.server_address[1]}/"
    try:
        wait_page_ready(s)
        check(s.text("agent-version") == "vers\u00e3o 0.1.3", "app.js ran under the policy")
        result = s.execute_async(
            """
            const done = arguments[arguments.length - 1];
            const violations = [];
            document.addEventListener('securitypolicyviolation',
                                      (e) => violations.push(e.effectiveDirective));
            const script = document.createElement('script');
            script.textContent = 'window.__inlineRan = true;';
            document.head.appendChild(script);
            const attempt = (p) => p.then(() => 'loaded', (e) => 'refused');
            const img = (src) => new Promise((resolve) => {
              const i = new Image();
              i.onload = () => resolve('loaded');
              i.onerror = () => resolve('refused');
              i.src = src;
            });
            const xhr = () => new Promise((resolve) => {
              const r = new XMLHttpRequest();
              r.onload = () => resolve('loaded');
              r.onerror = () => resolve('refused');
              try { r.open('GET', arguments[0]); r.send(); } catch (e) { resolve('refused'); }
            });
            Promise.all([
              attempt(fetch(arguments[0])),
              attempt(fetch('korvel://localhost/app.js')),
              xhr(),
              img(arguments[0] + 'x.png'),
              img('data:image/gif;base64,R0lGODlhAQABAAAAACH5BAEKAAEALAAAAAABAAEAAAICTAEAOw=='),
            ]).then((r) => setTimeout(() => done({
              inline: !!window.__inlineRan, fetchOther: r[0], fetchSelf: r[1], xhr: r[2],
              imgOther: r[3], imgData: r[4], violations,
              inlineStyle: (() => { const d = document.createElement('div');
                d.style.color = 'rgb(1, 2, 3)'; document.body.appendChild(d);
                return getComputedStyle(d).color; })(),
            }), 300));
            """, target)
        print("result:", result)
        check(not result["inline"], "an inline script is refused")
        check(result["fetchOther"] == "refused", "fetch to another address is refused")
        check(result["fetchSelf"] == "refused", "fetch to the app's own origin is refused")
        check(result["xhr"] == "refused", "XMLHttpRequest to another address is refused")
        check(result["imgOther"] == "refused", "an image from another address is refused")
        check(result["imgData"] == "loaded", "a data: image loads")
        check(result["inlineStyle"] == "rgb(1, 2, 3)", "inline styles are allowed")
        check("script-src-elem" in result["violations"] or "script-src" in result["violations"],
              f"policy violations reported: {result['violations']}")
        framed = frame_own_page(s)
        print("frame:", framed)
        check(not framed["loaded"] and "frame-src" in framed["violations"],
              "a frame, even of the application's own page, is refused by the policy")
        # Navigation away from the application's origin is refused.
        s.execute("window.location.href = arguments[0];", target)
        time.sleep(1.0)
        check(s.url() == "korvel://localhost/index.html", "navigation away is refused")
        # A link to a new window goes to the system's opener, not to a second web view.
        s.execute("const a = document.createElement('a'); a.href = arguments[0];"
                  "a.target = '_blank'; document.body.appendChild(a); a.click();"
                  "window.open(arguments[0]);", target)
        time.sleep(1.0)
        handles = s.call("GET", "/window/handles")
        check(len(handles) == 1, f"no second window opened: {handles}")
        check(s.url() == "korvel://localhost/index.html", "the page stays")
        check(CountingHandler.hits == 0, "the other address was never reached")
    finally:
        server.shutdown()


def case_commands(h, s, opts):
    wait_page_ready(s)
    refused = ["plugin:window|hide", "plugin:window|minimize", "plugin:window|set_title",
               "plugin:window|set_size", "plugin:window|create",
               "plugin:webview|create_webview_window", "plugin:deep-link|register",
               "plugin:opener|open_path"]
    for cmd in refused:
        status, value = s.invoke(cmd, {"title": "x"})
        check(status == "error" and isinstance(value, str) and "not allowed" in value,
              f"{cmd} refused: {value!r}")
    status, value = s.invoke("plugin:app|version")
    check((status, value) == ("ok", "0.1.3"), "plugin:app|version granted")
    status, value = s.invoke("plugin:window|is_visible")
    check((status, value) == ("ok", True), "plugin:window|is_visible granted")
    status, value = s.invoke("plugin:updater|check")
    check(status == "error" and "not supported" in value, f"granted but unsupported: {value!r}")
    status, value = s.invoke("plugin:opener|open_url", {"url": "file:///etc/passwd"})
    check(status == "error" and "scope" in value, f"file: URL outside the opener scope: {value!r}")
    status, value = s.invoke("plugin:deep-link|get_current")
    check((status, value) == ("ok", None), "no launch link at start")
    status, value = s.invoke("demo_echo", {"pin": "1234", "x": [1, 2]})
    check(status == "ok" and value == {"args": {"pin": "1234", "x": [1, 2]},
                                       "on_main_thread": False}, f"task command: {value}")
    # Many answers from worker threads at once: each reaches its own promise, through the main
    # loop.
    many = s.execute_async(
        """
        const done = arguments[arguments.length - 1];
        const calls = [];
        for (let i = 0; i < 200; i++) calls.push(window.__KORVEL__.invoke('demo_echo', {i}));
        Promise.all(calls).then((r) => done(r.every((v, i) => v.args.i === i && !v.on_main_thread)),
                                (e) => done('error: ' + e));
        """)
    check(many is True, f"200 concurrent task commands answered in place: {many}")
    status, value = s.invoke("demo_blocking")
    check((status, value) == ("ok", 42), "blocking pool job")
    status, value = s.invoke("demo_fail")
    check(status == "error" and value == {"code": "demo", "message": "falha de demonstra\u00e7\u00e3o",
                                          "reason": None}, f"command error object: {value}")
    status, value = s.invoke("Agent_info")
    check((status, value) == ("error", "Command Agent_info not found"), "unknown command")
    got = s.execute_async(
        """
        const done = arguments[arguments.length - 1];
        const seen = [];
        window.__KORVEL__.event.listen('demo://ping', (e) => seen.push(e.payload)).then((stop) =>
          window.__KORVEL__.event.emit('demo://ping', {n: 1})
            .then(() => new Promise((r) => setTimeout(r, 300)))
            .then(() => stop())
            .then(() => window.__KORVEL__.event.emit('demo://ping', {n: 2}))
            .then(() => new Promise((r) => setTimeout(r, 300)))
            .then(() => done(seen)), (e) => done('error: ' + e));
        """)
    check(got == [{"n": 1}], f"listen, emit, unlisten: {got}")
    # Only the shell raises its launch-link event: the page may listen to it, not emit it.
    forged = ["korvel-sign://abrir?token=forjado"]
    for cmd, extra in (("plugin:event|emit", {}), ("plugin:event|emit_to", {"target": "main"})):
        for event in ("deep-link://new-url", "deep-link://other"):
            status, value = s.invoke(cmd, {"event": event, "payload": forged, **extra})
            check(status == "error" and value == f"the event {event} is raised by the shell only",
                  f"{cmd} of {event} refused: {value!r}")
    status, value = s.invoke("demo_received")
    check(value == {"links": [], "second_starts": 0},
          f"no link reached the shell's listener: {value}")
    status, value = s.invoke("plugin:event|listen", {"event": "deep-link://new-url", "handler": 77})
    check((status, value) == ("ok", 77), "the page may listen to the launch-link event")


def case_single_instance(h, s, opts):
    wait_page_ready(s)
    s.execute_async(
        "const done = arguments[arguments.length - 1]; window.__got = [];"
        "window.__KORVEL__.event.listen('korvel://open-url', (e) => window.__got.push(e.payload))"
        ".then(() => done(true));")
    link = "korvel-sign://abrir?token=abc"
    start = time.monotonic()
    second = h.run([opts.demo, link, "--other"], timeout=60)
    elapsed = time.monotonic() - start
    print(second.stderr.decode(errors="replace")[-400:])
    check(second.returncode == 0, f"second start exits 0 (after {elapsed:.1f} s)")
    got = s.wait_for("return window.__got.length ? window.__got : null;", 10)
    check(got == [link], f"the running page received the link: {got}")
    status, value = s.invoke("demo_received")
    check(value == {"links": [link], "second_starts": 1}, f"second start handled once: {value}")
    status, focused = s.invoke("plugin:window|is_focused")
    check((status, focused) == ("ok", True), "main window focused")
    status, pending = s.invoke("take_pending_url")
    check(pending == link, "the link stays pending for take_pending_url")


REFUSED = "E" + '"commands are accepted only from the application\'s own pages"'


def case_frames(h, s, opts):
    # The demo runs with --allow-frames: a policy that lets frames of the application's own
    # origin load, so that what the bridge itself does with their messages shows.
    wait_page_ready(s)
    loaded = s.execute_async(
        """
        const done = arguments[arguments.length - 1];
        window.__frameEvents = [];
        window.__KORVEL__.event.listen('demo://frame', (e) => window.__frameEvents.push(e.payload))
          .then(() => {
            // An opaque origin: the application's own page in a sandbox.
            const sandboxed = document.createElement('iframe');
            sandboxed.setAttribute('sandbox', 'allow-scripts');
            sandboxed.src = 'korvel://localhost/index.html';
            sandboxed.onload = () => setTimeout(() => done(true), 300);
            document.body.appendChild(sandboxed);
            // A frame without an address of its own, whose document has the page's origin (the
            // window's navigation policy keeps it at its first, empty document).
            const srcdoc = document.createElement('iframe');
            srcdoc.srcdoc = '<p>frame</p>';
            document.body.appendChild(srcdoc);
          });
        """)
    check(loaded is True, "the frames are in place")
    probe = """
        const done = arguments[arguments.length - 1];
        const handlers = window.webkit && window.webkit.messageHandlers;
        const handler = handlers && handlers.korvel;
        const out = {bridge: typeof window.__KORVEL__, origin: String(window.origin),
                     url: String(location.href),
                     handler: !!handler, answers: []};
        if (!handler) { done(out); return; }
        const messages = [
          {cmd: 'plugin:event|emit', args: JSON.stringify({event: 'demo://frame', payload: 1})},
          {cmd: 'demo_echo', args: '{}'},
          {cmd: 'plugin:window|title', args: '{}', token: 'guess'},
          {cmd: 'demo_echo', args: '{}', token: ''},
        ];
        Promise.all(messages.map((m) => handler.postMessage(m).then(
            (a) => String(a), (e) => 'thrown: ' + e)))
          .then((answers) => { out.answers = answers; done(out); });
        """
    for index, kind, origin in ((0, "sandboxed", "null"), (1, "srcdoc", "korvel://localhost")):
        s.switch_to_frame(index)
        try:
            got = s.execute_async(probe)
        finally:
            s.switch_to_frame(None)
        print(kind, got)
        check(got["origin"] == origin, f"the {kind} frame's origin is {got['origin']}")
        check(got["bridge"] == "undefined", f"the {kind} frame has no bridge object")
        check(got["handler"], f"the {kind} frame can post to the handler")
        check(got["answers"] == [REFUSED] * 4, f"every command of the {kind} frame is refused")
    events = s.execute("return window.__frameEvents;")
    check(events == [], f"no frame's event reached the page: {events}")
    status, value = s.invoke("demo_echo", {"n": 1})
    check(status == "ok" and value["args"] == {"n": 1}, "the top-level document still commands")


START_LINK = "korvel-sign://abrir?token=inicio"


def case_start_link(h, s, opts):
    wait_page_ready(s)
    status, links = s.invoke("plugin:deep-link|get_current")
    check((status, links) == ("ok", [START_LINK]), f"the start's link: {links}")
    status, pending = s.invoke("take_pending_url")
    check((status, pending) == ("ok", None), "the page took the pending link at its start")
    check(s.text("loading-text") == "Verificando o pedido\u2026", "the page started the operation")


BLINK_TIMEOUT = 3  # seconds, the desktop's gtk-cursor-blink-timeout in the caret case


def blink_timeout_setting(h):
    gtk = os.path.join(h.env["XDG_CONFIG_HOME"], "gtk-3.0")
    os.makedirs(gtk, exist_ok=True)
    with open(os.path.join(gtk, "settings.ini"), "w") as f:
        f.write(f"[Settings]\ngtk-cursor-blink = true\ngtk-cursor-blink-timeout = {BLINK_TIMEOUT}\n")


def child_named(parent, prefix):
    for entry in os.listdir("/proc"):
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except (OSError, ValueError):
            continue
        name = stat[stat.find("(") + 1:stat.rfind(")")]
        if int(stat[stat.rfind(")") + 2:].split()[1]) == parent and name.startswith(prefix):
            return int(entry)
    return None


def wake_ups(pid, slots):
    """The process's wake-ups (context switches) in each of `slots` seconds, sorted."""
    def switches():
        total = 0
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(("voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:")):
                    total += int(line.split()[1])
        return total
    counts = []
    for _ in range(slots):
        before = switches()
        time.sleep(1)
        counts.append(switches() - before)
    return sorted(counts)


def case_caret_rest(h, s, opts):
    """A blinking caret comes to rest after the desktop's time-out without input, and blinks
    again at the next key press: the web process, woken by every blink, goes quiet. The keys are
    real X input (xdotool): WebDriver's own reach the page without passing through the window.
    A second's median stands for each stretch: the web process has bursts of its own now and
    then."""
    xdotool = shutil.which("xdotool")
    if not xdotool:
        print("skipped: xdotool is not installed")
        sys.exit(77)
    wait_page_ready(s)
    demo = child_named(h.procs[1].pid, "korvel-shell-de")
    web = demo and child_named(demo, "WebKitWebProces")
    check(web is not None, "the demo's web process found")
    # The field alone on the page: nothing else there repaints (a spinner would).
    s.execute("const f = document.createElement('input'); f.id = 'caret-field';"
              "document.body.replaceChildren(f); f.focus();")

    def type_key(key):
        typed = h.run([xdotool, "search", "--name", TITLE, "windowfocus", "--sync", "key", key])
        check(typed.returncode == 0, f"key {key} typed ({typed.stderr.decode().strip()})")

    type_key("1")
    time.sleep(0.5)
    blinking = wake_ups(web, 3)[1]
    time.sleep(BLINK_TIMEOUT + 1.5 - 3.5)  # the time-out, and a blink for the caret to stop
    resting = wake_ups(web, 4)[2]
    type_key("2")
    time.sleep(0.5)
    again = wake_ups(web, 3)[1]
    value = s.execute("return document.activeElement.value;")
    print(f"web process wake-ups/s (medians): blinking {blinking}, at rest {resting}, "
          f"after a key {again}; field {value!r}")
    check(value == "12", "both keys reached the field")
    check(blinking >= 4, f"the caret blinks at first ({blinking} wake-ups/s)")
    check(resting <= min(3, blinking // 4),
          f"the caret rests after the time-out ({resting} wake-ups/s)")
    check(again >= 4, f"a key press makes it blink again ({again} wake-ups/s)")


CASES = {"window": case_window, "start_link": case_start_link, "csp": case_csp, "commands": case_commands,
         "single_instance": case_single_instance, "frames": case_frames,
         "caret_rest": case_caret_rest}
SETUP = {"caret_rest": blink_timeout_setting}
ARGS = {"start_link": [START_LINK], "frames": ["--allow-frames"]}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--demo", required=True)
    parser.add_argument("--case", required=True, choices=sorted(CASES))
    parser.add_argument("--screenshot-dir")
    opts = parser.parse_args()
    with Harness() as h:
        if opts.case in SETUP:
            SETUP[opts.case](h)
        s = h.session(opts.demo, args=ARGS.get(opts.case, []))
        try:
            CASES[opts.case](h, s, opts)
        except AssertionError as e:
            print(f"FAILED: {e}")
            return 1
        finally:
            s.close()
    print("passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())

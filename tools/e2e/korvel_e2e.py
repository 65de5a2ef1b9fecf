"""End-to-end test harness: the real window under Xvfb, driven through WebKitWebDriver.

Uses only the standard library. A test creates a Harness (Xvfb on a free display, a private
runtime and home folder, WebKitWebDriver on a free loopback port), opens a Session with the
program to drive, and talks WebDriver to it:

    with Harness() as h:
        s = h.session("/path/to/program", args=["--dev"])
        assert s.title() == "..."
        value = s.invoke("plugin:window|title")       # through the shell's global object

Missing Xvfb or WebKitWebDriver ends the test with exit status 77 (skipped).
"""

import base64
import http.client
import http.server
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

SKIP = 77


def skip(reason):
    print(f"SKIP: {reason}")
    sys.exit(SKIP)


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def check(condition, what):
    """Fails the case (AssertionError) unless the condition holds; prints what held."""
    if not condition:
        raise AssertionError(what)
    print(f"ok: {what}")


class CountingHandler(http.server.BaseHTTPRequestHandler):
    """A loopback server's handler that counts the GET requests that reach it."""
    hits = 0

    def do_GET(self):  # noqa: N802
        CountingHandler.hits += 1
        self.send_response(200)
        self.send_header("Access-Control-Allow-Origin", "*")
        self.end_headers()
        self.wfile.write(b"hello")

    def log_message(self, *args):
        pass


class WebDriverError(Exception):
    pass


class Session:
    def __init__(self, harness, session_id):
        self.harness = harness
        self.id = session_id

    def call(self, method, path, body=None):
        return self.harness.call(method, f"/session/{self.id}{path}", body)

    def url(self):
        return self.call("GET", "/url")

    def title(self):
        return self.call("GET", "/title")

    def window_rect(self):
        return self.call("GET", "/window/rect")

    def execute(self, script, *args):
        return self.call("POST", "/execute/sync", {"script": script, "args": list(args)})

    def execute_async(self, script, *args):
        return self.call("POST", "/execute/async", {"script": script, "args": list(args)})

    def invoke(self, command, args=None):
        """Invokes a command through the page's global object. Returns ("ok", value) or
        ("error", value)."""
        result = self.execute_async(
            "const done = arguments[arguments.length - 1];"
            "window.__KORVEL__.invoke(arguments[0], arguments[1]).then("
            "  (v) => done({ok: true, value: v}), (e) => done({ok: false, value: e}));",
            command, args or {})
        return ("ok" if result["ok"] else "error", result["value"])

    def text(self, element_id):
        return self.execute(
            "const e = document.getElementById(arguments[0]); return e ? e.textContent : null;",
            element_id)

    def visible(self, element_id):
        return self.execute(
            "const e = document.getElementById(arguments[0]);"
            "return !!e && !e.hidden && getComputedStyle(e).display !== 'none';", element_id)

    def wait_for(self, script, timeout=10.0, *args):
        deadline = time.monotonic() + timeout
        while True:
            value = self.execute(script, *args)
            if value:
                return value
            if time.monotonic() > deadline:
                raise AssertionError(f"timed out waiting for: {script}")
            time.sleep(0.1)

    def switch_to_frame(self, index):
        """Later scripts run in the page's frame of that index; None: the top-level document."""
        self.call("POST", "/frame", {"id": index})

    def screenshot(self, path):
        data = self.call("GET", "/screenshot")
        with open(path, "wb") as f:
            f.write(base64.b64decode(data))
        return path

    def close(self):
        try:
            self.call("DELETE", "")
        except Exception:
            pass


class Harness:
    def __init__(self, width=1280, height=1024):
        self.width, self.height = width, height
        self.procs = []
        self.tmp = None
        self.display = None
        self.port = None
        self.env = None

    def __enter__(self):
        xvfb = shutil.which("Xvfb")
        driver = shutil.which("WebKitWebDriver")
        if not xvfb:
            skip("Xvfb is not installed")
        if not driver:
            skip("WebKitWebDriver is not installed (package webkit2gtk-driver)")
        self.tmp = tempfile.mkdtemp(prefix="korvel-e2e-")
        runtime = os.path.join(self.tmp, "runtime")
        home = os.path.join(self.tmp, "home")
        os.mkdir(runtime, 0o700)
        os.mkdir(home, 0o700)
        self._start_xvfb(xvfb)
        env = dict(os.environ)
        for var in ("WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"):
            env.pop(var, None)
        env.update({
            "DISPLAY": f":{self.display}",
            "GDK_BACKEND": "x11",
            "XDG_RUNTIME_DIR": runtime,
            "HOME": home,
            # The per-user folders inside the throw-away home as well, whatever the caller's are.
            "XDG_CACHE_HOME": os.path.join(home, ".cache"),
            "XDG_DATA_HOME": os.path.join(home, ".local", "share"),
            "XDG_CONFIG_HOME": os.path.join(home, ".config"),
            "XDG_STATE_HOME": os.path.join(home, ".local", "state"),
            "NO_AT_BRIDGE": "1",
            # GTK and WebKit keep caches for the life of the process: not our leaks.
            "ASAN_OPTIONS": env.get("ASAN_OPTIONS", "") + ":detect_leaks=0",
        })
        self.env = env
        self.port = free_port()
        self._spawn([driver, f"--port={self.port}", "--host=127.0.0.1"],
                    os.path.join(self.tmp, "webdriver.log"))
        deadline = time.monotonic() + 15
        while True:
            try:
                self.call("GET", "/status")
                break
            except (OSError, WebDriverError):
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.1)
        return self

    def __exit__(self, *exc):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(5)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        if self.tmp and not os.environ.get("KORVEL_E2E_KEEP"):
            shutil.rmtree(self.tmp, ignore_errors=True)
        return False

    def _spawn(self, argv, log_path, env=None):
        log = open(log_path, "wb")
        p = subprocess.Popen(argv, stdout=log, stderr=subprocess.STDOUT, env=env or self.env,
                             stdin=subprocess.DEVNULL)
        log.close()
        self.procs.append(p)
        return p

    def _start_xvfb(self, xvfb):
        for n in range(90, 190):
            if os.path.exists(f"/tmp/.X{n}-lock") or os.path.exists(f"/tmp/.X11-unix/X{n}"):
                continue
            p = self._spawn([xvfb, f":{n}", "-screen", "0", f"{self.width}x{self.height}x24",
                             "-nolisten", "tcp", "-noreset"],
                            os.path.join(self.tmp, f"xvfb-{n}.log"), env=dict(os.environ))
            deadline = time.monotonic() + 10
            while p.poll() is None and time.monotonic() < deadline:
                if os.path.exists(f"/tmp/.X11-unix/X{n}"):
                    self.display = n
                    return
                time.sleep(0.05)
            if p.poll() is None:
                p.terminate()
                p.wait()
        raise RuntimeError("no free X display for Xvfb")

    def call(self, method, path, body=None, timeout=60):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            data = json.dumps(body) if body is not None else None
            conn.request(method, path, data, {"Content-Type": "application/json"})
            r = conn.getresponse()
            payload = json.loads(r.read() or b"null")
        finally:
            conn.close()
        value = payload.get("value") if isinstance(payload, dict) else payload
        if r.status >= 400:
            raise WebDriverError(f"{method} {path}: {r.status} {value}")
        return value

    def session(self, binary, args=()):
        """Starts `binary` under the driver (with --automation) and opens a session on it."""
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {
            "binary": binary, "args": ["--automation", *args]}}}}
        value = self.call("POST", "/session", caps, timeout=90)
        return Session(self, value["sessionId"])

    def run(self, argv, timeout=30):
        """Runs another process in the harness's display and runtime folder."""
        return subprocess.run(argv, env=self.env, capture_output=True, timeout=timeout,
                              stdin=subprocess.DEVNULL)

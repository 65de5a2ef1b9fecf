"""End-to-end test harness: the real window under Xvfb, driven through WebKitWebDriver.

Uses only the standard library. A test creates a Harness (Xvfb on a free display, a private
runtime and home folder, WebKitWebDriver on a free loopback port), opens a Session with the
program to drive, and talks WebDriver to it:

    with Harness() as h:
        s = h.session("/path/to/program", args=["--dev"])
        assert s.title() == "..."
        value = s.invoke("plugin:window|title")       # through the shell's global object

A test that plays the user finds controls by their visible labels and reads what is shown:

        s.wait_heading("Assinar digitalmente")
        s.type_into(s.field("PIN do token"), "123456")
        s.click_button("Assinar")
        assert "Documento assinado" in s.page_text()

Harness(env={...}) adds variables to the environment of the driven program. Missing Xvfb or WebKitWebDriver ends the test with exit status 77 (skipped).
"""

import base64
import http.client
import http.server
import json
import os
import struct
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


def agent_programs(launcher):
    """The real paths an agent process may run from: the launcher a link starts, and the window
    program it becomes (libexec/ beside the launcher's folder, as built and as installed)."""
    launcher = os.path.realpath(launcher)
    window = os.path.join(os.path.dirname(os.path.dirname(launcher)), "libexec",
                          "korvel-signing-agent-window")
    return {launcher, os.path.realpath(window)}


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(what, condition, timeout=10.0):
    """Polls `condition()` until it gives a true value, which it returns."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout} s waiting for {what}")
        time.sleep(0.1)


def check(condition, what):
    """Fails the case (AssertionError) unless the condition holds; prints what held."""
    if not condition:
        raise AssertionError(what)
    print(f"ok: {what}")


# Each page's entry in /proc/PID/pagemap is a little-endian 64-bit word whose two top bits say
# "in memory" and "swapped out": its last byte, mapped to 1 when either is set.
_IN_MEMORY = bytes(1 if b & 0xC0 else 0 for b in range(256))


def resident_runs(pagemap, low, high, page):
    """The runs [start, end) of the pages of [low, high) that are in memory or swapped out, from
    the process's /proc/PID/pagemap: a page never touched holds nothing of the program, and
    reading it through /proc/PID/mem is what makes a scan of a sanitizer's large reserved
    mappings slow."""
    runs = []
    at = low
    while at < high:
        count = min(1 << 18, (high - at) // page)
        pagemap.seek((at // page) * 8)
        entries = pagemap.read(count * 8).ljust(count * 8, b"\0")
        flags = entries[7::8].translate(_IN_MEMORY)
        i = flags.find(1)
        while i >= 0:
            j = flags.find(0, i)
            j = count if j < 0 else j
            start, end = at + i * page, at + j * page
            if runs and runs[-1][1] == start:
                runs[-1] = (runs[-1][0], end)
            else:
                runs.append((start, end))
            i = flags.find(1, j)
        at += count * page
    return runs


def memory_hits(pid, needles, context=24):
    """Where the byte strings `needles` lie in the private memory of process `pid` (read through
    /proc/PID/mem, as its owner or root): a list of (needle, address, mapping, the `context`
    bytes before the hit, those after it). Only the pages in memory (or swapped out) of the
    private mappings are read; pages never touched hold nothing, and the mappings of a
    sanitizer's shadow (terabytes reserved, holding no data of the program) are left out."""
    with open(f"/proc/{pid}/smaps") as f:
        lines = f.read().splitlines()
    mappings = []  # [header line, resident kB]
    for line in lines:
        if "-" in line.split(" ", 1)[0] and not line.split(" ", 1)[0].endswith(":"):
            mappings.append([line, 0])
        elif line.startswith("Rss:") and mappings:
            mappings[-1][1] = int(line.split()[1])
    longest = max(len(n) for n in needles)
    page = os.sysconf("SC_PAGE_SIZE")
    hits = {}
    with open(f"/proc/{pid}/mem", "rb", buffering=0) as mem, \
            open(f"/proc/{pid}/pagemap", "rb", buffering=0) as pagemap:
        for line, resident in mappings:
            fields = line.split()
            low, high = (int(x, 16) for x in fields[0].split("-"))
            name = fields[5] if len(fields) > 5 else ""
            if (fields[1][0] != "r" or fields[1][3] != "p" or resident == 0 or
                    name in ("[vvar]", "[vsyscall]") or high - low > 1 << 40):
                continue
            for run_low, run_high in resident_runs(pagemap, low, high, page):
                carry, at = b"", run_low
                while at < run_high:
                    size = min(1 << 24, run_high - at)
                    try:
                        mem.seek(at)
                        data = mem.read(size)
                    except OSError:
                        data = b""  # a page the kernel will not hand out (a guard page)
                    chunk, base = carry + data, at - len(carry)
                    for needle in needles:
                        i = chunk.find(needle)
                        while i >= 0:
                            end = i + len(needle)
                            hits[(needle, base + i)] = (line, chunk[max(0, i - context):i],
                                                        chunk[end:end + context])
                            i = chunk.find(needle, i + 1)
                    carry = data[-(longest - 1):] if data and longest > 1 else b""
                    at += size
    return [(needle, address, *found)
            for (needle, address), found in sorted(hits.items(), key=lambda h: h[0][1])]


def frame_own_page(session):
    """Puts the application's own page into a frame of the page on view, waits a second and
    answers {"loaded": whether the frame shows it, "violations": the directives the content
    security policy reported meanwhile}."""
    return session.execute_async(
        """
        const done = arguments[arguments.length - 1];
        const violations = [];
        document.addEventListener('securitypolicyviolation',
                                  (e) => violations.push(e.effectiveDirective));
        const f = document.createElement('iframe');
        f.src = 'korvel://localhost/index.html';
        document.body.appendChild(f);
        setTimeout(() => {
          let loaded = false;
          try { loaded = !!f.contentDocument.getElementById('screen-idle'); } catch (e) {}
          done({loaded, violations});
        }, 1000);
        """)


def text_once_it_holds(path, until, timeout):
    """The text of the file at `path` once it holds `until`, or whatever it holds after
    `timeout` seconds (the empty text while there is no file)."""
    deadline = time.monotonic() + timeout
    text = ""
    while time.monotonic() < deadline:
        if os.path.exists(path):
            with open(path, encoding="utf-8") as f:
                text = f.read()
            if until in text:
                break
        time.sleep(0.1)
    return text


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


# WebDriver's codes of some keys.
TAB, ENTER, SPACE = "\ue004", "\ue007", "\ue00d"

# The key of an element reference in WebDriver's JSON.
ELEMENT_KEY = "element-6066-11e4-a52e-4f735466cecf"


class WebDriverError(Exception):
    pass


def xpath_literal(text):
    """`text` as an XPath 1.0 string literal."""
    if "'" not in text:
        return f"'{text}'"
    if '"' not in text:
        return f'"{text}"'
    return "concat(" + ", \"'\", ".join(f"'{part}'" for part in text.split("'")) + ")"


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

    # ---- What a user sees and does. These read the rendered page (visible text, displayed,
    # enabled and selected states, the focused element) and act as a user does, through
    # WebDriver's element commands (clicks, typing); none reads the page script's own
    # variables. Displayed state and visible text come from the rendering through the DOM
    # (checkVisibility, innerText): WebDriver's own displayedness atom takes an element with
    # `overflow: hidden` for hidden, text and all.

    def find_all(self, xpath, within=None):
        """Element references for an XPath, in document order (within an element, if given)."""
        base = f"/element/{within}" if within else ""
        found = self.call("POST", f"{base}/elements", {"using": "xpath", "value": xpath})
        return [e[ELEMENT_KEY] for e in found]

    @staticmethod
    def ref(element):
        """The JSON form of an element reference, as a script argument."""
        return {ELEMENT_KEY: element}

    def displayed(self, element):
        return self.execute(
            "const e = arguments[0];"
            "if (e.checkVisibility) return e.checkVisibility({visibilityProperty: true});"
            "return e.getClientRects().length > 0 &&"
            "  getComputedStyle(e).visibility !== 'hidden';", self.ref(element))

    def enabled(self, element):
        return self.call("GET", f"/element/{element}/enabled")

    def selected(self, element):
        return self.call("GET", f"/element/{element}/selected")

    def element_text(self, element):
        """The text of an element as rendered (line breaks included)."""
        return self.execute("return arguments[0].innerText;", self.ref(element))

    def property(self, element, name):
        return self.call("GET", f"/element/{element}/property/{name}")

    def shown(self, xpath):
        """The displayed elements that match an XPath."""
        return [e for e in self.find_all(xpath) if self.displayed(e)]

    def page_text(self):
        """The text a user sees on the page (hidden elements left out)."""
        body = self.find_all("//body")[0]
        return self.element_text(body)

    def heading(self):
        """The text of the displayed main heading (h1), or None when none is shown."""
        shown = self.shown("//h1")
        return self.element_text(shown[0]) if shown else None

    def button(self, label):
        """The one displayed button whose text is `label`."""
        shown = self.shown(f"//button[normalize-space(.)={xpath_literal(label)}]")
        if len(shown) != 1:
            raise AssertionError(f"{len(shown)} displayed buttons read {label!r}")
        return shown[0]

    def field(self, label):
        """The form field labelled `label` (a <label for=...>, or a label around the field)."""
        lit = xpath_literal(label)
        shown = self.shown(f"//input[@id=//label[normalize-space(.)={lit}]/@for]"
                           f" | //label[normalize-space(.)={lit}]//input")
        if len(shown) != 1:
            raise AssertionError(f"{len(shown)} displayed fields labelled {label!r}")
        return shown[0]

    def click(self, element):
        try:
            self.call("POST", f"/element/{element}/click", {})
        except WebDriverError:
            # A click that closes the window cannot be answered: that is no failure.
            if not self.window_gone():
                raise

    def click_button(self, label):
        self.click(self.button(label))

    def type_into(self, element, text):
        self.call("POST", f"/element/{element}/value", {"text": text})

    def press(self, *keys):
        """Presses and releases each key in turn on whatever has the focus, as a user does
        (WebDriver key codes: TAB, ENTER and SPACE below, or a character)."""
        actions = []
        for key in keys:
            actions += [{"type": "keyDown", "value": key}, {"type": "keyUp", "value": key}]
        self.call("POST", "/actions",
                  {"actions": [{"type": "key", "id": "keyboard", "actions": actions}]})

    def focused_text(self):
        """The visible text (or, for a field, the label) of the element that has the focus."""
        return self.execute(
            "const e = document.activeElement;"
            "if (!e || e === document.body) return null;"
            "const label = e.labels && e.labels.length ? e.labels[0] : null;"
            "return (label || e).innerText.trim();")

    def is_focused(self, element):
        active = self.call("GET", "/element/active")
        return active.get(ELEMENT_KEY) == element if active else False

    def wait_until(self, what, condition, timeout=10.0):
        """Polls `condition()` until it gives a true value, which it returns."""
        return wait_until(what, condition, timeout)

    def wait_heading(self, text, timeout=20.0):
        return self.wait_until(f"the heading {text!r} (shown: {self.heading()!r})",
                               lambda: self.heading() == text, timeout)

    def wait_text(self, text, timeout=20.0):
        """Waits until the visible page text holds `text`; returns the page text."""
        return self.wait_until(f"the text {text!r}",
                               lambda: (lambda t: t if text in t else None)(self.page_text()),
                               timeout)

    def window_gone(self):
        """True once the driven window has closed (the session has no window left)."""
        try:
            return self.call("GET", "/window/handles") == []
        except WebDriverError:
            return True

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
    def __init__(self, width=1280, height=1024, env=None):
        """`env`: variables added to the environment of the driver, and so of the program it
        starts, and of `run`."""
        self.width, self.height = width, height
        self.extra_env = dict(env or {})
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
        env.update(self.extra_env)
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
        # Xvfb chooses a free display itself and writes its number once it accepts clients, so
        # that harnesses started at the same moment never share or steal a display.
        read_end, write_end = os.pipe()
        log = open(os.path.join(self.tmp, "xvfb.log"), "wb")
        try:
            p = subprocess.Popen([xvfb, "-displayfd", str(write_end), "-screen", "0",
                                  f"{self.width}x{self.height}x24", "-nolisten", "tcp",
                                  "-noreset"],
                                 stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                 pass_fds=(write_end,))
        finally:
            log.close()
            os.close(write_end)
        self.procs.append(p)
        with os.fdopen(read_end, "rb") as r:
            number = r.readline().strip()
        if not number:
            raise RuntimeError("Xvfb did not start (see xvfb.log)")
        self.display = int(number)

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

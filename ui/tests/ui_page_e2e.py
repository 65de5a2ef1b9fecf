#!/usr/bin/env python3
"""Tests of the window's page (ui/) in a real WebKit, with a stubbed shell.

    ui_page_e2e.py [--case NAME] [--screenshot-dir DIR]

A loopback HTTP server serves ui/ under the agent's content security policy, with
tests/stub_bridge.js loaded before app.js in place of the shell's global object. WebKitGTK's
MiniBrowser, driven through WebKitWebDriver under Xvfb, shows the page; each case answers the
page's command calls itself and checks what a user sees: visible screens and texts, enabled
buttons, the focus. Exit status: 0 passed, 1 failed, 77 skipped (no Xvfb, WebKitWebDriver or
MiniBrowser).
"""

import argparse
import http.server
import os
import sys
import threading
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
UI = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(UI, "..", "tools", "e2e"))
from korvel_e2e import Harness, check, skip  # noqa: E402

MINIBROWSER_PATHS = ["/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser",
                     "/usr/lib/aarch64-linux-gnu/webkit2gtk-4.1/MiniBrowser",
                     "/usr/libexec/webkit2gtk-4.1/MiniBrowser"]

# The agent's policy; the bridge is not a network endpoint here either.
CSP = ("default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
       "connect-src 'none'")

LOG_PATH = "/home/ana/.korvel/logs/agent.log"
LINK = "korvel-sign://open?request=https%3A%2F%2Fassinatura.example%2Fr%2F1&token=abc"
LINK2 = "korvel-sign://open?request=https%3A%2F%2Fassinatura.example%2Fr%2F2&token=def"
ORIGIN = "https://assinatura.example"
ELLIPSIS = "\u2026"
SUPPORT = f"Detalhes para o suporte: {LOG_PATH}"

VALID = {"id": "a" * 64, "name": "MARIA DA SILVA", "document": "***.456.789-**", "kind": "e-CPF",
         "issuer": "AC Teste", "not_after": "2031-03-07", "valid": True, "token_label": "Token A",
         "module": "libsofthsm2.so", "chain_len": 2, "test_only": False}
EXPIRED = dict(VALID, id="b" * 64, name="JOSE ANTIGO", valid=False, not_after="2020-01-02")
NOT_YET = dict(VALID, id="d" * 64, name="JOSE FUTURO", valid=False, not_yet_valid=True,
               not_before="2090-01-01", not_after="2091-01-01")
NO_VALID_HINT = ("Nenhum certificado v\u00e1lido para assinar: os certificados encontrados est\u00e3o "
                 "expirados ou ainda n\u00e3o s\u00e3o v\u00e1lidos. Conecte um token com um "
                 "certificado dentro da validade ou renove o seu certificado.")
TESTCERT = dict(VALID, id="c" * 64, name="EMPRESA LTDA", kind="e-CNPJ",
                document="12.345.678/0001-95", test_only=True)
REQUEST = {"request_id": "r1", "status": "pending", "expires_at": "2030-01-01T00:00:00Z",
           "document": {"name": "Contrato 12", "version_number": 3},
           "project": {"name": "Projeto X"}, "user": {"name": "Maria da Silva"},
           "meaning": "Aprovação", "agent": None}
DONE = {"status": "signed", "signature": {"sequence": 7, "validation_status": "valid",
                                          "signer_name": "MARIA DA SILVA"}}


class PageServer:
    """Serves ui/ with the policy header; index.html gets the stub before app.js. Remembers
    every request line, so that a test sees any submission of the form."""

    def __init__(self):
        self.requests = []
        owner = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):  # noqa: N802
                owner.requests.append(self.path)
                path = urllib.parse.urlsplit(self.path).path
                files = {"/index.html": "index.html", "/app.js": "app.js",
                         "/style.css": "style.css", "/stub.js": "tests/stub_bridge.js"}
                if path not in files:
                    self.send_error(404)
                    return
                with open(os.path.join(UI, files[path]), "rb") as f:
                    body = f.read()
                if path == "/index.html":
                    tag = b'<script src="app.js" defer></script>'
                    assert tag in body, "index.html loads app.js as a deferred file script"
                    body = body.replace(tag, b'<script src="stub.js"></script>\n  ' + tag)
                kind = {"html": "text/html", "js": "text/javascript", "css": "text/css"}
                self.send_response(200)
                self.send_header("Content-Type",
                                 kind[path.rsplit(".", 1)[1]] + "; charset=utf-8")
                self.send_header("Content-Security-Policy", CSP)
                self.send_header("Cache-Control", "no-store")
                self.end_headers()
                self.wfile.write(body)

            def do_POST(self):  # noqa: N802
                owner.requests.append("POST " + self.path)
                self.send_error(405)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}/index.html"

    def close(self):
        self.server.shutdown()


class Page:
    """The page in the browser, seen as a user sees it, plus the stub's call log."""

    def __init__(self, session, server):
        self.s = session
        self.server = server
        self.loads = 0

    def load(self):
        self.loads += 1
        self.s.call("POST", "/url", {"url": self.server.url})
        self.s.wait_for("return !!window.__stub;", 10)

    # ---- the stub's calls
    def calls(self, cmd=None):
        calls = self.s.execute("return window.__stub.calls();")
        return [c for c in calls if cmd is None or c["cmd"] == cmd]

    def wait_call(self, cmd, timeout=10):
        """The first unanswered call of cmd (waits for it)."""
        deadline = time.monotonic() + timeout
        while True:
            for c in self.calls(cmd):
                if not c["answered"]:
                    return c
            if time.monotonic() > deadline:
                raise AssertionError(f"no call of {cmd}; calls: {self.calls()}")
            time.sleep(0.05)

    def answer(self, call, value=None, ok=True):
        check(self.s.execute("return window.__stub.answer(arguments[0], arguments[1], "
                             "arguments[2]);", call["n"], ok, value),
              f"answered {call['cmd']} #{call['n']}")
        time.sleep(0.05)

    def reply(self, cmd, value=None, ok=True):
        call = self.wait_call(cmd)
        self.answer(call, value, ok)
        return call

    def fail(self, cmd, error):
        return self.reply(cmd, error, ok=False)

    def emit(self, name, payload):
        self.s.execute("window.__stub.emit(arguments[0], arguments[1]);", name, payload)

    def start(self, link=None, info=None, update=None):
        """Loads the page and answers its start."""
        self.load()
        self.reply("agent_info", info or {"version": "0.1.3", "dev": False,
                                          "known_origins": [ORIGIN], "log_path": LOG_PATH})
        self.reply("check_update", update)
        self.reply("take_pending_url", link)

    # ---- what a user sees
    def screens(self):
        return self.s.execute("return [...document.querySelectorAll('section.screen')]"
                              ".filter((e) => getComputedStyle(e).display !== 'none')"
                              ".map((e) => e.id.replace('screen-', ''));")

    def wait_screen(self, name, timeout=10):
        self.s.wait_for("return [...document.querySelectorAll('section.screen')].filter("
                        "(e) => getComputedStyle(e).display !== 'none').map((e) => e.id)"
                        ".join() === 'screen-' + arguments[0];", timeout, name)

    def text(self, element_id):
        return self.s.execute("const e = document.getElementById(arguments[0]);"
                              "return e ? e.innerText.trim() : null;", element_id)

    def visible(self, element_id):
        return self.s.execute("const e = document.getElementById(arguments[0]);"
                              "return !!e && e.getClientRects().length > 0;", element_id)

    def enabled(self, element_id):
        return self.s.execute("return !document.getElementById(arguments[0]).disabled;",
                              element_id)

    def focused(self):
        return self.s.execute("const e = document.activeElement;"
                              "return e ? (e.id || e.tagName + ':' + e.textContent) : null;")

    def element(self, css):
        found = self.s.call("POST", "/element", {"using": "css selector", "value": css})
        return next(iter(found.values()))

    def click(self, css):
        self.s.call("POST", f"/element/{self.element(css)}/click", {})
        time.sleep(0.1)

    def type(self, css, text):
        self.s.call("POST", f"/element/{self.element(css)}/value", {"text": text})
        time.sleep(0.1)

    def keys(self, *keys):
        """Presses keys on the focused element (WebDriver key codes)."""
        actions = []
        for k in keys:
            actions += [{"type": "keyDown", "value": k}, {"type": "keyUp", "value": k}]
        self.s.call("POST", "/actions", {"actions": [{"type": "key", "id": "kbd",
                                                      "actions": actions}]})
        self.s.call("DELETE", "/actions")
        time.sleep(0.1)

    def no_horizontal_overflow(self):
        return self.s.execute("const m = document.getElementById('app');"
                              "return m.scrollWidth <= m.clientWidth && "
                              "document.documentElement.scrollWidth <= "
                              "document.documentElement.clientWidth;")

    def assert_clean(self):
        """The page never submitted the form or navigated, and broke no policy."""
        requests = list(self.server.requests)
        check(all("pin" not in r.lower() and "?" not in r and not r.startswith("POST")
                  for r in requests), f"no form submission reached the server: {requests}")
        check(requests.count("/index.html") == self.loads,
              f"the page was loaded only by the test: {requests}")
        url = self.s.url()
        check(url == self.server.url, f"the page never navigated: {url}")
        violations = self.s.execute("return window.__stub.violations();")
        check(violations == [], f"no policy violation: {violations}")


TAB, SHIFT, ENTER = "\ue004", "\ue008", "\ue007"


def to_request(p, certs=(VALID,), request=REQUEST, update=None):
    """Starts an operation from a pending link up to the certificate list."""
    p.start(LINK, update=update)
    p.reply("open_request", {"origin": ORIGIN, "origin_known": True})
    p.reply("fetch_request", request)
    p.reply("list_certificates", list(certs))
    p.wait_screen("request")


def cert_entries(p):
    return p.s.execute(
        "return [...document.querySelectorAll('#cert-list label.cert')].map((e) => ({"
        "text: [...e.querySelectorAll('.cert-line')].map((l) => l.innerText).join('\\n'), selected: e.classList.contains('selected'),"
        "checked: e.querySelector('input').checked, disabled: e.querySelector('input').disabled,"
        "cursor: getComputedStyle(e).cursor, opacity: getComputedStyle(e).opacity,"
        "edge: getComputedStyle(e).borderTopStyle}));")


# ---- layout and colours -------------------------------------------------------------------

# The sizes the window allows: its minimum and its default (the view is the whole window).
WINDOW_SIZES = [(480, 560), (520, 640)]


def set_window(p, width, height):
    """Lays the page out as the window of that size shows it. (The test never resizes
    MiniBrowser's window: under Xvfb it loses the keyboard focus for good.)"""
    p.s.execute("const s = document.documentElement.style;"
                "s.width = arguments[0] + 'px'; s.height = arguments[1] + 'px';", width, height)
    # The page reacts to the new size in its next frames.
    p.s.execute_async("const done = arguments[arguments.length - 1];"
                      "requestAnimationFrame(() => requestAnimationFrame(() => done()));")


def check_in_sight(p, width, height, ids, where):
    """Each element lies wholly inside the window and is the one a click at its centre
    reaches (nothing covers it), without scrolling."""
    found = p.s.execute(
        "const [w, h, ids] = arguments; const out = {};"
        "for (const id of ids) {"
        "  const e = document.getElementById(id); const r = e.getBoundingClientRect();"
        "  const inside = r.width > 0 && r.height > 0 && r.left >= 0 && r.top >= 0 &&"
        "    r.right <= w + 0.5 && r.bottom <= h + 0.5;"
        "  const hit = inside ? document.elementFromPoint((r.left + r.right) / 2,"
        "                                                 (r.top + r.bottom) / 2) : null;"
        "  out[id] = inside && hit && e.contains(hit) ? 'ok' :"
        "    `${Math.round(r.left)},${Math.round(r.top)} to ${Math.round(r.right)},"
        "${Math.round(r.bottom)}, on top: ${hit ? hit.id || hit.tagName : '-'}`;"
        "} return out;", width, height, ids)
    bad = {k: v for k, v in found.items() if v != "ok"}
    check(bad == {}, f"{where} at {width}x{height}: {', '.join(ids)} in sight {bad}")


# WCAG 2 contrast of what is on view, from the computed colours: every text of an element that
# is not dimmed as disabled against the backgrounds behind it (composed up the ancestors), and
# the edges of fields, cards, certificate entries and buttons against what surrounds them (and,
# for fields and cards, against their inside). Answers the failures.
CONTRAST = r"""
const rgba = (c) => { const v = c.match(/[\d.]+/g).map(Number);
                      return {r: v[0], g: v[1], b: v[2], a: v.length > 3 ? v[3] : 1}; };
const over = (t, b) => ({r: t.r * t.a + b.r * (1 - t.a), g: t.g * t.a + b.g * (1 - t.a),
                         b: t.b * t.a + b.b * (1 - t.a), a: 1});
const lum = (c) => { const f = (v) => { v /= 255;
                       return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; };
                     return 0.2126 * f(c.r) + 0.7152 * f(c.g) + 0.0722 * f(c.b); };
const ratio = (x, y) => { const a = lum(x), b = lum(y);
                          return (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05); };
const behind = (e) => {
  const layers = [];
  for (let n = e; n; n = n.parentElement) {
    const c = rgba(getComputedStyle(n).backgroundColor);
    if (c.a > 0) { layers.push(c); if (c.a >= 1) break; }
  }
  return layers.reverse().reduce((b, t) => over(t, b), {r: 255, g: 255, b: 255, a: 1});
};
const opacity = (e) => { let o = 1;
  for (let n = e; n; n = n.parentElement) o *= Number(getComputedStyle(n).opacity); return o; };
const shown = (e) => e.checkVisibility({visibilityProperty: true}) && !e.closest('.sr-only');
const name = (e) => e.tagName.toLowerCase() + (e.id ? '#' + e.id : '') +
                    (e.className && typeof e.className === 'string' ? '.' + e.className.split(' ').join('.') : '');
const failures = [];
const seen = new Set();
const walk = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
for (let t = walk.nextNode(); t; t = walk.nextNode()) {
  const e = t.parentElement;
  if (!t.data.trim() || seen.has(e) || !shown(e) || opacity(e) < 1 || e.closest(':disabled')) continue;
  seen.add(e);
  const bg = behind(e);
  const r = ratio(over(rgba(getComputedStyle(e).color), bg), bg);
  if (r < 4.5) failures.push(`text ${name(e)} "${t.data.trim().slice(0, 30)}": ${r.toFixed(2)}`);
}
for (const e of document.querySelectorAll('input:not([type=radio]):not([type=checkbox]), .card, .cert, button')) {
  if (!shown(e) || opacity(e) < 1 || e.disabled) continue;
  const edge = over(rgba(getComputedStyle(e).borderTopColor), behind(e.parentElement));
  const outside = ratio(edge, behind(e.parentElement));
  const inside = e.tagName === 'BUTTON' ? 99 : ratio(edge, behind(e));
  if (Math.min(outside, inside) < 3) {
    failures.push(`edge ${name(e)}: ${outside.toFixed(2)} outside, ${inside.toFixed(2)} inside`);
  }
}
return failures;
"""

DARK = "return matchMedia('(prefers-color-scheme: dark)').matches;"

# The certificate list's own colours: the selected entry's edge against an unselected one's, the
# focus ring against the page, the radio buttons' colour, and the title's and details' sizes.
LIST_LOOK = CONTRAST.split("const failures")[0] + r"""
const sel = document.querySelector('#cert-list .cert.selected');
const other = document.querySelector('#cert-list .cert:not(.selected)');
const focused = document.activeElement.closest('label.cert');
const ring = focused ? ratio(over(rgba(getComputedStyle(focused).outlineColor),
                                  behind(focused.parentElement)), behind(focused.parentElement)) : 0;
const size = (q) => getComputedStyle(sel.querySelector(q)).fontSize;
return {edges: ratio(rgba(getComputedStyle(sel).borderTopColor), rgba(getComputedStyle(other).borderTopColor)),
        ring, focusedStyle: focused ? getComputedStyle(focused).outlineStyle : 'none',
        radio: getComputedStyle(sel.querySelector('input')).accentColor ===
               getComputedStyle(document.querySelector('.logo')).backgroundColor,
        title: size('.cert-title'), details: size('.cert-line:not(.cert-title)'),
        titleColour: getComputedStyle(sel.querySelector('.cert-title')).color ===
                     getComputedStyle(document.body).color};
"""


def check_contrast(p, where):
    failures = p.s.execute(CONTRAST)
    check(failures == [], f"{where}: text at least 4.5:1, edges at least 3:1 {failures}")


# ---- cases ---------------------------------------------------------------------------------

def case_idle(p, opts):
    p.start(info={"version": "0.1.3", "dev": True, "known_origins": [ORIGIN],
                  "log_path": LOG_PATH})
    check(p.screens() == ["idle"], "exactly the idle screen")
    check(p.text("agent-version") == "vers\u00e3o 0.1.3", "version")
    check(p.visible("dev-badge"), "dev badge")
    check(p.text("diag") == f"Verificando drivers e tokens{ELLIPSIS}", "diagnostics pending")
    markup = "<img src=x id=injected onerror=alert(1)>"
    p.reply("diagnostics", {
        "modules": [{"name": "SoftHSM2", "path": "/usr/lib/softhsm/libsofthsm2.so",
                     "test_only": True, "loaded": True},
                    {"name": markup, "path": "/opt/x.so", "test_only": False, "loaded": True},
                    # Named by where it was configured: the file follows.
                    {"name": "configurado (KORVEL_PKCS11_MODULE)", "path": "/opt/pkcs11/libx.so",
                     "test_only": False, "loaded": True},
                    # A configured file that is not a module: its failure row alone, no
                    # "driver carregado" beside it.
                    {"name": "configurado", "path": "/opt/libquebrado.so", "test_only": False,
                     "loaded": False}],
        "missing": [{"path": "/opt/nao/existe.so", "source": "agent.toml"}],
        "tokens": [{"label": "", "module_name": "libquebrado.so", "manufacturer": "",
                    "model": "", "certificates": 0, "user_pin_locked": False,
                    "user_pin_final_try": False, "error": "falha ao carregar o m\u00f3dulo"},
                   {"label": "Token A", "module_name": "SoftHSM2", "manufacturer": "SoftHSM",
                    "model": "v2", "certificates": 2, "user_pin_locked": True,
                    "user_pin_final_try": False, "error": None},
                   {"label": "Token B", "module_name": "SoftHSM2", "manufacturer": "SoftHSM",
                    "model": "v2", "certificates": 1, "user_pin_locked": False,
                    "user_pin_final_try": True, "error": None}],
        "config_path": "/home/ana/agent.toml"})
    rows = p.s.execute(
        "return [...document.querySelectorAll('#diag .diag-row')].map((r) => "
        "[r.children[0].innerText, r.children[1].innerText, r.children[1].className]);")
    check(rows == [
        ["/opt/nao/existe.so (agent.toml)", "caminho n\u00e3o encontrado", "diag-bad"],
        ["SoftHSM2 (teste)", "driver carregado", "diag-ok"],
        [markup, "driver carregado", "diag-ok"],
        ["configurado (KORVEL_PKCS11_MODULE) /opt/pkcs11/libx.so", "driver carregado",
         "diag-ok"],
        ["libquebrado.so", "falha ao carregar o m\u00f3dulo", "diag-bad"],
        ["Token A (SoftHSM v2)", "2 certificado(s) \u00b7 PIN bloqueado", "diag-bad"],
        ["Token B (SoftHSM v2)", "1 certificado(s) \u00b7 \u00faltima tentativa de PIN",
         "diag-ok"]], f"diagnostic rows: {rows}")
    check(p.s.execute("return document.getElementById('injected') === null && "
                      "!document.getElementById('diag').classList.contains('muted');"),
          "a module name with markup is text; the card is no longer muted")
    check(p.text("diag-config") == "Configura\u00e7\u00e3o: /home/ana/agent.toml\n"
          f"Log (mande ao suporte se algo falhar): {LOG_PATH}", "configuration lines")
    # Once drawn, the other screens are laid out out of sight: nothing of it stays.
    focused = p.focused()
    time.sleep(0.3)
    check(p.screens() == ["idle"] and p.focused() == focused, "still the idle screen alone")
    check(p.s.execute("return document.getElementById('cert-list').children.length === 0 && "
                      "document.querySelector('.offstage') === null;"),
          "no sample certificate and no screen left out of sight")

    # No driver, no configuration, no log path.
    p.start(info={"version": "0.1.3", "dev": False, "known_origins": [], "log_path": None})
    check(not p.visible("dev-badge"), "no dev badge")
    p.reply("diagnostics", {"modules": [], "missing": [], "tokens": [], "config_path": None})
    check(p.text("diag") == "Nenhum driver de token encontrado\ninstale o driver do fabricante"
          or p.text("diag").split("\n")[0] == "Nenhum driver de token encontrado",
          "the single no-driver row")
    check(p.s.execute("return document.querySelectorAll('#diag .diag-row').length;") == 1,
          "one row")
    check(p.text("diag-config") == "", "no configuration lines")

    # Drivers and no token; then diagnostics failing.
    p.start()
    p.reply("diagnostics", {"modules": [{"name": "OpenSC", "path": "/x", "test_only": False}],
                            "missing": [], "tokens": [], "config_path": None})
    last = p.s.execute("const r = [...document.querySelectorAll('#diag .diag-row')].pop();"
                       "return [r.children[0].innerText, r.children[1].className];")
    check(last == ["Nenhum token conectado", "muted"], f"no token row, muted: {last}")
    p.start(info={"version": "0.1.3", "dev": False, "known_origins": [], "log_path": None})
    p.fail("diagnostics", {"code": "internal", "message": "tarefa interrompida", "reason": None})
    check(p.text("diag") == "tarefa interrompida" and p.s.execute(
        "return document.getElementById('diag').classList.contains('muted');"),
        "a failing diagnostics shows its message, muted")
    p.assert_clean()


def case_update(p, opts):
    p.start(update={"version": "0.2.0", "current_version": "0.1.3", "notes": "Corre\u00e7\u00f5es"})
    p.reply("diagnostics", {"modules": [], "missing": [], "tokens": [], "config_path": None})
    check(p.visible("update-box"), "the update card on the idle screen")
    check(p.text("update-version") == "0.2.0 (instalada: 0.1.3)", "update versions")
    check(p.text("update-notes") == "Corre\u00e7\u00f5es" and not p.visible("update-error"),
          "the notes, no failure")
    p.click("#btn-update")
    check(p.text("btn-update") == f"Baixando{ELLIPSIS}" and not p.enabled("btn-update"),
          "downloading: button disabled")
    p.click("#btn-update")
    check(len(p.calls("install_update")) == 1, "a second click installs nothing more")
    message = "falha ao instalar a atualiza\u00e7\u00e3o: assinatura inv\u00e1lida"
    p.fail("install_update", {"code": "update_failed", "message": message, "reason": None})
    check(p.text("update-error") == message and p.text("update-notes") == "Corre\u00e7\u00f5es",
          "the failure beside the notes, which stay")
    check(p.s.execute("return getComputedStyle(document.getElementById('update-error')).color "
                      "=== getComputedStyle(document.getElementById('sign-error')).color;"),
          "the failure in the colour of errors")
    check(p.text("btn-update") == "Tentar de novo" and p.enabled("btn-update"), "Tentar de novo")
    check(p.focused() == "btn-update", "the focus back on the button")
    p.click("#btn-update")
    check(len(p.calls("install_update")) == 2, "Tentar de novo installs again")

    # From the done screen: the message becomes the disabled button's text.
    to_request(p, update={"version": "0.2.0", "current_version": "0.1.3", "notes": "Novidades"})
    p.type("#pin", "1234" + ENTER)
    p.reply("choose_certificate", {"signer_name": None, "policy_id": None,
                                   "bytes_to_sign_len": 32})
    p.reply("sign", DONE)
    p.wait_screen("done")
    check(p.visible("done-update"), "the update card on the done screen")
    check(p.text("done-update-version") == "0.2.0 (instalada: 0.1.3)", "done card version")
    check(not p.visible("done-update-error"), "no failure line before an attempt")
    p.click("#btn-update-done")
    p.fail("install_update", {"code": "no_update", "message": "nenhuma atualiza\u00e7\u00e3o "
                              "pendente", "reason": None})
    check(p.text("done-update-error") == "nenhuma atualiza\u00e7\u00e3o pendente",
          "the failure in the card")
    check(p.text("btn-update-done") == "Tentar de novo" and p.enabled("btn-update-done"),
          "the button offers another attempt")
    check(p.focused() == "btn-update-done", "the focus stays on the card's button")
    p.keys(ENTER)
    check(len(p.calls("install_update")) == 2, "Enter on it installs again")
    # A check answering after the done screen: the card stays hidden for that operation.
    p.load()
    p.reply("agent_info", {"version": "0.1.3", "dev": False, "known_origins": [],
                           "log_path": None})
    late = p.wait_call("check_update")
    p.reply("take_pending_url", LINK)
    p.reply("open_request", {"origin": ORIGIN, "origin_known": True})
    p.reply("fetch_request", REQUEST)
    p.reply("list_certificates", [VALID])
    p.type("#pin", "1234" + ENTER)
    p.reply("choose_certificate", {"signer_name": None, "policy_id": None,
                                   "bytes_to_sign_len": 32})
    p.reply("sign", DONE)
    p.wait_screen("done")
    p.answer(late, {"version": "0.2.0", "current_version": "0.1.3", "notes": None})
    check(not p.visible("done-update"), "a late update is not offered on this done screen")
    p.assert_clean()


def case_road(p, opts):
    """Unknown origin remembered, a wrong PIN then the right one, the done screen."""
    p.start(LINK)
    # The answer is slow (held by the test): the loading screen comes once the wait lasts.
    p.wait_screen("loading")
    check(p.text("loading-text") == f"Verificando o pedido{ELLIPSIS}", "loading text")
    check(p.focused() == "screen-loading", "focus on the loading screen")
    call = p.reply("open_request", {"origin": ORIGIN, "origin_known": False})
    check(call["args"] == {"url": LINK}, "open_request with the link")
    p.wait_screen("origin")
    check(p.text("origin-unknown") == ORIGIN, "the unknown origin")
    check(p.focused() == "H1:Confirmar servidor", "focus on the heading")
    # Keyboard: the box, then Cancelar, then Confiar e continuar.
    p.keys(TAB)
    check(p.focused() == "origin-remember", "Tab reaches the box")
    ring = p.s.execute("const e = document.activeElement; return [e.matches(':focus-visible'),"
                       "getComputedStyle(e).outlineStyle, getComputedStyle(e).outlineWidth];")
    check(ring[0] and ring[1] != "none", f"visible focus: {ring}")
    p.keys(" ")
    p.keys(TAB)
    check(p.focused() == "origin-reject", "then Cancelar")
    p.keys(TAB)
    check(p.focused() == "origin-accept", "then Confiar e continuar")
    p.keys(ENTER)
    p.click("#origin-accept") if p.visible("origin-accept") else None
    call = p.reply("trust_origin", None)
    check(call["args"] == {"origin": ORIGIN}, "trust_origin with the origin (box ticked)")
    check(len(p.calls("trust_origin")) == 1, "once")
    req = dict(REQUEST, document={"name": "<b>Contrato</b> & 'anexo'", "version_number": 3},
               project={"name": ""}, user={"name": "\u05e9\u05e8\u05d4 \u05db\u05d4\u05df"},
               meaning="Aprova\u00e7\u00e3o")
    p.wait_call("list_certificates")  # the local listing goes out beside the fetch
    check(p.screens() == ["loading"], "the request waits for its fetch, not the listing")
    p.reply("fetch_request", req)
    check(len(p.calls("fetch_request")) == 1, "the request is fetched once")
    p.wait_screen("request")  # the listing is slow: the request shows while it runs
    check(p.text("cert-list") == f"Procurando certificados no token{ELLIPSIS}",
          "placeholder while listing")
    check(p.text("req-origin") == ORIGIN, "origin fact")
    check(p.text("req-document") == "<b>Contrato</b> & 'anexo' (vers\u00e3o 3)",
          "document with markup as text, and its version")
    check(p.text("req-project") == "(n\u00e3o informado)", "empty project name")
    check(p.text("req-user") == "\u05e9\u05e8\u05d4 \u05db\u05d4\u05df", "RTL user name")
    check(p.visible("req-meaning") and p.text("req-meaning") == "Aprova\u00e7\u00e3o",
          "meaning row")
    p.reply("list_certificates", [EXPIRED, VALID, TESTCERT])
    entries = cert_entries(p)
    check([e["disabled"] for e in entries] == [True, False, False], "expired entry disabled")
    check([e["checked"] for e in entries] == [False, True, False]
          and [e["selected"] for e in entries] == [False, True, False],
          "the first valid one selected")
    check(entries[0]["cursor"] == "not-allowed" and entries[0]["edge"] == "dashed"
          and entries[1]["edge"] == "solid", "the expired entry looks inactive")
    check(entries[0]["text"].split("\n")[1] ==
          "***.456.789-** \u00b7 AC Teste \u00b7 v\u00e1lido at\u00e9 2020-01-02 \u00b7 expirado",
          f"second line: {entries[0]['text']!r}")
    check(entries[2]["text"].split("\n")[0] == "EMPRESA LTDA e-CNPJtoken de teste"
          or "token de teste" in entries[2]["text"].split("\n")[0], "test badge")
    check(entries[1]["text"].split("\n")[2] == "Token A \u00b7 libsofthsm2.so", "third line")
    check(p.text("cert-hint") == "Aten\u00e7\u00e3o: este \u00e9 um token de teste. "
          "A assinatura n\u00e3o ter\u00e1 validade jur\u00eddica.", "test-token warning")
    check(p.focused() == "pin", "focus on the PIN")
    check(p.enabled("btn-sign"), "Assinar enabled")
    maria = ("Assinar com: MARIA DA SILVA \u00b7 e-CPF \u00b7 ***.456.789-** \u00b7 AC Teste "
             "\u00b7 v\u00e1lido at\u00e9 2031-03-07")
    empresa = ("Assinar com: EMPRESA LTDA \u00b7 e-CNPJ \u00b7 12.345.678/0001-95 \u00b7 AC Teste "
               "\u00b7 v\u00e1lido at\u00e9 2031-03-07 token de teste")
    check(p.text("cert-chosen") == maria, f"the chosen certificate by the PIN: "
          f"{p.text('cert-chosen')!r}")
    check("cert-chosen" in p.s.execute(
        "return document.getElementById('pin').getAttribute('aria-describedby');"),
        "the PIN field is described by the chosen certificate")
    p.click("#cert-list label.cert.disabled")
    check([e["checked"] for e in cert_entries(p)] == [False, True, False],
          "a click on the expired entry does nothing")
    # Keyboard order: the radio group before the PIN, the buttons after it.
    p.keys(SHIFT, TAB)
    p.keys(SHIFT)
    check(p.s.execute("return document.activeElement.name;") == "cert", "radio group before")
    p.keys("\ue015")  # arrow down: the next enabled entry
    check([e["selected"] for e in cert_entries(p)] == [False, False, True],
          "arrow keys select")
    check(p.text("cert-chosen") == empresa, "the chosen certificate follows the arrow keys")
    p.click("#cert-list label.cert:nth-child(2)")
    check([e["selected"] for e in cert_entries(p)] == [False, True, False], "a click selects")
    check(p.text("cert-chosen") == maria, "and follows a click")
    p.click("#pin")
    p.keys(TAB)
    check(p.focused() == "btn-cancel", "Tab: Cancelar after the PIN")
    p.keys(TAB)
    check(p.focused() == "btn-sign", "then Assinar")

    # Enter submits; a second Enter and a click while busy do nothing.
    p.type("#pin", "1111" + ENTER)
    choose = p.wait_call("choose_certificate")
    check(choose["args"] == {"certId": VALID["id"]}, "choose_certificate with the selected id")
    check(p.s.execute("return document.getElementById('pin').value;") == "",
          "the PIN field is emptied at once")
    check(p.text("btn-sign") == f"Assinando{ELLIPSIS}" and not p.enabled("btn-sign")
          and not p.enabled("btn-cancel"), "busy state")
    p.type("#pin", "9" + ENTER)
    p.click("#btn-sign")
    p.answer(choose, {"signer_name": "MARIA", "policy_id": None, "bytes_to_sign_len": 32})
    sign = p.wait_call("sign")
    check(sign["args"] == {"pin": "1111"}, "sign with the PIN")
    p.answer(sign, {"code": "pin_incorrect", "message": "PIN incorreto", "reason": None},
             ok=False)
    check(p.visible("sign-error") and p.text("sign-error") == "PIN incorreto", "inline error")
    check(p.focused() == "pin", "focus back on the PIN")
    check(p.text("btn-sign") == "Assinar" and p.enabled("btn-sign") and p.enabled("btn-cancel"),
          "busy state left")
    # The agent holds MARIA's certificate now: the list stays on it.
    p.click("#cert-list label.cert:nth-child(3)")
    check([e["selected"] for e in cert_entries(p)] == [False, True, False]
          and [e["disabled"] for e in cert_entries(p)] == [True, False, True]
          and p.text("cert-chosen") == maria and p.visible("cert-locked"),
          "after the choice, the other entries cannot be selected")
    p.type("#pin", "2222")
    p.click("#btn-sign")
    check(not p.visible("sign-error"), "the inline error hidden on a new attempt")
    p.reply("sign", DONE)
    p.wait_screen("done")
    check(len(p.calls("choose_certificate")) == 1, "choose_certificate once per operation")
    signs = [c["args"] for c in p.calls("sign")]
    check(signs == [{"pin": "1111"}, {"pin": "2222"}], f"two sign calls: {signs}")
    pins = [c for c in p.calls() if c["cmd"] != "sign" and
            any(x in str(c["args"]) for x in ("1111", "2222", "9"))]
    check(pins == [], f"the PIN only in sign calls: {pins}")
    check(p.text("done-text") ==
          "Assinatura 7 de MARIA DA SILVA registrada (valida\u00e7\u00e3o v\u00e1lida).",
          "done text")
    check(p.focused() == "btn-close-done", "the focus on Fechar")
    check(not p.visible("done-update"), "no update card without an update")
    if opts.screenshot_dir:
        p.s.screenshot(os.path.join(opts.screenshot_dir, "ui-done.png"))
    p.click("#btn-close-done")
    p.reply("plugin:window|close")
    check(len(p.calls("cancel")) == 0, "Fechar of the done screen only closes")
    p.assert_clean()


def case_origin(p, opts):
    # Accepted without the box: no trust_origin.
    p.start(LINK)
    p.reply("open_request", {"origin": ORIGIN, "origin_known": False})
    p.wait_screen("origin")
    p.click("#origin-accept")
    p.click("#origin-accept") if p.visible("origin-accept") else None
    p.reply("fetch_request", REQUEST)
    check(p.calls("trust_origin") == [], "not remembered without the box")
    check(len(p.calls("fetch_request")) == 1, "fetched once")
    # A failing trust_origin: the request is still loaded.
    p.start(LINK)
    p.reply("open_request", {"origin": ORIGIN, "origin_known": False})
    p.click("#origin-remember")
    p.click("#origin-accept")
    p.fail("trust_origin", {"code": "config", "message": "disco cheio", "reason": None})
    p.reply("fetch_request", REQUEST)
    p.reply("list_certificates", [VALID])
    p.wait_screen("request")
    # Cancelar: the window closes at once, without waiting for the cancellation's answer, which
    # names the operation.
    p.start(LINK)
    p.reply("open_request", {"origin": ORIGIN, "origin_known": False, "operation": 4})
    p.wait_screen("origin")
    p.click("#origin-reject")
    cancel = p.wait_call("cancel")
    check(cancel["args"] == {"operation": 4}, f"the operation is cancelled: {cancel['args']}")
    close = p.wait_call("plugin:window|close")
    p.click("#origin-reject")
    check(len(p.calls("cancel")) == 1, "a second click sends no second cancellation")
    p.answer(close, None)
    p.answer(cancel, None)
    p.reply("diagnostics", {"modules": [], "missing": [], "tokens": [], "config_path": None})
    p.wait_screen("idle")
    p.assert_clean()


def case_token(p, opts):
    p.start(LINK)
    p.reply("open_request", {"origin": ORIGIN, "origin_known": True})
    p.reply("fetch_request", REQUEST)
    p.fail("list_certificates", {"code": "no_token", "message": "nenhum token", "reason": None})
    p.wait_screen("token")
    check(p.text("token-hint") == f"Procurando{ELLIPSIS}", "searching")
    t0 = time.monotonic()
    p.reply("rescan_certificates", [])
    waited = time.monotonic() - t0
    check(1.5 < waited < 4, f"the first rescan after about 2 s ({waited:.1f} s)")
    p.s.wait_for("return document.getElementById('token-hint').innerText === arguments[0];",
                 5, f"Procurando{ELLIPSIS} (1)")
    p.fail("rescan_certificates", {"code": "module_not_found", "message": "sem driver",
                                   "reason": None})
    p.s.wait_for("return document.getElementById('token-hint').innerText.startsWith("
                 "'Nenhum driver');", 5)
    check(p.text("token-hint") == "Nenhum driver de token encontrado nesta m\u00e1quina. "
          "Instale o software do fabricante do seu token.", "driver text")
    p.fail("rescan_certificates", {"code": "no_token", "message": "nenhum token",
                                   "reason": None})
    p.s.wait_for("return document.getElementById('token-hint').innerText === arguments[0];",
                 5, f"Procurando{ELLIPSIS} (3)")
    p.reply("rescan_certificates", [EXPIRED, NOT_YET])
    p.wait_screen("request")
    check(not p.enabled("btn-sign"), "no valid certificate: Assinar disabled")
    check(p.s.execute("return document.querySelectorAll('#cert-list input:checked').length;")
          == 0, "nothing selected")
    lines = [e["text"].split("\n")[1] for e in cert_entries(p)]
    check(lines == ["***.456.789-** \u00b7 AC Teste \u00b7 v\u00e1lido at\u00e9 2020-01-02 "
                    "\u00b7 expirado",
                    "***.456.789-** \u00b7 AC Teste \u00b7 v\u00e1lido at\u00e9 2091-01-01 "
                    "\u00b7 ainda n\u00e3o v\u00e1lido (a partir de 2090-01-01)"],
          f"expired and not yet valid told apart: {lines}")
    check(p.text("cert-hint") == NO_VALID_HINT, f"the hint says why: {p.text('cert-hint')!r}")
    check(not p.visible("cert-chosen"), "no chosen certificate shown")
    check(p.s.execute("const f = document.getElementById('pin');"
                      "return f.value === '' && f.disabled;"),
          "the PIN field is empty and takes no PIN")
    check(p.focused() == "btn-cancel", "the focus on Cancelar, the one way on")
    p.keys(ENTER)  # Cancelar
    p.reply("cancel")
    p.reply("plugin:window|close")
    check(p.calls("choose_certificate") == [], "nothing was chosen")
    # The next list with a valid certificate opens the field again.
    to_request(p, certs=[NOT_YET, VALID])
    check(p.enabled("pin") and p.focused() == "pin" and p.enabled("btn-sign")
          and p.text("cert-hint") == "Escolha o certificado com o qual deseja assinar.",
          "a valid certificate: the field open and focused")

    # Cancelar while a rescan is under way: the loop stops and the window closes.
    p.start(LINK)
    p.reply("open_request", {"origin": ORIGIN, "origin_known": True})
    p.reply("fetch_request", REQUEST)
    p.reply("list_certificates", [])
    p.wait_screen("token")
    rescan = p.wait_call("rescan_certificates")
    p.click("#token-cancel")
    p.reply("cancel")
    p.answer(rescan, [VALID])
    p.reply("plugin:window|close")
    time.sleep(2.5)
    check(len(p.calls("rescan_certificates")) == 1, "no rescan after Cancelar")
    check(p.screens() == ["idle"], "the late answer does not reopen the request")
    p.assert_clean()


def case_errors(p, opts):
    hint = ("Volte ao Korvel e clique em Assinar de novo: a opera\u00e7\u00e3o expirou.")
    p.start(LINK)
    p.fail("open_request", {"code": "server", "message": "Pedido expirado",
                            "reason": "request_expired"})
    p.wait_screen("error")
    check(p.text("error-text") == "Pedido expirado", "message")
    check(p.text("error-hint") == f"{hint}\n{SUPPORT}", "hint by reason and the support line")
    check(p.focused() == "btn-close-error", "the focus on Fechar")
    p.s.wait_for("return document.getElementById('announce').textContent === "
                 "'Pedido expirado';", 5)
    # A plain-text error from the shell; reasons that are not keys of the table.
    for error, expected_hint in [
            ("Command open_request not found", SUPPORT),
            ({"code": "server", "message": "x", "reason": "constructor"}, SUPPORT),
            ({"code": "__proto__", "message": "y", "reason": None}, SUPPORT),
            ({"code": "origin_not_allowed", "message": "z", "reason": None},
             "O Agent s\u00f3 conversa com servidores Korvel por HTTPS.\n" + SUPPORT)]:
        p.start(LINK)
        p.fail("open_request", error)
        p.wait_screen("error")
        message = error if isinstance(error, str) else error["message"]
        check(p.text("error-text") == message and p.text("error-hint") == expected_hint,
              f"error {error!r}")
    # Fechar of the error screen (Enter: the focus is on it): cancel, then close.
    p.keys(ENTER)
    p.reply("cancel")
    p.reply("plugin:window|close")

    # A listing error other than no token: on the request screen, signing disabled.
    p.start(LINK)
    p.reply("open_request", {"origin": ORIGIN, "origin_known": True})
    p.reply("fetch_request", REQUEST)
    p.fail("list_certificates", {"code": "module_not_found_x", "message": "falha no m\u00f3dulo",
                                 "reason": None})
    p.wait_screen("request")
    check((p.text("cert-list").strip(), p.text("cert-hint")) == ("falha no m\u00f3dulo", ""),
          f"the message in the list: {p.text('cert-list')!r} {p.text('cert-hint')!r}")
    check(not p.enabled("btn-sign"), "Assinar disabled")

    # certificate_not_found while signing: inline, then the list reloaded.
    to_request(p, certs=[VALID])
    p.type("#pin", "1234" + ENTER)
    p.fail("choose_certificate", {"code": "certificate_not_found",
                                  "message": "certificado n\u00e3o encontrado no token: "
                                  "o token foi removido?", "reason": None})
    p.reply("list_certificates", [TESTCERT])
    check(p.visible("sign-error") and p.text("sign-error").endswith("removido?"),
          "inline message")
    check(p.enabled("btn-sign") and p.text("btn-sign") == "Assinar", "ready again")
    p.type("#pin", "1234" + ENTER)
    choose = p.reply("choose_certificate", {"signer_name": None, "policy_id": None,
                                            "bytes_to_sign_len": 1})
    check(choose["args"] == {"certId": TESTCERT["id"]}, "chosen again after the reload")
    p.fail("sign", {"code": "pin_locked", "message": "PIN bloqueado", "reason": None})
    p.wait_screen("error")
    check(p.text("error-hint") == "Desbloqueie o PIN com o software do fabricante do token.\n"
          + SUPPORT, "pin_locked hint")
    p.assert_clean()


def case_names(p, opts):
    """Missing names, long texts and combining marks: text, laid out inside the window."""
    long_name = "A" * 600
    zalgo = "Z\u0351\u0352\u0357\u0358\u0359\u035a\u035b" * 30
    req = {"request_id": "r", "status": "pending", "expires_at": "x",
           "document": {"name": long_name, "version_number": 0}, "project": {},
           "user": {"name": ""}, "meaning": "", "agent": None}
    to_request(p, certs=[dict(VALID, name=zalgo, issuer="AC " + "B" * 400, document=None,
                              token_label="\u05d8\u05d5\u05e7\u05df"), EXPIRED],
               request=req)
    check(p.text("req-document") == long_name, "version 0 leaves only the name")
    check(p.text("req-project") == "(n\u00e3o informado)"
          and p.text("req-user") == "(n\u00e3o informado)", "missing names")
    check(not p.visible("req-meaning") and not p.visible("req-meaning-label"),
          "empty meaning hidden")
    check(p.text("cert-hint") == "Escolha o certificado com o qual deseja assinar.",
          "hint for more than one certificate")
    line = cert_entries(p)[0]["text"].split("\n")[1]
    check(line.startswith("AC BBB"), f"no document: the line starts with the issuer: {line!r}")
    # The window's width (520 logical pixels).
    p.s.execute("document.documentElement.style.width = '520px';"
                "document.documentElement.style.height = '640px';")
    check(p.no_horizontal_overflow(), "no horizontal overflow at the window's width")
    if opts.screenshot_dir:
        p.s.screenshot(os.path.join(opts.screenshot_dir, "ui-request-long.png"))
    p.type("#pin", "1" + ENTER)
    p.reply("choose_certificate", {"signer_name": None, "policy_id": None,
                                   "bytes_to_sign_len": 1})
    p.reply("sign", {"status": "signed", "signature": {"sequence": None,
                                                       "validation_status": None,
                                                       "signer_name": None}})
    p.wait_screen("done")
    check(p.s.execute("return document.getElementById('done-text').textContent;") ==
          "Assinatura  de  registrada (valida\u00e7\u00e3o ).", "done text without values")
    # Unknown status words are shown as they come.
    to_request(p)
    p.type("#pin", "1" + ENTER)
    p.reply("choose_certificate", {"signer_name": None, "policy_id": None,
                                   "bytes_to_sign_len": 1})
    p.reply("sign", {"status": "signed", "signature": {"sequence": 0,
                                                       "validation_status": "invalid",
                                                       "signer_name": ""}})
    p.wait_screen("done")
    check(p.s.execute("return document.getElementById('done-text').textContent;") ==
          "Assinatura  de Maria da Silva registrada (valida\u00e7\u00e3o INV\u00c1LIDA).",
          "the request's user when no signer name")
    # Issuers of every length put the date at every place of the line: it never breaks.
    to_request(p, certs=[dict(VALID, id=f"{n:064x}", issuer="AC CERTIFICADORA " + "X" * n)
                         for n in range(45)] + [dict(NOT_YET, issuer="AC " + "Y" * n)
                                                for n in range(0, 45, 3)])
    set_window(p, 480, 560)
    lines = p.s.execute(
        "return [...document.querySelectorAll('#cert-list .cert-line bdi')]"
        ".filter((e) => /^\\d{4}-\\d\\d-\\d\\d$/.test(e.textContent))"
        ".map((e) => e.getClientRects().length);")
    check(len(lines) == 45 + 15 * 2 and set(lines) == {1}, f"each date on one line: {lines}")
    p.assert_clean()


def case_reach(p, opts):
    """Each screen's actions in sight without scrolling, at the window's minimum and default
    sizes: the request with 1, 2 and 12 certificates (long names) and the error line, and the
    other screens with long contents."""
    many = [dict(VALID, id=f"{i:064x}", name=f"TITULAR COM UM NOME BEM COMPRIDO DA SILVA {i}",
                 issuer="AC CERTIFICADORA COM NOME LONGO DO BRASIL v5", token_label=f"Token {i}")
            for i in range(12)]
    pin_form = ["cert-chosen", "pin", "sign-error", "btn-cancel", "btn-sign"]
    for width, height in WINDOW_SIZES:
        for certs in ([VALID], [VALID, TESTCERT], many):
            where = f"the request with {len(certs)} certificate(s)"
            to_request(p, certs=certs)
            set_window(p, width, height)
            check_in_sight(p, width, height, ["pin", "btn-cancel", "btn-sign", "cert-chosen"],
                           where)
            check(p.s.execute("return document.getElementById('app').scrollTop;") == 0,
                  f"{where}: the request's facts in sight above")
            entry_in_sight(p, f"{where} at {width}x{height}")
            if len(certs) == 12:
                # The last entry, scrolled to and chosen by a click, is not left under the
                # PIN form.
                p.s.execute("document.querySelector('#cert-list label.cert:nth-child(12)')"
                            ".scrollIntoView({block: 'start'});")
                p.click("#cert-list label.cert:nth-child(12)")
                entry_in_sight(p, where + ", the last one chosen")
                check_in_sight(p, width, height, ["pin", "btn-cancel", "btn-sign",
                                                  "cert-chosen"], where + ", the last one chosen")
                check("DA SILVA 11 \u00b7 e-CPF" in p.text("cert-chosen"), "the last one named")
                p.click("#pin")
            p.keys("1", ENTER)  # the focus is on the PIN
            p.reply("choose_certificate", {"signer_name": None, "policy_id": None,
                                           "bytes_to_sign_len": 1})
            p.fail("sign", {"code": "pin_incorrect", "message": "PIN incorreto \u2014 aten\u00e7"
                            "\u00e3o: \u00faltima tentativa antes do bloqueio", "reason": None})
            check(p.visible("sign-error") and p.focused() == "pin", "the error line, the focus "
                  "on the PIN")
            check_in_sight(p, width, height, pin_form, where + " and the error line")
            entry_in_sight(p, f"{where} and the error line at {width}x{height}")
            if len(certs) == 12:
                if opts.screenshot_dir and width == 480:
                    p.s.screenshot(os.path.join(opts.screenshot_dir, "ui-request-12.png"))

        # Nothing can sign: the hint that says why is in sight above the form.
        p.start(LINK)
        set_window(p, width, height)
        p.reply("open_request", {"origin": ORIGIN, "origin_known": True})
        p.reply("fetch_request", REQUEST)
        p.reply("list_certificates", [dict(c, id=f"{i:064x}") for i, c in
                                      enumerate([EXPIRED, NOT_YET] * 6)])
        p.wait_screen("request")
        check_in_sight(p, width, height, ["cert-hint", "btn-cancel"], "no valid certificate")
        # The idle screen with many rows and the update card.
        p.start(update={"version": "0.2.0", "current_version": "0.1.3",
                        "notes": "Corre\u00e7\u00f5es. " * 40})
        set_window(p, width, height)
        token = {"label": "Token", "module_name": "SoftHSM2", "manufacturer": "SoftHSM",
                 "model": "v2", "certificates": 2, "user_pin_locked": False,
                 "user_pin_final_try": False, "error": None}
        p.reply("diagnostics", {"modules": [{"name": "SoftHSM2", "path": "/x.so",
                                             "test_only": True, "loaded": True}],
                                "missing": [], "tokens": [token] * 12,
                                "config_path": "/home/ana/.korvel/agent.toml"})
        check_in_sight(p, width, height, ["btn-update"], "the idle screen's update card")
        # A long origin; a long error message; the token screen.
        p.start(LINK)
        p.reply("open_request", {"origin": "https://" + "servidor-" * 60 + ".example",
                                 "origin_known": False})
        p.wait_screen("origin")
        set_window(p, width, height)
        check_in_sight(p, width, height, ["origin-reject", "origin-accept"], "the origin screen")
        p.start(LINK)
        p.fail("open_request", {"code": "server", "message": "falha " * 300,
                                "reason": "request_expired"})
        p.wait_screen("error")
        set_window(p, width, height)
        check_in_sight(p, width, height, ["btn-close-error"], "the error screen")
        p.start(LINK)
        p.reply("open_request", {"origin": ORIGIN, "origin_known": True})
        p.reply("fetch_request", REQUEST)
        p.fail("list_certificates", {"code": "no_token", "message": "x", "reason": None})
        p.wait_screen("token")
        set_window(p, width, height)
        check_in_sight(p, width, height, ["token-cancel"], "the token screen")
        # The done screen with the update card.
        to_request(p, update={"version": "0.2.0", "current_version": "0.1.3", "notes": None})
        set_window(p, width, height)
        p.keys("1", ENTER)
        p.reply("choose_certificate", {"signer_name": None, "policy_id": None,
                                       "bytes_to_sign_len": 1})
        p.reply("sign", DONE)
        p.wait_screen("done")
        check_in_sight(p, width, height, ["btn-update-done", "btn-close-done"],
                       "the done screen")
    p.assert_clean()


def contrast_road(p, scheme):
    """The screens in their states with the most colours, each checked for contrast."""
    update = {"version": "0.2.0", "current_version": "0.1.3", "notes": "Novidades"}
    p.start(info={"version": "0.1.3", "dev": True, "known_origins": [], "log_path": LOG_PATH},
            update=update)
    p.reply("diagnostics", {
        "modules": [{"name": "SoftHSM2", "path": "/x.so", "test_only": True, "loaded": True}],
        "missing": [{"path": "/opt/nao/existe.so", "source": "agent.toml"}],
        "tokens": [{"label": "Token A", "module_name": "SoftHSM2", "manufacturer": "SoftHSM",
                    "model": "v2", "certificates": 2, "user_pin_locked": True,
                    "user_pin_final_try": False, "error": None},
                   {"label": "Token B", "module_name": "SoftHSM2", "manufacturer": "SoftHSM",
                    "model": "v2", "certificates": 1, "user_pin_locked": False,
                    "user_pin_final_try": False, "error": None}],
        "config_path": "/home/ana/agent.toml"})
    check_contrast(p, f"{scheme}: the idle screen")
    p.start(LINK)
    p.reply("open_request", {"origin": ORIGIN, "origin_known": False})
    p.wait_screen("origin")
    check_contrast(p, f"{scheme}: the origin screen")
    to_request(p, certs=[EXPIRED, VALID, TESTCERT], update=update)
    p.keys("1", ENTER)
    p.reply("choose_certificate", {"signer_name": None, "policy_id": None,
                                   "bytes_to_sign_len": 1})
    p.fail("sign", {"code": "pin_incorrect", "message": "PIN incorreto", "reason": None})
    check(p.visible("sign-error"), "the error line")
    check_contrast(p, f"{scheme}: the request with the error line")
    shift_tab(p)
    look = p.s.execute(LIST_LOOK)
    print(f"{scheme}: list look {look}")
    check(look["edges"] >= 3 and look["ring"] >= 3 and look["focusedStyle"] == "solid"
          and look["radio"] and look["title"] == "14px" and look["details"] == "12px"
          and look["titleColour"],
          f"{scheme}: the selected edge and the focus ring at least 3:1, the radios in the "
          f"page's colour, the name as the title: {look}")
    p.click("#pin")
    p.keys("2", ENTER)
    p.reply("sign", DONE)
    p.wait_screen("done")
    p.click("#btn-update-done")
    p.fail("install_update", {"code": "update_failed", "message": "falhou", "reason": None})
    check(p.visible("done-update-error"), "the update's failure")
    check_contrast(p, f"{scheme}: the done screen with the update's failure")
    p.start(LINK)
    p.fail("open_request", {"code": "server", "message": "Pedido expirado",
                            "reason": "request_expired"})
    p.wait_screen("error")
    check_contrast(p, f"{scheme}: the error screen")
    # Nothing can sign: the entries look inactive and the closed PIN field looks closed, their
    # texts (the reasons) still readable.
    to_request(p, certs=[EXPIRED, NOT_YET])
    check_contrast(p, f"{scheme}: expired and not yet valid entries")
    pin = p.s.execute("const s = getComputedStyle(document.getElementById('pin'));"
                      "const b = getComputedStyle(document.getElementById('btn-cancel'));"
                      "return [s.borderTopStyle, s.backgroundColor !== b.backgroundColor,"
                      "        s.cursor];")
    check(pin == ["dashed", True, "not-allowed"], f"{scheme}: the closed PIN field: {pin}")


def case_contrast(p, opts):
    """Both schemes: the page's session as it starts (light), and another MiniBrowser whose GTK
    theme is dark (WebKitGTK takes its preferred colour scheme from it)."""
    p.load()
    check(not p.s.execute(DARK), "the light scheme")
    contrast_road(p, "light")
    with Harness(env={"GTK_THEME": "Adwaita:dark"}) as h:
        s = h.session(opts.browser)
        try:
            dark = Page(s, p.server)
            dark.load()
            check(s.execute(DARK), "the dark scheme")
            contrast_road(dark, "dark")
            if opts.screenshot_dir:
                s.screenshot(os.path.join(opts.screenshot_dir, "ui-error-dark.png"))
        finally:
            s.close()


ESCAPE, DOWN = "\ue00c", "\ue015"


def shift_tab(p):
    p.s.call("POST", "/actions", {"actions": [{"type": "key", "id": "kbd", "actions": [
        {"type": "keyDown", "value": SHIFT}, {"type": "keyDown", "value": TAB},
        {"type": "keyUp", "value": TAB}, {"type": "keyUp", "value": SHIFT}]}]})
    p.s.call("DELETE", "/actions")
    time.sleep(0.15)


# Where the entry that holds the focus (else the selected one) lies: wholly between the top of
# the main area and the PIN form, and reached by a click at its centre; and whether it shows a
# focus ring.
ENTRY_IN_SIGHT = r"""
const f = document.activeElement && document.activeElement.closest('label.cert');
const e = f || document.querySelector('#cert-list .cert.selected');
if (!e) return 'no entry';
const r = e.getBoundingClientRect();
const top = document.getElementById('app').getBoundingClientRect().top;
const form = document.getElementById('sign-form').getBoundingClientRect().top;
const hit = document.elementFromPoint((r.left + r.right) / 2, (r.top + r.bottom) / 2);
const cs = getComputedStyle(e);
return {inside: r.top >= top - 0.5 && r.bottom <= form + 0.5 && !!hit && e.contains(hit),
        ring: cs.outlineStyle !== 'none' && parseFloat(cs.outlineWidth) >= 2,
        id: e.dataset.id, rect: [Math.round(r.top), Math.round(r.bottom), Math.round(form)]};
"""


def entry_in_sight(p, where, ring=None):
    found = p.s.execute(ENTRY_IN_SIGHT)
    check(found != "no entry" and found["inside"], f"{where}: the entry wholly in sight above "
          f"the form {found}")
    if ring is not None:
        check(found["ring"] == ring, f"{where}: focus ring {'shown' if ring else 'hidden'}")
    return found


def case_keyboard(p, opts):
    """The selected or focused entry in sight whatever moves it, with a focus ring; Enter on an
    entry, an empty PIN, Escape and Enter on each screen."""
    many = [dict(VALID, id=f"{i:064x}", name=f"TITULAR {i}", token_label=f"Token {i}")
            for i in range(12)]
    for width, height in WINDOW_SIZES:
        to_request(p, certs=many)
        set_window(p, width, height)
        entry_in_sight(p, f"{width}x{height}: the first entry at the start", ring=False)
        shift_tab(p)
        check(p.s.execute("return document.activeElement.name;") == "cert", "Shift+Tab: the list")
        entry_in_sight(p, "Shift+Tab from the PIN", ring=True)
        for n in range(1, 12):
            p.keys(DOWN)
            found = entry_in_sight(p, f"Down #{n}", ring=True)
            check(found["id"] == many[n]["id"], f"Down #{n} selects the next entry")
        check(p.text("cert-count") == "12 certificados para escolher", "the count is told")
        # Enter on an entry goes on to the PIN; it submits nothing.
        p.keys(ENTER)
        check(p.focused() == "pin" and p.calls("choose_certificate") == [],
              "Enter on an entry: the PIN")
        check(p.text("cert-chosen").startswith("Assinar com: TITULAR 11 "), "the last one named")
        # A click on an entry half under the form brings it into view.
        point = p.s.execute(
            "const m = document.getElementById('app'); m.scrollTop = 0;"
            "const e = document.querySelectorAll('#cert-list label.cert')[4];"
            "const f = () => document.getElementById('sign-form').getBoundingClientRect().top;"
            "const r = e.getBoundingClientRect(); m.scrollTop += (r.top + r.bottom) / 2 - f();"
            "const n = e.getBoundingClientRect();"
            "return n.top < f() - 4 && n.bottom > f() ? [e.dataset.id, Math.round(n.left + 30),"
            "                                            Math.round(f() - 3)] : null;")
        check(point is not None, "an entry partly under the form")
        p.s.call("POST", "/actions", {"actions": [{"type": "pointer", "id": "mouse",
                                                   "parameters": {"pointerType": "mouse"},
                                                   "actions": [
            {"type": "pointerMove", "x": point[1], "y": point[2], "origin": "viewport"},
            {"type": "pointerDown", "button": 0}, {"type": "pointerUp", "button": 0}]}]})
        p.s.call("DELETE", "/actions")
        time.sleep(0.2)
        found = entry_in_sight(p, "a click near the form's edge")
        check(found["id"] == point[0], "the clicked entry is selected")
        # An empty PIN: the page's own message by the field; nothing chosen.
        p.click("#btn-sign")
        check(p.visible("sign-error") and p.text("sign-error") == "Digite o PIN do token."
              and p.focused() == "pin" and p.calls("choose_certificate") == [],
              f"an empty PIN: {p.text('sign-error')!r}")
        p.keys("1")
        check(not p.visible("sign-error"), "typing takes the message away")
        # Escape on the request: Cancelar.
        p.keys(ESCAPE)
        p.reply("cancel")
        p.reply("plugin:window|close")
        p.reply("diagnostics", {"modules": [], "missing": [], "tokens": [], "config_path": None})
        p.wait_screen("idle")

    # Escape on the origin and token screens: Cancelar; on the error screen: Fechar.
    p.start(LINK)
    p.reply("open_request", {"origin": ORIGIN, "origin_known": False})
    p.wait_screen("origin")
    p.keys(ESCAPE)
    p.reply("cancel")
    p.reply("plugin:window|close")
    p.start(LINK)
    p.reply("open_request", {"origin": ORIGIN, "origin_known": True})
    p.reply("fetch_request", REQUEST)
    p.reply("list_certificates", [])
    p.wait_screen("token")
    check(p.s.execute(
        "const c = (id) => { const r = document.querySelector(id).getBoundingClientRect();"
        "                    return (r.left + r.right) / 2; };"
        "const w = document.getElementById('token-hint'); const r = document.createRange();"
        "r.selectNodeContents(w); const t = r.getBoundingClientRect();"
        "return Math.abs((t.left + t.right) / 2 - c('#screen-token .spinner')) < 2;"),
        "the count centred under the spinner")
    p.keys(ESCAPE)
    p.reply("cancel")
    p.reply("plugin:window|close")
    p.start(LINK)
    p.fail("open_request", {"code": "server", "message": "x", "reason": None})
    p.wait_screen("error")
    check(p.focused() == "btn-close-error", "the error screen: the focus on Fechar")
    p.keys(ESCAPE)
    p.reply("cancel")
    p.reply("plugin:window|close")
    # The done screen: Enter closes; one primary button with or without the update card.
    for update in (None, {"version": "0.2.0", "current_version": "0.1.3", "notes": None}):
        to_request(p, update=update)
        p.type("#pin", "1" + ENTER)
        p.reply("choose_certificate", {"signer_name": None, "policy_id": None,
                                       "bytes_to_sign_len": 1})
        p.reply("sign", DONE)
        p.wait_screen("done")
        primaries = p.s.execute(
            "const bg = getComputedStyle(document.getElementById('btn-update-done'))"
            ".backgroundColor; const p = getComputedStyle(document.querySelector('.logo'))"
            ".backgroundColor; return [...document.querySelectorAll('#screen-done button')]"
            ".filter((b) => b.getClientRects().length &&"
            "               getComputedStyle(b).backgroundColor === p).map((b) => b.id);")
        check(primaries == (["btn-update-done"] if update else ["btn-close-done"]),
              f"one primary button on the done screen: {primaries}")
        check(p.focused() == "btn-close-done", "the focus on Fechar")
        p.keys(ENTER)
        p.reply("plugin:window|close")
    p.assert_clean()


def case_tokens_state(p, opts):
    """Two certificates of one holder told apart by the line; a locked token's certificate
    cannot sign and says why; a token at its last PIN attempt warns by the field; the advice of
    a locked PIN said once."""
    serasa = dict(VALID, id="1" * 64, issuer="AC SERASA RFB v5", not_after="2028-05-10",
                  token_label="Token SERASA")
    soluti = dict(VALID, id="2" * 64, issuer="AC SOLUTI Multipla v5", not_after="2029-08-20",
                  token_label="Token SOLUTI", user_pin_final_try=True)
    locked = dict(VALID, id="3" * 64, name="ANA BLOQUEADA", user_pin_locked=True)
    to_request(p, certs=[locked, serasa, soluti])
    entries = cert_entries(p)
    check([e["disabled"] for e in entries] == [True, False, False]
          and [e["selected"] for e in entries] == [False, True, False],
          "the locked token's certificate cannot be selected; the next one is")
    check(entries[0]["text"].split("\n")[1].endswith("\u00b7 PIN do token bloqueado"),
          f"the reason in the entry: {entries[0]['text']!r}")
    check(p.text("cert-count") == "3 certificados, 2 podem assinar", p.text("cert-count"))
    first = p.text("cert-chosen")
    check(first.endswith("\u00b7 AC SERASA RFB v5 \u00b7 v\u00e1lido at\u00e9 2028-05-10"),
          f"the line names the issuer and the validity: {first!r}")
    check(not p.visible("pin-final-try"), "no warning for a token with tries left")
    p.click("#cert-list label.cert:nth-child(3)")
    second = p.text("cert-chosen")
    check(second != first and second.endswith("AC SOLUTI Multipla v5 \u00b7 v\u00e1lido at"
                                              "\u00e9 2029-08-20"), f"told apart: {second!r}")
    warning = p.s.execute(
        "const w = document.getElementById('pin-final-try'); const f = document.getElementById("
        "'pin'); const e = document.getElementById('sign-error');"
        "const a = w.getBoundingClientRect(), b = f.getBoundingClientRect();"
        "return [w.innerText, a.top - b.bottom, getComputedStyle(w).color !== "
        "getComputedStyle(e).color, parseFloat(getComputedStyle(w).fontWeight) >= 600];")
    check(warning[0] == "\u00daltima tentativa de PIN: um PIN errado agora bloqueia o token."
          and 0 <= warning[1] < 16 and warning[2] and warning[3],
          f"the last try is told by the field before a PIN is typed: {warning}")
    check_contrast(p, "the last-try warning")
    p.click("#cert-list label.cert:nth-child(1)")
    check(p.text("cert-chosen") == second, "a click on the locked one does nothing")
    # Only locked tokens: nothing can sign, and the hint says why.
    to_request(p, certs=[locked, dict(locked, id="4" * 64)])
    check(not p.enabled("btn-sign") and not p.enabled("pin") and
          p.text("cert-hint").startswith("Nenhum certificado dispon\u00edvel para assinar: o PIN "
                                         "do token est\u00e1 bloqueado."),
          f"nothing signable: {p.text('cert-hint')!r}")
    # A slow listing with nothing to sign: the request shows first, then the focus goes to
    # Cancelar, the one way on.
    p.start(LINK)
    p.reply("open_request", {"origin": ORIGIN, "origin_known": True})
    p.reply("fetch_request", REQUEST)
    p.wait_screen("request")
    p.reply("list_certificates", [EXPIRED, NOT_YET])
    check(p.focused() == "btn-cancel", f"the focus on Cancelar: {p.focused()}")
    # The agent's message of a locked PIN carries the advice: said once.
    to_request(p)
    p.type("#pin", "1" + ENTER)
    p.reply("choose_certificate", {"signer_name": None, "policy_id": None,
                                   "bytes_to_sign_len": 1})
    p.fail("sign", {"code": "pin_locked", "reason": None, "message":
                    "PIN bloqueado; desbloqueie o token com o software do fabricante"})
    p.wait_screen("error")
    check(p.text("error-hint") == SUPPORT, f"the advice once: {p.text('error-hint')!r}")
    p.assert_clean()


def case_races(p, opts):
    # Every command of an operation names the number open_request gave it.
    p.start(LINK)
    p.reply("open_request", {"origin": ORIGIN, "origin_known": True, "operation": 3})
    fetch = p.reply("fetch_request", REQUEST)
    p.reply("list_certificates", [VALID])
    p.wait_screen("request")
    p.type("#pin", "1234" + ENTER)
    choose = p.reply("choose_certificate", {"signer_name": None, "policy_id": None,
                                            "bytes_to_sign_len": 1})
    sign = p.wait_call("sign")
    check((fetch["args"], choose["args"]["operation"], sign["args"]["operation"]) ==
          ({"operation": 3}, 3, 3), f"the operation's number: {fetch} {choose}")
    # The same link again (a double click) changes nothing on screen and opens nothing.
    p.answer(sign, {"code": "pin_incorrect", "message": "PIN incorreto", "reason": None},
             ok=False)
    p.s.wait_for("return !document.getElementById('sign-error').hidden;", 5)
    p.emit("korvel://open-url", LINK)
    time.sleep(0.3)
    check(len(p.calls("open_request")) == 1 and p.screens() == ["request"]
          and p.visible("sign-error"), "the same link keeps the operation on screen")

    # A launch link arriving mid-signature waits for the signature: no new operation until the
    # signature has its answer, which is shown, then the new link opens.
    to_request(p)
    p.type("#pin", "1234" + ENTER)
    p.reply("choose_certificate", {"signer_name": None, "policy_id": None,
                                   "bytes_to_sign_len": 1})
    sign = p.wait_call("sign")
    p.emit("korvel://open-url", LINK2)
    time.sleep(0.3)
    check(len(p.calls("open_request")) == 1 and p.screens() == ["request"]
          and not p.enabled("btn-cancel"), "the confirmed signature goes on")
    p.answer(sign, DONE)
    opened = p.wait_call("open_request")  # the first unanswered: the new link's
    check(opened["args"] == {"url": LINK2}, "the new link is opened after the signature")
    p.wait_screen("loading")
    p.answer(opened, {"origin": ORIGIN, "origin_known": True})
    p.reply("fetch_request", REQUEST)
    p.reply("list_certificates", [VALID])
    p.wait_screen("request")
    check(p.text("btn-sign") == "Assinar" and p.enabled("btn-sign") and p.enabled("btn-cancel")
          and p.s.execute("return document.getElementById('pin').value;") == "",
          "the new operation's form is ready and empty")
    check(len(p.calls("sign")) == 1 and len(p.calls("choose_certificate")) == 1,
          "no second signature")

    # A link arriving between the choice and the signature: the confirmed signature is still
    # made, then the link is opened.
    to_request(p)
    p.type("#pin", "1234" + ENTER)
    choose = p.wait_call("choose_certificate")
    p.emit("korvel://open-url", LINK2)
    p.answer(choose, {"signer_name": None, "policy_id": None, "bytes_to_sign_len": 1})
    sign = p.wait_call("sign")
    check(len(p.calls("open_request")) == 1, "the link waits for the signature")
    p.answer(sign, DONE)
    p.fail("open_request", {"code": "invalid_launch_url", "message": "link inv\u00e1lido",
                            "reason": None})
    p.wait_screen("error")

    # A link announced during the start and also pending starts one operation.
    p.load()
    p.reply("agent_info", {"version": "0.1.3", "dev": False, "known_origins": [],
                           "log_path": None})
    take = p.wait_call("take_pending_url")
    p.emit("korvel://open-url", LINK)
    p.answer(take, LINK)
    time.sleep(0.3)
    check(len(p.calls("open_request")) == 1, "one open_request for the same link")

    # A link that arrives while the window is closing after "Cancelar" is shown, not dropped
    # for the idle screen.
    to_request(p)
    p.click("#btn-cancel")
    close = p.wait_call("plugin:window|close")
    p.emit("korvel://open-url", LINK2)
    p.answer(close, None)
    p.reply("cancel")
    p.reply("open_request", {"origin": ORIGIN, "origin_known": True})
    p.reply("fetch_request", REQUEST)
    p.reply("list_certificates", [VALID])
    p.wait_screen("request")
    p.assert_clean()


def case_update_waits(p, opts):
    """An update installed while an operation is open: the agent answers that its restart waits
    for the operation; the notice goes beside the version in the top bar, and the request screen
    stays."""
    p.start(update={"version": "0.2.0", "current_version": "0.1.3", "notes": None})
    p.reply("diagnostics", {"modules": [], "missing": [], "tokens": [], "config_path": None})
    p.click("#btn-update")
    p.emit("korvel://open-url", LINK)
    p.reply("open_request", {"origin": ORIGIN, "origin_known": True, "operation": 1})
    p.reply("fetch_request", REQUEST)
    p.reply("list_certificates", [VALID])
    p.wait_screen("request")
    p.reply("install_update", {"restart": "after_operation"})
    notice = ("Atualiza\u00e7\u00e3o instalada: o Agent ser\u00e1 reiniciado quando a opera"
              "\u00e7\u00e3o em andamento terminar.")
    check(p.text("agent-version") == f"vers\u00e3o 0.1.3 \u00b7 {notice}",
          f"the notice in the top bar: {p.text('agent-version')!r}")
    check(p.screens() == ["request"], "the request screen stays")
    check(p.text("btn-update") == "Instalada" and not p.enabled("btn-update"),
          "the idle card's button says the update is installed")
    p.assert_clean()


CASES = {"idle": case_idle, "update": case_update, "road": case_road, "origin": case_origin,
         "token": case_token, "errors": case_errors, "names": case_names, "reach": case_reach,
         "contrast": case_contrast, "races": case_races, "update_waits": case_update_waits,
         "keyboard": case_keyboard, "tokens_state": case_tokens_state}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--case", choices=sorted(CASES), action="append")
    parser.add_argument("--screenshot-dir")
    opts = parser.parse_args()
    browser = next((b for b in MINIBROWSER_PATHS if os.access(b, os.X_OK)), None)
    if not browser:
        skip("WebKitGTK's MiniBrowser is not installed")
    if opts.screenshot_dir:
        os.makedirs(opts.screenshot_dir, exist_ok=True)
    opts.browser = browser
    server = PageServer()
    failed = []
    try:
        with Harness() as h:
            s = h.session(browser)
            # No window resize: under Xvfb without a window manager, MiniBrowser's window loses
            # the keyboard focus for good when it is resized. Layout checks narrow the page.
            page = Page(s, server)
            try:
                for name in opts.case or CASES:
                    print(f"--- {name}")
                    try:
                        server.requests.clear()
                        page.loads = 0
                        CASES[name](page, opts)
                    except AssertionError as e:
                        print(f"FAILED {name}: {e}")
                        failed.append(name)
            finally:
                s.close()
    finally:
        server.close()
    if failed:
        print("failed:", ", ".join(failed))
        return 1
    print("passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Drives the demo's signing road in the real agent window under Xvfb and saves a screenshot of
each screen. scripts/demo.sh runs it when there is no display.

    drive.py --agent PATH --link LINK --bad-link LINK --pin PIN --tokens DIR --identifier ID
             --out DIR

--link is the launch link of the sample request, --bad-link one whose request the service does
not know (for the error screen), --tokens the SoftHSM2 token store (moved aside for a moment to
show the token-wait screen, as if the token were unplugged), --identifier the agent build's
application identifier (it names the single-instance socket). The environment must already name
the token (SOFTHSM2_CONF) and the agent's throw-away folders; the harness adds a private home,
runtime folder, X display and WebKitWebDriver.

Exit status: 0 the road was driven to the end, 1 a step failed, 77 Xvfb or WebKitWebDriver is
missing.
"""

import argparse
import os
import signal
import socket
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from korvel_e2e import Harness, WebDriverError  # noqa: E402

WRONG_PIN = "000000"


class Page:
    """What a user sees of the page and does on it."""

    def __init__(self, session, out):
        self.s = session
        self.out = out

    def screen(self):
        """The id of the visible screen (exactly one is), without "screen-"."""
        return self.s.execute(
            "const v = [...document.querySelectorAll('section.screen')]"
            ".filter((e) => getComputedStyle(e).display !== 'none');"
            "return v.length === 1 ? v[0].id.replace('screen-', '') : null;")

    def wait_screen(self, name, timeout=30):
        deadline = time.monotonic() + timeout
        while True:
            current = self.screen()
            if current == name:
                return
            if current == "error" and name != "error":
                raise AssertionError(f"expected the {name} screen, got the error screen: "
                                     f"{self.text('error-text')!r} {self.text('error-hint')!r}")
            if time.monotonic() > deadline:
                raise AssertionError(f"expected the {name} screen, still on {current}")
            time.sleep(0.1)

    def wait(self, script, what, timeout=30):
        try:
            return self.s.wait_for(script, timeout)
        except AssertionError:
            raise AssertionError(f"timed out waiting for {what}") from None

    def text(self, element_id):
        return self.s.execute("const e = document.getElementById(arguments[0]);"
                              "return e ? e.innerText.trim() : null;", element_id)

    def heading(self):
        return self.s.execute("const h = document.querySelector('section.screen:not([hidden]) h1');"
                              "return h ? h.textContent : '';")

    def element(self, css):
        found = self.s.call("POST", "/element", {"using": "css selector", "value": css})
        return next(iter(found.values()))

    def click(self, css):
        self.s.call("POST", f"/element/{self.element(css)}/click", {})

    def click_to_close(self, css):
        """Clicks a button that closes the window: the click's own answer may be lost with it."""
        try:
            self.click(css)
        except WebDriverError:
            pass

    def type(self, css, text):
        self.s.call("POST", f"/element/{self.element(css)}/value", {"text": text})

    def shot(self, name, what):
        # The screenshot is of what was last painted: let the page paint what it now holds.
        self.s.execute_async("const done = arguments[arguments.length - 1];"
                             "requestAnimationFrame(() => requestAnimationFrame(() => done()));")
        time.sleep(0.5)
        path = self.s.screenshot(os.path.join(self.out, name))
        print(f"  {what:<34} {path}", flush=True)


def wait_agent_gone(h, identifier, timeout=15):
    """Waits until no agent answers on the single-instance socket, so that the next start is a
    first start and not a hand-over to the agent that is closing."""
    path = os.path.join(h.env["XDG_RUNTIME_DIR"], identifier + ".sock")
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            try:
                s.connect(path)
            except OSError:
                return
        time.sleep(0.1)
    raise AssertionError("the agent of the previous step did not end")


def open_agent(h, opts, *args):
    wait_agent_gone(h, opts.identifier)
    s = h.session(opts.agent, args=["--dev", *args])
    page = Page(s, opts.out)
    page.wait("return document.getElementById('agent-version').textContent !== '';",
              "the page to start")
    return page


def close(page):
    try:
        page.s.close()
    except (OSError, WebDriverError):
        pass


def road_idle(h, opts):
    """Opened without a link: the idle screen with what the agent finds on the machine."""
    page = open_agent(h, opts)
    try:
        page.wait_screen("idle")
        page.wait("const d = document.getElementById('diag');"
                  "return !d.classList.contains('muted') && d.querySelector('.diag-row');",
                  "the diagnostics")
        page.shot("1-idle.png", "Pronto para assinar")
    finally:
        close(page)


def road_sign(h, opts):
    """The launch link of the sample request, from the unknown origin to the signed document,
    with the token plugged in while the agent waits for it and a wrong PIN first."""
    away = opts.tokens.rstrip("/") + ".unplugged"
    os.rename(opts.tokens, away)
    os.mkdir(opts.tokens, 0o700)
    plugged = False
    try:
        page = open_agent(h, opts, opts.link)
        try:
            page.wait_screen("origin")
            page.shot("2-origin.png", "Confirmar servidor")
            page.click("#origin-accept")

            page.wait_screen("token")
            page.wait("const hint = document.getElementById('token-hint').textContent;"
                      "return /\\(\\d+\\)/.test(hint);", "a rescan on the token screen")
            page.shot("3-token.png", "Conecte o seu token")
            os.rmdir(opts.tokens)
            os.rename(away, opts.tokens)
            plugged = True

            page.wait_screen("request")
            page.wait("return document.querySelectorAll('#cert-list input[name=cert]').length > 0"
                      " && !document.getElementById('btn-sign').disabled;",
                      "the certificate list")
            page.shot("4-request.png", "Assinar digitalmente")

            page.type("#pin", WRONG_PIN)
            page.click("#btn-sign")
            page.wait("const e = document.getElementById('sign-error');"
                      "return !e.hidden && e.textContent !== '' &&"
                      " !document.getElementById('btn-sign').disabled;",
                      "the wrong PIN's message")
            print(f"  (wrong PIN {WRONG_PIN}: {page.text('sign-error')})", flush=True)
            page.shot("5-wrong-pin.png", "PIN incorreto")

            page.type("#pin", opts.pin)
            page.click("#btn-sign")
            page.wait_screen("done")
            print(f"  ({page.text('done-text')})", flush=True)
            page.shot("6-done.png", "Documento assinado")
            page.click_to_close("#btn-close-done")
        finally:
            close(page)
    finally:
        if not plugged:
            os.rmdir(opts.tokens)
            os.rename(away, opts.tokens)


def road_error(h, opts):
    """A launch link whose request the service does not know: the error screen and its hint."""
    page = open_agent(h, opts, opts.bad_link)
    try:
        page.wait_screen("origin")
        page.click("#origin-accept")
        page.wait_screen("error")
        page.shot("7-error.png", "Não foi possível assinar")
        page.click_to_close("#btn-close-error")
    finally:
        close(page)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--agent", required=True)
    parser.add_argument("--link", required=True)
    parser.add_argument("--bad-link", required=True)
    parser.add_argument("--pin", required=True)
    parser.add_argument("--tokens", required=True)
    parser.add_argument("--identifier", required=True)
    parser.add_argument("--out", required=True)
    opts = parser.parse_args()
    os.makedirs(opts.out, exist_ok=True)
    # Stopped from outside: leave through the harness, which stops what it started.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    with Harness(width=800, height=800) as h:
        print(f"Xvfb on :{h.display}, WebKitWebDriver on 127.0.0.1:{h.port}", flush=True)
        try:
            for road in (road_idle, road_sign, road_error):
                road(h, opts)
            wait_agent_gone(h, opts.identifier)
        except (AssertionError, WebDriverError) as e:
            print(f"demo: FAILED: {e}", file=sys.stderr)
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

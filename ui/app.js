// Korvel Signing Agent: the script of the window's page. It holds no network, token or policy
// logic: it calls the agent's commands through the shell's global object and shows the answers.
//
// Everything that comes from outside (service names, certificate names, token labels, paths,
// error messages) is set as text (textContent), never as markup. The PIN leaves the page only in
// the `sign` call: the form is never submitted by the browser, and the field is emptied on every
// path.
"use strict";

// Where the agent is published (named in the help text of "agent_outdated"); a deployment
// setting.
const DOWNLOAD_URL = "https://assinatura.korvel.com.br/agent";

const HINTS = Object.freeze({
  invalid_response:
    "O servidor respondeu em um formato que este Agent não entende. Pode ser uma versão diferente do Korvel: mande o arquivo de log ao suporte.",
  request_expired: "Volte ao Korvel e clique em Assinar de novo: a operação expirou.",
  request_closed: "Esta operação já foi concluída ou cancelada. Volte ao Korvel e comece outra.",
  invalid_token: "O pedido não é válido. Volte ao Korvel e clique em Assinar de novo.",
  agent_outdated: `Baixe a versão mais recente do Korvel Signing Agent em ${DOWNLOAD_URL}.`,
  origin_not_allowed: "O Agent só conversa com servidores Korvel por HTTPS.",
  no_token: "Conecte o token ou cartão e tente de novo a partir do Korvel.",
  module_not_found: "Instale o driver do seu token (SafeNet, Watchdata, …) e tente de novo.",
  pin_locked: "Desbloqueie o PIN com o software do fabricante do token.",
  token_removed: "O token foi removido. Conecte-o e comece de novo a partir do Korvel.",
  network: "Verifique a conexão com a internet e se o servidor está acessível.",
});

const NOT_GIVEN = "(não informado)";

// ---- State of the page -------------------------------------------------------------------

// The open operation, or null: { origin, info, certs, selectedId, prepared } as the page sees
// it, plus the page's own bookkeeping (url, operation, busy, originDecided, canSign). Every step
// of an operation keeps the object it started with and stops as soon as `current` is another
// one, so a late answer of a replaced or cancelled operation never changes the screen; and every
// command of an operation carries the number open_request gave it, so that the agent never
// applies it to another.
let current = null;
// A launch link that arrived while a confirmed signature was under way: started once the
// signature has its answer, so that the signature the user confirmed is never cancelled.
let deferredLink = null;
let atualizacao = null; // the update found by the start's check, or null
let esperandoToken = false; // true while the token-wait loop runs
let logPath = "";
const screens = ["idle", "origin", "token", "loading", "request", "done", "error"];
let diagRun = 0; // the latest renderIdle's diagnostics call; older answers are dropped

// ---- The shell ---------------------------------------------------------------------------

// The shell's global object; absent when the page is opened in an ordinary browser.
const shell = window.__KORVEL__ || null;

function invoke(command, args) {
  if (!shell) return Promise.reject("o Korvel Signing Agent não está disponível");
  return shell.invoke(command, args || {});
}

function listen(event, handler) {
  if (!shell) return Promise.reject("o Korvel Signing Agent não está disponível");
  return shell.event.listen(event, handler);
}

// ---- Shared pieces -----------------------------------------------------------------------

const $ = (id) => document.getElementById(id);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// An element with the given class (if any) and children (texts become text nodes).
function el(tag, className, ...children) {
  const e = document.createElement(tag);
  if (className) e.className = className;
  for (const child of children) {
    if (child === null || child === undefined || child === false) continue;
    e.append(typeof child === "string" ? document.createTextNode(child) : child);
  }
  return e;
}

// An outside text isolated from its neighbours, so that a right-to-left name does not reorder
// the punctuation around it.
function bidi(text, className) {
  return el("bdi", className, text === undefined || text === null ? "" : String(text));
}

// A command error is a { code, message, reason } object; errors raised by the shell before a
// command runs are plain text.
function describeError(err) {
  if (err && typeof err === "object" && typeof err.message === "string" && err.message !== "") {
    return { message: err.message, code: err.code || "", reason: err.reason || "" };
  }
  return { message: String(err), code: "", reason: "" };
}

// The help text of a reason or code; only the table's own keys count.
function hintFor(key) {
  return typeof key === "string" && Object.hasOwn(HINTS, key) ? HINTS[key] : "";
}

// The agent's message for a locked PIN carries the advice of the help text already: it is said
// once.
const ADVICE_IN_MESSAGE = Object.freeze({ pin_locked: /desbloqueie/i });
function saysAlready(message, key) {
  return Object.hasOwn(ADVICE_IN_MESSAGE, key) && ADVICE_IN_MESSAGE[key].test(message);
}

// Says a text through the page's live region (screen readers).
function announce(text) {
  const region = $("announce");
  region.textContent = "";
  // A separate task, so that the same text said twice is still a change.
  setTimeout(() => {
    region.textContent = text;
  }, 50);
}

function clearPin() {
  $("pin").value = "";
}

function visibleScreen() {
  return screens.find((s) => !$(`screen-${s}`).hidden) || null;
}

// Makes the named screen the only visible one. When the screen changes, the focus moves to
// `focusTarget` when given, else to its heading (or to the loading screen itself), so that
// keyboard and screen-reader users follow.
function show(name, focusTarget) {
  cancelPendingLoading();
  const before = visibleScreen();
  for (const s of screens) $(`screen-${s}`).hidden = s !== name;
  if (name !== "request") clearPin();
  if (before === name) return;
  const section = $(`screen-${name}`);
  $("app").scrollTop = 0;
  // Without scrolling: a target in the bar at the bottom (the PIN) is in sight already, and the
  // top of the screen (what is to be signed) stays in sight.
  if (focusTarget) focusTarget.focus({ preventScroll: true });
  else (section.querySelector("h1") || section).focus({ preventScroll: true });
}

// An answer that comes within this time goes straight to its screen, without a flash of a
// waiting screen before it.
const QUICK_ANSWER_MS = 150;
let pendingLoading = null;

function cancelPendingLoading() {
  if (pendingLoading === null) return;
  clearTimeout(pendingLoading);
  pendingLoading = null;
}

// Shows the loading screen with `text`. Over the idle screen, which holds no operation and
// nothing of one to click, it appears only once the wait lasts QUICK_ANSWER_MS; from any other
// screen at once, so that nothing of an earlier step stays on screen.
function setLoading(text) {
  $("loading-text").textContent = text || "Carregando…";
  if (pendingLoading !== null) return;
  if (visibleScreen() !== "idle") {
    show("loading");
    return;
  }
  pendingLoading = setTimeout(() => {
    pendingLoading = null;
    show("loading");
  }, QUICK_ANSWER_MS);
}

function showError(err) {
  const e = describeError(err);
  $("error-text").textContent = e.message;
  const lines = [];
  const hint = hintFor(e.reason) || hintFor(e.code);
  if (hint && !saysAlready(e.message, e.reason || e.code)) lines.push(hint);
  if (logPath) lines.push(`Detalhes para o suporte: ${logPath}`);
  $("error-hint").textContent = lines.join("\n");
  show("error", $("btn-close-error"));
  announce(e.message);
}

async function closeWindow() {
  try {
    await shell.window.getCurrent().close();
  } catch (_) {
    // Not in the agent's window (or it is already closing): nothing to do.
  }
}

// ---- Signing operation -------------------------------------------------------------------

function newOperation(url) {
  return {
    url,
    operation: undefined, // the agent's number for it, from open_request
    origin: null,
    info: null,
    certs: [],
    selectedId: null,
    signingId: null, // the certificate the agent holds for this operation, once chosen
    busy: false,
    originDecided: false,
    canSign: false,
  };
}

async function start(url) {
  if (current && current.busy) {
    deferredLink = url;
    return;
  }
  // The same link again (a double click, a browser that asks twice) for the operation on
  // screen: nothing changes. After an error it is a new attempt.
  if (current && current.url === url && visibleScreen() !== "error") return;
  const op = newOperation(url);
  current = op;
  esperandoToken = false;
  // The command goes out first; the page changes while the agent works.
  const opening = invoke("open_request", { url });
  $("sign-error").hidden = true;
  setBusy(false);
  setLoading("Verificando o pedido…");
  try {
    const opened = await opening;
    if (op !== current) return;
    op.operation = opened.operation;
    op.origin = opened.origin;
    if (opened.origin_known === false) {
      $("origin-unknown").textContent = op.origin;
      show("origin");
      return;
    }
  } catch (err) {
    if (op === current) showError(err);
    return;
  }
  await loadRequest(op);
}

// "Confiar e continuar": the origin is remembered only when the box is ticked; otherwise it is
// trusted for this operation alone.
async function acceptOrigin() {
  const op = current;
  if (!op || op.originDecided || visibleScreen() !== "origin") return;
  op.originDecided = true;
  setLoading("Carregando a operação…");
  if ($("origin-remember").checked && op.origin) {
    try {
      await invoke("trust_origin", { origin: op.origin });
    } catch (err) {
      console.error("trust_origin:", err);
    }
    if (op !== current) return;
  }
  await loadRequest(op);
}

function nameOrNotGiven(part) {
  const name = part && typeof part.name === "string" ? part.name : "";
  return name === "" ? NOT_GIVEN : name;
}

async function loadRequest(op) {
  // The certificate listing is local and needs nothing of the request: it goes out beside the
  // fetch, and its answer is shown once the request is.
  const fetching = invoke("fetch_request", { operation: op.operation });
  const listing = invoke("list_certificates");
  listing.catch(() => {}); // a failure is shown by loadCertificates, or not at all
  setLoading("Carregando a operação…");
  let info;
  try {
    info = await fetching;
  } catch (err) {
    if (op === current) showError(err);
    return;
  }
  if (op !== current) return;
  info = info && typeof info === "object" ? info : {};
  op.info = info;

  $("req-origin").textContent = op.origin || "";
  let documentText = nameOrNotGiven(info.document);
  const version = info.document ? info.document.version_number : null;
  if (version !== undefined && version !== null && version !== 0) {
    documentText += ` (versão ${version})`;
  }
  $("req-document").textContent = documentText;
  $("req-project").textContent = nameOrNotGiven(info.project);
  $("req-user").textContent = nameOrNotGiven(info.user);
  const meaning = typeof info.meaning === "string" ? info.meaning : "";
  $("req-meaning").textContent = meaning;
  $("req-meaning").hidden = meaning === "";
  $("req-meaning-label").hidden = meaning === "";

  // A quick listing is waited for, so that the request appears with its certificates instead of
  // "Procurando…" replaced a moment later; a slower one shows the request with that text first.
  const settled = await Promise.race([
    listing.then(() => true, () => true),
    sleep(QUICK_ANSWER_MS).then(() => false),
  ]);
  if (op !== current) return;
  $("sign-error").hidden = true;
  clearPin();
  if (!settled) show("request");
  await loadCertificates(op, listing);
}

function setSignable(op, yes) {
  op.canSign = yes;
  if (op === current && !op.busy) $("btn-sign").disabled = !yes;
}

// Whether a certificate names its holder's document (CPF or CNPJ).
function hasDocument(cert) {
  return cert.document !== undefined && cert.document !== null && cert.document !== "";
}

// "Assinar com: holder · kind · document" above the PIN, for the selected certificate; hidden
// while none is selected.
function showChosen(op) {
  const line = $("cert-chosen");
  const cert = op.certs.find((c) => String(c.id) === op.selectedId && canSign(c));
  $("pin-final-try").hidden = !(cert && cert.user_pin_final_try === true);
  if (!cert) {
    line.replaceChildren();
    line.hidden = true;
    return;
  }
  // The holder alone does not tell two certificates of one person apart: the issuer and the
  // validity do, as in the entry.
  line.replaceChildren(el("span", "muted", "Assinar com:"), " ", bidi(cert.name, "cert-name"),
                       " · ", el("span", "nowrap", String(cert.kind ?? "")));
  if (hasDocument(cert)) {
    line.append(" · ", bidi(cert.document));
  }
  line.append(" · ", bidi(cert.issuer), " · válido até ", bidi(cert.not_after, "nowrap"));
  // The test-token warning above may be scrolled under the form; the mark stays in sight.
  if (cert.test_only === true) line.append(" ", el("span", "badge badge-test", "token de teste"));
  line.hidden = false;
}

// Whether a certificate can sign: within its validity, on a token whose PIN is not locked.
function canSign(cert) {
  return cert.valid === true && cert.user_pin_locked !== true;
}

// Scrolls the request screen just enough that `element` is not under the PIN form, which stays
// at the bottom of the window.
function revealAboveForm(element) {
  const under = element.getBoundingClientRect().bottom - $("sign-form").getBoundingClientRect().top;
  if (under > 0) $("app").scrollTop += under + 8;
}

// Scrolls the request screen so that `entry` lies wholly between the top of the main area and
// the PIN form (the browser's own scrolling into view does not know the form covers the
// bottom).
function revealEntry(entry) {
  const main = $("app");
  const top = main.getBoundingClientRect().top + 8;
  const bottom = $("sign-form").getBoundingClientRect().top - 8;
  const r = entry.getBoundingClientRect();
  if (r.top < top) main.scrollTop -= top - r.top;
  else if (r.bottom > bottom) main.scrollTop += Math.min(r.bottom - bottom, r.top - top);
}

// The entry that holds the focus, or else the selected one, in sight: now and once the
// browser's own scrolling for a focus change is done.
function revealCurrentEntry() {
  const reveal = () => {
    const list = $("cert-list");
    const focused = document.activeElement && document.activeElement.closest("label.cert");
    const entry =
      focused && list.contains(focused) ? focused : list.querySelector(".cert.selected");
    if (entry && visibleScreen() === "request") revealEntry(entry);
  };
  reveal();
  requestAnimationFrame(reveal);
}

const NO_CERTIFICATE_PIN_LOCKED =
  "Nenhum certificado disponível para assinar: o PIN do token está bloqueado. Desbloqueie o PIN " +
  "com o software do fabricante do token ou conecte outro token.";
const NO_VALID_CERTIFICATE =
  "Nenhum certificado válido para assinar: os certificados encontrados estão expirados ou ainda " +
  "não são válidos. Conecte um token com um certificado dentro da validade ou renove o seu " +
  "certificado.";

// With no certificate that can sign, the PIN field is empty and closed to typing (a PIN typed
// there could go nowhere); it opens again with the next list that has one.
function setPinOpen(open) {
  const field = $("pin");
  if (!open) clearPin();
  field.disabled = !open;
}

// `listing`: the list_certificates call already under way, if any.
async function loadCertificates(op, listing) {
  const answer = listing || invoke("list_certificates");
  const list = $("cert-list");
  list.replaceChildren(el("p", "muted", "Procurando certificados no token…"));
  $("cert-hint").textContent = "";
  $("cert-count").textContent = "";
  setSignable(op, false);
  op.certs = [];
  $("cert-locked").hidden = true;
  showChosen(op);
  setPinOpen(true);
  let certs;
  try {
    certs = await answer;
  } catch (err) {
    if (op !== current) return;
    const e = describeError(err);
    if (e.code === "no_token" || e.code === "module_not_found") {
      esperarToken(op);
      return;
    }
    list.replaceChildren(el("div", "card error-card", e.message));
    $("cert-hint").textContent = hintFor(e.code);
    setSignable(op, false);
    show("request");
    announce(e.message);
    return;
  }
  if (op !== current) return;
  if (!Array.isArray(certs) || certs.length === 0) {
    esperarToken(op);
  } else {
    mostrarCertificados(op, certs);
  }
}

// One selectable entry of the certificate list.
function certEntry(op, cert) {
  const valid = canSign(cert);
  const radio = el("input");
  radio.type = "radio";
  radio.name = "cert";
  radio.value = String(cert.id);
  radio.disabled = !valid;
  radio.addEventListener("change", () => {
    if (!radio.checked || op !== current) return;
    // While a signature is under way, and once the agent holds a certificate for this
    // operation, the selection stays where it is.
    if (op.busy || op.signingId) {
      select(op.signingId || op.selectedId);
      return;
    }
    select(radio.value);
  });

  const first = el("span", "cert-line cert-title", bidi(cert.name, "cert-name"), " ",
                   el("span", "muted nowrap", String(cert.kind ?? "")));
  if (cert.test_only === true) first.append(el("span", "badge badge-test", "token de teste"));

  const second = el("span", "cert-line");
  if (hasDocument(cert)) {
    second.append(bidi(cert.document), " · ");
  }
  second.append(bidi(cert.issuer), " · válido até ", bidi(cert.not_after, "nowrap"));
  if (!valid && cert.not_yet_valid === true) {
    // Not expired: its validity begins later (a wrong clock, or a certificate just issued).
    second.append(" · ", el("span", "expired", "ainda não válido"));
    if (typeof cert.not_before === "string" && cert.not_before !== "") {
      second.append(" (a partir de ", bidi(cert.not_before, "nowrap"), ")");
    }
  } else if (cert.valid !== true) {
    second.append(" · ", el("span", "expired", "expirado"));
  }
  if (cert.user_pin_locked === true) {
    second.append(" · ", el("span", "expired", "PIN do token bloqueado"));
  }

  const third = el("span", "cert-line", bidi(cert.token_label), " · ", bidi(cert.module));

  const entry = el("label", valid ? "cert" : "cert disabled", radio,
                   el("span", "cert-text", first, second, third));
  entry.dataset.id = radio.value;
  return entry;
}

// How many certificates there are to choose from, beside the list's heading (the hint below the
// list may be out of sight).
function countText(certs) {
  if (certs.length < 2) return "";
  const usable = certs.filter(canSign).length;
  if (usable === certs.length) return `${certs.length} certificados para escolher`;
  return `${certs.length} certificados, ${usable} ${usable === 1 ? "pode" : "podem"} assinar`;
}

// The list is built before the screen is shown, so that the page is laid out once, with the
// focus on the PIN.
function mostrarCertificados(op, certs) {
  op.certs = certs;
  $("cert-hint").textContent = "";
  const list = $("cert-list");
  list.replaceChildren(...certs.map((c) => certEntry(op, c)));

  // The certificate chosen first stays the one that signs (see submitSign); before that, the
  // first valid one is selected.
  const firstValid = certs.find(canSign);
  op.selectedId = null;
  $("cert-locked").hidden = true;
  if (firstValid) select(String(firstValid.id));
  showChosen(op);
  setSignable(op, !!firstValid);
  setPinOpen(!!firstValid);

  $("cert-count").textContent = countText(certs);
  if (!firstValid) {
    // Nothing can sign: the hint says why (before the test-token warning, which would not).
    const why = certs.some((c) => c.valid === true) ? NO_CERTIFICATE_PIN_LOCKED
                                                     : NO_VALID_CERTIFICATE;
    $("cert-hint").textContent = why;
    show("request", $("btn-cancel"));
    // Also when the request was on screen already (a slow listing).
    $("btn-cancel").focus({ preventScroll: true });
    revealAboveForm($("cert-hint"));
    announce(why);
    return;
  }
  if (certs.some((c) => c.test_only === true)) {
    $("cert-hint").textContent =
      "Atenção: este é um token de teste. A assinatura não terá validade jurídica.";
  } else if (certs.length > 1) {
    $("cert-hint").textContent = "Escolha o certificado com o qual deseja assinar.";
  }
  show("request", $("pin"));
  $("pin").focus({ preventScroll: true });
  revealCurrentEntry();
}

// Once the agent holds a certificate for the operation, the list stays on it: the other entries
// can no longer be selected, and a line by the PIN says how to sign with another one.
function keepChoice(op, id) {
  op.signingId = id;
  select(id);
  for (const entry of $("cert-list").querySelectorAll("label.cert")) {
    if (entry.dataset.id === id) continue;
    entry.querySelector("input").disabled = true;
    entry.classList.add("locked");
  }
  $("cert-locked").hidden = false;
  revealCurrentEntry();
}

function select(id) {
  if (current) current.selectedId = id;
  for (const entry of $("cert-list").querySelectorAll("label.cert")) {
    const on = entry.dataset.id === id;
    entry.querySelector("input").checked = on;
    entry.classList.toggle("selected", on);
  }
  if (current) showChosen(current);
  revealCurrentEntry();
}

// Waits for a token: every 2 s the modules are dropped and the certificates listed again, until
// certificates appear, another error comes, the user cancels or another operation starts.
async function esperarToken(op) {
  const loop = {};
  op.waitLoop = loop;
  esperandoToken = true;
  const running = () => esperandoToken && op === current && op.waitLoop === loop;
  const hint = $("token-hint");
  hint.textContent = "Procurando…";
  show("token");
  let tentativas = 0;
  let driverMissing = false;
  while (running()) {
    await sleep(2000);
    if (!running()) return;
    tentativas += 1;
    let certs;
    try {
      certs = await invoke("rescan_certificates");
    } catch (err) {
      if (!running()) return;
      const e = describeError(err);
      if (e.code === "module_not_found") {
        hint.textContent =
          "Nenhum driver de token encontrado nesta máquina. Instale o software do fabricante do seu token.";
        if (!driverMissing) announce(hint.textContent);
        driverMissing = true;
      } else if (e.code === "no_token") {
        hint.textContent = `Procurando… (${tentativas})`;
        driverMissing = false;
      } else {
        esperandoToken = false;
        showError(err);
        return;
      }
      continue;
    }
    if (!running()) return;
    if (Array.isArray(certs) && certs.length > 0) {
      esperandoToken = false;
      mostrarCertificados(op, certs);
      return;
    }
    hint.textContent = `Procurando… (${tentativas})`;
    driverMissing = false;
  }
}

// Busy while a signature is under way: both form buttons disabled and nothing can be typed.
function setBusy(on) {
  const op = current;
  $("btn-cancel").disabled = on;
  $("btn-sign").disabled = on || !(op && op.canSign);
  $("btn-sign").textContent = on ? "Assinando…" : "Assinar";
  $("pin").readOnly = on;
  $("sign-form").setAttribute("aria-busy", on ? "true" : "false");
  if (!on) clearPin();
}

function statusWord(status) {
  if (status === undefined || status === null) return "";
  const words = { valid: "válida", invalid: "INVÁLIDA", indeterminate: "indeterminada" };
  return Object.hasOwn(words, status) ? words[status] : String(status);
}

function showDone(op, completed) {
  const signature = (completed && completed.signature) || {};
  const sequence = signature.sequence ? String(signature.sequence) : "";
  let signer = signature.signer_name;
  if (typeof signer !== "string" || signer === "") {
    const user = op.info && op.info.user;
    signer = user && typeof user.name === "string" ? user.name : "";
  }
  const word = statusWord(signature.validation_status);
  $("done-update").hidden = atualizacao === null;
  $("done-text").textContent =
    `Assinatura ${sequence} de ${signer} registrada (validação ${word}).`;
  // The focus on "Fechar", as a dialog's default button: Enter closes.
  show("done", $("btn-close-done"));
  announce($("done-text").textContent);
}

// Said by the field when "Assinar" finds it empty (instead of the browser's own bubble).
const EMPTY_PIN = "Digite o PIN do token.";

// The form's submit, by the button or the Enter key.
async function submitSign(event) {
  // Never the browser's own submission: the PIN must not reach a URL or a request.
  event.preventDefault();
  const op = current;
  const field = $("pin");
  if (!op || op.busy || visibleScreen() !== "request") return;
  if (!op.selectedId || !op.canSign) return;
  if (field.value === "") {
    showSignError(EMPTY_PIN);
    field.focus();
    return;
  }
  const pin = field.value;
  $("sign-error").hidden = true;
  op.busy = true;
  setBusy(true);
  field.value = "";
  try {
    if (!op.prepared) {
      const certId = op.selectedId;
      const prepared = await invoke("choose_certificate", { certId, operation: op.operation });
      if (op !== current) return;
      op.prepared = prepared;
      // The agent now holds this certificate and the bytes to sign were made for it: it is the
      // one that signs in this operation, whatever the list shows.
      keepChoice(op, certId);
    }
    const completed = await invoke("sign", { pin, operation: op.operation });
    if (op !== current) return;
    showDone(op, completed);
  } catch (err) {
    if (op !== current) return;
    const e = describeError(err);
    if (e.code === "pin_incorrect") {
      showSignError(e.message);
      field.focus();
    } else if (e.code === "certificate_not_found" || e.code === "no_private_key") {
      delete op.prepared;
      op.signingId = null;
      showSignError(e.message);
      await loadCertificates(op);
    } else {
      showError(err);
    }
  } finally {
    op.busy = false;
    if (op === current) setBusy(false);
    else clearPin();
    if (deferredLink !== null) {
      const link = deferredLink;
      deferredLink = null;
      start(link);
    }
  }
}

function showSignError(message) {
  const box = $("sign-error");
  box.textContent = message;
  box.hidden = false;
  revealCurrentEntry();
}

// "Cancelar" (and "Fechar" of the error screen): the window closes at once. The cancellation
// goes out first; the agent answers it without waiting for the service and tells the service
// before it ends, within its own bound. A launch link that arrives meanwhile keeps the window.
async function cancelFlow() {
  if (current && current.busy) return;
  const op = current;
  current = null;
  esperandoToken = false;
  // A second click finds no operation: its cancellation is already on its way.
  if (op) {
    invoke("cancel", { operation: op.operation }).catch(() => {
      // The operation may already be gone.
    });
  }
  await closeWindow();
  if (current !== null) return;
  renderIdle();
}

// ---- Idle screen and update offers -------------------------------------------------------

function diagRow(subject, state, stateClass) {
  return el("div", "diag-row", subject, el("span", stateClass, state));
}

function diagRows(d) {
  const rows = [];
  const list = (v) => (Array.isArray(v) ? v : []);
  const modules = list(d.modules);
  const tokens = list(d.tokens);
  for (const m of list(d.missing)) {
    rows.push(diagRow(el("span", null, bidi(m.path), " ", el("span", "muted", `(${m.source})`)),
                      "caminho não encontrado", "diag-bad"));
  }
  if (modules.length === 0) {
    rows.push(diagRow(el("span", null, "Nenhum driver de token encontrado"),
                      "instale o driver do fabricante", "diag-bad"));
  }
  for (const m of modules) {
    // A module that could not be loaded is not "carregado": its failure row below says why.
    if (m.loaded === false) continue;
    const subject = el("span", null, bidi(m.name));
    // A configured module is named by where it was configured, not by its file: the path
    // follows.
    if (String(m.name ?? "").startsWith("configurado") && typeof m.path === "string" &&
        m.path !== "") {
      subject.append(" ", el("span", "muted", bidi(m.path)));
    }
    if (m.test_only === true) subject.append(" ", el("em", null, "(teste)"));
    rows.push(diagRow(subject, "driver carregado", "diag-ok"));
  }
  if (modules.length > 0 && tokens.length === 0) {
    rows.push(diagRow(el("span", null, "Nenhum token conectado"),
                      "conecte o token USB ou cartão", "muted"));
  }
  for (const t of tokens) {
    if (t.error !== undefined && t.error !== null) {
      rows.push(diagRow(el("span", null, bidi(t.module_name)), String(t.error), "diag-bad"));
      continue;
    }
    const subject = el("span", null, bidi(t.label), " ",
                       el("span", "muted", "(", bidi(t.manufacturer), " ", bidi(t.model), ")"));
    let note = "";
    if (t.user_pin_locked === true) note = " · PIN bloqueado";
    else if (t.user_pin_final_try === true) note = " · última tentativa de PIN";
    rows.push(diagRow(subject, `${t.certificates ?? 0} certificado(s)${note}`,
                      t.user_pin_locked === true ? "diag-bad" : "diag-ok"));
  }
  return rows;
}

async function renderIdle() {
  show("idle");
  const run = ++diagRun;
  const diag = $("diag");
  let d;
  try {
    d = await invoke("diagnostics");
  } catch (err) {
    if (run !== diagRun) return;
    diag.textContent = describeError(err).message;
    diag.classList.add("muted");
    return;
  }
  if (run !== diagRun) return;
  diag.replaceChildren(...diagRows(d || {}));
  diag.classList.remove("muted");
  const lines = [];
  if (d && d.config_path !== null && d.config_path !== undefined) {
    lines.push(`Configuração: ${d.config_path}`);
  }
  if (logPath) lines.push(`Log (mande ao suporte se algo falhar): ${logPath}`);
  $("diag-config").textContent = lines.join("\n");
  // In the same picture as the rows: laying the copies out makes the page draw itself whole
  // again, which must not change the idle screen after it is complete.
  prepareScreens();
}

// The first showing of a screen pays for its fonts, text shaping and form controls (tens of
// milliseconds), which a launch link handed to a running agent would wait for. So, when the
// idle screen is complete, copies of the screens a link brings up (with one certificate entry)
// are laid out out of sight, in a contained stage outside the page's flow, and dropped again in
// the same task.
const LINK_SCREENS = ["loading", "origin", "request", "token"];
let screensPrepared = false;
function prepareScreens() {
  if (screensPrepared || current !== null || visibleScreen() !== "idle") return;
  screensPrepared = true;
  const stage = el("div", "offstage");
  stage.setAttribute("aria-hidden", "true");
  stage.inert = true;
  for (const name of LINK_SCREENS) {
    const section = $(`screen-${name}`);
    const copy = section.cloneNode(true);
    copy.hidden = false;
    stage.append(copy);
  }
  const sample = {
    id: "", name: "-", kind: "-", valid: false, test_only: true, document: "-", issuer: "-",
    not_after: "-", token_label: "-", module: "-",
  };
  const list = stage.querySelector(".cert-list");
  if (list) list.replaceChildren(certEntry(newOperation(), sample));
  document.body.append(stage);
  void stage.offsetHeight; // the layout itself
  stage.remove();
}

async function checkUpdate() {
  let u;
  try {
    u = await invoke("check_update");
  } catch (_) {
    return; // no endpoint or no network is no reason to bother the user
  }
  if (!u || typeof u !== "object") return;
  atualizacao = u;
  const text = `${u.version} (instalada: ${u.current_version})`;
  $("update-version").textContent = text;
  $("done-update-version").textContent = text;
  $("update-notes").textContent = typeof u.notes === "string" ? u.notes : "";
  $("update-box").hidden = false;
}

const UPDATE_AFTER_OPERATION =
  "Atualização instalada: o Agent será reiniciado quando a operação em andamento terminar.";

// Both update buttons: "Baixando…" while the update installs; on success the agent restarts and
// this page goes away with it, on failure `failed` shows the message. When an operation is open
// the restart waits for it to end: the notice goes beside the version in the top bar, which
// every screen shows.
async function installUpdate(button, failed) {
  if (button.disabled) return;
  button.disabled = true;
  button.textContent = "Baixando…";
  try {
    const answer = await invoke("install_update");
    if (answer && answer.restart === "after_operation") {
      button.textContent = "Instalada";
      const version = $("agent-version");
      version.textContent = `${version.textContent.split(" · ")[0]} · ${UPDATE_AFTER_OPERATION}`;
      announce(UPDATE_AFTER_OPERATION);
    }
  } catch (err) {
    const message = describeError(err).message;
    failed(message);
    announce(message);
  }
}

// A button that offers another attempt takes the focus back when the focus was lost with its
// disabling (it dropped to the page body) and its screen is still on view.
function offerRetry(button) {
  button.disabled = false;
  button.textContent = "Tentar de novo";
  const active = document.activeElement;
  if ((active === null || active === document.body || active === button) &&
      button.getClientRects().length > 0) {
    button.focus({ preventScroll: true });
  }
}

// The idle screen's button: on failure the message goes under the version and the button
// offers another attempt.
function installFromIdle() {
  const button = $("btn-update");
  installUpdate(button, (message) => {
    // Beside the notes, as an error.
    const line = $("update-error");
    line.textContent = message;
    line.hidden = false;
    offerRetry(button);
  });
}

// The done screen's button: on failure the message goes under the version and the button
// offers another attempt, with the focus on it.
function installFromDone() {
  const button = $("btn-update-done");
  installUpdate(button, (message) => {
    const line = $("done-update-error");
    line.textContent = message;
    line.hidden = false;
    offerRetry(button);
  });
}

// ---- Start of the page -------------------------------------------------------------------

// The keys a dialog has: Escape cancels where there is "Cancelar" (and closes the done and error
// screens); Enter on a certificate goes on to the PIN.
function onKey(event) {
  if (event.defaultPrevented || event.isComposing) return;
  if (event.key === "Escape") {
    const button = {
      origin: "origin-reject", token: "token-cancel", request: "btn-cancel",
      done: "btn-close-done", error: "btn-close-error",
    }[visibleScreen()];
    if (button && !$(button).disabled) {
      event.preventDefault();
      $(button).click();
    }
  } else if (event.key === "Enter" && event.target instanceof Element &&
             event.target.matches("#cert-list input")) {
    event.preventDefault();
    if (!$("pin").disabled) $("pin").focus();
  }
}

async function init() {
  $("sign-form").addEventListener("submit", submitSign);
  document.addEventListener("keydown", onKey);
  // Whether the user moves with the keys (focus rings on the list's entries) or the pointer:
  // the browser does not count the arrow keys in a radio group as moving the focus by keys.
  document.addEventListener("keydown", () => document.body.classList.add("by-keys"), true);
  document.addEventListener("pointerdown", () => document.body.classList.remove("by-keys"), true);
  $("cert-list").addEventListener("focusin", revealCurrentEntry);
  // The form grows with the error line or the warning, the window may be made smaller: the
  // entry stays above the form.
  const keepInSight = new ResizeObserver(() => {
    if (visibleScreen() === "request") revealCurrentEntry();
  });
  keepInSight.observe($("sign-form"));
  keepInSight.observe($("app"));
  $("pin").addEventListener("input", () => {
    if ($("sign-error").textContent === EMPTY_PIN) $("sign-error").hidden = true;
  });
  $("btn-cancel").addEventListener("click", cancelFlow);
  $("origin-reject").addEventListener("click", cancelFlow);
  $("origin-accept").addEventListener("click", acceptOrigin);
  $("token-cancel").addEventListener("click", () => {
    esperandoToken = false;
    cancelFlow();
  });
  $("btn-close-done").addEventListener("click", closeWindow);
  $("btn-close-error").addEventListener("click", cancelFlow);
  $("btn-update").addEventListener("click", installFromIdle);
  $("btn-update-done").addEventListener("click", installFromDone);

  try {
    const info = await invoke("agent_info");
    $("agent-version").textContent = `versão ${info.version}`;
    $("dev-badge").hidden = info.dev !== true;
    logPath = typeof info.log_path === "string" ? info.log_path : "";
  } catch (_) {
    // Without the agent's data the page still works; nothing is shown.
  }

  // A link that arrives between the start of listening and the take below is both announced
  // and pending: it starts one operation, not two (a second open_request of the same link
  // would cancel the first on the service).
  let startedByEvent = null;
  try {
    await listen("korvel://open-url", (event) => {
      startedByEvent = event.payload;
      start(event.payload);
    });
  } catch (err) {
    console.error("listen:", err);
  }

  checkUpdate();

  try {
    const url = await invoke("take_pending_url");
    // Any text is a link, the empty one too: open_request judges it.
    if (typeof url === "string") {
      if (url !== startedByEvent) start(url);
    } else if (current === null) {
      renderIdle();
    }
  } catch (err) {
    console.error("take_pending_url:", err);
    if (current === null) renderIdle();
  }
  startedByEvent = null;
}

document.addEventListener("DOMContentLoaded", init);

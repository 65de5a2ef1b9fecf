// Korvel Signing Agent: the script of the window's page. It holds no network, token or policy
// logic: it calls the agent's commands through the shell's global object and shows the answers.
"use strict";

// Where the agent is published (named in the help text of "agent_outdated"); a deployment
// setting.
const DOWNLOAD_URL = "https://assinatura.korvel.com.br/agent";

const HINTS = {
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
};

// ---- State of the page -------------------------------------------------------------------

let current = null; // the open operation: { origin, info, certs, selectedId, prepared }
let atualizacao = null; // the update found by the start's check, or null
let esperandoToken = false; // true while the token-wait loop runs
let logPath = "";
const screens = ["idle", "origin", "token", "loading", "request", "done", "error"];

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

function esc(text) {
  if (text === undefined || text === null) return "";
  return String(text)
    .replace(/&/g, "&amp;")
    .replace(/</g, "&lt;")
    .replace(/>/g, "&gt;")
    .replace(/"/g, "&quot;")
    .replace(/'/g, "&#39;");
}

// A command error is a { code, message, reason } object; errors raised by the shell before a
// command runs are plain text.
function describeError(err) {
  if (err && typeof err === "object" && typeof err.message === "string" && err.message !== "") {
    return { message: err.message, code: err.code || "", reason: err.reason || "" };
  }
  return { message: String(err), code: "", reason: "" };
}

function show(name) {
  for (const s of screens) $(`screen-${s}`).hidden = s !== name;
}

function setLoading(text) {
  $("loading-text").textContent = text || "Carregando…";
  show("loading");
}

function showError(err) {
  const e = describeError(err);
  $("error-text").textContent = e.message;
  const lines = [];
  const hint = HINTS[e.reason] || HINTS[e.code];
  if (hint) lines.push(hint);
  if (logPath) lines.push(`Detalhes para o suporte: ${logPath}`);
  $("error-hint").textContent = lines.join("\n");
  show("error");
}

async function closeWindow() {
  try {
    await shell.window.getCurrent().close();
  } catch (_) {
    // Not in the agent's window (or it is already closing): nothing to do.
  }
}

// ---- Signing operation -------------------------------------------------------------------
// The operation's screens: start, acceptOrigin, loadRequest, loadCertificates,
// mostrarCertificados, select, esperarToken, submitSign, setBusy, cancelFlow.

async function start(url) {
  current = { origin: null, info: null, certs: [], selectedId: null };
  setLoading("Verificando o pedido…");
  void url;
}

async function acceptOrigin() {}

async function submitSign(event) {
  event.preventDefault();
}

async function cancelFlow() {
  try {
    await invoke("cancel");
  } catch (_) {
    // The operation may already be gone.
  }
  await closeWindow();
  renderIdle();
}

// ---- Idle screen and update offers -------------------------------------------------------

function renderIdle() {
  show("idle");
}

async function checkUpdate() {}

async function installUpdate(button) {
  void button;
}

// ---- Start of the page -------------------------------------------------------------------

async function init() {
  $("sign-form").addEventListener("submit", submitSign);
  $("btn-cancel").addEventListener("click", cancelFlow);
  $("origin-reject").addEventListener("click", cancelFlow);
  $("origin-accept").addEventListener("click", acceptOrigin);
  $("token-cancel").addEventListener("click", () => {
    esperandoToken = false;
    cancelFlow();
  });
  $("btn-close-done").addEventListener("click", closeWindow);
  $("btn-close-error").addEventListener("click", cancelFlow);
  $("btn-update").addEventListener("click", () => installUpdate($("btn-update")));
  $("btn-update-done").addEventListener("click", () => installUpdate($("btn-update-done")));

  try {
    const info = await invoke("agent_info");
    $("agent-version").textContent = `versão ${info.version}`;
    $("dev-badge").hidden = info.dev !== true;
    logPath = info.log_path || "";
  } catch (_) {
    // Without the agent's data the page still works; nothing is shown.
  }

  try {
    await listen("korvel://open-url", (event) => start(event.payload));
  } catch (err) {
    console.error("listen:", err);
  }

  checkUpdate();

  try {
    const url = await invoke("take_pending_url");
    // Any text is a link, the empty one too: open_request judges it.
    if (typeof url === "string") {
      start(url);
    } else {
      renderIdle();
    }
  } catch (err) {
    console.error("take_pending_url:", err);
    renderIdle();
  }
}

document.addEventListener("DOMContentLoaded", init);

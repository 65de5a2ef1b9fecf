// A window whose web process ended (it crashed, or went over its memory limit) would otherwise
// stay blank for good, deaf to every later launch link: its page is loaded again. A page that
// keeps ending is not reloaded for ever; the window then says so.

#include <algorithm>

#include "impl.hpp"

namespace korvel_shell {
namespace {

// At most this many reloads within kReloadSpan; one more loss and the page is given up.
constexpr std::size_t kMaxReloads = 3;
constexpr std::chrono::seconds kReloadSpan{60};

const char* reason_text(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
      return "falha do processo";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return "limite de memória";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
      return "encerrado pelo Agent";
  }
  return "motivo desconhecido";
}

// Shown in place of a page that keeps ending. Plain HTML of its own (no script, no bridge): it
// does not depend on the page that failed.
constexpr const char* kGivenUpPage =
    "<!doctype html><html lang=\"pt-BR\"><head><meta charset=\"utf-8\">"
    "<title>Korvel Signing Agent</title></head>"
    "<body style=\"font:14px system-ui,sans-serif;margin:2em;color:#b3261e\">"
    "<h1 style=\"font-size:18px\">A janela do Korvel Signing Agent parou de funcionar</h1>"
    "<p>A página parou várias vezes seguidas e não será carregada de novo. Feche esta janela e "
    "abra o Agent outra vez; se o problema continuar, mande o arquivo de log ao suporte.</p>"
    "</body></html>";

}  // namespace

void Shell::Impl::on_page_lost(WindowState& w, WebKitWebProcessTerminationReason reason) {
  // Ended on purpose, or while the application ends: nothing to bring back.
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API || ending || w.view == nullptr ||
      w.page_given_up) {
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  std::erase_if(w.page_losses, [now](auto at) { return now - at > kReloadSpan; });
  w.page_losses.push_back(now);
  if (w.page_losses.size() > kMaxReloads) {
    w.page_given_up = true;
    g_critical("a página da janela parou %zu vezes em %lld s (%s); ela não será recarregada",
               w.page_losses.size(), static_cast<long long>(kReloadSpan.count()),
               reason_text(reason));
    webkit_web_view_load_html(w.view, kGivenUpPage, nullptr);
    return;
  }
  g_warning("o processo da página terminou (%s); recarregando a página", reason_text(reason));
  if (page_reloaded)
    no_throw("offering the page what it had open", [&] { page_reloaded(w.label); });
  // Out of the signal's emission: the view loads its page again in a new web process.
  post([this, label = w.label] {
    WindowState* win = find_window(label);
    if (win != nullptr && win->view != nullptr && !ending) webkit_web_view_reload(win->view);
  });
}

}  // namespace korvel_shell

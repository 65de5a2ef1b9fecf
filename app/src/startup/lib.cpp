#include "korvel_signing_agent_lib/startup/lib.hpp"

#include <nlohmann/json.hpp>

#include "korvel_sign_core/log.hpp"
#include "korvel_sign_core/service/korvel_client.hpp"
#include "korvel_sign_core/url/url.hpp"
#include "korvel_sign_core/utf8.hpp"
#include "korvel_signing_agent_lib/logging/logging.hpp"

namespace korvel_signing_agent_lib {

namespace log = korvel_sign_core::log;
namespace utf8 = korvel_sign_core::utf8;

AppState::AppState(korvel_sign_core::config::AgentConfig config_,
                   std::shared_ptr<korvel_sign_core::pkcs11::Pkcs11Provider> pkcs11_,
                   std::optional<std::string> pending_url_, bool dev_)
    : config(std::move(config_)),
      provider(pkcs11_),
      pkcs11(std::move(pkcs11_)),
      trust_anchors(std::make_shared<korvel_sign_core::TrustAnchors>()),
      pending_url(std::move(pending_url_)),
      dev(dev_) {}

namespace {

// The log file's path as text, when there is a log folder.
std::optional<std::string> log_file_text() {
  const auto file = logging::file_path();
  if (!file) return std::nullopt;
  return utf8::path_text(*file);
}

// The links parsed as URLs and serialised (the scheme in lower case, among others), or nothing
// when any of them is not a URL.
std::optional<std::vector<std::string>> parse_urls(const std::vector<std::string>& links) {
  std::vector<std::string> urls;
  urls.reserve(links.size());
  for (const auto& link : links) {
    auto parsed = korvel_sign_core::url::Url::parse(link);
    if (!parsed) return std::nullopt;
    urls.push_back(parsed.value().href());
  }
  return urls;
}

// The URLs of a launch-link event's payload, serialised, or nothing when any part of it is not
// a JSON array of URL strings.
std::optional<std::vector<std::string>> read_url_list(std::string_view payload) {
  auto value = nlohmann::json::parse(payload, nullptr, /*allow_exceptions=*/false);
  if (!value.is_array()) return std::nullopt;
  std::vector<std::string> links;
  links.reserve(value.size());
  for (const auto& element : value) {
    if (!element.is_string()) return std::nullopt;
    links.push_back(element.get<std::string>());
  }
  return parse_urls(links);
}

}  // namespace

void setup_app(AppHandle& app, bool dev) {
  app.listen(std::string(kNewUrlEvent), [](AppHandle& handle, std::string_view payload) {
    on_deep_link_urls(handle, payload);
  });

  // The links of this start are read as URLs exactly like those of a later delivery.
  auto current = app.deep_link_current();
  if (!current) {
    log::warn(kLogTarget, "get_current: " + current.error());
  } else if (auto urls = parse_urls(current.value())) {
    for (const auto& url : *urls) handle_launch_url(app, url);
  } else {
    log::warn(kLogTarget, "get_current: a launch link is not a valid URL");
  }

  log::info(kLogTarget, "Korvel Signing Agent iniciado",
            {{"version", kVersion}, {"dev", dev}, {"log", log_file_text()}});

  if (auto state = app.state()) {
    // The modules are loaded while the page loads, so that the idle screen's probing (or a
    // link's listing) finds them ready instead of waiting for the drivers' start.
    app.blocking().submit([modules = state->pkcs11] { modules->load_modules(); });
    // The trust anchors are loaded while the agent waits, so that a link's first service
    // connection does not spend its time on them.
    app.network().submit([anchors = state->trust_anchors] { anchors->load(); });
  }
}

void on_deep_link_urls(AppHandle& app, std::string_view payload) {
  auto urls = read_url_list(payload);
  if (!urls) return;
  for (const auto& url : *urls) handle_launch_url(app, url);
}

void handle_launch_url(AppHandle& app, std::string_view url) {
  if (url.substr(0, kLaunchPrefix.size()) != kLaunchPrefix) {
    log::warn(kLogTarget, "URL ignorado (esquema inesperado)");
    return;
  }
  log::info(kLogTarget, "URL de lançamento recebido");

  if (auto state = app.state()) {
    {
      auto pending = state->pending_url.lock();
      *pending = std::string(url);
    }
    // The HTTPS layer is opened while the page takes the link up, so that its first exchange does
    // not wait for it. Not before a link comes: an agent that only waits does not load it.
    app.network().submit([] { korvel_sign_core::prepare_https(); });
  }

  // A link handed in directly may hold bytes that are not UTF-8; the event carries them
  // replaced, the pending link keeps them as they came.
  auto payload = nlohmann::json(std::string(url))
                     .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (auto sent = app.emit(kOpenUrlEvent, std::move(payload)); !sent) {
    log::warn(kLogTarget, "emit: " + sent.error());
  }
  focus_main_window(app);
}

void focus_main_window(AppHandle& app) {
  if (!app.has_window(kMainWindow)) return;
  app.show_window(kMainWindow);
  app.unminimize_window(kMainWindow);
  app.focus_window(kMainWindow);
}

void on_second_instance(AppHandle& app, const std::vector<std::string>& /*args*/,
                        const std::string& /*cwd*/) {
  focus_main_window(app);
}

}  // namespace korvel_signing_agent_lib

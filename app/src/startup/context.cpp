#include "korvel_signing_agent_lib/startup/context.hpp"

#include <algorithm>
#include <cctype>

#include "korvel_signing_agent_lib/startup/lib.hpp"

namespace korvel_signing_agent_lib {

namespace generated {
// The window icon, decoded at build time.
extern const int kIconWidth;
extern const int kIconHeight;
extern const unsigned char kIconRgba[];
}  // namespace generated

namespace {

constexpr std::string_view kProductName = "Korvel Signing Agent";
constexpr std::string_view kDescription =
    "Korvel Signing Agent \u2014 assinatura digital com certificado A3 (token/cart\u00e3o) para "
    "o Korvel";

bool is_numeric_identifier(std::string_view part) {
  if (part.empty()) return false;
  if (!std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  return part.size() == 1 || part[0] != '0';
}

bool is_dot_separated(std::string_view text, bool numeric_without_zero) {
  if (text.empty()) return false;
  std::size_t start = 0;
  while (true) {
    const auto dot = text.find('.', start);
    const auto part = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (part.empty()) return false;
    const bool alnum = std::all_of(part.begin(), part.end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-';
    });
    if (!alnum) return false;
    const bool digits_only =
        std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (numeric_without_zero && digits_only && !is_numeric_identifier(part)) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

korvel_shell::WindowConfig main_window() {
  korvel_shell::WindowConfig w;
  w.label = std::string(kMainWindow);
  w.page = "index.html";
  w.title = "Korvel \u2014 Assinatura digital";
  w.size = {520, 640};
  w.min_size = korvel_shell::Size{480, 560};
  w.max_size = std::nullopt;
  w.center = true;
  w.resizable = true;
  w.maximizable = true;
  w.minimizable = true;
  w.closable = true;
  w.decorations = true;
  w.visible = true;
  w.focus = true;
  w.fullscreen = false;
  w.maximized = false;
  w.always_on_top = false;
  w.skip_taskbar = false;
  return w;
}

}  // namespace

bool is_semantic_version(std::string_view text) {
  auto core = text;
  std::string_view pre, build;
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    build = core.substr(plus + 1);
    if (!is_dot_separated(build, false)) return false;
    core = core.substr(0, plus);
  }
  if (auto minus = core.find('-'); minus != std::string_view::npos) {
    pre = core.substr(minus + 1);
    if (!is_dot_separated(pre, true)) return false;
    core = core.substr(0, minus);
  }
  int parts = 0;
  std::size_t start = 0;
  while (true) {
    const auto dot = core.find('.', start);
    const auto part = core.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (!is_numeric_identifier(part)) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts == 3;
}

korvel_sign_core::Result<ApplicationContext, std::string> generated_context(
    korvel_shell::EmbeddedFileTable files) {
  ApplicationContext context;
  auto& config = context.shell.config;
  config.product_name = std::string(kProductName);
  config.version = std::string(kVersion);
  config.identifier = KORVEL_APP_IDENTIFIER;
  config.windows.push_back(main_window());
  config.content_security_policy = std::string(kContentSecurityPolicy);
  config.deep_link_schemes = {"korvel-sign"};

  context.plugins["deep-link"]["desktop"]["schemes"] =
      nlohmann::ordered_json::array({"korvel-sign"});
  auto& updater = context.plugins["updater"];
  updater["endpoints"] = nlohmann::ordered_json::array({KORVEL_UPDATER_ENDPOINT});
  updater["pubkey"] = KORVEL_UPDATER_PUBKEY;
  updater["windows"]["installMode"] = "passive";

  if (!is_semantic_version(kVersion)) {
    return korvel_sign_core::unexpected("the version " + std::string(kVersion) +
                                        " is not a semantic version");
  }
  context.package = PackageInfo{std::string(kProductName), std::string(kVersion), KORVEL_AUTHORS,
                                std::string(kDescription), "korvel-signing-agent"};

  context.shell.access = generated::access_control();

  korvel_shell::Icon icon;
  icon.width = generated::kIconWidth;
  icon.height = generated::kIconHeight;
  const auto bytes =
      static_cast<std::size_t>(icon.width) * static_cast<std::size_t>(icon.height) * 4;
  icon.rgba.assign(generated::kIconRgba, generated::kIconRgba + bytes);
  context.shell.default_window_icon = std::move(icon);
  context.shell.files = std::move(files);
  return context;
}

}  // namespace korvel_signing_agent_lib

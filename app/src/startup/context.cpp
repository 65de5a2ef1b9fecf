/*
 * Assembles the application context the shell is built from, out of build-time constants,
 * generated data and the file table the caller hands in. generated_context fills the window and
 * shell configuration, the updater section, the package data, the access rules and the icon, or
 * returns an error when the version does not parse. updater_settings then draws on a finished
 * context, so the endpoint, key and version come from one place.
 */
#include "korvel_signing_agent_lib/startup/context.hpp"

#include "korvel_signing_agent_lib/programs.hpp"
#include "korvel_signing_agent_lib/startup/lib.hpp"
#include "korvel_updater/semver.hpp"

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

korvel_shell::WindowConfig main_window() {
  korvel_shell::WindowConfig w;
  // focus_main_window looks the window up by this same label and does nothing when it finds none.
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

korvel_sign_core::Result<ApplicationContext, std::string> generated_context(
    korvel_shell::EmbeddedFileTable files) {
  ApplicationContext context;
  auto& config = context.shell.config;
  config.product_name = std::string(kProductName);
  config.version = std::string(kVersion);
  config.identifier = KORVEL_APP_IDENTIFIER;
  config.windows.push_back(main_window());
  config.content_security_policy = std::string(kContentSecurityPolicy);
  // launch_link_of writes this scheme into the links it rebuilds, so the two must change together.
  config.deep_link_schemes = {"korvel-sign"};

  context.updater = UpdaterPlugin{{KORVEL_UPDATER_ENDPOINT}, KORVEL_UPDATER_PUBKEY, "passive"};

  // A malformed version ends the start: the caller gets this error and the half-filled context is
  // dropped.
  if (!korvel_updater::SemVer::parse(kVersion)) {
    return korvel_sign_core::unexpected("the version " + std::string(kVersion) +
                                        " is not a semantic version");
  }
  context.package = PackageInfo{std::string(kProductName), std::string(kVersion), KORVEL_AUTHORS,
                                std::string(kDescription), "korvel-signing-agent"};

  context.shell.access = generated::access_control();

  korvel_shell::Icon icon;
  icon.width = generated::kIconWidth;
  icon.height = generated::kIconHeight;
  // Four bytes a pixel: a 32 x 32 icon would take 4096. The factors are widened before
  // multiplying, so the product is not computed in int. kIconRgba must hold at least this many
  // bytes, or the copy reads past its end.
  const auto bytes =
      static_cast<std::size_t>(icon.width) * static_cast<std::size_t>(icon.height) * 4;
  icon.rgba.assign(generated::kIconRgba, generated::kIconRgba + bytes);
  context.shell.default_window_icon = std::move(icon);
  context.shell.files = std::move(files);
  return context;
}

korvel_updater::UpdaterSettings updater_settings(const ApplicationContext& context) {
  korvel_updater::UpdaterSettings settings;
  settings.endpoints = context.updater.endpoints;
  settings.pubkey = context.updater.pubkey;
  settings.current_version = context.package.version;
  settings.executable = kLauncherProgram;
  return settings;
}

}  // namespace korvel_signing_agent_lib

#pragma once

// The application context: the fixed data the shell is built from (product data, the one
// window, the content security policy, the launch-link scheme, the window icon, the embedded
// front end and the access-control tables), plus the self-updater's settings and the package
// information, which the shell does not read. All of it is fixed at build time.

#include <string>
#include <string_view>
#include <vector>

#include "korvel_shell/context.hpp"
#include "korvel_sign_core/result.hpp"
#include "korvel_updater/updater.hpp"

namespace korvel_signing_agent_lib {

// The policy served with every page. The shell's bridge runs over the web view's script
// messages and has no network endpoint, so no address is open to fetch, XMLHttpRequest or
// WebSocket. The page has no frames, and none may be loaded into it.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "connect-src 'none'; frame-src 'none'";

struct PackageInfo {
  std::string name;
  std::string version;
  std::string authors;
  std::string description;
  std::string package_name;
};

// The self-updater's settings as the context fixes them.
struct UpdaterPlugin {
  std::vector<std::string> endpoints;  // the manifest URL
  std::string pubkey;                  // Base64 of the minisign public-key file
  std::string windows_install_mode;    // the Windows installer's mode; no effect elsewhere
};

// The launch-link service's settings are the shell's (Context::config.deep_link_schemes).
struct ApplicationContext {
  korvel_shell::Context shell;  // handed whole to the shell
  UpdaterPlugin updater;
  PackageInfo package;
};

// Assembles the context around the embedded front end. Fails only when the built-in data is
// invalid (a version that is not a semantic version).
korvel_sign_core::Result<ApplicationContext, std::string> generated_context(
    korvel_shell::EmbeddedFileTable files);

// What the update commands build their updater from: the context's endpoint and key, the
// package version as the running version, and the launcher as the program a restart after an
// update starts (this program runs from libexec/).
korvel_updater::UpdaterSettings updater_settings(const ApplicationContext& context);

namespace generated {
// Generated at build time from the front-end folder and the capability file.
korvel_shell::EmbeddedFileTable embedded_files();
korvel_shell::AccessControl access_control();
}  // namespace generated

}  // namespace korvel_signing_agent_lib

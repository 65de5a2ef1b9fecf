#pragma once

// The application context: the fixed data the shell is built from (product data, the one
// window, the content security policy, the launch-link scheme, the window icon, the embedded
// front end and the access-control tables), plus the plugin settings and package information
// that the shell does not read itself. All of it is fixed at build time.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "korvel_shell/context.hpp"
#include "korvel_sign_core/result.hpp"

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

struct ApplicationContext {
  korvel_shell::Context shell;     // handed whole to the shell
  nlohmann::ordered_json plugins;  // plugin name → settings ("deep-link", "updater")
  PackageInfo package;
};

// Assembles the context around the embedded front end. Fails only when the built-in data is
// invalid (a version that is not a semantic version).
korvel_sign_core::Result<ApplicationContext, std::string> generated_context(
    korvel_shell::EmbeddedFileTable files);

// Whether `text` is a semantic version (MAJOR.MINOR.PATCH with optional pre-release and build).
bool is_semantic_version(std::string_view text);

namespace generated {
// Generated at build time from the front-end folder and the capability file.
korvel_shell::EmbeddedFileTable embedded_files();
korvel_shell::AccessControl access_control();
}  // namespace generated

}  // namespace korvel_signing_agent_lib

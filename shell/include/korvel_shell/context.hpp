#pragma once

// The fixed data from which the shell is built: the application's configuration, its one window,
// the content security policy, the plugin settings, the embedded front end and the access
// control. The application assembles it once at start and hands it whole to Shell::build; it is
// read-only afterwards.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "korvel_shell/acl.hpp"
#include "korvel_shell/embedded.hpp"

namespace korvel_shell {

struct Size {
  int width = 0;
  int height = 0;
};

// A raster for the window icon: 8-bit RGBA, row after row, width * height * 4 bytes.
struct Icon {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
};

struct WindowConfig {
  std::string label = "main";
  std::string page = "index.html";  // a path among the embedded files
  std::string title;
  Size size{800, 600};  // inner size, logical pixels
  std::optional<Size> min_size;
  std::optional<Size> max_size;
  bool center = true;  // no position given: centred on the screen
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  bool visible = true;
  bool focus = true;
  bool fullscreen = false;
  bool maximized = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;  // reverse-domain name; also names the single-instance socket
  std::vector<WindowConfig> windows;
  // The policy applied to every page served. The shell adds a "script-src" directive holding
  // the sources of "default-src" plus the embedded files' script hashes. The shell's bridge
  // needs no network endpoint (it uses the web view's script messages), so "connect-src 'none'"
  // is the strictest fitting source list.
  std::string content_security_policy;
  // URL schemes of the launch-link service ("korvel-sign").
  std::vector<std::string> deep_link_schemes;
};

struct Context {
  AppConfig config;
  std::optional<Icon> default_window_icon;
  EmbeddedFileTable files;
  AccessControl access;
};

}  // namespace korvel_shell

#pragma once

// A record of GLib's log (GTK, GLib, WebKitGTK in this process), as the shell hands it to the
// application's log hook.

#include <string>

namespace korvel_shell {

enum class LogLevel { Error, Critical, Warning, Message, Info, Debug };
struct LogRecord {
  LogLevel level;
  std::string domain;  // "Gtk", "GLib-GIO", ... or empty
  std::string message;
};

}  // namespace korvel_shell

#pragma once

// The bridge from GLib's structured log (GLib, GIO, GTK and WebKitGTK's UI-process records) to
// the application's logging: GLib allows one writer per process, so the bridge is installed
// once and forwards to the hook last given.

#include <functional>

#include "korvel_shell/log_record.hpp"

namespace korvel_shell {

// Installs the writer (first call) and sets the hook; an empty hook restores GLib's default
// output.
void set_log_hook(std::function<void(const LogRecord&)> hook);

}  // namespace korvel_shell

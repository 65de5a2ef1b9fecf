// The shell's own commands ("plugin:<group>|<command>") that the application uses; any other
// granted command is answered "not supported". Runs on the main thread, after the access check.

#include <nlohmann/json.hpp>

#include "impl.hpp"

#ifndef KORVEL_SHELL_VERSION
#define KORVEL_SHELL_VERSION "0.0.0"
#endif

namespace korvel_shell {
namespace {

using json = nlohmann::json;

std::optional<std::string> string_arg(const Invocation& inv, const char* key) {
  auto it = inv.args().find(key);
  if (it == inv.args().end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

json size_json(int w, int h) {
  return json{{"width", w}, {"height", h}};
}
json point_json(int x, int y) {
  return json{{"x", x}, {"y", y}};
}

json monitor_json(GdkMonitor* m) {
  if (!m) return nullptr;
  GdkRectangle r{};
  gdk_monitor_get_geometry(m, &r);
  const char* model = gdk_monitor_get_model(m);
  return json{{"name", model ? json(model) : json(nullptr)},
              {"size", size_json(r.width, r.height)},
              {"position", point_json(r.x, r.y)},
              {"scaleFactor", gdk_monitor_get_scale_factor(m)}};
}

bool has_state(GtkWindow* w, GdkWindowState flag) {
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
  return gw && (gdk_window_get_state(gw) & flag);
}

void window_command(Shell::Impl& impl, WindowState& caller, const std::string& cmd,
                    Invocation inv) {
  std::string label = string_arg(inv, "label").value_or(caller.label);
  if (cmd == "get_all_windows") {
    json labels = json::array();
    for (const auto& [l, w] : impl.windows) {
      if (w->window) labels.push_back(l);
    }
    inv.resolve(labels);
    return;
  }
  WindowState* ws = impl.find_window(label);
  GtkWindow* w = ws ? ws->window : nullptr;
  if (!w) {
    inv.reject_text("window not found: " + label);
    return;
  }
  GtkWidget* widget = GTK_WIDGET(w);
  GdkDisplay* display = gtk_widget_get_display(widget);
  int a = 0, b = 0;
  if (cmd == "close") {
    gtk_window_close(w);
    inv.resolve(nullptr);
  } else if (cmd == "show") {
    gtk_widget_show(widget);
    inv.resolve(nullptr);
  } else if (cmd == "unminimize") {
    gtk_window_deiconify(w);
    inv.resolve(nullptr);
  } else if (cmd == "set_focus") {
    if (auto error = impl.owner->window(label)->set_focus()) {
      inv.reject_text(*error);
    } else {
      inv.resolve(nullptr);
    }
  } else if (cmd == "title") {
    const char* t = gtk_window_get_title(w);
    inv.resolve(t ? t : "");
  } else if (cmd == "inner_size") {
    gtk_window_get_size(w, &a, &b);
    inv.resolve(size_json(a, b));
  } else if (cmd == "outer_size" || cmd == "outer_position") {
    GdkRectangle r{};
    if (GdkWindow* gw = gtk_widget_get_window(widget)) gdk_window_get_frame_extents(gw, &r);
    inv.resolve(cmd == "outer_size" ? size_json(r.width, r.height) : point_json(r.x, r.y));
  } else if (cmd == "inner_position") {
    gtk_window_get_position(w, &a, &b);
    inv.resolve(point_json(a, b));
  } else if (cmd == "scale_factor") {
    inv.resolve(gtk_widget_get_scale_factor(widget));
  } else if (cmd == "is_visible") {
    inv.resolve(static_cast<bool>(gtk_widget_get_visible(widget)));
  } else if (cmd == "is_focused") {
    inv.resolve(static_cast<bool>(gtk_window_is_active(w)));
  } else if (cmd == "is_minimized") {
    inv.resolve(has_state(w, GDK_WINDOW_STATE_ICONIFIED));
  } else if (cmd == "is_maximized") {
    inv.resolve(static_cast<bool>(gtk_window_is_maximized(w)));
  } else if (cmd == "is_fullscreen") {
    inv.resolve(has_state(w, GDK_WINDOW_STATE_FULLSCREEN));
  } else if (cmd == "is_always_on_top") {
    inv.resolve(has_state(w, GDK_WINDOW_STATE_ABOVE));
  } else if (cmd == "is_decorated") {
    inv.resolve(static_cast<bool>(gtk_window_get_decorated(w)));
  } else if (cmd == "is_resizable" || cmd == "is_maximizable") {
    inv.resolve(static_cast<bool>(gtk_window_get_resizable(w)));
  } else if (cmd == "is_minimizable") {
    inv.resolve(true);
  } else if (cmd == "is_closable") {
    inv.resolve(static_cast<bool>(gtk_window_get_deletable(w)));
  } else if (cmd == "is_enabled") {
    inv.resolve(static_cast<bool>(gtk_widget_is_sensitive(widget)));
  } else if (cmd == "theme") {
    gboolean dark = FALSE;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
    inv.resolve(dark ? "dark" : "light");
  } else if (cmd == "internal_toggle_maximize") {
    if (gtk_window_get_resizable(w)) {
      if (gtk_window_is_maximized(w)) {
        gtk_window_unmaximize(w);
      } else {
        gtk_window_maximize(w);
      }
    }
    inv.resolve(nullptr);
  } else if (cmd == "current_monitor") {
    GdkWindow* gw = gtk_widget_get_window(widget);
    inv.resolve(monitor_json(gw ? gdk_display_get_monitor_at_window(display, gw) : nullptr));
  } else if (cmd == "primary_monitor") {
    inv.resolve(monitor_json(gdk_display_get_primary_monitor(display)));
  } else if (cmd == "available_monitors") {
    json list = json::array();
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
      list.push_back(monitor_json(gdk_display_get_monitor(display, i)));
    }
    inv.resolve(list);
  } else if (cmd == "monitor_from_point") {
    auto x = inv.args().find("x"), y = inv.args().find("y");
    if (x == inv.args().end() || !x->is_number() || y == inv.args().end() || !y->is_number()) {
      inv.reject_text("monitor_from_point needs numbers x and y");
      return;
    }
    inv.resolve(
        monitor_json(gdk_display_get_monitor_at_point(display, x->get<int>(), y->get<int>())));
  } else if (cmd == "cursor_position") {
    GdkSeat* seat = gdk_display_get_default_seat(display);
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) {
      inv.reject_text("no pointer");
      return;
    }
    gdk_device_get_position(pointer, nullptr, &a, &b);
    inv.resolve(point_json(a, b));
  } else {
    inv.reject_text("plugin:window|" + cmd + " is not supported by this shell");
  }
}

void event_command(Shell::Impl& impl, WindowState& caller, const std::string& cmd, Invocation inv) {
  auto event = string_arg(inv, "event");
  if (!event || !valid_event_name(*event)) {
    inv.reject_text("invalid event name");
    return;
  }
  if (cmd == "listen" || cmd == "unlisten") {
    auto id = inv.args().find(cmd == "listen" ? "handler" : "eventId");
    if (id == inv.args().end() || !id->is_number_unsigned()) {
      inv.reject_text("invalid listener id");
      return;
    }
    auto n = id->get<std::uint64_t>();
    if (cmd == "listen") {
      caller.listeners[*event].insert(n);
    } else if (auto it = caller.listeners.find(*event); it != caller.listeners.end()) {
      it->second.erase(n);
    }
    inv.resolve(n);
    return;
  }
  if (reserved_event_name(*event)) {
    inv.reject_text("the event " + *event + " is raised by the shell only");
    return;
  }
  auto payload = inv.args().value("payload", json());
  std::string text = Invocation::dump(payload);
  if (cmd == "emit") {
    impl.deliver(*event, text, nullptr);
    inv.resolve(nullptr);
  } else if (cmd == "emit_to") {
    const json& target = inv.args().value("target", json());
    std::string label;
    if (target.is_string())
      label = target.get<std::string>();
    else if (target.is_object() && target.value("label", json()).is_string())
      label = target["label"].get<std::string>();
    if (label.empty()) {
      inv.reject_text("emit_to needs a target window label");
      return;
    }
    impl.deliver(*event, text, &label);
    inv.resolve(nullptr);
  } else {
    inv.reject_text("plugin:event|" + cmd + " is not supported by this shell");
  }
}

}  // namespace

void Shell::Impl::run_shell_command(WindowState& w, Invocation inv) {
  // "plugin:<group>|<command>"
  std::string key = inv.command();
  auto bar = key.find('|');
  std::string group = key.substr(7, bar == std::string::npos ? std::string::npos : bar - 7);
  std::string cmd = bar == std::string::npos ? std::string() : key.substr(bar + 1);

  if (group == "window") {
    window_command(*this, w, cmd, std::move(inv));
  } else if (group == "event") {
    event_command(*this, w, cmd, std::move(inv));
  } else if (group == "app" && cmd == "name") {
    inv.resolve(context.config.product_name);
  } else if (group == "app" && cmd == "version") {
    inv.resolve(context.config.version);
  } else if (group == "app" && cmd == "identifier") {
    inv.resolve(context.config.identifier);
  } else if (group == "app" && cmd == "shell_version") {
    inv.resolve(KORVEL_SHELL_VERSION);
  } else if (group == "deep-link" && cmd == "get_current") {
    inv.resolve(start_links.empty() ? json(nullptr) : json(start_links));
  } else if (group == "opener" && cmd == "open_url") {
    auto url = string_arg(inv, "url");
    if (!url) {
      inv.reject_text("open_url needs a string url");
    } else if (auto error = open_external(*url)) {
      inv.reject_text(*error);
    } else {
      inv.resolve(nullptr);
    }
  } else {
    inv.reject_text(key + " is not supported by this shell");
  }
}

}  // namespace korvel_shell

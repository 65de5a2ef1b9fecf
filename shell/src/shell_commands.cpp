// The shell's own commands ("plugin:<group>|<command>") that the application uses; any other
// granted command is answered "not supported". Runs on the main thread, after the access check.

#include <nlohmann/json.hpp>

#include <array>
#include <string_view>

#include "impl.hpp"

#ifndef KORVEL_SHELL_VERSION
#define KORVEL_SHELL_VERSION "0.0.0"
#endif

namespace korvel_shell {
namespace {

using json = nlohmann::json;

// A missing key and a value of another type both give nullopt: {"label": 5} reads as no label. So
// do arguments that are not an object, as find then returns end().
std::optional<std::string> string_arg(const Invocation& inv, const char* key) {
  auto it = inv.args().find(key);
  if (it == inv.args().end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The braces make an object, not an array, because each inner pair starts with a string:
// size_json(800, 600) gives {"width":800,"height":600}.
json size_json(int w, int h) {
  return json{{"width", w}, {"height", h}};
}
json point_json(int x, int y) {
  return json{{"x", x}, {"y", y}};
}

// A null monitor becomes JSON null, so callers pass on what GDK returns without a check of their
// own. The model can be null too and then gives a null name.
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

// What a window command works on: the window that the call names, with its widget and display.
struct WindowCall {
  Shell::Impl& impl;
  // Refers, as inv does, to storage in window_command's frame, so a body must answer before it
  // returns and must not keep the call.
  const std::string& label;
  GtkWindow* window;
  GtkWidget* widget;
  GdkDisplay* display;
  Invocation& inv;
};

// A window command's body: sends exactly one answer.
using WindowBody = void (*)(WindowCall& c);

struct WindowCommand {
  std::string_view name;
  WindowBody body;
};

// gboolean is an int: without the cast the page would get 1 or 0 in place of true or false.
void resolve_bool(WindowCall& c, gboolean value) {
  c.inv.resolve(static_cast<bool>(value));
}

// Measures the frame, with the window manager's decorations. Before the window is realized there
// is no GdkWindow and r stays zero, so the answer is all zeros and not a rejection.
void outer_rectangle(WindowCall& c, bool size) {
  GdkRectangle r{};
  if (GdkWindow* gw = gtk_widget_get_window(c.widget)) gdk_window_get_frame_extents(gw, &r);
  c.inv.resolve(size ? size_json(r.width, r.height) : point_json(r.x, r.y));
}

void set_focus(WindowCall& c) {
  // The optional is dereferenced unchecked: window_command has already found this label, and on
  // the main thread window() is empty only for an unknown one.
  if (auto focused = c.impl.owner->window(c.label)->set_focus(); !focused) {
    c.inv.reject_text(focused.error());
  } else {
    c.inv.resolve(nullptr);
  }
}

// Reads a setting shared by the whole process, so the answer does not depend on which window is
// named.
void theme(WindowCall& c) {
  gboolean dark = FALSE;
  g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
  c.inv.resolve(dark ? "dark" : "light");
}

// A window that cannot be resized is left as it is, yet the call still resolves. Maximizing is a
// request to the window manager, so is_maximized may lag behind the answer.
void toggle_maximize(WindowCall& c) {
  if (gtk_window_get_resizable(c.window)) {
    if (gtk_window_is_maximized(c.window)) {
      gtk_window_unmaximize(c.window);
    } else {
      gtk_window_maximize(c.window);
    }
  }
  c.inv.resolve(nullptr);
}

void current_monitor(WindowCall& c) {
  GdkWindow* gw = gtk_widget_get_window(c.widget);
  c.inv.resolve(monitor_json(gw ? gdk_display_get_monitor_at_window(c.display, gw) : nullptr));
}

void available_monitors(WindowCall& c) {
  json list = json::array();
  for (int i = 0; i < gdk_display_get_n_monitors(c.display); ++i) {
    list.push_back(monitor_json(gdk_display_get_monitor(c.display, i)));
  }
  c.inv.resolve(list);
}

void monitor_from_point(WindowCall& c) {
  const json& args = c.inv.args();
  auto x = args.find("x"), y = args.find("y");
  // Text such as "10" is refused, while 10.7 is accepted and cut to 10. For a point outside the
  // monitors GDK picks a nearby one.
  if (x == args.end() || !x->is_number() || y == args.end() || !y->is_number()) {
    c.inv.reject_text("monitor_from_point needs numbers x and y");
    return;
  }
  c.inv.resolve(
      monitor_json(gdk_display_get_monitor_at_point(c.display, x->get<int>(), y->get<int>())));
}

void cursor_position(WindowCall& c) {
  GdkSeat* seat = gdk_display_get_default_seat(c.display);
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  // Either the seat or its pointer can be missing; the call is then rejected, so that 0, 0 is not
  // taken for a real position.
  if (!pointer) {
    c.inv.reject_text("no pointer");
    return;
  }
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  c.inv.resolve(point_json(x, y));
}

// The window commands ("plugin:window|<name>") that this shell carries out on the window named
// by the call; every other name is answered "not supported".
constexpr std::array kWindowCommands{
    WindowCommand{"close",
                  [](WindowCall& c) {
                    // Asks the window to close, as its close button would, so a delete-event
                    // handler can still refuse; the null answer does not mean that it is gone.
                    gtk_window_close(c.window);
                    c.inv.resolve(nullptr);
                  }},
    WindowCommand{"show",
                  [](WindowCall& c) {
                    gtk_widget_show(c.widget);
                    c.inv.resolve(nullptr);
                  }},
    WindowCommand{"unminimize",
                  [](WindowCall& c) {
                    gtk_window_deiconify(c.window);
                    c.inv.resolve(nullptr);
                  }},
    WindowCommand{"set_focus", set_focus},
    WindowCommand{"title",
                  [](WindowCall& c) {
                    const char* t = gtk_window_get_title(c.window);
                    c.inv.resolve(t ? t : "");
                  }},
    WindowCommand{"inner_size",
                  [](WindowCall& c) {
                    int w = 0, h = 0;
                    gtk_window_get_size(c.window, &w, &h);
                    c.inv.resolve(size_json(w, h));
                  }},
    WindowCommand{"outer_size", [](WindowCall& c) { outer_rectangle(c, true); }},
    WindowCommand{"outer_position", [](WindowCall& c) { outer_rectangle(c, false); }},
    WindowCommand{"inner_position",
                  [](WindowCall& c) {
                    int x = 0, y = 0;
                    gtk_window_get_position(c.window, &x, &y);
                    c.inv.resolve(point_json(x, y));
                  }},
    WindowCommand{"scale_factor",
                  [](WindowCall& c) { c.inv.resolve(gtk_widget_get_scale_factor(c.widget)); }},
    WindowCommand{"is_visible",
                  [](WindowCall& c) { resolve_bool(c, gtk_widget_get_visible(c.widget)); }},
    WindowCommand{"is_focused",
                  [](WindowCall& c) { resolve_bool(c, gtk_window_is_active(c.window)); }},
    WindowCommand{
        "is_minimized",
        [](WindowCall& c) { c.inv.resolve(has_state(c.window, GDK_WINDOW_STATE_ICONIFIED)); }},
    WindowCommand{"is_maximized",
                  [](WindowCall& c) { resolve_bool(c, gtk_window_is_maximized(c.window)); }},
    WindowCommand{
        "is_fullscreen",
        [](WindowCall& c) { c.inv.resolve(has_state(c.window, GDK_WINDOW_STATE_FULLSCREEN)); }},
    WindowCommand{
        "is_always_on_top",
        [](WindowCall& c) { c.inv.resolve(has_state(c.window, GDK_WINDOW_STATE_ABOVE)); }},
    WindowCommand{"is_decorated",
                  [](WindowCall& c) { resolve_bool(c, gtk_window_get_decorated(c.window)); }},
    WindowCommand{"is_resizable",
                  [](WindowCall& c) { resolve_bool(c, gtk_window_get_resizable(c.window)); }},
    WindowCommand{"is_maximizable",
                  [](WindowCall& c) { resolve_bool(c, gtk_window_get_resizable(c.window)); }},
    WindowCommand{"is_minimizable", [](WindowCall& c) { c.inv.resolve(true); }},
    WindowCommand{"is_closable",
                  [](WindowCall& c) { resolve_bool(c, gtk_window_get_deletable(c.window)); }},
    WindowCommand{"is_enabled",
                  [](WindowCall& c) { resolve_bool(c, gtk_widget_is_sensitive(c.widget)); }},
    WindowCommand{"theme", theme},
    WindowCommand{"internal_toggle_maximize", toggle_maximize},
    WindowCommand{"current_monitor", current_monitor},
    WindowCommand{"primary_monitor",
                  [](WindowCall& c) {
                    c.inv.resolve(monitor_json(gdk_display_get_primary_monitor(c.display)));
                  }},
    WindowCommand{"available_monitors", available_monitors},
    WindowCommand{"monitor_from_point", monitor_from_point},
    WindowCommand{"cursor_position", cursor_position},
};

// get_all_windows comes first, as it needs no target; then the target must exist; only then is the
// name looked up. An unknown command on an unknown window is therefore answered "window not
// found". Without a string label the target is the calling window.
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
  for (const auto& command : kWindowCommands) {
    if (command.name != cmd) continue;
    GtkWidget* widget = GTK_WIDGET(w);
    WindowCall call{impl, label, w, widget, gtk_widget_get_display(widget), inv};
    command.body(call);
    return;
  }
  inv.reject_text("plugin:window|" + cmd + " is not supported by this shell");
}

// The event name is checked before the command, so every command here needs a valid one. Listener
// numbers are chosen by the page and kept per calling window and event: listen with handler 7
// resolves 7, and unlisten takes it back as eventId 7.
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
    // listen creates the event's entry when it is missing; unlisten uses find so as not to, and
    // still resolves for a number it does not know.
    if (cmd == "listen") {
      caller.listeners[*event].insert(n);
    } else if (auto it = caller.listeners.find(*event); it != caller.listeners.end()) {
      it->second.erase(n);
    }
    inv.resolve(n);
    return;
  }
  // Placed after listen and unlisten: pages may listen for the shell's own events but not raise
  // them.
  if (reserved_event_name(*event)) {
    inv.reject_text("the event " + *event + " is raised by the shell only");
    return;
  }
  // value() throws on arguments that are not an object, but finding the event above has shown that
  // they are one. A missing payload is sent as null.
  auto payload = inv.args().value("payload", json());
  std::string text = Invocation::dump(payload);
  if (cmd == "emit") {
    impl.deliver(*event, text, nullptr);
    inv.resolve(nullptr);
  } else if (cmd == "emit_to") {
    // The target is a plain label or an object with one: "main" and {"label":"main"} mean the
    // same. Another shape leaves label empty and is refused, as an empty label is.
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

// Hands inv to exactly one branch, which sees to the answer. key and cmd are copies, so they stay
// usable once inv has been moved.
void Shell::Impl::run_shell_command(WindowState& w, Invocation inv) {
  // "plugin:<group>|<command>"
  std::string key = inv.command();
  auto bar = key.find('|');
  // 7 is the length of "plugin:", which the key must start with. For "plugin:window|title" bar is
  // 13, so group is the 6 characters "window" and cmd is "title". Without a bar, group is all the
  // rest and cmd is empty.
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
    } else if (auto opened = open_external(*url); !opened) {
      inv.reject_text(opened.error());
    } else {
      inv.resolve(nullptr);
    }
  } else {
    inv.reject_text(key + " is not supported by this shell");
  }
}

}  // namespace korvel_shell

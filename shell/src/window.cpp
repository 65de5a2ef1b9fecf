// The application's windows: a GTK window holding one web view, created from its WindowConfig;
// navigation kept on the application's origin; the window operations.

#include <gio/gio.h>

#include "caret_rest.hpp"
#include "impl.hpp"

namespace korvel_shell {
namespace {

std::string uri_scheme(std::string_view uri) {
  auto colon = uri.find(':');
  return colon == std::string_view::npos ? std::string() : std::string(uri.substr(0, colon));
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  auto* w = static_cast<WindowState*>(data);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;  // responses: the default
  }
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(request);
  std::string_view u = uri ? uri : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      (is_app_uri(u) || u == "about:blank")) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // Anything else leaves the application: links to the outside go to the system's handler
  // (within the opener's scope), the rest is dropped.
  webkit_policy_decision_ignore(decision);
  if (!u.empty() && !is_app_uri(u)) {
    no_throw("opening a link", [&] {
      if (auto opened = w->shell->open_external(u); !opened) {
        g_message("link not opened: %s", opened.error().c_str());
      }
    });
  }
  return TRUE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
  return nullptr;  // no second window: new-window requests are handled by the policy above
}

void on_close_request(WebKitWebView*, gpointer data) {
  auto* w = static_cast<WindowState*>(data);
  if (w->window) gtk_window_close(w->window);
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  // A new page starts without listeners.
  if (event == WEBKIT_LOAD_STARTED) static_cast<WindowState*>(data)->listeners.clear();
}

gboolean on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                   gpointer data) {
  auto* w = static_cast<WindowState*>(data);
  w->shell->on_page_lost(*w, reason);
  return TRUE;
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* w = static_cast<WindowState*>(data);
  w->window = nullptr;
  w->view = nullptr;
  w->shell->on_window_destroyed(w->label);
}

// WebKit draws a caret that does not blink (the desktop's gtk-cursor-blink off, as its
// accessibility settings offer) by running its caret animation with a zero interval: a rendering
// update at every display refresh, each a round of messages between this process and the web
// process, a few per cent of a core in both for as long as a text field has the focus (the PIN
// field, while the request screen waits), with no pixel changing (tools/bench-idle measures it).
// A caret that blinks once a day looks the same and leaves both processes asleep. GTK passes this
// process's settings on to the web process; a value set here holds over the desktop's.
constexpr int kSteadyCaretBlinkMs = kRestingCaretBlinkMs;

void keep_a_steady_caret_asleep(GtkSettings* settings) {
  gboolean blink = TRUE;
  g_object_get(settings, "gtk-cursor-blink", &blink, nullptr);
  if (!blink) {
    g_object_set(settings, "gtk-cursor-blink", TRUE, "gtk-cursor-blink-time", kSteadyCaretBlinkMs,
                 nullptr);
  }
}

// The desktop turned blinking off while the agent runs.
void on_cursor_blink_changed(GtkSettings* settings, GParamSpec*, gpointer) {
  keep_a_steady_caret_asleep(settings);
}

void steady_caret_without_animation(GtkWidget* window) {
  GtkSettings* settings = gtk_widget_get_settings(window);
  keep_a_steady_caret_asleep(settings);
  auto handler = reinterpret_cast<gpointer>(&on_cursor_blink_changed);
  if (g_signal_handler_find(settings, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr, handler, nullptr) == 0) {
    g_signal_connect(settings, "notify::gtk-cursor-blink", G_CALLBACK(on_cursor_blink_changed),
                     nullptr);
  }
}

// The application's pages are static forms served from its own files: no video, sound, canvas,
// WebGL or animation that would need a GPU, and no navigation history. Accelerated
// compositing would only add a GL compositor (under software GL a few hundred milliseconds and
// tens of MiB at start) to every paint; the features below are never used by the pages, so
// WebKit need not set them up. Under automation the compositor stays: WebDriver's screenshots
// need it in this WebKit.
GObjectPtr<WebKitSettings> page_settings(bool automation) {
  GObjectPtr<WebKitSettings> owner(webkit_settings_new());
  WebKitSettings* settings = owner.get();
  if (!automation) {
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  webkit_settings_set_enable_page_cache(settings, FALSE);
  webkit_settings_set_enable_smooth_scrolling(settings, FALSE);
  webkit_settings_set_enable_webgl(settings, FALSE);
  webkit_settings_set_enable_2d_canvas_acceleration(settings, FALSE);
  webkit_settings_set_enable_webaudio(settings, FALSE);
  webkit_settings_set_enable_media(settings, FALSE);
  webkit_settings_set_enable_mediasource(settings, FALSE);
  webkit_settings_set_enable_encrypted_media(settings, FALSE);
  webkit_settings_set_enable_media_capabilities(settings, FALSE);
  webkit_settings_set_enable_media_stream(settings, FALSE);
  webkit_settings_set_enable_webrtc(settings, FALSE);
  webkit_settings_set_enable_fullscreen(settings, FALSE);
  webkit_settings_set_enable_site_specific_quirks(settings, FALSE);
  return owner;
}

GtkWindow* live_window(Shell::Impl& impl, const std::string& label) {
  WindowState* w = impl.find_window(label);
  return w ? w->window : nullptr;
}

using WindowOp = void (*)(GtkWindow*);

Result<void> window_op(Shell::Impl& impl, const std::string& label, WindowOp op) {
  if (!impl.on_main_thread()) {
    Shell::Impl* p = &impl;
    impl.post([p, label, op] {
      if (GtkWindow* win = live_window(*p, label)) op(win);
    });
    return {};
  }
  GtkWindow* win = live_window(impl, label);
  if (!win) return "window not found: " + label;
  op(win);
  return {};
}

}  // namespace

void Shell::Impl::create_window(const WindowConfig& config) {
  auto state = std::make_unique<WindowState>();
  WindowState* w = state.get();
  w->label = config.label;
  w->shell = this;

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  w->window = GTK_WINDOW(window);
  steady_caret_without_animation(window);
  gtk_window_set_title(w->window, config.title.c_str());
  gtk_window_set_default_size(w->window, config.size.width, config.size.height);
  GdkGeometry geometry{};
  int hints = 0;
  if (config.min_size) {
    geometry.min_width = config.min_size->width;
    geometry.min_height = config.min_size->height;
    hints |= GDK_HINT_MIN_SIZE;
  }
  if (config.max_size) {
    geometry.max_width = config.max_size->width;
    geometry.max_height = config.max_size->height;
    hints |= GDK_HINT_MAX_SIZE;
  }
  if (hints) {
    gtk_window_set_geometry_hints(w->window, nullptr, &geometry,
                                  static_cast<GdkWindowHints>(hints));
  }
  if (config.center) gtk_window_set_position(w->window, GTK_WIN_POS_CENTER);
  gtk_window_set_resizable(w->window, config.resizable);
  gtk_window_set_decorated(w->window, config.decorations);
  gtk_window_set_deletable(w->window, config.closable);
  gtk_window_set_skip_taskbar_hint(w->window, config.skip_taskbar);
  gtk_window_set_keep_above(w->window, config.always_on_top);
  gtk_window_set_accept_focus(w->window, TRUE);
  gtk_window_set_focus_on_map(w->window, config.focus);
  if (context.default_window_icon) {
    const Icon& icon = *context.default_window_icon;
    if (icon.width > 0 && icon.height > 0 &&
        icon.rgba.size() == static_cast<std::size_t>(icon.width) * icon.height * 4) {
      const BytesPtr bytes(g_bytes_new(icon.rgba.data(), icon.rgba.size()));
      const GObjectPtr<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_bytes(
          bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height, icon.width * 4));
      gtk_window_set_icon(w->window, pixbuf.get());
    }
  }

  w->content = GObjectPtr<WebKitUserContentManager>(webkit_user_content_manager_new());
  install_bridge(*w);

  const GObjectPtr<WebKitSettings> settings = page_settings(automation);
  GtkWidget* view =
      GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context.get(),
                              "user-content-manager", w->content.get(), "settings", settings.get(),
                              "is-controlled-by-automation", automation ? TRUE : FALSE, nullptr));
  w->view = WEBKIT_WEB_VIEW(view);
  rest_caret_when_idle(view);
  gtk_container_add(GTK_CONTAINER(window), view);

  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), w);
  g_signal_connect(view, "create", G_CALLBACK(on_create), w);
  g_signal_connect(view, "close", G_CALLBACK(on_close_request), w);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), w);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), w);
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), w);

  std::string page = config.page;
  while (!page.empty() && page.front() == '/') page.erase(page.begin());
  std::string uri = std::string(kOrigin) + "/" + page;
  webkit_web_view_load_uri(w->view, uri.c_str());

  gtk_widget_show(view);
  if (config.maximized) gtk_window_maximize(w->window);
  if (config.fullscreen) gtk_window_fullscreen(w->window);
  if (config.visible) gtk_widget_show(window);
  windows[config.label] = std::move(state);
}

void Shell::Impl::on_window_destroyed(const std::string& label) {
  // The state stays (its listeners and pointers are cleared) until every window is gone.
  bool any = false;
  for (const auto& [l, w] : windows) any = any || w->window != nullptr;
  (void)label;
  if (!any && gtk_main_level() > 0) begin_exit();
}

Result<void> Shell::Impl::open_external(std::string_view url) {
  const Scope* scope = group_scope(context.access.table, "opener");
  if (!scope || !url_in_scope(*scope, url)) {
    return "the URL " + std::string(url) + " is not within the opener's scope";
  }
  std::string scheme = uri_scheme(url);
  if (scheme.empty()) return "not a URL: " + std::string(url);
  std::string text(url);
  GError* raw_error = nullptr;
  const bool launched = g_app_info_launch_default_for_uri(text.c_str(), nullptr, &raw_error);
  const ErrorPtr error(raw_error);
  if (!launched) {
    std::string message = error ? error->message : "unknown error";
    return "cannot open " + text + ": " + message;
  }
  return {};
}

Result<void> Window::show() const {
  return window_op(*shell_->impl_, label_, [](GtkWindow* w) { gtk_widget_show(GTK_WIDGET(w)); });
}

Result<void> Window::unminimize() const {
  return window_op(*shell_->impl_, label_, [](GtkWindow* w) { gtk_window_deiconify(w); });
}

Result<void> Window::set_focus() const {
  return window_op(*shell_->impl_, label_, [](GtkWindow* w) {
    gtk_window_present_with_time(w, GDK_CURRENT_TIME);
    if (GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w))) {
      gdk_window_focus(gw, GDK_CURRENT_TIME);
    }
    if (GtkWidget* child = gtk_bin_get_child(GTK_BIN(w))) gtk_widget_grab_focus(child);
  });
}

}  // namespace korvel_shell

#pragma once

// The shell's private state, shared by its source files. Everything here belongs to the GTK main
// thread unless marked otherwise.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "gobject_ptr.hpp"
#include "korvel_shell/shell.hpp"
#include "korvel_shell/single_instance.hpp"
#include "replies.hpp"

namespace korvel_shell {

// The application's own origin: pages are served from it by the custom scheme.
inline constexpr const char* kScheme = "korvel";
inline constexpr const char* kOrigin = "korvel://localhost";
// Name of the script message handler of the bridge.
inline constexpr const char* kBridgeHandler = "korvel";

struct WindowState {
  std::string label;
  GtkWindow* window = nullptr;    // owned by GTK's toplevel list until destroyed
  WebKitWebView* view = nullptr;  // child of window
  GObjectPtr<WebKitUserContentManager> content;
  // The secret that the bridge of the window's top-level page sends with every message.
  std::string bridge_token;
  // The page's listeners: event name -> handler ids (cleared when a new page loads).
  std::map<std::string, std::set<std::uint64_t>> listeners;
  Shell::Impl* shell = nullptr;
  // When the window's web process ended lately, and whether its page is no longer reloaded
  // (page_recovery.cpp).
  std::vector<std::chrono::steady_clock::time_point> page_losses;
  bool page_given_up = false;
};

struct RegisteredCommand {
  CommandMode mode;
  CommandFn fn;
};

// The exit step's way back to the shell: its `done` holds this, which outlives the shell.
struct ExitGate {
  std::mutex mutex;
  Shell::Impl* impl = nullptr;  // cleared when the shell goes; guarded by `mutex`

  // Any thread: lets the loop end (once the exit step has begun), unless the shell is gone.
  void open();
  // The shell goes: later calls of open() do nothing.
  void close();
};

struct Shell::Impl {
  Context context;
  Options options;
  Shell* owner = nullptr;
  std::thread::id main_thread;
  bool automation = false;

  std::unique_ptr<ThreadPool> workers;
  std::unique_ptr<ThreadPool> blocking;
  std::unique_ptr<ThreadPool> network;
  // Set by build() and started by run() on the main thread; released by the window's exit and the
  // shell's teardown (main thread) through take_single_instance(); paused by a restart (any
  // thread) under the mutex.
  std::unique_ptr<SingleInstance> single_instance;
  std::mutex single_instance_mutex;
  std::unique_ptr<SingleInstance> take_single_instance() {
    std::lock_guard lock(single_instance_mutex);
    return std::move(single_instance);
  }
  std::vector<std::string> start_links;

  std::map<std::string, RegisteredCommand> commands;
  CommandHandler handler;
  std::function<void(Shell&)> setup;
  std::function<void(std::function<void()>)> exit_step;
  std::chrono::milliseconds exit_limit{0};
  std::function<void(const std::string&)> page_reloaded;
  std::shared_ptr<ExitGate> exit_gate = std::make_shared<ExitGate>();
  bool ending = false;  // the last window has closed

  GObjectPtr<WebKitWebContext> web_context;
  std::map<std::string, std::unique_ptr<WindowState>> windows;
  bool automation_view_taken = false;
  // The page promises still owed an answer.
  PendingReplies replies;

  std::map<ListenerId, std::pair<std::string, std::function<void(const Event&)>>> listeners;
  ListenerId next_listener = 1;

  // Closures queued to the main thread hold a weak reference to this token and do nothing once
  // the shell is gone.
  std::shared_ptr<int> alive = std::make_shared<int>(0);

  bool on_main_thread() const { return std::this_thread::get_id() == main_thread; }
  // Any thread: runs `fn` on the main thread, later.
  void post(std::function<void()> fn);
  // Main thread: runs `fn` on the main thread once `delay` has passed.
  void post_after(std::chrono::milliseconds delay, std::function<void()> fn);

  // The last window has closed: stops the single-instance service and ends the loop, at once or
  // after the exit step.
  void begin_exit();
  // Leaves the GTK main loop (once).
  void end_loop();

  WindowState* find_window(std::string_view label);

  // window.cpp
  void create_window(const WindowConfig& config);
  void on_window_destroyed(const std::string& label);

  // page_recovery.cpp: the web process of the window's page ended.
  void on_page_lost(WindowState& w, WebKitWebProcessTerminationReason reason);

  // scheme.cpp
  void register_scheme();

  // bridge.cpp
  void install_bridge(WindowState& w);
  void deliver(const std::string& event, const std::string& payload,
               const std::string* only_window);
  void dispatch(WindowState& w, std::string command, std::string args_json,
                Invocation::ReplyFn reply);

  // shell_commands.cpp: a granted command of the shell or its plugins.
  void run_shell_command(WindowState& w, Invocation inv);

  // Opens a URL outside, when the opener's scope admits it.
  Result<void> open_external(std::string_view url);
};

// Runs `fn` and lets no exception out: for code called from GTK, WebKit and GLib, whose C frames
// an exception must never cross. What is caught is logged.
template <class F>
void no_throw(const char* where, F&& fn) noexcept {
  try {
    std::forward<F>(fn)();
  } catch (const std::exception& e) {
    g_warning("%s: %s", where, e.what());
  } catch (...) {
    g_warning("%s: unknown exception", where);
  }
}

// Whether a URI belongs to the application's own origin.
bool is_app_uri(std::string_view uri);

// Valid event names: letters, digits, '-', '/', ':', '_'; not empty.
bool valid_event_name(std::string_view name);

// Events that only the shell raises (its launch-link service's "deep-link://new-url"): a page may
// listen to them but not emit them.
bool reserved_event_name(std::string_view name);

}  // namespace korvel_shell

#pragma once

// korvel_shell: a small webview application shell on GTK 3 and WebKitGTK 4.1.
//
// It offers one window per WindowConfig (the application has one, "main") whose web view shows
// the embedded front end under the application's own origin, korvel://localhost/, with the
// content security policy; a script bridge (the global object window.__KORVEL__, see
// shell/src/bridge_script.cpp) through which pages invoke commands and listen for events; the
// access-control check of the shell's own commands; the single-instance service; the launch-link
// service; the link opener; three pools (workers, blocking jobs, network exchanges); the restart
// into an installed update; and a bridge from GLib's log to a hook of the application. It knows
// nothing of signing.
//
// How an application uses it, in this order (all on the main thread unless said otherwise):
//
//   korvel_shell::Options options;
//   options.args = {argv, argv + argc};
//   options.on_second_instance = [](korvel_shell::SecondStart s) { ... };  // worker thread
//   options.log_hook = [](const korvel_shell::LogRecord& r) { ... };       // any thread
//   auto built = korvel_shell::Shell::build(std::move(context), std::move(options));
//   if (built.handed_over) return 0;          // another instance runs and got our arguments
//   if (built.not_answered) { report built.error; return 101; }  // it runs but did not answer
//   if (!built.shell) { report built.error; return 101; }
//   korvel_shell::Shell& shell = *built.shell;
//   shell.manage(std::make_shared<AppState>(...));           // type-keyed shared state
//   shell.register_command("agent_info", CommandMode::Inline, fn);   // or a catch-all:
//   shell.set_command_handler([](korvel_shell::Invocation& inv) { return dispatch(inv); });
//   shell.set_setup([](korvel_shell::Shell& s) { ... });     // once, when the loop has started
//   shell.set_exit_step(limit, [](std::function<void()> done) { ...; done(); });  // optional
//   shell.set_page_reloaded([](const std::string& label) { ... });  // optional
//   return shell.run();                                       // until the last window closes
//
// Ending. When the last window has closed the application ends: the single-instance service
// stops at once (a later start then runs on its own rather than handing its arguments to a
// process without windows), and run() returns, right away or, with an exit step, once the step
// has called `done` or its time limit has passed. Meanwhile the loop goes on, windowless, so
// work queued to the main thread still runs; the pools are stopped only when the Shell goes.
//
// Commands. A page calls window.__KORVEL__.invoke(name, argsObject). Names beginning with
// "plugin:" are the shell's own commands ("plugin:window|close"): each call is checked against
// the access table of the Context and answered by the shell. Every other name is the
// application's: a command registered with register_command runs on the main thread (Inline) or
// as a job on the worker pool (Task); a name not registered goes to the command handler, which
// either answers the invocation, moves it elsewhere (e.g. into a job for spawn()) and returns
// true, or leaves it untouched and returns false, whereupon the shell answers the plain text
// "Command <name> not found". Application commands are not checked against the access table,
// but the bridge answers only the top-level document of a page served from the application's
// own files: messages from any other frame (an iframe, sandboxed or not) are refused.
//
// Answers: Invocation::resolve(json) resolves the page's promise with that value;
// Invocation::reject(json) rejects it with that value (a command's error object), and
// Invocation::reject_text(text) with a plain string. The shell's own refusals are plain strings.
//
// Events: emit() sends a named event with a JSON payload to the listeners of every page and to
// the shell's own listeners (listen()); pages listen with window.__KORVEL__.event.listen(name,
// handler). The launch-link service raises "deep-link://new-url" (payload: a JSON array of URL
// strings) for the links of a later start; the links of this start are deep_link_current().
// Events of the shell's own namespace ("deep-link://") are raised by the shell only: a page may
// listen to them, but its emit and emit_to of such a name are refused.
//
// Pools: workers() runs task commands and the single-instance callback; blocking() is for long
// blocking jobs (every PKCS#11 call); network() for blocking exchanges with remote services, kept
// apart so that a driver that hangs in every blocking thread cannot hold them up. A pool that shuts
// down destroys its queued jobs without running them, which is what the core's BlockingPool asks;
// the application adapts it so:
//
//   struct ShellBlockingPool final : korvel_sign_core::BlockingPool {
//     explicit ShellBlockingPool(korvel_shell::ThreadPool& p) : pool(p) {}
//     void submit(std::function<void()> job) override { pool.submit(std::move(job)); }
//     bool runs_here() const override { return pool.runs_here(); }
//     korvel_shell::ThreadPool& pool;
//   };
//
// Logging: Options::log_hook receives GLib's records (GLib, GIO, GTK, WebKitGTK in this process;
// the web content runs in WebKit's own processes, whose output is not bridged); the application
// forwards them into its logging facade.
//
// Automation: in builds with KORVEL_WEBDRIVER, a process started with "--automation" lets
// WebKitWebDriver drive its main window (the driver's capabilities name the program as the
// browser binary and pass "--automation" among its args).
//
// Threads: build(), register_command(), set_*(), manage() and run() belong to the main thread,
// before run(). emit(), window operations and spawn() may be called from any thread; off the
// main thread they are queued to it (window operations then report nothing). listen() belongs to
// the main thread.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "korvel_shell/context.hpp"
#include "korvel_shell/invocation.hpp"
#include "korvel_shell/log_record.hpp"
#include "korvel_shell/result.hpp"
#include "korvel_shell/second_start.hpp"
#include "korvel_shell/thread_pool.hpp"

namespace korvel_shell {

class Shell;

enum class CommandMode {
  Inline,  // runs on the main thread, before the bridge returns to the page's event loop
  Task,    // runs as a job on the worker pool
};

using CommandFn = std::function<void(Invocation)>;
using CommandHandler = std::function<bool(Invocation&)>;

struct Event {
  std::string name;
  std::string payload;  // JSON text
};
using ListenerId = std::uint64_t;

struct Options {
  std::vector<std::string> args;  // the process's argv, program path first
  // Command-line options of the application whose next argument is their value: that argument
  // is never taken as a launch link, in this start or a later one.
  std::vector<std::string> options_with_value;
  // Runs on a worker thread for every later start of the program.
  std::function<void(SecondStart)> on_second_instance;
  // Receives GLib's log records from any thread. Installed once per process, before GTK starts.
  std::function<void(const LogRecord&)> log_hook;
  std::size_t worker_threads = 0;    // 0: the number of processors, at least 2
  std::size_t blocking_threads = 4;  // PKCS#11 jobs
  std::size_t network_threads = 4;   // exchanges with remote services
  bool single_instance = true;
};

// A handle on a window by label; cheap to copy.
class Window {
 public:
  // Any thread. On the main thread the error of the operation (window gone) is returned; off it
  // the operation is queued to the main thread and success is returned.
  Result<void> show() const;
  Result<void> unminimize() const;
  Result<void> set_focus() const;

 private:
  friend class Shell;
  Window(Shell* shell, std::string label) : shell_(shell), label_(std::move(label)) {}
  Shell* shell_;
  std::string label_;
};

class Shell {
 public:
  struct BuildResult {
    std::unique_ptr<Shell> shell;  // set when this process is the running instance
    bool handed_over = false;      // another instance runs and took our arguments: exit 0
    bool not_answered = false;     // another instance runs but did not take them in time
    std::string error;             // why the shell could not be built
  };

  // Checks for a running instance (handing it our arguments and working folder when there is
  // one), installs the log hook, starts GTK and the pools. Does not create windows yet.
  static BuildResult build(Context context, Options options);

  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Before run().
  void register_command(std::string name, CommandMode mode, CommandFn fn);
  void set_command_handler(CommandHandler handler);
  void set_setup(std::function<void(Shell&)> setup);
  // What the application still has to do once its last window has closed. `step` runs once on
  // the main thread and is handed `done`, which it, or the work it started, calls from any
  // thread when it has finished; run() returns then, or when `limit` has passed, whichever
  // comes first. Calling `done` again, late or after the Shell is gone does nothing. The step
  // must not block the main thread: it starts its work elsewhere.
  void set_exit_step(std::chrono::milliseconds limit,
                     std::function<void(std::function<void()> done)> step);
  // When the web process of a window's page ends (a crash, the memory limit), the page is loaded
  // again, a few times within a minute and no more: a page that keeps ending is replaced by a
  // notice that says so. Before each reload `hook` runs on the main thread with the window's
  // label, so that the application can offer the new page what the lost one had open.
  void set_page_reloaded(std::function<void(const std::string& label)> hook);
  template <class T>
  void manage(std::shared_ptr<T> state) {
    state_[std::type_index(typeid(T))] = std::shared_ptr<void>(std::move(state));
  }

  // Any thread, after the state was managed: the shared state of type T, or null.
  template <class T>
  std::shared_ptr<T> state() const {
    auto it = state_.find(std::type_index(typeid(T)));
    return it == state_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

  // Creates the windows, calls the set-up step once the loop runs, and runs the GTK main loop
  // until the last window has closed (and the exit step, if any, has ended). Returns the exit
  // status (0).
  int run();

  // Any thread. Sends an event to every page's listeners and to the shell's own listeners; the
  // payload is JSON text. Error: an invalid event name or payload.
  Result<void> emit(std::string_view event, std::string payload_json);
  // Main thread. The shell's own listener for a named event, called on the main thread.
  ListenerId listen(std::string event, std::function<void(const Event&)> listener);

  // The window of that label, when it exists (main thread), or a handle regardless (any
  // thread: operations on a missing window then fail or do nothing).
  std::optional<Window> window(std::string_view label);

  // The launch links given on this process's command line (links of the configured schemes).
  const std::vector<std::string>& deep_link_current() const;

  // Any thread, after run() has started: replaces this process with `executable` (after an
  // update, Updater::executable()), given the original arguments less the launch links already
  // handled. Returns only on failure, with the reason; this process then still serves the
  // single-instance socket.
  std::string restart(const std::filesystem::path& executable);

  // Any thread.
  void spawn(std::function<void()> job) { workers().submit(std::move(job)); }
  ThreadPool& workers();
  ThreadPool& blocking();
  ThreadPool& network();

  struct Impl;

 private:
  explicit Shell(std::unique_ptr<Impl> impl);
  friend class Window;
  std::unique_ptr<Impl> impl_;
  std::map<std::type_index, std::shared_ptr<void>> state_;
};

}  // namespace korvel_shell

/*
 * Builds, runs and tears down the shell around one GTK main loop. build sets up the
 * single-instance service if asked, opens the display and starts the thread pools; run creates the
 * configured windows and blocks in gtk_main until end_loop quits it. Other threads reach the main
 * thread through Impl::post, whose closures check the alive token, so work still queued when the
 * Shell is destroyed does nothing. Leaving goes through begin_exit, which lets an optional exit
 * step finish, or its time limit pass, before the loop ends.
 */
#include "korvel_shell/shell.hpp"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>

#include "impl.hpp"
#include "korvel_shell/log_bridge.hpp"

namespace korvel_shell {

namespace {

// Goes through no_throw because an exception must not unwind through GLib's C frames.
// G_SOURCE_REMOVE makes the source run once; GLib then calls free_posted.
gboolean run_posted(gpointer data) {
  no_throw("queued work", *static_cast<std::function<void()>*>(data));
  return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) {
  delete static_cast<std::function<void()>*>(data);
}

}  // namespace

// The slash after the origin is required: for an origin O, O/index.html passes, while O alone and
// O.other/index.html do not. The size test comes first and keeps uri[origin.size()] in range.
bool is_app_uri(std::string_view uri) {
  std::string_view origin = kOrigin;
  return uri.size() > origin.size() && uri.substr(0, origin.size()) == origin &&
         uri[origin.size()] == '/';
}

bool valid_event_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '/' || c == ':' || c == '_';
  });
}

bool reserved_event_name(std::string_view name) {
  // The namespaces of the events the shell itself raises.
  constexpr std::string_view kReserved[] = {"deep-link://"};
  return std::any_of(std::begin(kReserved), std::end(kReserved),
                     [name](std::string_view prefix) { return name.rfind(prefix, 0) == 0; });
}

// May be called from any thread; fn runs later from the main loop. G_PRIORITY_DEFAULT puts it
// level with ordinary events, not behind them as idle work usually is. The token is tested just
// before fn runs, so fn may hold a raw Impl pointer.
void Shell::Impl::post(std::function<void()> fn) {
  std::weak_ptr<int> token = alive;
  auto* boxed = new std::function<void()>([token, fn = std::move(fn)] {
    if (!token.expired()) fn();
  });
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, boxed, free_posted);
}

// Like post, but after a delay. A negative one counts as zero, since the cast to the unsigned
// guint would turn -1 into a wait of some 49 days.
void Shell::Impl::post_after(std::chrono::milliseconds delay, std::function<void()> fn) {
  std::weak_ptr<int> token = alive;
  auto* boxed = new std::function<void()>([token, fn = std::move(fn)] {
    if (!token.expired()) fn();
  });
  g_timeout_add_full(G_PRIORITY_DEFAULT,
                     static_cast<guint>(std::max<std::int64_t>(delay.count(), 0)), run_posted,
                     boxed, free_posted);
}

// The lock is held across post so that close cannot return while impl is still in use. After close
// impl is null, and a late call does nothing.
void ExitGate::open() {
  std::lock_guard lock(mutex);
  if (impl) impl->post([p = impl] { p->end_loop(); });
}

void ExitGate::close() {
  std::lock_guard lock(mutex);
  impl = nullptr;
}

void Shell::Impl::begin_exit() {
  if (ending) return;
  ending = true;
  // From now on a later start must not hand its launch links to this process: it has no window
  // to show them in.
  take_single_instance().reset();
  if (!exit_step) {
    end_loop();
    return;
  }
  {
    std::lock_guard lock(exit_gate->mutex);
    exit_gate->impl = this;
  }
  // Armed before the step runs, so that a step that never calls done still lets the program end.
  // It is not cancelled when done comes first: it then finds the token gone or calls end_loop
  // again.
  post_after(exit_limit, [this] {
    g_message("the exit step did not end within %lld ms",
              static_cast<long long>(exit_limit.count()));
    end_loop();
  });
  // Captures the shared gate, not this: the step may keep done and call it after the Shell is
  // gone.
  std::function<void()> done = [gate = exit_gate] { gate->open(); };
  auto step = std::move(exit_step);
  no_throw("the exit step", [&] { step(std::move(done)); });
}

// gtk_main_quit needs a running loop, and both done and the timer may lead here, so the second can
// find it already ended.
void Shell::Impl::end_loop() {
  if (gtk_main_level() > 0) gtk_main_quit();
}

WindowState* Shell::Impl::find_window(std::string_view label) {
  auto it = windows.find(std::string(label));
  return it == windows.end() ? nullptr : it->second.get();
}

// The result holds a shell only on success; otherwise handed_over, not_answered or error tells
// why. The arguments and schemes are read before context and options are moved into impl near the
// end.
Shell::BuildResult Shell::build(Context context, Options options) {
  BuildResult result;
  if (options.log_hook) set_log_hook(options.log_hook);

  auto impl = std::make_unique<Impl>();
  impl->main_thread = std::this_thread::get_id();
  impl->start_links =
      launch_links(options.args, context.config.deep_link_schemes, options.options_with_value);
#ifdef KORVEL_WEBDRIVER
  impl->automation =
      std::find(options.args.begin(), options.args.end(), "--automation") != options.args.end();
#endif

  if (options.single_instance) {
    SecondStart self{options.args, current_folder()};
    auto acquired = SingleInstance::acquire(context.config.identifier, self);
    switch (acquired.outcome) {
      case SingleInstance::Outcome::HandedOver:
        result.handed_over = true;
        return result;
      case SingleInstance::Outcome::NoAnswer:
        // Our arguments were not delivered; a second running instance would handle them twice.
        result.not_answered = true;
        result.error = acquired.error;
        return result;
      case SingleInstance::Outcome::Primary:
        impl->single_instance = std::move(acquired.listener);
        break;
      case SingleInstance::Outcome::Failed:
        // Running twice is better than not running: go on without the service.
        g_warning("single-instance service unavailable: %s", acquired.error.c_str());
        break;
    }
  }

  // The windows paint without accelerated compositing (see window.cpp), so WebKit's DMA-BUF
  // renderer would only set up an EGL display in this process before the first web process is
  // started. Read once by WebKit, before the shell starts its threads; a value the user set
  // stays. Not under automation, whose screenshots need the compositor in this WebKit.
  if (!impl->automation) g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
  if (!gtk_init_check(nullptr, nullptr)) {
    result.error = "cannot open the display";
    return result;
  }
  std::size_t workers = options.worker_threads;
  // hardware_concurrency may return 0 for "unknown": 0 or 1 gives 2 workers, 8 gives 8. A count
  // set in the options is taken as it is.
  if (workers == 0) workers = std::max(2u, std::thread::hardware_concurrency());
  impl->workers = std::make_unique<ThreadPool>(workers, "korvel-worker");
  impl->blocking = std::make_unique<ThreadPool>(std::max<std::size_t>(options.blocking_threads, 1),
                                                "korvel-blocking");
  impl->network = std::make_unique<ThreadPool>(std::max<std::size_t>(options.network_threads, 1),
                                               "korvel-network");
  impl->context = std::move(context);
  impl->options = std::move(options);
  impl->register_scheme();

  result.shell.reset(new Shell(std::move(impl)));
  result.shell->impl_->owner = result.shell.get();
  return result;
}

Shell::Shell(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Shell::~Shell() {
  // No thread may queue work for the main thread once we are gone: stop them first.
  impl_->exit_gate->close();
  impl_->take_single_instance().reset();
  impl_->blocking->shutdown();
  impl_->network->shutdown();
  impl_->workers->shutdown();
  // Work already queued in the main loop can outlast this object; with the token gone its closures
  // skip fn and are just freed.
  impl_->alive.reset();
  for (auto& [label, w] : impl_->windows) {
    if (w->window) gtk_widget_destroy(GTK_WIDGET(w->window));
  }
  impl_->windows.clear();
}

void Shell::register_command(std::string name, CommandMode mode, CommandFn fn) {
  impl_->commands[std::move(name)] = RegisteredCommand{mode, std::move(fn)};
}

void Shell::set_command_handler(CommandHandler handler) {
  impl_->handler = std::move(handler);
}

void Shell::set_setup(std::function<void(Shell&)> setup) {
  impl_->setup = std::move(setup);
}

void Shell::set_exit_step(std::chrono::milliseconds limit,
                          std::function<void(std::function<void()> done)> step) {
  impl_->exit_limit = limit;
  impl_->exit_step = std::move(step);
}

void Shell::set_page_reloaded(std::function<void(const std::string& label)> hook) {
  impl_->page_reloaded = std::move(hook);
}

ThreadPool& Shell::workers() {
  return *impl_->workers;
}
ThreadPool& Shell::blocking() {
  return *impl_->blocking;
}
ThreadPool& Shell::network() {
  return *impl_->network;
}

const std::vector<std::string>& Shell::deep_link_current() const {
  return impl_->start_links;
}

int Shell::run() {
  Impl& impl = *impl_;
  if (impl.single_instance) {
    Impl* p = &impl;
    // The links are read from start before it is moved into the worker task. The event is posted
    // to the main loop, while the application's callback runs on a worker and cannot hold that
    // loop up.
    impl.single_instance->start([p](SecondStart start) {
      // Links of the later start become a launch-link event here.
      auto links = launch_links(start.args, p->context.config.deep_link_schemes,
                                p->options.options_with_value);
      if (!links.empty()) {
        // The replace handler turns invalid UTF-8 in a link into U+FFFD; the default one would
        // throw.
        p->post([p, links] {
          (void)p->owner->emit(
              "deep-link://new-url",
              nlohmann::json(links).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        });
      }
      if (p->options.on_second_instance) {
        auto callback = p->options.on_second_instance;
        p->workers->submit(
            [callback, start = std::move(start)]() mutable { callback(std::move(start)); });
      }
    });
  }
  for (const auto& config : impl.context.config.windows) impl.create_window(config);
  if (impl.windows.empty()) return 0;
  if (impl.setup) {
    Impl* p = &impl;
    auto* boxed = new std::function<void()>([p] { p->setup(*p->owner); });
    // Ahead of the first messages from the pages.
    g_idle_add_full(G_PRIORITY_HIGH, run_posted, boxed, free_posted);
  }
  gtk_main();
  return 0;
}

Result<void> Shell::emit(std::string_view event, std::string payload_json) {
  if (!valid_event_name(event)) return "invalid event name: " + std::string(event);
  auto payload = nlohmann::json::parse(payload_json, nullptr, false);
  if (payload.is_discarded()) return "the payload of " + std::string(event) + " is not JSON";
  std::string name(event);
  std::string text = Invocation::dump(payload);
  Impl* p = impl_.get();
  auto deliver = [p, name, text] { p->deliver(name, text, nullptr); };
  if (p->on_main_thread()) {
    deliver();
  } else {
    p->post(deliver);
  }
  return {};
}

ListenerId Shell::listen(std::string event, std::function<void(const Event&)> listener) {
  ListenerId id = impl_->next_listener++;
  impl_->listeners.emplace(id, std::make_pair(std::move(event), std::move(listener)));
  return id;
}

std::optional<Window> Shell::window(std::string_view label) {
  // The lookup is made on the main thread only. Elsewhere a handle comes back for any label, so
  // using it may still fail.
  if (impl_->on_main_thread() && !impl_->find_window(label)) return std::nullopt;
  return Window(this, std::string(label));
}

}  // namespace korvel_shell

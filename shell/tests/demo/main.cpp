// korvel-shell-demo: runs the shell with the application's page and a few demo commands, so
// that the shell can be tried and tested end to end without the application.
//
//   agent_info        inline: {"version", "dev": true, "known_origins": [], "log_path": null}
//   take_pending_url  inline: the launch link of the start (once), else null
//   demo_echo         task:   answers its arguments and the worker thread's flag
//   demo_fail         task:   answers an error object
//   demo_blocking     task:   runs a job on the blocking pool and answers its result
//   demo_received     inline: the launch links received so far by the deep-link event
//
// "--allow-frames" serves the page under a policy that lets frames of the application's own
// origin load (for the tests of the bridge's frame check).
//
// Launch links of later starts are re-emitted as "korvel://open-url" and bring the window
// forward, as the application does.

#include <algorithm>
#include <cstdio>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "demo_context.hpp"
#include "korvel_shell/shell.hpp"

namespace {

using korvel_shell::CommandMode;
using korvel_shell::Invocation;
using json = nlohmann::json;

struct DemoState {
  std::mutex mutex;
  std::optional<std::string> pending;
  std::vector<std::string> received;
  int second_starts = 0;
};

void focus_main(korvel_shell::Shell& shell) {
  if (auto w = shell.window("main")) {
    (void)w->show();
    (void)w->unminimize();
    (void)w->set_focus();
  }
}

}  // namespace

int main(int argc, char** argv) {
  korvel_shell::Options options;
  options.args.assign(argv, argv + argc);
  korvel_shell::Shell* shell_ptr = nullptr;
  auto state = std::make_shared<DemoState>();
  options.on_second_instance = [&shell_ptr, state](korvel_shell::SecondStart start) {
    {
      std::lock_guard lock(state->mutex);
      ++state->second_starts;
    }
    std::fprintf(stderr, "demo: second start with %zu argument(s) from %s\n", start.args.size(),
                 start.cwd.c_str());
    if (shell_ptr) focus_main(*shell_ptr);
  };
  options.log_hook = [](const korvel_shell::LogRecord& r) {
    if (r.level == korvel_shell::LogLevel::Debug) return;
    std::fprintf(stderr, "demo: glib %d %s: %s\n", static_cast<int>(r.level), r.domain.c_str(),
                 r.message.c_str());
  };

  bool frames_allowed =
      std::find(options.args.begin(), options.args.end(), "--allow-frames") != options.args.end();
  auto built = korvel_shell::Shell::build(korvel_shell_demo::demo_context(frames_allowed),
                                          std::move(options));
  if (built.handed_over) {
    std::fprintf(stderr, "demo: handed over to the running instance\n");
    return 0;
  }
  if (!built.shell) {
    std::fprintf(stderr, "demo: %s\n", built.error.c_str());
    return 101;
  }
  korvel_shell::Shell& shell = *built.shell;
  shell_ptr = &shell;
  shell.manage(state);
  if (!shell.deep_link_current().empty()) state->pending = shell.deep_link_current().back();

  shell.register_command("agent_info", CommandMode::Inline, [](Invocation inv) {
    inv.resolve(json{{"version", "0.1.3"},
                     {"dev", true},
                     {"known_origins", json::array()},
                     {"log_path", nullptr}});
  });
  shell.register_command("take_pending_url", CommandMode::Inline, [&shell](Invocation inv) {
    auto s = shell.state<DemoState>();
    std::lock_guard lock(s->mutex);
    json answer = s->pending ? json(*s->pending) : json(nullptr);
    s->pending.reset();
    inv.resolve(answer);
  });
  auto main_thread = std::this_thread::get_id();
  shell.register_command("demo_echo", CommandMode::Task, [main_thread](Invocation inv) {
    inv.resolve(
        json{{"args", inv.args()}, {"on_main_thread", std::this_thread::get_id() == main_thread}});
  });
  shell.register_command("demo_fail", CommandMode::Task, [](Invocation inv) {
    inv.reject(json{{"code", "demo"}, {"message", "falha de demonstração"}, {"reason", nullptr}});
  });
  shell.register_command("demo_blocking", CommandMode::Task, [&shell](Invocation inv) {
    std::promise<int> done;
    auto result = done.get_future();
    shell.blocking().submit([&done] { done.set_value(42); });
    inv.resolve(result.get());
  });
  shell.register_command("demo_received", CommandMode::Inline, [&shell](Invocation inv) {
    auto s = shell.state<DemoState>();
    std::lock_guard lock(s->mutex);
    inv.resolve(json{{"links", s->received}, {"second_starts", s->second_starts}});
  });
  shell.set_command_handler([](Invocation&) { return false; });
  shell.set_setup([state](korvel_shell::Shell& s) {
    s.listen("deep-link://new-url", [&s, state](const korvel_shell::Event& e) {
      auto links = json::parse(e.payload, nullptr, false);
      if (!links.is_array()) return;
      for (const auto& link : links) {
        if (!link.is_string()) continue;
        {
          std::lock_guard lock(state->mutex);
          state->received.push_back(link.get<std::string>());
          state->pending = link.get<std::string>();
        }
        if (auto sent = s.emit("korvel://open-url", json(link).dump()); !sent) {
          std::fprintf(stderr, "demo: emit: %s\n", sent.error().c_str());
        }
        focus_main(s);
      }
    });
  });
  return shell.run();
}

#include "korvel_signing_agent_lib/startup/run.hpp"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>

#include "korvel_sign_core/config/config.hpp"
#include "korvel_sign_core/log.hpp"
#include "korvel_sign_core/pkcs11/provider.hpp"
#include "korvel_sign_core/utf8.hpp"
#include "korvel_signing_agent_lib/commands/commands.hpp"
#include "korvel_signing_agent_lib/commands/exit_cancel.hpp"
#include "korvel_signing_agent_lib/logging/logging.hpp"
#include "korvel_signing_agent_lib/programs.hpp"
#include "korvel_signing_agent_lib/startup/context.hpp"
#include "korvel_signing_agent_lib/startup/lib.hpp"
#include "korvel_signing_agent_lib/startup/page_recovery.hpp"
#include "korvel_signing_agent_lib/startup/shell_app.hpp"
#include "startup/install_kind.hpp"

namespace korvel_signing_agent_lib {

namespace log = korvel_sign_core::log;
namespace utf8 = korvel_sign_core::utf8;

namespace {

constexpr std::size_t kContextStack = 8 * 1024 * 1024;
constexpr std::chrono::milliseconds kExitReportGrace{1000};

// The context thread's work and its outcome.
struct ContextJob {
  std::optional<ApplicationContext> context;
  std::string error;
};

void* build_context(void* data) {
  auto* job = static_cast<ContextJob*>(data);
  try {
    auto built = generated_context(generated::embedded_files());
    if (built) {
      job->context = std::move(built.value());
    } else {
      job->error = built.error();
    }
  } catch (const std::exception& e) {
    job->error = e.what();
  } catch (...) {
    job->error = "unknown failure";
  }
  return nullptr;
}

// Builds the context on a thread with an 8 MiB stack and waits for it. On failure, writes the
// reason on standard error and returns nothing.
std::optional<ApplicationContext> context_on_thread() {
  ContextJob job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread;
  if (rc == 0) rc = pthread_create(&thread, &attr, build_context, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(rc));
    return std::nullopt;
  }
  pthread_join(thread, nullptr);
  if (!job.context) {
    std::fprintf(stderr, "the generated application context failed during its creation: %s\n",
                 job.error.c_str());
    return std::nullopt;
  }
  return std::move(job.context);
}

std::optional<std::string> process_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

#ifdef KORVEL_WEBDRIVER
// Test builds only: KORVEL_TEST_UPDATER_ENDPOINT and KORVEL_TEST_UPDATER_PUBKEY replace the
// built-in update server and public key, so that the end-to-end tests can offer the real program
// updates from a loopback server signed with a throw-away key. Builds without KORVEL_WEBDRIVER
// (release builds) have none of this code: their update server and key are those built in.
void use_test_update_server(korvel_updater::UpdaterSettings& settings) {
  if (auto endpoint = process_env("KORVEL_TEST_UPDATER_ENDPOINT")) {
    if (log::enabled(log::Level::Info, kLogTarget)) {
      log::info(kLogTarget, "servidor de atualizações de teste: " + utf8::lossy(*endpoint));
    }
    settings.endpoints = {std::move(*endpoint)};
  }
  if (auto pubkey = process_env("KORVEL_TEST_UPDATER_PUBKEY")) settings.pubkey = std::move(*pubkey);
  // The version the updater takes as running, for this process alone: a test installs this
  // build as an older version and sees the process that an update restarts into ask as itself.
  if (auto version = process_env("KORVEL_TEST_RUNNING_VERSION")) {
    settings.current_version = std::move(*version);
    ::unsetenv("KORVEL_TEST_RUNNING_VERSION");
  }
}
#endif

// A running agent did not take this start's hand-over: says so and returns the exit status.
int report_unanswered(const std::string& reason) {
  const std::string message = "o Korvel Signing Agent em execução não respondeu: " + reason;
  // The log writes its lines on standard error as well; a filter that hides them must not hide
  // this.
  if (log::enabled(log::Level::Error, kLogTarget)) {
    log::error(kLogTarget, message);
  } else {
    std::fprintf(stderr, "%s\n", message.c_str());
  }
  return 101;
}

}  // namespace

std::vector<std::string> read_arguments(int argc, const char* const* argv) {
  std::vector<std::string> args;
  args.reserve(static_cast<std::size_t>(argc));
  for (int i = 0; i < argc; ++i) args.push_back(utf8::lossy(argv[i]));
  return args;
}

DevSettings read_dev_settings(const std::vector<std::string>& args, const EnvLookup& env) {
  DevSettings settings;
  // Every argument counts, the program's path (position 0) included.
  settings.dev = std::find(args.begin(), args.end(), kDevOption) != args.end();
  if (!settings.dev) {
    const auto value = env("KORVEL_AGENT_DEV");
    settings.dev = value && *value == "1";
  }
  const auto option = std::find(args.begin(), args.end(), kRequestUrlOption);
  if (option != args.end() && option + 1 != args.end()) {
    settings.request_url = *(option + 1);
  } else if (auto value = env("KORVEL_DEV_REQUEST"); value && utf8::is_valid(*value)) {
    settings.request_url = std::move(*value);
  }
  return settings;
}

void forward_shell_log(const korvel_shell::LogRecord& record) {
  log::Level level = log::Level::Debug;
  switch (record.level) {
    case korvel_shell::LogLevel::Error:
    case korvel_shell::LogLevel::Critical:
      level = log::Level::Error;
      break;
    case korvel_shell::LogLevel::Warning:
      level = log::Level::Warn;
      break;
    case korvel_shell::LogLevel::Message:
    case korvel_shell::LogLevel::Info:
      level = log::Level::Info;
      break;
    case korvel_shell::LogLevel::Debug:
      level = log::Level::Debug;
      break;
  }
  if (!log::enabled(level, record.domain)) return;
  log::emit(log::Event{level, record.domain, utf8::lossy(record.message), {}});
}

int run(int argc, char** argv) {
  logging::init();

  if (const char* unanswered = std::getenv(kUnansweredVariable)) {
    // The launcher met a running agent that did not take its hand-over: report it as a start
    // that met it itself would (our link was not delivered, and a second agent would handle it
    // twice), without starting.
    std::string reason = utf8::lossy(unanswered);
    ::unsetenv(kUnansweredVariable);
    return report_unanswered(reason);
  }

  const auto args = read_arguments(argc, argv);
  const auto settings = read_dev_settings(args, process_env);

  korvel_sign_core::config::AgentConfig config;
  if (auto loaded = korvel_sign_core::config::AgentConfig::load()) {
    config = std::move(loaded.value());
  } else {
    log::warn(kLogTarget, "configuração ignorada: " + loaded.error().message());
  }

  auto provider = korvel_sign_core::pkcs11::Pkcs11Provider::discover(config.pkcs11_modules);
  auto state = std::make_shared<AppState>(std::move(config), std::move(provider),
                                          settings.request_url, settings.dev);

  auto context = context_on_thread();
  if (!context) return 101;
  auto updater = updater_settings(*context);
#ifdef KORVEL_WEBDRIVER
  use_test_update_server(updater);
#endif

  // The shell assembly. The handle exists before the shell so that the single-instance callback
  // can reach it, and outlives the shell, whose worker threads call into it.
  auto app = std::make_shared<ShellApp>(std::move(updater));
  korvel_shell::Options options;
  options.args.assign(argv, argv + argc);
  // The development link is the development request only, never also a launch link.
  options.options_with_value = {std::string(kRequestUrlOption)};
  options.on_second_instance = [app](korvel_shell::SecondStart start) {
    on_second_instance(*app, start.args, start.cwd);
  };
  options.log_hook = forward_shell_log;
  // The launch-link service and the link opener are part of the shell and take their settings
  // from the context.

  auto built = korvel_shell::Shell::build(std::move(context->shell), std::move(options));
  if (built.handed_over) return 0;
  if (built.not_answered) return report_unanswered(built.error);
  if (!built.shell) {
    std::fprintf(stderr, "falha ao iniciar o Korvel Signing Agent: %s\n", built.error.c_str());
    return 101;
  }
  korvel_shell::Shell& shell = *built.shell;
  log_install_kind();
  app->attach(shell);
  shell.manage(state);
  const bool dev = settings.dev;
  shell.set_setup([app, dev](korvel_shell::Shell&) { setup_app(*app, dev); });
  shell.set_command_handler([app](korvel_shell::Invocation& invocation) {
    return commands::dispatch_command(*app, invocation);
  });
  // An operation left open when the window closes is cancelled on the service before the
  // process ends. The shell waits a little longer than the cancellation may take, for its job to
  // report back.
  shell.set_exit_step(kExitCancelLimit + kExitReportGrace, [app](std::function<void()> done) {
    cancel_open_flow_at_exit(*app, std::chrono::steady_clock::now() + kExitCancelLimit,
                             std::move(done));
  });
  // A page loaded again after its web process ended resumes the operation the lost one had open.
  shell.set_page_reloaded([app](const std::string&) { reoffer_open_operation(*app); });
  const int status = shell.run();
  // The window is gone and the exit step has ended or had its time. A thread may still sit in
  // a driver's call or a stalled exchange, and neither can be interrupted: rather than join
  // threads that may never return, the process ends here. The log writes every line straight to
  // its file; only what standard I/O may still buffer is flushed.
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace korvel_signing_agent_lib

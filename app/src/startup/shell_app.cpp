/*
 * Carries the application's calls over to the running shell. Each call fetches the shell pointer
 * anew and copes with a null one: queries answer null or false, calls with a result return an
 * error, and the others do nothing.
 */
#include "korvel_signing_agent_lib/startup/shell_app.hpp"

namespace korvel_signing_agent_lib {

std::shared_ptr<AppState> ShellApp::state() {
  auto* s = shell();
  return s ? s->state<AppState>() : nullptr;
}

void ShellApp::listen(std::string event, Listener listener) {
  auto* s = shell();
  if (!s) return;
  // The stored callback holds a bare this, so this object must outlive the shell; run() keeps it
  // in a shared_ptr for that.
  s->listen(std::move(event), [this, listener = std::move(listener)](const korvel_shell::Event& e) {
    listener(*this, e.payload);
  });
}

korvel_sign_core::Result<std::vector<std::string>, std::string> ShellApp::deep_link_current() {
  auto* s = shell();
  if (!s) return korvel_sign_core::unexpected(std::string("the shell is not running"));
  return s->deep_link_current();
}

korvel_sign_core::Result<void, std::string> ShellApp::emit(std::string_view event,
                                                           std::string payload_json) {
  auto* s = shell();
  if (!s) return std::string("the shell is not running");
  return s->emit(event, std::move(payload_json));
}

bool ShellApp::has_window(std::string_view label) {
  auto* s = shell();
  return s && s->window(label).has_value();
}

void ShellApp::show_window(std::string_view label) {
  if (auto* s = shell()) {
    // An unknown label is skipped, and a failure to show the window is deliberately ignored.
    if (auto w = s->window(label)) (void)w->show();
  }
}

void ShellApp::unminimize_window(std::string_view label) {
  if (auto* s = shell()) {
    if (auto w = s->window(label)) (void)w->unminimize();
  }
}

void ShellApp::focus_window(std::string_view label) {
  if (auto* s = shell()) {
    if (auto w = s->window(label)) (void)w->set_focus();
  }
}

void ShellApp::spawn(std::function<void()> job) {
  if (auto* s = shell()) s->spawn(std::move(job));
}

korvel_sign_core::Result<void, std::string> ShellApp::restart(
    const std::filesystem::path& executable) {
  auto* s = shell();
  if (!s) return std::string("a janela do Agent já foi encerrada");
  // The shell returns only when the process could not be replaced.
  return s->restart(executable);
}

void ShellApp::BlockingJobs::submit(std::function<void()> job) {
  // pool_ is a pointer to a shell member function that returns the pool, so one class can serve
  // different pools. Without a shell the job is dropped and never runs, so callers must not wait
  // for it unconditionally.
  if (auto* s = app_.shell()) (s->*pool_)().submit(std::move(job));
}

bool ShellApp::BlockingJobs::runs_here() const {
  auto* s = app_.shell();
  return s != nullptr && (s->*pool_)().runs_here();
}

}  // namespace korvel_signing_agent_lib

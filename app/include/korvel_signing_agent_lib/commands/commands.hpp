#pragma once

// The commands of the front end: the dispatcher the shell hands every call to, argument
// extraction with its plain-text failures, the error record of a command's own failures, the
// call record every command body answers through, and the commands the dispatcher answers
// itself. The other commands live in signing_commands, certificate_views, diagnostics and
// update_commands.

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvel_shell/invocation.hpp"
#include "korvel_sign_core/error.hpp"
#include "korvel_sign_core/result.hpp"
#include "korvel_sign_core/secret.hpp"
#include "korvel_signing_agent_lib/app_state.hpp"
#include "korvel_signing_agent_lib/commands/blocking_job.hpp"

namespace korvel_signing_agent_lib::commands {

// The log target of this module.
inline constexpr std::string_view kLogTarget = "korvel_signing_agent_lib::commands";

// The failure of a command's own work, as the front end receives it.
struct CommandError {
  std::string code;                   // an Error kind's code, or one the application makes
  std::string message;                // the text shown to the user
  std::optional<std::string> reason;  // the signing service's reason (Server errors only)

  // Turns an Error into the record and logs it (WARN "operação falhou: {}" with its code and,
  // for a Server error, its reason).
  static CommandError from(korvel_sign_core::Error error);

  // {"code": …, "message": …, "reason": … or null}, in that order.
  nlohmann::ordered_json to_json() const;

  friend bool operator==(const CommandError&, const CommandError&) = default;
};

// The answer of agent_info.
struct AgentInfo {
  std::string version;
  bool dev = false;
  std::vector<std::string> known_origins;
  std::optional<std::string> log_path;  // "agent.log" in the log folder, when there is one

  // {"version", "dev", "known_origins", "log_path"}, in that order.
  nlohmann::ordered_json to_json() const;
};

// A call whose arguments do not fit its command; answered as plain text, not logged.
struct ArgumentError {
  std::string text;  // "invalid args `key` for command `command`: …"
};

// The string argument `key` of `command` from its arguments object. Other keys are ignored.
korvel_sign_core::Result<std::string, ArgumentError> string_arg(const nlohmann::json& args,
                                                                std::string_view command,
                                                                std::string_view key);

// The "internal" error of a blocking job that did not complete; not logged.
CommandError internal_error(std::string description);

// One recognised command call as its body receives it: the shell operations, the shared state
// and the invocation it owes one answer. Copies share the invocation, so that a continuation
// can carry the call to wherever the command goes on.
class Call {
 public:
  // `arrival`: the number the call's launch link took when it arrived (open_request), or the
  // latest accepted link when the call arrived (every other command).
  Call(AppHandle& app, std::shared_ptr<AppState> state,
       std::shared_ptr<korvel_shell::Invocation> invocation, std::uint64_t arrival = 0)
      : app_(&app),
        state_(std::move(state)),
        invocation_(std::move(invocation)),
        arrival_(arrival) {}

  AppHandle& app() const { return *app_; }
  AppState& state() const { return *state_; }
  const std::shared_ptr<AppState>& shared_state() const { return state_; }
  const std::string& command() const { return invocation_->command(); }

  // The string argument, or none after answering the argument error as plain text.
  std::optional<std::string> arg(std::string_view key) const;
  std::optional<korvel_sign_core::SecretString> secret(std::string_view key) const;
  // The operation a flow command is bound to: the optional argument "operation" (an unsigned
  // integer, as open_request answered it), or else the latest link accepted when the call
  // arrived. None after answering a malformed "operation" as plain text.
  std::optional<Binding> binding() const;
  // open_request: the number its link took when it arrived.
  std::uint64_t link_number() const { return arrival_; }

  // The answers: the compact JSON of a result, or the JSON object of a CommandError.
  void resolve(const nlohmann::ordered_json& value) const;
  void reject(const CommandError& error) const;

  // Runs `job` on the blocking pool (token work) or the network pool (exchanges with a server)
  // without waiting for it; `then` gets its outcome later, on the pool's thread right after the
  // job (a hop back to the worker threads would only add a wake-up to every such command). It
  // answers or hands further work to a pool; it never waits.
  template <class T>
  void after_blocking(std::function<T()> job, std::function<void(JobOutcome<T>)> then) const {
    after_job<T>(app_->blocking(), std::move(job), std::move(then));
  }
  template <class T>
  void after_network(std::function<T()> job, std::function<void(JobOutcome<T>)> then) const {
    after_job<T>(app_->network(), std::move(job), std::move(then));
  }

 private:
  template <class T>
  void after_job(korvel_sign_core::BlockingPool& pool, std::function<T()> job,
                 std::function<void(JobOutcome<T>)> then) const {
    run_blocking_then<T>(pool, std::move(job), std::move(then));
  }

  AppHandle* app_;
  std::shared_ptr<AppState> state_;
  std::shared_ptr<korvel_shell::Invocation> invocation_;
  std::uint64_t arrival_ = 0;
};

// The shell hands every command call of the front end here, on the main thread. Returns whether
// the name is one of the application's commands (compared whole, byte for byte: a name with a
// NUL in it matches none); when it is, the invocation has been answered or moved into a task
// that answers it, else it is left untouched, whatever its arguments.
bool dispatch_command(AppHandle& app, korvel_shell::Invocation& invocation);

// The commands the dispatcher answers itself.
AgentInfo agent_info(const AppState& state);
std::optional<std::string> take_pending_url(AppState& state);

}  // namespace korvel_signing_agent_lib::commands

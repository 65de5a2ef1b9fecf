#pragma once

// The commands of the front end: the dispatcher the shell hands every call to, argument
// extraction with its plain-text failures, the error record of a command's own failures, and the
// commands the dispatcher answers itself.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvel_shell/invocation.hpp"
#include "korvel_sign_core/error.hpp"
#include "korvel_sign_core/result.hpp"
#include "korvel_signing_agent_lib/lib.hpp"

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

// The shell hands every command call of the front end here, on the main thread. Returns whether
// the name is one of the application's commands; when it is, the invocation has been answered
// or moved into a task that answers it, else it is left untouched.
bool dispatch_command(AppHandle& app, korvel_shell::Invocation& invocation);

// The commands the dispatcher answers itself.
AgentInfo agent_info(const AppState& state);
std::optional<std::string> take_pending_url(AppState& state);

}  // namespace korvel_signing_agent_lib::commands

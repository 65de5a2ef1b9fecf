/*
 * Answers the front end's calls by name: dispatch_command looks the name up in a fixed table, and
 * the entry found says whether its body runs on the calling thread or as a spawned task. A body
 * builds a plain value from the application state and sends it back as JSON text through the
 * invocation. A name outside the table leaves the invocation untouched, so the caller can still
 * answer it. Argument failures become plain text worded here, while a core library error becomes a
 * CommandError with a code, a message and perhaps a reason.
 */
#include "korvel_signing_agent_lib/commands.hpp"

#include <array>
#include <memory>

#include "korvel_sign_core/log.hpp"
#include "korvel_sign_core/protocol.hpp"
#include "korvel_sign_core/utf8.hpp"
#include "korvel_signing_agent_lib/logging.hpp"

namespace korvel_signing_agent_lib::commands {

namespace log = korvel_sign_core::log;
namespace utf8 = korvel_sign_core::utf8;
using korvel_shell::Invocation;
using korvel_sign_core::Error;

namespace {

// What a JSON value is, as a type error names it.
std::string unexpected_type(const nlohmann::json& value) {
  // string_arg calls this only for a value that is not a string, so strings have no case here.
  // Booleans and numbers show their value, as in integer `5`; arrays and objects show only their
  // kind, which keeps a large argument out of the message.
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return "boolean `" + value.dump() + "`";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      return "integer `" + value.dump() + "`";
    case nlohmann::json::value_t::number_float:
      return "floating point `" + value.dump() + "`";
    case nlohmann::json::value_t::array:
      return "sequence";
    case nlohmann::json::value_t::object:
      return "map";
    default:
      return "unexpected value";
  }
}

// For key `url` and command `x`, a missing key reads: invalid args `url` for command `x`: command
// x missing required key url.
std::string invalid_args(std::string_view key, std::string_view command, std::string_view why) {
  std::string text = "invalid args `";
  text.append(key).append("` for command `").append(command).append("`: ").append(why);
  return text;
}

// Sends a success.
void answer(Invocation& invocation, const nlohmann::ordered_json& value) {
  // The replace handler turns invalid UTF-8 into U+FFFD; the default one would throw here, before
  // the answer is sent.
  invocation.resolve_json(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// How a command runs: answered on the calling (main) thread, or as a task of the runtime.
enum class Runs { Inline, Task };

// A command's body: extracts its arguments and sends exactly one answer.
using Body = void (*)(AppHandle& app, AppState& state, Invocation& invocation);

struct Command {
  std::string_view name;
  Runs runs;
  Body body;
};

void run_agent_info(AppHandle&, AppState& state, Invocation& invocation) {
  answer(invocation, agent_info(state).to_json());
}

void run_take_pending_url(AppHandle&, AppState& state, Invocation& invocation) {
  auto link = take_pending_url(state);
  answer(invocation, link ? nlohmann::ordered_json(*link) : nlohmann::ordered_json(nullptr));
}

// The application's commands. A command added here is reachable from the front end; the shell
// answers "Command {} not found" for every other name.
constexpr std::array kCommands{
    Command{"agent_info", Runs::Inline, run_agent_info},
    Command{"take_pending_url", Runs::Inline, run_take_pending_url},
};

// The result points into the constant table, so it stays valid after the call; nullptr means the
// name has no exact match.
const Command* find_command(std::string_view name) {
  for (const auto& command : kCommands) {
    if (command.name == name) return &command;
  }
  return nullptr;
}

}  // namespace

// Converting also logs the failure, so an error should be converted once. Only a Server error
// keeps its reason; for other kinds it stays empty and to_json writes it as null.
CommandError CommandError::from(Error error) {
  const bool server = error.kind() == Error::Kind::Server;
  CommandError result{std::string(error.code()), error.message(),
                      server ? std::optional<std::string>(error.reason()) : std::nullopt};
  if (log::enabled(log::Level::Warn, kLogTarget)) {
    log::warn(kLogTarget, "operação falhou: " + result.message,
              {{"code", result.code}, {"reason", result.reason}});
  }
  return result;
}

nlohmann::ordered_json CommandError::to_json() const {
  nlohmann::ordered_json out;
  out["code"] = code;
  out["message"] = message;
  out["reason"] = reason ? nlohmann::ordered_json(*reason) : nlohmann::ordered_json(nullptr);
  return out;
}

nlohmann::ordered_json AgentInfo::to_json() const {
  nlohmann::ordered_json out;
  out["version"] = version;
  out["dev"] = dev;
  out["known_origins"] = known_origins;
  out["log_path"] = log_path ? nlohmann::ordered_json(*log_path) : nlohmann::ordered_json(nullptr);
  return out;
}

korvel_sign_core::Result<std::string, ArgumentError> string_arg(const nlohmann::json& args,
                                                                std::string_view command,
                                                                std::string_view key) {
  using korvel_sign_core::unexpected;
  // Arguments that are not an object count as a missing key. A key that is present with a null
  // value passes this check and fails the next one, as "invalid type: null, expected a string".
  const auto it = args.is_object() ? args.find(key) : args.end();
  if (it == args.end()) {
    std::string why = "command ";
    why.append(command).append(" missing required key ").append(key);
    return unexpected(ArgumentError{invalid_args(key, command, why)});
  }
  if (!it->is_string()) {
    return unexpected(ArgumentError{invalid_args(
        key, command, "invalid type: " + unexpected_type(*it) + ", expected a string")});
  }
  return it->get<std::string>();
}

bool dispatch_command(AppHandle& app, Invocation& invocation) {
  const Command* command = find_command(invocation.command());
  if (command == nullptr) return false;

  auto state = app.state();
  if (!state) {
    // The command is known and now has its answer, so the result is true; false is kept for
    // unknown names.
    invocation.reject_text("the application state is not available");
    return true;
  }
  if (command->runs == Runs::Inline) {
    command->body(app, *state, invocation);
    return true;
  }
  // The task owns the invocation from here; the dispatcher keeps no handle to it.
  auto owned = std::make_shared<Invocation>(std::move(invocation));
  // `app` is captured by reference and must outlive the task, while the state is kept alive by the
  // task's own handle.
  app.spawn(
      [&app, state = std::move(state), owned, body = command->body] { body(app, *state, *owned); });
  return true;
}

AgentInfo agent_info(const AppState& state) {
  AgentInfo info;
  info.version = std::string(kVersion);
  info.dev = state.dev;
  info.known_origins = state.config.origin_policy(state.dev).allowed;
  if (const auto file = logging::file_path()) info.log_path = utf8::path_text(*file);
  return info;
}

std::optional<std::string> take_pending_url(AppState& state) {
  auto pending = state.pending_url.lock();
  std::optional<std::string> link;
  // `link` starts empty, so the swap takes the waiting link and clears the slot in one step under
  // the lock. A second call gets nothing until another link is stored.
  link.swap(*pending);
  return link;
}

}  // namespace korvel_signing_agent_lib::commands

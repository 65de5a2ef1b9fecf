#include "korvel_signing_agent_lib/commands/commands.hpp"

#include <array>
#include <memory>
#include <utility>

#include "commands/json_helpers.hpp"
#include "korvel_sign_core/launch/protocol.hpp"
#include "korvel_sign_core/log.hpp"
#include "korvel_sign_core/utf8.hpp"
#include "korvel_signing_agent_lib/commands/certificate_views.hpp"
#include "korvel_signing_agent_lib/commands/diagnostics.hpp"
#include "korvel_signing_agent_lib/commands/signing_commands.hpp"
#include "korvel_signing_agent_lib/commands/update_commands.hpp"
#include "korvel_signing_agent_lib/logging/logging.hpp"

namespace korvel_signing_agent_lib::commands {

namespace log = korvel_sign_core::log;
namespace utf8 = korvel_sign_core::utf8;
using korvel_shell::Invocation;
using korvel_sign_core::Error;

namespace {

// What a JSON value is, as a type error names it.
std::string unexpected_type(const nlohmann::json& value) {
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
    case nlohmann::json::value_t::string:
      return "string " + value.dump();
    case nlohmann::json::value_t::array:
      return "sequence";
    case nlohmann::json::value_t::object:
      return "map";
    default:
      return "unexpected value";
  }
}

std::string invalid_args(std::string_view key, std::string_view command, std::string_view why) {
  std::string text = "invalid args `";
  text.append(key).append("` for command `").append(command).append("`: ").append(why);
  return text;
}

// How a command runs: answered on the calling (main) thread, or as a task of the runtime (on a
// worker), or as a job of the pool where its work goes: the network pool for a command whose
// work is an exchange with the service, the blocking pool for one whose work is the token's.
// Such a body only looks at the slot and its arguments before the work; started on the work's
// own pool, the work then runs on the same thread, without a hand-over from a worker. A new link
// and cancel stay on the workers: network threads that all sit in stalled exchanges must hold up
// neither.
enum class Runs { Inline, Task, Network, Token };

// A command's body: extracts its arguments and sends exactly one answer, now or later.
using Body = void (*)(const Call& call);

// Whether a call of the command opens an operation: its launch link is numbered on arrival.
enum class Opens { No, Operation };

struct Command {
  std::string_view name;
  Runs runs;
  Body body;
  Opens opens = Opens::No;
};

void run_agent_info(const Call& call) {
  call.resolve(agent_info(call.state()).to_json());
}

void run_take_pending_url(const Call& call) {
  auto link = take_pending_url(call.state());
  call.resolve(or_null(link));
}

// The application's commands. A command added here is reachable from the front end; the shell
// answers "Command {} not found" for every other name.
constexpr std::array kCommands{
    Command{"agent_info", Runs::Inline, run_agent_info},
    Command{"take_pending_url", Runs::Inline, run_take_pending_url},
    Command{"trust_origin", Runs::Inline, trust_origin},
    Command{"open_request", Runs::Task, open_request, Opens::Operation},
    Command{"fetch_request", Runs::Network, fetch_request},
    Command{"list_certificates", Runs::Token, list_certificates},
    Command{"rescan_certificates", Runs::Token, rescan_certificates},
    Command{"choose_certificate", Runs::Token, choose_certificate},
    Command{"sign", Runs::Token, sign},
    Command{"cancel", Runs::Task, cancel},
    Command{"diagnostics", Runs::Task, diagnostics},
    Command{"check_update", Runs::Task, check_update},
    Command{"install_update", Runs::Task, install_update},
};

// The body of a call handed to a pool: answers "internal" ("task was cancelled") when the pool
// releases it without running it, as a blocking job that never runs does.
class PooledBody {
 public:
  PooledBody(Call call, Body body) : call_(std::move(call)), body_(body) {}
  PooledBody(const PooledBody&) = delete;
  PooledBody& operator=(const PooledBody&) = delete;
  ~PooledBody() {
    if (body_) call_.reject(internal_error("task was cancelled"));
  }

  void run() { std::exchange(body_, nullptr)(call_); }

 private:
  Call call_;
  Body body_;
};

// The whole name is compared, embedded NULs included, so "agent_info\0x" is no command.
const Command* find_command(std::string_view name) {
  for (const auto& command : kCommands) {
    if (command.name == name) return &command;
  }
  return nullptr;
}

// The string under `key`, or the plain-text argument error.
korvel_sign_core::Result<const std::string*, ArgumentError> find_string(const nlohmann::json& args,
                                                                        std::string_view command,
                                                                        std::string_view key) {
  using korvel_sign_core::unexpected;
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
  return &it->get_ref<const std::string&>();
}

}  // namespace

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
  out["reason"] = or_null(reason);
  return out;
}

nlohmann::ordered_json AgentInfo::to_json() const {
  nlohmann::ordered_json out;
  out["version"] = version;
  out["dev"] = dev;
  out["known_origins"] = known_origins;
  out["log_path"] = or_null(log_path);
  return out;
}

korvel_sign_core::Result<std::string, ArgumentError> string_arg(const nlohmann::json& args,
                                                                std::string_view command,
                                                                std::string_view key) {
  auto found = find_string(args, command, key);
  if (!found) return korvel_sign_core::unexpected(std::move(found).error());
  return **found;
}

CommandError internal_error(std::string description) {
  return CommandError{"internal", std::move(description), std::nullopt};
}

std::optional<std::string> Call::arg(std::string_view key) const {
  auto value = string_arg(invocation_->args(), invocation_->command(), key);
  if (!value) {
    invocation_->reject_text(value.error().text);
    return std::nullopt;
  }
  return std::move(value).value();
}

std::optional<korvel_sign_core::SecretString> Call::secret(std::string_view key) const {
  auto found = find_string(invocation_->args(), invocation_->command(), key);
  if (!found) {
    invocation_->reject_text(found.error().text);
    return std::nullopt;
  }
  // Taken out of the invocation, which keeps nothing of it.
  auto taken = invocation_->take_string_arg(key);
  return korvel_sign_core::SecretString::take(*taken);
}

std::optional<Binding> Call::binding() const {
  Binding bound{std::nullopt, arrival_};
  const auto& args = invocation_->args();
  const auto it = args.is_object() ? args.find("operation") : args.end();
  if (it == args.end() || it->is_null()) return bound;
  if (!it->is_number_unsigned() && !(it->is_number_integer() && it->get<std::int64_t>() >= 0)) {
    invocation_->reject_text(
        invalid_args("operation", invocation_->command(),
                     "invalid type: " + unexpected_type(*it) + ", expected an unsigned integer"));
    return std::nullopt;
  }
  bound.operation = it->get<std::uint64_t>();
  return bound;
}

void Call::resolve(const nlohmann::ordered_json& value) const {
  invocation_->resolve_json(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void Call::reject(const CommandError& error) const {
  // The shell's error values are plain JSON objects, whose keys are sorted: "code", "message",
  // "reason" happens to be that order too.
  invocation_->reject(nlohmann::json(error.to_json()));
}

bool dispatch_command(AppHandle& app, Invocation& invocation) {
  const Command* command = find_command(invocation.command());
  if (command == nullptr) return false;

  auto state = app.state();
  if (!state) {
    invocation.reject_text("the application state is not available");
    return true;
  }
  // Numbered here, on the thread where the calls arrive, before any work: launch links take
  // effect in the order they arrived, and every other command is bound to what had arrived
  // before it.
  const std::uint64_t arrival = command->opens == Opens::Operation
                                    ? state->operations.number_link()
                                    : state->operations.latest_accepted();
  // The call owns the invocation from here; the dispatcher keeps no handle to a task.
  Call call(app, std::move(state), std::make_shared<Invocation>(std::move(invocation)), arrival);
  if (command->runs == Runs::Inline) {
    command->body(call);
    return true;
  }
  // A link on its way to an operation holds back an update's restart from its arrival here
  // until open_request has answered, the job dropped unrun included (open_request does all its
  // work on the slot before it answers).
  std::shared_ptr<void> opening;
  if (command->opens == Opens::Operation) {
    auto gate = call.state().restart_gate;
    gate->link_arrived();
    opening = std::shared_ptr<void>(nullptr, [gate](void*) { gate->link_settled(); });
  }
  if (command->runs == Runs::Task) {
    app.spawn(
        [call = std::move(call), body = command->body, opening = std::move(opening)]() mutable {
          body(call);
          opening.reset();
        });
    return true;
  }
  auto& pool = command->runs == Runs::Network ? app.network() : app.blocking();
  auto pending = std::make_shared<PooledBody>(std::move(call), command->body);
  pool.submit([pending = std::move(pending)] { pending->run(); });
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
  link.swap(*pending);
  return link;
}

}  // namespace korvel_signing_agent_lib::commands

#include "korvel_shell/invocation.hpp"

#include <utility>

#include "korvel_base/wipe.hpp"
#include "secret_json.hpp"

namespace korvel_shell {

using korvel_base::wipe;

Invocation::Invocation(std::string command, nlohmann::json args, ReplyFn reply)
    : command_(std::move(command)),
      args_(args.is_object() ? std::move(args) : nlohmann::json::object()),
      reply_(std::move(reply)) {}

Invocation& Invocation::operator=(Invocation&& other) noexcept {
  if (this != &other) {
    if (reply_) reject_text("command " + command_ + " ended without an answer");
    command_ = std::move(other.command_);
    args_ = std::move(other.args_);
    reply_ = std::exchange(other.reply_, nullptr);
  }
  return *this;
}

Invocation::~Invocation() {
  if (reply_) reject_text("command " + command_ + " ended without an answer");
}

std::optional<std::string> Invocation::take_string_arg(std::string_view key) {
  const auto it = args_.find(key);
  if (it == args_.end() || !it->is_string()) return std::nullopt;
  auto& held = it->get_ref<std::string&>();
  std::optional<std::string> taken(std::move(held));  // returned as is, never moved again
  // A short text lives inside the string object, so the move copied it and left the bytes.
  wipe(held);
  return taken;
}

void Invocation::send(bool ok, std::string json) {
  ReplyFn reply = std::exchange(reply_, nullptr);
  if (reply) reply(ok, std::move(json));
}

std::string Invocation::dump(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

nlohmann::json Invocation::parse_args(std::string& json_text) {
  // Not nlohmann's parser: its working buffers would keep pieces of the PIN in freed memory.
  nlohmann::json args;
  bool read = false;
  try {
    read = secret_json::read(json_text, args);
  } catch (...) {
    wipe(json_text);
    throw;
  }
  wipe(json_text);
  if (!read) args = nlohmann::json(nlohmann::json::value_t::discarded);
  return args;
}

}  // namespace korvel_shell

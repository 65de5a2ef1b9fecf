#include "korvel_shell/invocation.hpp"

#include <openssl/crypto.h>

#include <utility>

namespace korvel_shell {

Invocation::Invocation(std::string command, nlohmann::json args, std::string window, ReplyFn reply)
    : command_(std::move(command)),
      args_(args.is_object() ? std::move(args) : nlohmann::json::object()),
      window_(std::move(window)),
      reply_(std::move(reply)) {}

Invocation& Invocation::operator=(Invocation&& other) noexcept {
  if (this != &other) {
    if (reply_) reject_text("command " + command_ + " ended without an answer");
    command_ = std::move(other.command_);
    args_ = std::move(other.args_);
    window_ = std::move(other.window_);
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
  held.resize(held.capacity());
  OPENSSL_cleanse(held.data(), held.size());
  held.clear();
  return taken;
}

void Invocation::send(bool ok, std::string json) {
  ReplyFn reply = std::exchange(reply_, nullptr);
  if (reply) reply(ok, std::move(json));
}

std::string Invocation::dump(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace korvel_shell

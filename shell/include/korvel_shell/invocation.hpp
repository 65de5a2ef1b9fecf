#pragma once

// One call of a command from a page: its name, its arguments (a JSON object) and the one answer
// that it is owed. Answers may be sent from any thread; the shell delivers them to the page on
// the GTK main thread.

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace korvel_shell {

class Invocation {
 public:
  // Receives the one answer: `ok` for a result, else an error; `json` is JSON text.
  using ReplyFn = std::function<void(bool ok, std::string json)>;

  // The shell makes invocations; tests of command code may make their own with any reply
  // function.
  Invocation(std::string command, nlohmann::json args, ReplyFn reply);
  Invocation(Invocation&&) noexcept = default;
  Invocation& operator=(Invocation&& other) noexcept;
  Invocation(const Invocation&) = delete;
  Invocation& operator=(const Invocation&) = delete;
  // An invocation released without an answer is answered with the plain-text error
  // "command <name> ended without an answer", so that no page waits for ever.
  ~Invocation();

  const std::string& command() const { return command_; }
  // Always a JSON object (a call without arguments has an empty one).
  const nlohmann::json& args() const { return args_; }
  // Takes the string argument `key` out of the arguments, wiping the memory it leaves behind
  // (for secrets, which must not linger in the invocation). Nothing when the key is absent or
  // its value is not a string.
  std::optional<std::string> take_string_arg(std::string_view key);

  // Sends the result. Only the first answer counts; later ones are ignored.
  void resolve(const nlohmann::json& value) { send(true, dump(value)); }
  void resolve_json(std::string json_text) { send(true, std::move(json_text)); }
  // Sends an error: a JSON value (a command's error object) ...
  void reject(const nlohmann::json& error) { send(false, dump(error)); }
  // ... or a plain text, which the page receives as a string.
  void reject_text(std::string_view message) { send(false, dump(nlohmann::json(message))); }

  bool answered() const { return !reply_; }

  // Compact JSON text; invalid UTF-8 in strings is replaced by U+FFFD instead of throwing.
  static std::string dump(const nlohmann::json& value);

  // The arguments of a page's message, parsed from their JSON text (discarded when the text is
  // not JSON, or nests objects and arrays more than 512 levels deep). The text may hold a secret
  // (the PIN): it is wiped, and only the parsed value keeps it, until a command takes it; the
  // reading leaves no other copy behind, not even in freed memory.
  static nlohmann::json parse_args(std::string& json_text);

 private:
  void send(bool ok, std::string json);

  std::string command_;
  nlohmann::json args_;
  ReplyFn reply_;
};

}  // namespace korvel_shell

#include "replies.hpp"

namespace korvel_shell {

PendingReplies::Entry::Entry(WebKitScriptMessageReply* reply, JSCContext* context)
    : context_(GObjectPtr<JSCContext>::ref(context)),
      reply_(webkit_script_message_reply_ref(reply)) {}

void PendingReplies::Entry::send(bool ok, const std::string& json) const {
  std::string text = (ok ? "R" : "E") + json;
  const GObjectPtr<JSCValue> value(jsc_value_new_string(context_.get(), text.c_str()));
  webkit_script_message_reply_return_value(reply_.get(), value.get());
}

std::uint64_t PendingReplies::add(WebKitScriptMessageReply* reply, JSCContext* context) {
  std::uint64_t id = next_++;
  pending_.emplace(id, Entry(reply, context));
  return id;
}

void PendingReplies::send(std::uint64_t id, bool ok, const std::string& json) {
  auto it = pending_.find(id);
  if (it == pending_.end()) return;
  // Out of the table first: the entry is released here even if the answer cannot be made.
  Entry entry = std::move(it->second);
  pending_.erase(it);
  entry.send(ok, json);
}

}  // namespace korvel_shell

#include "replies.hpp"

#include <utility>

namespace korvel_shell {

PendingReplies::Entry::Entry(WebKitScriptMessageReply* reply, JSCContext* context)
    : reply_(webkit_script_message_reply_ref(reply)),
      context_(JSC_CONTEXT(g_object_ref(context))) {}

PendingReplies::Entry::Entry(Entry&& other) noexcept
    : reply_(std::exchange(other.reply_, nullptr)),
      context_(std::exchange(other.context_, nullptr)) {}

PendingReplies::Entry::~Entry() {
  if (reply_) webkit_script_message_reply_unref(reply_);
  if (context_) g_object_unref(context_);
}

void PendingReplies::Entry::send(bool ok, const std::string& json) const {
  std::string text = (ok ? "R" : "E") + json;
  JSCValue* value = jsc_value_new_string(context_, text.c_str());
  webkit_script_message_reply_return_value(reply_, value);
  g_object_unref(value);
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

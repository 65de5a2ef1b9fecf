#pragma once

// The page promises that the bridge still owes an answer. WebKit's reply objects and the script
// context they answer into are created, used and released on the GTK main thread only: the code
// that answers a command (possibly on a worker thread) holds nothing but the number of its
// reply, and the answer travels to the main thread as plain text.

#include <webkit2/webkit2.h>

#include <cstdint>
#include <map>
#include <string>

#include "gobject_ptr.hpp"

namespace korvel_shell {

class PendingReplies {
 public:
  PendingReplies() = default;
  PendingReplies(const PendingReplies&) = delete;
  PendingReplies& operator=(const PendingReplies&) = delete;
  ~PendingReplies() = default;  // releases the promises still owed (main thread)

  // Main thread. Keeps the reply (and the context in which its value is made); returns its number.
  std::uint64_t add(WebKitScriptMessageReply* reply, JSCContext* context);

  // Main thread. "R" + JSON resolves the page's promise, "E" + JSON rejects it; the reply is then
  // released. An unknown number (already answered, or its shell gone) does nothing.
  void send(std::uint64_t id, bool ok, const std::string& json);

  std::size_t size() const { return pending_.size(); }

 private:
  class Entry {
   public:
    Entry(WebKitScriptMessageReply* reply, JSCContext* context);
    Entry(Entry&& other) noexcept = default;
    Entry& operator=(Entry&&) = delete;
    void send(bool ok, const std::string& json) const;

   private:
    // In this order, so that the reply goes before the context it answers into.
    GObjectPtr<JSCContext> context_;
    korvel_base::Owner<WebKitScriptMessageReply, webkit_script_message_reply_unref> reply_;
  };

  std::map<std::uint64_t, Entry> pending_;
  std::uint64_t next_ = 1;
};

}  // namespace korvel_shell

#pragma once

// The page promises that the bridge still owes an answer. WebKit's reply objects and the script
// context they answer into are created, used and released on the GTK main thread only: the code
// that answers a command (possibly on a worker thread) holds nothing but the number of its
// reply, and the answer travels to the main thread as plain text.

#include <webkit2/webkit2.h>

#include <cstdint>
#include <map>
#include <string>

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
    ~Entry();
    Entry(Entry&& other) noexcept;
    Entry& operator=(Entry&&) = delete;
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    void send(bool ok, const std::string& json) const;

   private:
    WebKitScriptMessageReply* reply_;
    JSCContext* context_;
  };

  std::map<std::uint64_t, Entry> pending_;
  std::uint64_t next_ = 1;
};

}  // namespace korvel_shell

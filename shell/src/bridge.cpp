// The script bridge: the page's messages become invocations (checked, routed to the shell's own
// commands or the application's), their answers go back on the main thread, and events reach
// the pages' listeners.

#include <nlohmann/json.hpp>

#include "bridge_script.hpp"
#include "impl.hpp"

namespace korvel_shell {
namespace {

// The page's promise for one message; released on the main thread after the answer.
class PendingReply {
 public:
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))) {}
  ~PendingReply() {
    webkit_script_message_reply_unref(reply_);
    g_object_unref(context_);
  }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  // Main thread. "R" + JSON resolves the page's promise, "E" + JSON rejects it.
  void send(bool ok, const std::string& json) {
    std::string text = (ok ? "R" : "E") + json;
    JSCValue* value = jsc_value_new_string(context_, text.c_str());
    webkit_script_message_reply_return_value(reply_, value);
    g_object_unref(value);
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
};

std::string string_property(JSCValue* object, const char* name, bool* ok) {
  JSCValue* v = jsc_value_object_get_property(object, name);
  std::string out;
  *ok = v && jsc_value_is_string(v);
  if (*ok) {
    char* s = jsc_value_to_string(v);
    out = s ? s : "";
    g_free(s);
  }
  if (v) g_object_unref(v);
  return out;
}

void receive(WindowState* w, JSCValue* value, WebKitScriptMessageReply* reply) {
  Shell::Impl* impl = w->shell;
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
  Invocation::ReplyFn answer = [impl, pending](bool ok, std::string json) mutable {
    auto p = std::move(pending);
    if (!p) return;
    if (impl->on_main_thread()) {
      p->send(ok, json);
    } else {
      impl->post([p, ok, json = std::move(json)] { p->send(ok, json); });
    }
  };
  bool cmd_ok = false, args_ok = false;
  std::string cmd, args;
  if (jsc_value_is_object(value)) {
    cmd = string_property(value, "cmd", &cmd_ok);
    args = string_property(value, "args", &args_ok);
  }
  if (!cmd_ok || !args_ok) {
    answer(false, Invocation::dump("malformed bridge message"));
    return;
  }
  impl->dispatch(*w, std::move(cmd), std::move(args), std::move(answer));
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                    gpointer data) {
  no_throw("bridge message", [&] { receive(static_cast<WindowState*>(data), value, reply); });
  return TRUE;
}

}  // namespace

void Shell::Impl::install_bridge(WindowState& w) {
  std::string source = bridge_script(w.label);
  std::string pattern = std::string(kOrigin) + "/*";
  const char* allow[] = {pattern.c_str(), nullptr};
  WebKitUserScript* script =
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(w.content.get(), script);
  webkit_user_script_unref(script);
  webkit_user_content_manager_register_script_message_handler_with_reply(w.content.get(),
                                                                         kBridgeHandler, nullptr);
  std::string signal = std::string("script-message-with-reply-received::") + kBridgeHandler;
  g_signal_connect(w.content.get(), signal.c_str(), G_CALLBACK(on_message), &w);
}

void Shell::Impl::dispatch(WindowState& w, std::string command, std::string args_json,
                           Invocation::ReplyFn reply) {
  const char* uri = w.view ? webkit_web_view_get_uri(w.view) : nullptr;
  bool local = uri && is_app_uri(uri);
  if (!local) {
    reply(false, Invocation::dump("commands are accepted only from the application's own pages"));
    return;
  }
  auto args = nlohmann::json::parse(args_json, nullptr, false);
  if (args.is_discarded() || !args.is_object()) {
    reply(false, Invocation::dump("the arguments of " + command + " are not a JSON object"));
    return;
  }
  Invocation inv(command, std::move(args), w.label, std::move(reply));

  if (command.rfind("plugin:", 0) == 0) {
    if (auto refusal =
            check_access(context.access.table, command, Invoker{w.label, w.label, local})) {
      inv.reject_text(*refusal);
      return;
    }
    run_shell_command(w, std::move(inv));
    return;
  }

  if (auto it = commands.find(command); it != commands.end()) {
    const RegisteredCommand& c = it->second;
    if (c.mode == CommandMode::Inline) {
      no_throw(command.c_str(), [&] { c.fn(std::move(inv)); });
    } else {
      auto boxed = std::make_shared<Invocation>(std::move(inv));
      workers->submit([fn = c.fn, boxed, command] {
        no_throw(command.c_str(), [&] { fn(std::move(*boxed)); });
      });
    }
    return;
  }

  if (handler) {
    bool handled = false;
    no_throw(command.c_str(), [&] { handled = handler(inv); });
    if (handled) return;  // an unanswered invocation left here answers on its own
  }
  if (!inv.answered()) inv.reject_text("Command " + command + " not found");
}

void Shell::Impl::deliver(const std::string& event, const std::string& payload,
                          const std::string* only_window) {
  std::vector<std::function<void(const Event&)>> native;
  for (const auto& [id, l] : listeners) {
    if (l.first == event) native.push_back(l.second);
  }
  Event ev{event, payload};
  for (const auto& fn : native) fn(ev);

  for (const auto& [label, w] : windows) {
    if ((only_window && label != *only_window) || !w->view) continue;
    auto it = w->listeners.find(event);
    if (it == w->listeners.end() || it->second.empty()) continue;
    nlohmann::json ids(it->second);
    std::string message = "{\"event\":" + Invocation::dump(event) + ",\"ids\":" + ids.dump() +
                          ",\"payload\":" + payload + "}";
    std::string script = "window.__KORVEL__&&window.__KORVEL__.__deliver(" + message + ");";
    webkit_web_view_evaluate_javascript(w->view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
  }
}

}  // namespace korvel_shell

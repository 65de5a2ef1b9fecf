// The script bridge: the page's messages become invocations (checked, routed to the shell's own
// commands or the application's), their answers go back on the main thread, and events reach
// the pages' listeners.

#include <openssl/crypto.h>
#include <unistd.h>
#ifdef __APPLE__
#include <sys/random.h>
#endif

#include <nlohmann/json.hpp>

#include "bridge_script.hpp"
#include "impl.hpp"
#include "korvel_base/wipe.hpp"

namespace korvel_shell {
namespace {

constexpr const char* kRefusal = "commands are accepted only from the application's own pages";

std::string string_property(JSCValue* object, const char* name, bool* ok) {
  const GObjectPtr<JSCValue> v(jsc_value_object_get_property(object, name));
  std::string out;
  *ok = v && jsc_value_is_string(v.get());
  if (*ok) {
    // Whole, NULs included: a name cut at its first NUL could match another command.
    if (const BytesPtr bytes{jsc_value_to_string_as_bytes(v.get())}) {
      gsize size = 0;
      const auto* data = static_cast<const char*>(g_bytes_get_data(bytes.get(), &size));
      if (data && size > 0) {
        out.assign(data, size);
        // JSC's conversion of the text is made for us alone (an empty one is a constant), and it
        // may be the PIN's message: wiped before it is freed.
        korvel_base::wipe(const_cast<char*>(data), size);
      }
    }
  }
  return out;
}

// A secret of the window's bridge: 32 random bytes as hex text, or empty when no random bytes
// could be had (the bridge then refuses every message). The bytes come from the kernel's
// generator: OpenSSL's would set itself up (its providers and generators, some milliseconds)
// while the window is being made, for nothing else that the start needs.
std::string new_bridge_token() {
  unsigned char bytes[32];
  if (getentropy(bytes, sizeof bytes) != 0) {
    g_critical("no random bytes for the script bridge: its commands are refused");
    return {};
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  for (unsigned char b : bytes) {
    token += kHex[b >> 4];
    token += kHex[b & 15];
  }
  korvel_base::wipe(bytes, sizeof bytes);
  return token;
}

// Whether a message came from the window's top-level document of the application's origin.
// Every frame can post to the handler, but only the top-level document of our own pages holds
// the bridge (its script is injected there alone, before the page's own scripts), and with it the
// window's token: a message without it comes from another frame.
bool from_top_document(const WindowState& w, const std::string& token) {
  const char* uri = w.view ? webkit_web_view_get_uri(w.view) : nullptr;
  if (!uri || !is_app_uri(uri)) return false;
  return !w.bridge_token.empty() && token.size() == w.bridge_token.size() &&
         CRYPTO_memcmp(token.data(), w.bridge_token.data(), token.size()) == 0;
}

void receive(WindowState* w, JSCValue* value, WebKitScriptMessageReply* reply) {
  Shell::Impl* impl = w->shell;
  // The reply stays with the main thread; whoever answers holds only its number.
  std::uint64_t id = impl->replies.add(reply, jsc_value_get_context(value));
  Invocation::ReplyFn answer = [impl, id](bool ok, std::string json) {
    if (impl->on_main_thread()) {
      impl->replies.send(id, ok, json);
    } else {
      impl->post([impl, id, ok, json = std::move(json)] { impl->replies.send(id, ok, json); });
    }
  };
  bool cmd_ok = false, args_ok = false, token_ok = false;
  std::string cmd, args, token;
  if (jsc_value_is_object(value)) {
    cmd = string_property(value, "cmd", &cmd_ok);
    args = string_property(value, "args", &args_ok);
    token = string_property(value, "token", &token_ok);
  }
  if (!token_ok || !from_top_document(*w, token)) {
    answer(false, Invocation::dump(kRefusal));
  } else if (!cmd_ok || !args_ok) {
    answer(false, Invocation::dump("malformed bridge message"));
  } else {
    impl->dispatch(*w, std::move(cmd), std::move(args), std::move(answer));
  }
  korvel_base::wipe(args);
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                    gpointer data) {
  no_throw("bridge message", [&] { receive(static_cast<WindowState*>(data), value, reply); });
  return TRUE;
}

}  // namespace

void Shell::Impl::install_bridge(WindowState& w) {
  w.bridge_token = new_bridge_token();
  std::string source = bridge_script(w.label, w.bridge_token);
  std::string pattern = std::string(kOrigin) + "/*";
  const char* allow[] = {pattern.c_str(), nullptr};
  // The top frame only: no other frame of a page gets the bridge or its token.
  const korvel_base::Owner<WebKitUserScript, webkit_user_script_unref> script(
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr));
  webkit_user_content_manager_add_script(w.content.get(), script.get());
  webkit_user_content_manager_register_script_message_handler_with_reply(w.content.get(),
                                                                         kBridgeHandler, nullptr);
  std::string signal = std::string("script-message-with-reply-received::") + kBridgeHandler;
  g_signal_connect(w.content.get(), signal.c_str(), G_CALLBACK(on_message), &w);
}

void Shell::Impl::dispatch(WindowState& w, std::string command, std::string args_json,
                           Invocation::ReplyFn reply) {
  // The name is matched first: an unknown name is "not found" whatever its arguments; a known
  // shell command refuses arguments that are not an object, and the application's dispatcher
  // reads its own (a non-object holds none of the keys it asks for).
  auto args = Invocation::parse_args(args_json);
  if (args.is_discarded()) args = nullptr;
  const bool object = args.is_object();
  Invocation inv(command, std::move(args), std::move(reply));
  const auto not_an_object = [&] {
    inv.reject_text("the arguments of " + command + " are not a JSON object");
  };

  if (command.rfind("plugin:", 0) == 0) {
    if (auto granted = check_access(context.access.table, command, Invoker{w.label, w.label, true});
        !granted) {
      inv.reject_text(granted.error());
      return;
    }
    if (!object) return not_an_object();
    run_shell_command(w, std::move(inv));
    return;
  }

  if (auto it = commands.find(command); it != commands.end()) {
    if (!object) return not_an_object();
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

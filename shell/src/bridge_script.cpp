#include "bridge_script.hpp"

#include <nlohmann/json.hpp>

namespace korvel_shell {
namespace {

// The global object of the application's pages:
//
//   __KORVEL__.invoke(command, args)      -> Promise of the JSON result; rejected with the JSON
//                                            error (a command's error object, or a plain string)
//   __KORVEL__.event.listen(name, fn)     -> Promise of an unlisten function; fn({event, id,
//                                            payload}) for each event of that name
//   __KORVEL__.event.unlisten(name, id)   -> Promise
//   __KORVEL__.event.emit(name, payload)  -> Promise; to every page and the shell's listeners
//   __KORVEL__.event.emitTo(label, name, payload)
//   __KORVEL__.window.getCurrent()        -> the page's window: label, close(), show(),
//                                            unminimize(), setFocus(), title(), innerSize(), ...
//   __KORVEL__.deepLink.getCurrent()      -> Promise of the launch links of the start, or null
//   __KORVEL__.opener.openUrl(url)        -> Promise
//   __KORVEL__.app.getName() / getVersion() / getIdentifier()
constexpr std::string_view kScript = R"JS(
(LABEL, TOKEN) => {
  "use strict";
  if (window.__KORVEL__) return;
  const bridge = window.webkit && window.webkit.messageHandlers &&
      window.webkit.messageHandlers.korvel;
  if (!bridge) return;
  const post = bridge.postMessage.bind(bridge);

  function invoke(cmd, args) {
    let text;
    try {
      text = JSON.stringify(args === undefined || args === null ? {} : args);
    } catch (e) {
      return Promise.reject(String(e));
    }
    return post({ cmd: String(cmd), args: text, token: TOKEN }).then(
      (answer) => {
        const value = JSON.parse(answer.slice(1));
        if (answer.charAt(0) === "R") return value;
        throw value;
      },
      (e) => { throw (e && e.message) ? e.message : String(e); });
  }

  const handlers = new Map();
  let nextId = 1;

  function unlisten(event, id) {
    handlers.delete(id);
    return invoke("plugin:event|unlisten", { event, eventId: id });
  }

  function listen(event, handler) {
    if (typeof handler !== "function") return Promise.reject("handler must be a function");
    const id = nextId++;
    handlers.set(id, handler);
    return invoke("plugin:event|listen", { event, handler: id }).then(
      () => () => unlisten(event, id),
      (e) => { handlers.delete(id); throw e; });
  }

  function deliver(message) {
    for (const id of message.ids) {
      const handler = handlers.get(id);
      if (!handler) continue;
      try {
        handler({ event: message.event, id, payload: message.payload });
      } catch (e) {
        console.error(e);
      }
    }
  }

  function windowHandle(label) {
    const call = (cmd, extra) =>
      invoke("plugin:window|" + cmd, Object.assign({ label }, extra || {}));
    return Object.freeze({
      label,
      close: () => call("close"),
      show: () => call("show"),
      unminimize: () => call("unminimize"),
      setFocus: () => call("set_focus"),
      title: () => call("title"),
      innerSize: () => call("inner_size"),
      outerSize: () => call("outer_size"),
      innerPosition: () => call("inner_position"),
      outerPosition: () => call("outer_position"),
      scaleFactor: () => call("scale_factor"),
      isVisible: () => call("is_visible"),
      isFocused: () => call("is_focused"),
      isMinimized: () => call("is_minimized"),
      isMaximized: () => call("is_maximized"),
      theme: () => call("theme"),
      listen: (event, handler) => listen(event, handler),
      emit: (event, payload) => invoke("plugin:event|emit", { event, payload }),
    });
  }

  const api = {
    invoke,
    event: Object.freeze({
      listen,
      unlisten,
      emit: (event, payload) => invoke("plugin:event|emit", { event, payload }),
      emitTo: (target, event, payload) =>
        invoke("plugin:event|emit_to", { target, event, payload }),
    }),
    window: Object.freeze({ getCurrent: () => windowHandle(LABEL) }),
    deepLink: Object.freeze({ getCurrent: () => invoke("plugin:deep-link|get_current") }),
    opener: Object.freeze({ openUrl: (url) => invoke("plugin:opener|open_url", { url }) }),
    app: Object.freeze({
      getName: () => invoke("plugin:app|name"),
      getVersion: () => invoke("plugin:app|version"),
      getIdentifier: () => invoke("plugin:app|identifier"),
    }),
  };
  Object.defineProperty(api, "__deliver", { value: deliver });
  Object.defineProperty(window, "__KORVEL__", {
    value: Object.freeze(api), writable: false, configurable: false, enumerable: false,
  });
}
)JS";

}  // namespace

std::string bridge_script(std::string_view label, std::string_view token) {
  return "(" + std::string(kScript) + ")(" + nlohmann::json(label).dump() + ", " +
         nlohmann::json(token).dump() + ");\n";
}

}  // namespace korvel_shell

// A test double of the shell's global object, loaded before app.js by the page tests
// (ui_page_e2e.py). Every command call waits until the test answers it through `__stub`;
// events are emitted by the test. Arguments and answers go through JSON, as with the real
// bridge.
"use strict";
(() => {
  const calls = [];
  const waiting = new Map();
  const listeners = new Map();
  const violations = [];
  document.addEventListener("securitypolicyviolation", (e) => {
    violations.push(`${e.violatedDirective} ${e.blockedURI}`);
  });

  function record(cmd, args) {
    const n = calls.length;
    let copy;
    try {
      copy = JSON.parse(JSON.stringify(args === undefined || args === null ? {} : args));
    } catch (e) {
      return Promise.reject(String(e));
    }
    calls.push({ n, cmd: String(cmd), args: copy, answered: false });
    return new Promise((resolve, reject) => waiting.set(n, { resolve, reject }));
  }

  window.__KORVEL__ = Object.freeze({
    invoke: record,
    event: Object.freeze({
      listen(name, handler) {
        if (!listeners.has(name)) listeners.set(name, []);
        listeners.get(name).push(handler);
        return Promise.resolve(() => {});
      },
    }),
    window: Object.freeze({
      getCurrent: () => Object.freeze({ close: () => record("plugin:window|close", {}) }),
    }),
  });

  window.__stub = Object.freeze({
    calls: () => calls.map((c) => Object.assign({}, c)),
    // Answers call n with a result (ok) or an error; the value goes through JSON.
    answer(n, ok, value) {
      const w = waiting.get(n);
      if (!w) return false;
      waiting.delete(n);
      calls[n].answered = true;
      const copy = JSON.parse(JSON.stringify(value === undefined ? null : value));
      setTimeout(() => (ok ? w.resolve(copy) : w.reject(copy)), 0);
      return true;
    },
    emit(name, payload) {
      for (const handler of listeners.get(name) || []) {
        handler({ event: name, id: 1, payload });
      }
    },
    violations: () => violations.slice(),
  });
})();

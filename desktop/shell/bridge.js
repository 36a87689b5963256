// The shell's bridge, injected before the page's own script: window.__QUILLNEST__ gives the page
// core.invoke(name, args) and event.listen(name, handler). Commands travel through a script
// message handler whose reply settles the promise; events arrive as a call of dispatch() with
// the event's name and its payload as JSON text.
(() => {
  'use strict';
  const channel = window.webkit.messageHandlers.quillnest;
  const post = channel.postMessage.bind(channel);
  const parse = JSON.parse;
  const stringify = JSON.stringify;
  const listeners = new Map();

  const invoke = (name, args) =>
    post({ cmd: String(name), args: stringify(args === undefined ? {} : args) })
      .then((text) => parse(text));

  const listen = (name, handler) => {
    const key = String(name);
    if (!listeners.has(key)) listeners.set(key, new Set());
    const entry = (event) => handler(event);
    listeners.get(key).add(entry);
    return Promise.resolve(() => listeners.get(key).delete(entry));
  };

  const dispatch = (name, payloadText) => {
    const set = listeners.get(name);
    if (!set) return;
    const payload = parse(payloadText);
    for (const entry of [...set]) {
      try {
        entry({ event: name, payload });
      } catch (e) {
        // One listener's fault must not keep the event from the others.
      }
    }
  };

  Object.defineProperty(window, '__QUILLNEST__', {
    value: Object.freeze({
      core: Object.freeze({ invoke }),
      event: Object.freeze({ listen }),
      dispatch,
    }),
    enumerable: false,
    writable: false,
    configurable: false,
  });
})();

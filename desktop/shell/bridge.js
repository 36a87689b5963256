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
  const PromiseOf = Promise;
  const later = window.setTimeout.bind(window);
  const cancelLater = window.clearTimeout.bind(window);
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

  // Settles once every listener has finished with the event (an async listener when its promise
  // settles), or after a long wait at most. The program sends the next coalesced event only
  // then, so the page never has more than one of them to work through.
  const kListenerWait = 10000;
  const dispatch = (name, payloadText) => {
    const set = listeners.get(name);
    if (!set) return undefined;  // nothing listens: done at once
    const payload = parse(payloadText);
    const running = [];
    for (const entry of [...set]) {
      try {
        running.push(entry({ event: name, payload }));
      } catch (e) {
        // One listener's fault must not keep the event from the others.
      }
    }
    let timer = 0;
    const waited = new PromiseOf((resolve) => { timer = later(resolve, kListenerWait); });
    return PromiseOf.race([PromiseOf.allSettled(running), waited])
      .then(() => { cancelLater(timer); });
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

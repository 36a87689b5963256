// The shell's bridge, injected before the page's own script: window.__QUILLNEST__ gives the page
// core.invoke(name, args) and event.listen(name, handler). Commands travel through a script
// message handler whose reply settles the promise; events arrive as a call of dispatch() with
// the event's name and its payload as JSON text.
//
// Calls and answers cross sealed (desktop/shell/page_channel.h tells why and how): at load the
// bridge and the program agree on an AES-256-GCM key by ECDH on P-256 and HKDF-SHA-256, the
// private key and the derived key being WebCrypto keys that cannot be exported. Every call's
// arguments are sealed under its number and its command's name, posted in the order of their
// numbers, and every answer is opened under the same place before the page sees it.
(() => {
  'use strict';
  const channel = window.webkit.messageHandlers.quillnest;
  const post = channel.postMessage.bind(channel);
  const parse = JSON.parse;
  const stringify = JSON.stringify;
  const PromiseOf = Promise;
  const ErrorOf = Error;
  const later = window.setTimeout.bind(window);
  const cancelLater = window.clearTimeout.bind(window);
  const subtle = window.crypto.subtle;
  const encoder = new TextEncoder();
  const decoder = new TextDecoder();
  const listeners = new Map();

  const CURVE = { name: 'ECDH', namedCurve: 'P-256' };
  const KEY_LABEL = 'quillnest page channel';
  const CALL = 1;
  const ANSWER = 2;
  const COUNTER_BYTES = 8;
  const TAG_BYTES = 16;
  const NOT_OPENED = 'Quillnest’s answer could not be opened.';

  const fromBase64 = Uint8Array.fromBase64
    ? (text) => Uint8Array.fromBase64(text)
    : (text) => {
      const binary = atob(text);
      const bytes = new Uint8Array(binary.length);
      for (let i = 0; i < binary.length; i += 1) bytes[i] = binary.charCodeAt(i);
      return bytes;
    };
  const toBase64 = Uint8Array.prototype.toBase64
    ? (bytes) => bytes.toBase64()
    : (bytes) => {
      let binary = '';
      for (let i = 0; i < bytes.length; i += 0x8000) {
        binary += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
      }
      return btoa(binary);
    };
  const joined = (...parts) => {
    const out = new Uint8Array(parts.reduce((n, part) => n + part.length, 0));
    let at = 0;
    for (const part of parts) {
      out.set(part, at);
      at += part.length;
    }
    return out;
  };
  // Four bytes of direction and a 64-bit number, big-endian: a nonce, or the start of a message's
  // place (its associated data), which ends with the command's name.
  const counted = (direction, number) => {
    const bytes = new Uint8Array(12);
    const view = new DataView(bytes.buffer);
    view.setUint32(0, direction);
    view.setUint32(4, Math.floor(number / 0x100000000));
    view.setUint32(8, number >>> 0);
    return bytes;
  };
  const placeOf = (direction, number, name) => joined(counted(direction, number), encoder.encode(name));

  const agree = async () => {
    const pair = await subtle.generateKey(CURVE, false, ['deriveBits']);
    const ours = new Uint8Array(await subtle.exportKey('raw', pair.publicKey));
    const theirs = fromBase64(await post({ hello: toBase64(ours) }));
    const program = await subtle.importKey('raw', theirs, CURVE, false, []);
    const shared = new Uint8Array(await subtle.deriveBits({ name: 'ECDH', public: program }, pair.privateKey, 256));
    const base = await subtle.importKey('raw', shared, 'HKDF', false, ['deriveKey']);
    shared.fill(0);
    return subtle.deriveKey(
      { name: 'HKDF', hash: 'SHA-256', salt: new Uint8Array(0), info: joined(encoder.encode(KEY_LABEL), ours, theirs) },
      base, { name: 'AES-GCM', length: 256 }, false, ['encrypt', 'decrypt']);
  };
  const agreed = agree();

  const openAnswer = async (key, name, number, text) => {
    const sealed = fromBase64(String(text));
    if (sealed.length < COUNTER_BYTES + 1 + TAG_BYTES) throw new ErrorOf(NOT_OPENED);
    const iv = new Uint8Array(12);
    iv[3] = ANSWER;
    iv.set(sealed.subarray(0, COUNTER_BYTES), 4);
    let plain;
    try {
      plain = new Uint8Array(await subtle.decrypt(
        { name: 'AES-GCM', iv, additionalData: placeOf(ANSWER, number, name) }, key,
        sealed.subarray(COUNTER_BYTES)));
    } catch (e) {
      throw new ErrorOf(NOT_OPENED);
    }
    const ok = plain[0] === 1;
    const body = decoder.decode(plain.subarray(1));
    plain.fill(0);
    if (ok) return parse(body);
    throw new ErrorOf(body);
  };

  // Each call is sealed and posted after the one before it, so the program sees the numbers in
  // order.
  let calls = 0;
  let line = agreed;
  const invoke = (name, args) => {
    const cmd = String(name);
    const text = encoder.encode(stringify(args === undefined ? {} : args));
    const posted = line.then(async (key) => {
      const number = ++calls;
      const sealed = new Uint8Array(await subtle.encrypt(
        { name: 'AES-GCM', iv: counted(CALL, number), additionalData: placeOf(CALL, number, cmd) },
        key, text));
      text.fill(0);
      return { key, number, reply: post({ cmd, n: number, sealed: toBase64(sealed) }) };
    });
    line = posted.then((sent) => sent.key, () => agreed);
    return posted.then(async (sent) => openAnswer(sent.key, cmd, sent.number, await sent.reply));
  };

  const listen = (name, handler) => {
    const key = String(name);
    if (!listeners.has(key)) listeners.set(key, new Set());
    const entry = (event) => handler(event);
    listeners.get(key).add(entry);
    return PromiseOf.resolve(() => listeners.get(key).delete(entry));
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

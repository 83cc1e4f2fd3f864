/*
 * Builds the script that gives the page its `window.__lorvek` object, the way it talks to the back
 * end. A call goes through invoke, which files the promise under its id and posts the message; the
 * shell later runs `_answer`, which takes the promise out of `waiting`, and settle turns the text
 * into a value or a rejection. Window, dialog, updater and other shell calls are the same invoke
 * with a "shell:" command. Events travel the other way: listen registers with the shell and keeps
 * the handler under the id it gets back, and `_deliver` runs the handlers of that event.
 */
#include "shell/bridge_script.hpp"

namespace lorvek::shell {
namespace {

// Injected at document start into the top frame only. The channel key lives in this closure alone, so
// a frame that does not run this script cannot speak to the back end. Each call carries an id; its
// answer comes back as a script the shell runs in the page, `_answer(key, id, text)`, never as the
// message's own reply value. The text is "o" + JSON value, "b" + the one-time key of a bytes result,
// or "e" + the plain error text. Ids start with a tag drawn for this page load, so an answer meant for
// the page before a reload settles nothing here.
constexpr std::string_view kBridge = R"JS((function (key, mediaBase) {
  'use strict';
  if (window.top !== window || window.__lorvek) return;
  const post = window.webkit.messageHandlers.lorvek;
  const handlers = new Map();  // listener id -> {event, handler}
  const waiting = new Map();  // call id -> {resolve, reject}
  const loadTag = Array.from(crypto.getRandomValues(new Uint32Array(2)), (n) => n.toString(36)).join('');
  let calls = 0;

  function settle(reply) {
    if (typeof reply !== 'string' || reply.length === 0)
      throw 'The back end sent an unreadable reply (' + Object.prototype.toString.call(reply) + ')';
    if (reply[0] === 'o') return JSON.parse(reply.slice(1));
    // Raw bytes wait under a one-time address of the program's own scheme.
    if (reply[0] === 'b') {
      return fetch('lorvek://ipc/' + reply.slice(1)).then((r) => {
        if (!r.ok) throw 'The back end\'s bytes were no longer there';
        return r.arrayBuffer();
      });
    }
    throw reply.slice(1);
  }

  function base64(bytes) {
    let s = '';
    for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return btoa(s);
  }

  function invoke(cmd, args) {
    if (typeof cmd !== 'string') return Promise.reject('A command name must be a string');
    const id = loadTag + '.' + (++calls);
    let message;
    try {
      if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
        const bytes = args instanceof ArrayBuffer ? new Uint8Array(args)
          : new Uint8Array(args.buffer, args.byteOffset, args.byteLength);
        message = JSON.stringify({ key, cmd, id, bytes: base64(bytes) });
      } else {
        message = JSON.stringify({ key, cmd, id, args: args === undefined ? {} : args });
      }
    } catch (e) {
      return Promise.reject('The arguments of ' + cmd + ' cannot be sent: ' + String(e));
    }
    return new Promise((resolve, reject) => {
      waiting.set(id, { resolve, reject });
      // The message's own reply carries nothing; a refusal of the message itself ends the call.
      post.postMessage(message).catch((e) => {
        if (waiting.delete(id)) reject(String(e && e.message || e));
      });
    }).then(settle);
  }

  function answer(k, id, reply) {
    if (k !== key) return;
    const call = waiting.get(id);
    if (!call) return;
    waiting.delete(id);
    call.resolve(reply);
  }

  function shell(op, args) { return invoke('shell:' + op, args || {}); }

  function deliver(event, payload) {
    let heard = false;
    for (const [id, l] of handlers) {
      if (l.event !== event) continue;
      heard = true;
      try { l.handler({ event, id, payload }); } catch (e) { console.error('Listener of ' + event + ' failed', e); }
    }
    // The shell asks the page about a close only while it holds a listener for it, but the page may have
    // dropped that listener already (its unlisten still on the way, or dropped as soon as it was in
    // place). Nobody here can hold the close then, so it goes through as if nobody had listened.
    if (!heard && event === 'shell://close-requested') win('destroy').catch(() => {});
  }

  async function listen(event, handler) {
    if (typeof handler !== 'function') throw 'A listener must be a function';
    const id = await shell('event.listen', { event });
    handlers.set(id, { event, handler });
    let done = false;
    return () => {
      if (done) return;
      done = true;
      handlers.delete(id);
      shell('event.unlisten', { event, eventId: id }).catch(() => {});
    };
  }

  async function once(event, handler) {
    const off = await listen(event, (e) => { off(); handler(e); });
    return off;
  }

  function emit(event, payload) { return shell('event.emit', { event, payload: payload === undefined ? null : payload }); }

  const label = 'main';
  const win = (op, extra) => shell('window.' + op, Object.assign({ label }, extra || {}));
  const appWindow = Object.freeze({
    label,
    minimize: () => win('minimize'),
    toggleMaximize: () => win('toggle_maximize'),
    isMaximized: () => win('is_maximized'),
    isMinimized: () => win('is_minimized'),
    isFocused: () => win('is_focused'),
    isVisible: () => win('is_visible'),
    startDragging: () => win('start_dragging'),
    close: () => win('close'),
    destroy: () => win('destroy'),
    title: () => win('title'),
    innerSize: () => win('inner_size'),
    outerSize: () => win('outer_size'),
    scaleFactor: () => win('scale_factor'),
    // Setters are refused by the shell; they exist so the refusal reaches the caller as a rejection.
    setTitle: (title) => win('set_title', { title }),
    setSize: (width, height) => win('set_size', { width, height }),
    onResized: (handler) => listen('shell://resize', handler),
    onFocusChanged: (handler) => listen('shell://focus', handler),
    // The handler may call event.preventDefault() (also after awaiting); otherwise the window closes.
    onCloseRequested: (handler) => listen('shell://close-requested', async (e) => {
      let prevented = false;
      const event = Object.assign({}, e, { preventDefault: () => { prevented = true; } });
      try { await handler(event); } catch (err) { console.error('close-requested handler failed', err); }
      if (!prevented) await win('destroy');
    }),
  });

  const api = {
    invoke,
    listen,
    once,
    emit,
    convertFileSrc: (path) => (mediaBase || 'lorvek-file://localhost/') + encodeURIComponent(path),
    window: appWindow,
    dialog: Object.freeze({
      open: (options) => shell('dialog.open', options || {}),
      save: (options) => shell('dialog.save', options || {}),
    }),
    process: Object.freeze({ restart: () => shell('process.restart') }),
    updater: Object.freeze({
      check: () => shell('updater.check'),
      download: (rid, channel) => shell('updater.download', { rid, channel }),
      install: (rid) => shell('updater.install', { rid }),
    }),
    app: Object.freeze({
      getName: () => shell('app.name'),
      getVersion: () => shell('app.version'),
      getIdentifier: () => shell('app.identifier'),
    }),
    opener: Object.freeze({ openUrl: (url) => shell('opener.open_url', { url }) }),
  };
  Object.defineProperty(api, '_deliver', { value: deliver });
  Object.defineProperty(api, '_answer', { value: answer });
  Object.defineProperty(window, '__lorvek', { value: Object.freeze(api), enumerable: false });
}))JS";

}  // namespace

// kBridge is a function expression in parentheses that is not yet called; the text added here is
// its argument list, so the result ends in `})("<key>", "<base>");` and runs as soon as it is
// evaluated. Both values are pasted between double quotes as they are, so neither may contain a
// double quote, a backslash or a line break: one of these would end or change the literal, and the
// page would get no `__lorvek` or a wrong value. The shell must hand the same key to `_answer`,
// which silently drops an answer with another key and leaves its call pending.
std::string bridge_script(std::string_view channel_key, std::string_view media_base) {
    // Running the text twice in one document does no harm: the second run finds `__lorvek` and
    // returns, so the first key and the pending calls stay. When changing the script, keep in mind
    // that a call has no timeout and stays in `waiting` until it is answered or its message is
    // refused, and that failures raised by the script are plain strings, not Error objects. base64
    // works in slices of 0x8000 bytes because apply passes each byte as an argument, and engines
    // limit how many a call may have.
    std::string s(kBridge);
    s += "(\"";
    // Becomes the `key` parameter, which the script sends inside each message but does not put on
    // the `__lorvek` object, so page code cannot read it there.
    s += channel_key;
    s += "\", \"";
    // Becomes `mediaBase`, to which convertFileSrc appends the encoded path directly, so it must
    // end in "/", as the address from start_media_server does. With that base, "/home/me/a.mp4"
    // becomes the base followed by "%2Fhome%2Fme%2Fa.mp4". An empty value is false in JavaScript,
    // so the lorvek-file address is used instead.
    s += media_base;
    s += "\");";
    return s;
}

}  // namespace lorvek::shell

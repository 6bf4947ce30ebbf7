// The page side of the command bridge, injected into every document of the
// application's own pages before their scripts run. It defines
// window.__FERROWYN_IPC__ with invoke(cmd, args) and listen(event, handler).
//
// A call goes to the message handler "ferrowyn" as the text
// {"cmd", "args", "token", "held"}, and its reply comes back as a text:
//   {"ok", "value"} or {"ok", "error"}: a small reply, whole;
//   {"ok", "body"}: a large reply by name. The name of a body this page
//     holds stands for that body again; any other name is fetched once from
//     the application's scheme under /__reply/<name>;
//   {"ok", "body", "base", "keep": [h, t], "items"}: a large array reply made
//     from the held array "base": its first h and last t items, with the
//     array text "items" between them.
// "held" tells the back end which large replies this page holds whole at the
// moment of the call: their names, the most recently used first, joined by
// ","; the back end names or edits no other, so a body that could not be
// fetched costs that one reply, and the next comes whole. The page holds the
// last large reply of each call (a command with its arguments), two calls of
// one command at most, so that a list it comes back to (the view's list after
// a search) is named again, not sent again.
//
// A held value is handed out again for the same body, and a reply made from
// it shares its items. Every reply, small or large, comes the same way: an
// array as an array of the page's own (a new copy each time) whose items are
// frozen, and any other value frozen all the way down. (Freezing arrays is
// slow in the engine, and the pages read the arrays inside items, such as a
// fragment's tags, without changing them.)
(() => {
  if (window.__FERROWYN_IPC__) return;
  const token = '__FERROWYN_BRIDGE_TOKEN__';
  const REPLY_PATH = '/__reply/';
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.ferrowyn;
  const freeze = Object.freeze;
  const isArray = Array.isArray;
  const handlers = new Map();
  let nextHandler = 1;

  // The large replies held whole ({name, value, call, cmd}), the most
  // recently used first, and for each call whose body is being fetched the
  // name of that body: a fetch that ends after a later reply to the same call
  // keeps nothing.
  const PER_COMMAND = 2;
  const HELD_MAX = 6;
  let held = [];
  const latest = new Map();

  function heldValue(name) {
    const h = held.find((x) => x.name === name);
    return h ? h.value : undefined;
  }

  function hold(name, value, call) {
    const entry = { name, value, call: call.key, cmd: call.cmd };
    const next = [entry];
    let same = 1;
    for (const h of held) {
      if (h.name === name || h.call === call.key) continue;
      if (h.cmd === call.cmd && ++same > PER_COMMAND) continue;
      if (next.length < HELD_MAX) next.push(h);
    }
    held = next;
  }

  function deepFreeze(v) {
    if (v === null || typeof v !== 'object') return v;
    if (isArray(v)) {
      for (let i = 0; i < v.length; i++) deepFreeze(v[i]);
    } else {
      for (const k in v) deepFreeze(v[k]);
    }
    return freeze(v);
  }

  // A value as it is held: the items of an array frozen, anything else all
  // the way down.
  function keep(v) {
    if (!isArray(v)) return deepFreeze(v);
    for (let i = 0; i < v.length; i++) {
      if (v[i] !== null && typeof v[i] === 'object') freeze(v[i]);
    }
    return v;
  }

  // A held value as the page gets it.
  function handOut(v) {
    return isArray(v) ? v.slice() : v;
  }

  function errorText(e) {
    return String(e && e.message ? e.message : e);
  }

  function invoke(cmd, args) {
    let message;
    let call;
    try {
      const name = String(cmd);
      const argsText = JSON.stringify(args === undefined || args === null ? {} : args);
      call = { cmd: name, key: name + '\n' + argsText };
      message = '{"cmd":' + JSON.stringify(name) + (argsText === undefined ? '' : ',"args":' + argsText) +
        ',"token":' + JSON.stringify(token) + ',"held":' + JSON.stringify(held.map((h) => h.name).join(',')) + '}';
    } catch (e) {
      return Promise.reject(errorText(e));
    }
    if (!channel) return Promise.reject('the command bridge is not available');
    return channel.postMessage(message).then((text) => {
      const reply = JSON.parse(text);
      if (typeof reply.body !== 'string') {
        if (reply.ok) return keep(reply.value);
        throw keep(reply.error);
      }
      return largeValue(reply, call).then((value) => {
        if (reply.ok) return value;
        throw value;
      });
    });
  }

  // The value of a large reply, from the held one or fetched.
  function largeValue(reply, call) {
    const name = reply.body;
    // This reply supersedes a fetch still running for the same call.
    latest.delete(call.key);
    if (typeof reply.base !== 'string') {
      const again = heldValue(name);
      if (again !== undefined) {
        hold(name, again, call);
        return Promise.resolve(handOut(again));
      }
      return fetchBody(name, call);
    }
    const base = heldValue(reply.base);
    const [head, tail] = isArray(reply.keep) ? reply.keep : [];
    let items = null;
    if (isArray(base) && Number.isInteger(head) && Number.isInteger(tail) && head >= 0 && tail >= 0 &&
        head + tail <= base.length && typeof reply.items === 'string') {
      try {
        items = JSON.parse(reply.items);
      } catch (e) {
        items = null;
      }
    }
    if (!isArray(items)) {
      held = [];
      return Promise.reject('the reply could not be read (no base ' + reply.base + ')');
    }
    const value = base.slice(0, head).concat(keep(items), base.slice(base.length - tail));
    hold(name, value, call);
    return Promise.resolve(handOut(value));
  }

  function fetchBody(name, call) {
    latest.set(call.key, name);
    return new Promise((resolve) => resolve(fetch(REPLY_PATH + encodeURIComponent(name))))
      .then((response) => {
        if (!response.ok) throw new Error('the reply could not be read (' + response.status + ')');
        return response.text();
      })
      .then((text) => {
        const value = keep(JSON.parse(text));
        if (latest.get(call.key) === name) {
          latest.delete(call.key);
          hold(name, value, call);
        }
        return handOut(value);
      })
      .catch((e) => {
        if (latest.get(call.key) === name) {
          latest.delete(call.key);
          held = [];
        }
        throw errorText(e);
      });
  }

  function listen(event, handler) {
    const id = nextHandler++;
    handlers.set(id, handler);
    return invoke('plugin:event|listen', { event: String(event), handler: id }).then(
      () => () => {
        handlers.delete(id);
        return invoke('plugin:event|unlisten', { event: String(event), eventId: id });
      },
      (e) => {
        handlers.delete(id);
        throw e;
      });
  }

  function deliver(ids, event, payloadText) {
    const payload = JSON.parse(payloadText);
    for (const id of ids) {
      const handler = handlers.get(id);
      if (typeof handler === 'function') {
        try { handler({ event, payload }); } catch (e) { setTimeout(() => { throw e; }); }
      }
    }
  }

  Object.defineProperty(window, '__FERROWYN_IPC__', {
    value: Object.freeze({ invoke, listen, __deliver: deliver }),
    writable: false,
    configurable: false,
  });
})();

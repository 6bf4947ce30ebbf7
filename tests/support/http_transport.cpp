#include "support/http_server.h"

namespace fw {

// The page's window label follows from its path, as the program's two windows
// show index.html (main) and quick.html (quickcapture).
//
// window.__FERROWYN_TEST__ is for the browser tests only: `pending` counts the
// command calls still waiting for their reply and `idle()` resolves once there
// is none.
const char* const kTransportTokenPlaceholder = "__FERROWYN_SERVE_TOKEN__";

const char* const kHttpTransportScript = R"JS((() => {
  'use strict';
  const token = '__FERROWYN_SERVE_TOKEN__';
  const label = /\/quick(\.html)?$/.test(location.pathname) ? 'quickcapture' : 'main';
  const handlers = new Map();
  let source = null;
  let opened = null;
  let pending = 0;
  let idleWaiters = [];

  function settle() {
    if (pending !== 0) return;
    const waiters = idleWaiters;
    idleWaiters = [];
    for (const w of waiters) w();
  }

  function openSource() {
    if (opened) return opened;
    opened = new Promise((resolve) => {
      source = new EventSource('/__ipc/events?label=' + encodeURIComponent(label) + '&token=' + token);
      source.addEventListener('open', () => resolve(), { once: true });
      source.onmessage = (m) => {
        let ev;
        try { ev = JSON.parse(m.data); } catch (e) { return; }
        const set = handlers.get(ev.event);
        if (!set) return;
        for (const h of [...set]) {
          try { h({ event: ev.event, payload: ev.payload }); } catch (e) { console.error(e); }
        }
      };
    });
    return opened;
  }

  window.__FERROWYN_IPC__ = {
    invoke(cmd, args) {
      pending += 1;
      return fetch('/__ipc/invoke', {
        method: 'POST',
        headers: { 'content-type': 'application/json', 'x-ferrowyn-token': token },
        body: JSON.stringify({ cmd, args: args === undefined ? {} : args }),
      })
        .then((r) => r.json())
        .finally(() => { pending -= 1; queueMicrotask(settle); })
        .then((r) => (r.ok ? r.value : Promise.reject(r.error)));
    },
    listen(event, handler) {
      if (!handlers.has(event)) handlers.set(event, new Set());
      handlers.get(event).add(handler);
      return openSource().then(() => () => { handlers.get(event).delete(handler); });
    },
  };

  window.__FERROWYN_TEST__ = {
    label,
    get pending() { return pending; },
    idle() {
      return new Promise((resolve) => {
        idleWaiters.push(resolve);
        queueMicrotask(settle);
      });
    },
    listening() { return opened || Promise.resolve(); },
  };
})();
)JS";

}  // namespace fw

// The served pages talk to the back end through the program's own bridge
// script (src/webview/bridge.js) and its reply channel: the values they get
// are frozen where the bridge freezes them, a large reply comes by name once
// and then by that name or as an edit of it, and a call from a script that is
// not the bridge is refused as the program refuses it.
import { describe, it, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, useApp, seed } from './support.js';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser.close();
});

describe('the transport of the served pages', () => {
  const fx = useApp(() => browser);
  afterEach(() => fx.teardown());

  // Well over the 64 KiB from which a reply travels as a body.
  const long = 'x'.repeat(400);
  const many = (app) => seed(app, Array.from({ length: 300 }, (_, i) => ({ content: `${i} ${long}`, tags: ['t'] })));

  it('a large reply comes as the bridge hands it out: frozen items in an array of the page\'s own', async () => {
    await fx.setup({ before: many });
    const { page } = fx.state;
    const got = await page.evaluate(async () => {
      'use strict';
      const ipc = window.__FERROWYN_IPC__;
      const list = await ipc.invoke('list_fragments', { filter: '__all' });
      const attempt = (fn) => {
        try {
          fn();
          return 'written';
        } catch (e) {
          return e.constructor.name;
        }
      };
      return {
        handler: typeof window.webkit.messageHandlers.ferrowyn.postMessage,
        bridgeFrozen: Object.isFrozen(ipc),
        itemFrozen: Object.isFrozen(list[1]),
        writeItem: attempt(() => { list[1].content = 'changed'; }),
        // The array is the page's own: it may be cut, and the next reply is whole again.
        writeArray: attempt(() => { list.length = 1; }),
        again: (await ipc.invoke('list_fragments', { filter: '__all' })).length,
        first: list[0].content.split(' ')[0],
        // A framework command outside the access list is refused by name.
        refused: await ipc.invoke('plugin:window|close', {}).then(() => 'answered', (e) => e),
      };
    });
    assert.deepEqual(got, {
      handler: 'function',
      bridgeFrozen: true,
      itemFrozen: true,
      writeItem: 'TypeError',
      writeArray: 'written',
      again: 300,
      first: '299',
      refused: 'Command plugin:window|close not allowed by ACL',
    });
  });

  it('a large list is fetched once by name, then named again or edited, never fetched twice', async () => {
    await fx.setup({ before: many });
    const { page, app } = fx.state;
    const fetched = [];
    page.on('request', (r) => {
      if (r.url().includes('/__reply/')) fetched.push(r.url());
    });
    const list = () =>
      page.evaluate(async () => {
        const l = await window.__FERROWYN_IPC__.invoke('list_fragments', { filter: '__all' });
        return { n: l.length, first: l[0].content.split(' ')[0], frozen: Object.isFrozen(l[0]) };
      });
    const first = await list();
    assert.deepEqual(first, { n: 300, first: '299', frozen: true });
    // The page's start-up listed already: whatever it fetched, a repeat is named, not fetched.
    const before = fetched.length;
    assert.deepEqual(await list(), first);
    assert.equal(fetched.length, before, 'the held body is named again');

    await app.call('add_fragment', { content: 'newest', tags: [] });
    assert.deepEqual(await list(), { n: 301, first: 'newest', frozen: true });
    assert.equal(fetched.length, before, 'a new fragment on top comes as an edit of the held body');

    // A call from the page's own script without the bridge's token is refused.
    const outside = await page.evaluate((text) => window.webkit.messageHandlers.ferrowyn.postMessage(text),
      JSON.stringify({ cmd: 'list_fragments', args: { filter: '__all' } }));
    assert.deepEqual(JSON.parse(outside), { ok: false, error: 'Command list_fragments not allowed by ACL' });
  });

  it('calls sent without waiting are run in the order sent, as the program\'s channel hands them over', async () => {
    await fx.setup({});
    const { page, app } = fx.state;
    // Each message travels on a request of its own here, and the browser
    // sends several at once: without the order kept they would be stored
    // in whatever order they reached the server.
    await page.evaluate(async () => {
      const ipc = window.__FERROWYN_IPC__;
      await Promise.all(Array.from({ length: 60 }, (_, i) => ipc.invoke('add_fragment', { content: String(i), tags: [] })));
    });
    const stored = (await app.call('list_fragments', { filter: '__all' })).map((f) => f.id).sort((a, b) => a - b);
    const byId = new Map((await app.call('list_fragments', { filter: '__all' })).map((f) => [f.id, f.content]));
    assert.deepEqual(stored.map((id) => byId.get(id)), Array.from({ length: 60 }, (_, i) => String(i)));
  });

  it('replies reach the page in the order the back end gave them, whichever arrives first', async () => {
    await fx.setup({});
    const { page } = fx.state;
    // The first call's answer is held back on its way to the page, so the
    // second one's arrives first; the program's channel would still hand
    // the first over first.
    let held = false;
    await page.route('**/__ipc/message*', async (route) => {
      const first = !held && route.request().postData().includes('"data_root"');
      if (first) held = true;
      const response = await route.fetch();
      if (first) await new Promise((r) => setTimeout(r, 500));
      await route.fulfill({ response });
    });
    const order = await page.evaluate(async () => {
      const ipc = window.__FERROWYN_IPC__;
      const seen = [];
      await Promise.all([
        ipc.invoke('data_root').then(() => seen.push('data_root')),
        ipc.invoke('app_version').then(() => seen.push('app_version')),
      ]);
      return seen;
    });
    await page.unroute('**/__ipc/message*');
    assert.deepEqual(order, ['data_root', 'app_version']);
  });
});

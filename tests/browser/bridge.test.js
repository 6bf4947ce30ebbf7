// The page side of the command bridge (src/webview/bridge.js) as the program
// injects it, run in a context of its own with a scripted message channel and
// fetch in place of the web view's.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import vm from 'node:vm';

const here = path.dirname(fileURLToPath(import.meta.url));
const SCRIPT = readFileSync(
  process.env.FERROWYN_BRIDGE_JS || path.join(here, '../../src/webview/bridge.js'),
  'utf8',
).replace('__FERROWYN_BRIDGE_TOKEN__', 'tok');

// A page with the bridge: `answer(fn)` queues the back end's answer to the
// next call (fn gets the parsed message and returns the reply text),
// `bodies` is what the scheme serves under /__reply/ (a text, a status
// number, or an Error to fail the fetch with).
function page() {
  const answers = [];
  const sent = [];
  const fetched = [];
  const bodies = new Map();
  const context = vm.createContext({ performance, setTimeout, URL });
  context.window = context;
  context.webkit = {
    messageHandlers: {
      ferrowyn: {
        postMessage(text) {
          const msg = JSON.parse(text);
          sent.push(msg);
          const fn = answers.shift();
          if (!fn) return Promise.reject(new Error('no answer queued for ' + msg.cmd));
          return Promise.resolve(fn(msg));
        },
      },
    },
  };
  context.fetch = async (url) => {
    fetched.push(url);
    const name = decodeURIComponent(String(url).replace('/__reply/', ''));
    const body = bodies.get(name);
    bodies.delete(name);
    if (body instanceof Error) throw body;
    if (body === undefined || typeof body === 'number') {
      return { ok: false, status: body || 404, text: async () => '' };
    }
    if (typeof body === 'function') return body();
    return { ok: true, status: 200, text: async () => body };
  };
  vm.runInContext(SCRIPT, context);
  const ipc = context.__FERROWYN_IPC__;
  return {
    sent,
    fetched,
    bodies,
    answer: (fn) => answers.push(typeof fn === 'function' ? fn : () => fn),
    invoke: (cmd, args) => ipc.invoke(cmd, args),
    settled: (cmd, args) => ipc.invoke(cmd, args).then((value) => ({ value }), (error) => ({ error })),
  };
}

// Values made in the page's context, as plain values of this one.
const plain = (v) => (v === undefined ? v : JSON.parse(JSON.stringify(v)));

const body = (name, ok = true) => JSON.stringify({ ok, body: name });
const edit = (name, base, keep, items) => JSON.stringify({ ok: true, body: name, base, keep, items });
const list = (n, from = 0) => Array.from({ length: n }, (_, i) => ({ id: from + i, tags: ['t' + (from + i)] }));

test('a body that cannot be fetched costs its own reply only; the next comes whole and right', async () => {
  const cases = [
    ['the fetch fails', new TypeError('Load failed'), 'Load failed'],
    ['the scheme has no such body', 404, 'the reply could not be read (404)'],
    ['the body is no JSON', '[1,', null],
  ];
  for (const [what, failure, text] of cases) {
    const p = page();
    const whole = list(3);
    // The page holds a body, then one fails.
    p.bodies.set('b0', JSON.stringify(whole));
    p.answer(body('b0'));
    assert.deepEqual(plain(await p.invoke('list_fragments', { filter: '__all' })), whole, what);
    p.bodies.set('b1', failure);
    p.answer(body('b1'));
    const failed = await p.settled('list_fragments', { filter: '__all' });
    assert.equal(typeof failed.error, 'string', what);
    if (text) assert.equal(failed.error, text, what);
    // The next call says that nothing is held: the back end sends it whole.
    p.answer((msg) => {
      assert.equal(msg.held, '', what + ': nothing held after the failure');
      p.bodies.set('b2', JSON.stringify(whole));
      return body('b2');
    });
    assert.deepEqual(plain(await p.invoke('list_fragments', { filter: '__all' })), whole, what);
    // And from then on the body is held again.
    p.answer((msg) => {
      assert.equal(msg.held, 'b2', what);
      return body('b2');
    });
    assert.deepEqual(plain(await p.invoke('list_fragments', { filter: '__all' })), whole, what);
    assert.deepEqual(plain(p.fetched), ['/__reply/b0', '/__reply/b1', '/__reply/b2'], what);
  }
});

test('a reply made from a body the page does not hold is refused alone', async () => {
  const p = page();
  p.bodies.set('b1', JSON.stringify(list(4)));
  p.answer(body('b1'));
  await p.invoke('list_fragments', { filter: '__all' });
  // A name or a base other than the one held, and an edit that does not fit it.
  for (const reply of [body('b1-other'), edit('b2', 'b0', [0, 4], '[]'), edit('b3', 'b1', [3, 3], '[]')]) {
    p.answer(reply);
    const r = await p.settled('list_fragments', { filter: '__all' });
    assert.equal(typeof r.error, 'string', reply);
    p.answer((msg) => {
      assert.equal(msg.held, '', 'after ' + reply);
      p.bodies.set('w', JSON.stringify(list(4)));
      return body('w');
    });
    assert.deepEqual(plain(await p.invoke('list_fragments', { filter: '__all' })), list(4));
    p.answer((msg) => {
      assert.equal(msg.held, 'w');
      return body('w');
    });
    await p.invoke('list_fragments', { filter: '__all' });
    p.bodies.set('b1', JSON.stringify(list(4)));
    p.answer(body('b1'));
    await p.invoke('list_fragments', { filter: '__all' });
  }
});

test('the held value comes again and edits of it share its frozen items; each array is a copy of its own', async () => {
  const p = page();
  p.bodies.set('b1', JSON.stringify(list(5)));
  p.answer(body('b1'));
  const first = await p.invoke('list_fragments', { filter: '__all' });
  assert.ok(first.every((f) => Object.isFrozen(f)));
  // What the page does with its array stays with it.
  first.reverse();
  first.push({ id: 'mine' });
  p.answer(body('b1'));
  const again = await p.invoke('list_fragments', { filter: '__all' });
  assert.deepEqual(plain(again), list(5));
  assert.notEqual(again, first);
  assert.equal(again[0], first[4], 'the same items');

  // A new item on top, then the third one changed, then the last two gone.
  const steps = [
    [[0, 5], '[{"id":-1,"tags":[]}]', [{ id: -1, tags: [] }, ...list(5)]],
    [[2, 3], '[{"id":99,"tags":["x"]}]', [{ id: -1, tags: [] }, ...list(1), { id: 99, tags: ['x'] }, ...list(3, 2)]],
    [[4, 0], '[]', [{ id: -1, tags: [] }, ...list(1), { id: 99, tags: ['x'] }, ...list(1, 2)]],
  ];
  let prev = again;
  for (const [i, [keep, items, want]] of steps.entries()) {
    const name = 'e' + i;
    p.answer((msg) => {
      assert.equal(msg.held, i === 0 ? 'b1' : 'e' + (i - 1));
      return edit(name, msg.held, keep, items);
    });
    const next = await p.invoke('list_fragments', { filter: '__all' });
    assert.deepEqual(plain(next), want);
    assert.ok(next.every((f) => Object.isFrozen(f)));
    assert.equal(next[keep[0] === 0 ? 1 : 0], prev[0], 'kept items are the same objects');
    next.length = 0;
    prev = await (() => {
      p.answer(body(name));
      return p.invoke('list_fragments', { filter: '__all' });
    })();
    assert.deepEqual(plain(prev), want, 'held as it came');
  }
  assert.deepEqual(plain(p.fetched), ['/__reply/b1']);
});

test('a fetch that ends after a later reply to the same call does not replace what that reply left', async () => {
  const p = page();
  let release;
  p.bodies.set('slow', () => new Promise((resolve) => {
    release = () => resolve({ ok: true, status: 200, text: async () => '["slow"]' });
  }));
  p.bodies.set('fast', '["fast"]');
  p.answer(body('slow'));
  p.answer(body('fast'));
  const slow = p.invoke('list_fragments', { filter: 'a' });
  const fast = p.invoke('list_fragments', { filter: 'a' });
  assert.deepEqual(plain(await fast), ['fast']);
  release();
  assert.deepEqual(plain(await slow), ['slow']);
  p.answer((msg) => {
    assert.equal(msg.held, 'fast');
    return body('fast');
  });
  assert.deepEqual(plain(await p.invoke('list_fragments', { filter: 'a' })), ['fast']);
});

test('the page holds the last large reply of each call, two calls of a command at most', async () => {
  const p = page();
  p.bodies.set('inbox', JSON.stringify(list(3)));
  p.answer(body('inbox'));
  const inbox = await p.invoke('list_fragments', { filter: '__all' });
  // Three searches, each a body of its own.
  for (const q of ['a', 'b', 'c']) {
    p.bodies.set('s-' + q, JSON.stringify(list(2, 10)));
    p.answer(body('s-' + q));
    await p.invoke('search_fragments', { q });
  }
  // The search emptied: the view's list comes by its name, not fetched again.
  p.answer((msg) => {
    assert.deepEqual(msg.held.split(','), ['s-c', 's-b', 'inbox']);
    return body('inbox');
  });
  const back = await p.invoke('list_fragments', { filter: '__all' });
  assert.deepEqual(plain(back), list(3));
  assert.equal(back[0], inbox[0], 'the same items');
  assert.deepEqual(plain(p.fetched), ['/__reply/inbox', '/__reply/s-a', '/__reply/s-b', '/__reply/s-c']);
  // A new reply to the same call takes the place of the one it held.
  p.bodies.set('inbox2', JSON.stringify(list(4)));
  p.answer(body('inbox2'));
  await p.invoke('list_fragments', { filter: '__all' });
  p.answer((msg) => {
    assert.deepEqual(msg.held.split(','), ['inbox2', 's-c', 's-b']);
    return JSON.stringify({ ok: true, value: null });
  });
  await p.invoke('app_version');
});

test('an error reply by body rejects with its value; small replies come as large ones do', async () => {
  const p = page();
  p.bodies.set('e1', JSON.stringify('x'.repeat(70000)));
  p.answer(body('e1', false));
  const r = await p.settled('set_fragment_asset', { id: 'x' });
  assert.equal(r.error, 'x'.repeat(70000));
  p.answer(JSON.stringify({ ok: true, value: { a: [1] } }));
  const small = await p.invoke('app_version');
  assert.deepEqual(plain(small), { a: [1] });
  assert.ok(Object.isFrozen(small) && Object.isFrozen(small.a), 'any other value frozen all the way down');
  // An array of 3 items comes as one of 300 would: frozen items in an array of the page's own.
  p.answer(JSON.stringify({ ok: true, value: list(3) }));
  const items = await p.invoke('list_fragments', { filter: '__all' });
  assert.ok(items.every((f) => Object.isFrozen(f)));
  assert.equal(Object.isFrozen(items), false);
  assert.throws(() => {
    items[0].id = 7;
  }, TypeError);
  p.answer(JSON.stringify({ ok: false, error: '无效的热键' }));
  assert.deepEqual(plain(await p.settled('set_hotkey', { accel: 'x' })), { error: '无效的热键' });
  assert.deepEqual(plain(p.sent.map((m) => [m.cmd, m.token])), [
    ['set_fragment_asset', 'tok'],
    ['app_version', 'tok'],
    ['list_fragments', 'tok'],
    ['set_hotkey', 'tok'],
  ]);
});

// Shared by the browser tests: a fresh back end per test (the command harness
// in its serve mode, with its own HOME and XDG folders), Debian's Chromium
// through playwright-core, and a few waiting helpers.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, mkdirSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import http from 'node:http';

const here = path.dirname(fileURLToPath(import.meta.url));

// playwright-core is installed into the build folder (FERROWYN_NODE_MODULES);
// a node_modules beside this file serves when running by hand.
const modules = process.env.FERROWYN_NODE_MODULES || path.join(here, 'node_modules');
const require = createRequire(path.join(modules, 'noop.js'));
export const { chromium } = require('playwright-core');

export const HARNESS = process.env.FERROWYN_HARNESS || path.join(here, '../../build/tests/ferrowyn-harness');

export const CHROMIUM_FLAGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--no-first-run',
];

export function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.FERROWYN_CHROMIUM || '/usr/bin/chromium',
    args: CHROMIUM_FLAGS,
    headless: true,
  });
}

// A running back end: `url` serves the pages, `call` sends a command as the
// pages' bridge does (its message, a large reply fetched by name) and
// resolves with its reply (rejects with its error value).
// With `dir` the back end keeps its folders there (made when missing, never
// removed); otherwise in a fresh temporary folder removed at stop.
export async function startHarness({ root, extraEnv, dir: keepDir } = {}) {
  const dir = keepDir || mkdtempSync(path.join(process.env.FERROWYN_TEST_TMP || tmpdir(), 'fw-browser-'));
  const env = {
    ...process.env,
    HOME: path.join(dir, 'home'),
    XDG_CONFIG_HOME: path.join(dir, 'config'),
    XDG_DATA_HOME: path.join(dir, 'share'),
    ...extraEnv,
  };
  for (const k of ['HOME', 'XDG_CONFIG_HOME', 'XDG_DATA_HOME']) mkdirSync(env[k], { recursive: true });
  const args = ['serve'];
  if (root || process.env.FERROWYN_PAGES_ROOT) args.push('--root', root || process.env.FERROWYN_PAGES_ROOT);
  const child = spawn(HARNESS, args, { env, stdio: ['pipe', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => (stderr += d));
  // The exit status, or the signal that ended it.
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve(code ?? signal)));
  const [url, token] = await new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (d) => {
      out += d;
      const m = /listening (http:\/\/\S+) token (\w+)/.exec(out);
      if (m) resolve([m[1], m[2]]);
    });
    child.on('exit', (code) => reject(new Error('harness exited with ' + code + ': ' + stderr)));
  });
  // Idle connections are dropped after 1 s, before the server's keep-alive of 2 s ends them: a call
  // never goes out on a connection that the server is closing at that moment.
  const agent = new http.Agent({ keepAlive: true, maxSockets: 8, timeout: 1000 });
  const post = (p, body) =>
    new Promise((resolve, reject) => {
      const data = Buffer.from(JSON.stringify(body));
      const req = http.request(
        new URL(p, url),
        {
          method: 'POST',
          agent,
          headers: { 'content-type': 'application/json', 'content-length': data.length, 'x-ferrowyn-token': token },
        },
        (res) => {
          let text = '';
          res.setEncoding('utf8');
          res.on('data', (c) => (text += c));
          res.on('end', () => resolve(JSON.parse(text)));
        },
      );
      req.on('error', reject);
      req.end(data);
    });
  const get = async (p) => (await fetch(new URL(p, url), { headers: { 'x-ferrowyn-token': token } })).json();
  // The bridge's message of a page that holds no reply body.
  const message = async (cmd, args) => {
    const reply = await post('/__ipc/message?page=test-runner', { cmd, args, token, held: '' });
    if (typeof reply.body !== 'string') return reply;
    const value = await get('/__reply/' + encodeURIComponent(reply.body));
    return reply.ok ? { ok: true, value } : { ok: false, error: value };
  };
  return {
    url,
    dir,
    home: env.HOME,
    dataDir: path.join(env.HOME, 'Ferrowyn'),
    async call(cmd, args = {}) {
      const r = await message(cmd, args);
      if (!r.ok) throw Object.assign(new Error(String(r.error)), { value: r.error });
      return r.value;
    },
    opened: () => get('/__harness/opened'),
    // The answer of the next folder picker call: a path, or null for a cancel.
    setPicker: (answer) => post('/__harness/picker', answer),
    pressHotkey: () => post('/__harness/hotkey', null),
    // Ends the back end by closing its input and waits for it to exit, as
    // long as it takes: under a sanitizer's leak check on a loaded machine
    // that can be long, and only the test's own time-out may end the wait.
    async stop() {
      agent.destroy();
      child.stdin.end();
      const code = await exited;
      if (!keepDir) rmSync(dir, { recursive: true, force: true });
      // A sanitizer report or a crash of the back end fails the test.
      if (code !== 0) throw new Error('harness exited with ' + code + ':\n' + stderr);
    },
  };
}

// Opens the main page in a fresh browser context and waits until its start-up
// sequence has finished (the subscription is live and no call is pending).
export async function openMain(browser, app, { locale = 'zh-CN', colorScheme = 'light', storage } = {}) {
  const context = await browser.newContext({ locale, colorScheme, viewport: { width: 1280, height: 860 } });
  if (storage) {
    await context.addInitScript((items) => {
      if (sessionStorage.getItem('__seeded')) return;
      sessionStorage.setItem('__seeded', '1');
      for (const [k, v] of Object.entries(items)) localStorage.setItem(k, v);
    }, storage);
  }
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e));
  page.errors = errors;
  await page.goto(app.url + 'index.html');
  await settle(page);
  return page;
}

// Records every command that the pages of `context` send, in window.__calls,
// as the bridge posts it to the message handler (the framework's own event
// commands left out); the names of `events` that arrive go into
// window.__events. `storage` is put into local storage before a page loads.
// `times` (content → creation time) rewrites the creation time of the
// fragments in the replies of list_fragments and search_fragments (whole
// replies only: a list of more than 64 KiB comes by name and stays as it is).
export function recordCalls(context, { storage = null, events = [], times = null } = {}) {
  return context.addInitScript(
    ([items, names, rewrite]) => {
      if (items) for (const [k, v] of Object.entries(items)) localStorage.setItem(k, v);
      window.__calls = [];
      window.__events = [];
      const wrap = (handler) => ({
        postMessage(text) {
          const msg = JSON.parse(text);
          if (!String(msg.cmd).startsWith('plugin:')) window.__calls.push({ cmd: msg.cmd, args: msg.args });
          const sent = handler.postMessage(text);
          if (!rewrite || (msg.cmd !== 'list_fragments' && msg.cmd !== 'search_fragments')) return sent;
          return sent.then((replyText) => {
            const reply = JSON.parse(replyText);
            if (!reply.ok || !Array.isArray(reply.value)) return replyText;
            reply.value = reply.value.map((f) => (rewrite[f.content] ? { ...f, created_at: rewrite[f.content] } : f));
            return JSON.stringify(reply);
          });
        },
      });
      // The message handler that the page's bridge script finds at its start;
      // the listeners go in once that script has run, before the page's own.
      let webkit;
      Object.defineProperty(window, 'webkit', {
        configurable: true,
        get: () => webkit,
        set(real) {
          webkit = { messageHandlers: { ferrowyn: wrap(real.messageHandlers.ferrowyn) } };
          queueMicrotask(() => {
            for (const name of names) window.__FERROWYN_IPC__.listen(name, (e) => window.__events.push(e.event));
          });
        },
      });
    },
    [storage, events, times],
  );
}

// Waits for the page's command calls to finish, twice over so that calls
// started by a reply are waited for as well.
export async function settle(page) {
  await page.waitForFunction(() => window.__FERROWYN_TEST__ && document.getElementById('count-all').textContent !== '');
  for (let i = 0; i < 3; i++) {
    await page.evaluate(() => window.__FERROWYN_TEST__.listening());
    await page.evaluate(() => window.__FERROWYN_TEST__.idle());
    await page.waitForTimeout(10);
  }
}

// Polls `fn` (run in Node) until it returns a truthy value; fails with the
// last value seen.
export async function eventually(fn, what = 'condition', timeout = 15000) {
  const end = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      last = await fn();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    if (Date.now() > end) throw new Error('timed out waiting for ' + what + '; last: ' + String(last));
    await new Promise((r) => setTimeout(r, 25));
  }
}

export const texts = (page, selector) => page.$$eval(selector, (els) => els.map((e) => e.textContent.trim()));

// The ids of the cards now drawn, in order.
export const cardIds = (page) => page.$$eval('#list .card', (els) => els.map((e) => Number(e.dataset.id)));

// A 2x2 PNG in standard Base64.
export const PNG_BASE64 =
  'iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAEElEQVR4nGM4USEHRAwQCgAo/gV52mQVowAAAABJRU5ErkJggg==';

// Adds fragments through the back end, oldest first.
export async function seed(app, items) {
  const out = [];
  for (const it of items) {
    out.push(await app.call('add_fragment', { tags: [], ...it }));
  }
  return out;
}

// A per-test fixture: a fresh back end and an open main page.
// Switches the AI assistant on with a local service at `baseUrl`.
export const enableAi = (app, baseUrl) =>
  app.call('set_ai_config', {
    config: {
      enabled: true,
      provider: 'local',
      deepseek_api_key: '',
      deepseek_model: 'deepseek-chat',
      local_base_url: baseUrl,
      local_model: 'test-model',
    },
  });

export function useApp(getBrowser, options = {}) {
  const state = {};
  return {
    state,
    async setup(extra = {}) {
      state.app = await startHarness(options);
      if (extra.before) await extra.before(state.app);
      state.page = await openMain(getBrowser(), state.app, { ...options, ...extra });
      return state;
    },
    async teardown() {
      if (state.page) await state.page.context().close();
      if (state.app) await state.app.stop();
      state.page = null;
      state.app = null;
    },
  };
}

export { here };

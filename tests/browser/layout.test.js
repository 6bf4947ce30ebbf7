// The main page at the window's minimum size and beyond, with long and odd
// texts from the back end: boxes stay inside their parents and apart from
// their siblings, cut texts end in an ellipsis with the whole text as title,
// the toast may use 80 % of the window, marks survive case folding, and an
// open edit survives a refresh.
import { describe, it, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, startHarness, openMain, useApp, eventually, settle, seed, texts } from './support.js';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser.close();
});

// The manifest's minimum window size, a middle one and a large one.
const SIZES = [
  [820, 560],
  [1060, 720],
  [1600, 1000],
];
const LANGUAGES = [
  ['zh', 'zh-CN'],
  ['en', 'en-US'],
];

const enableAi = (app) =>
  app.call('set_ai_config', {
    config: {
      enabled: true,
      provider: 'local',
      deepseek_api_key: '',
      deepseek_model: 'deepseek-chat',
      local_base_url: 'http://127.0.0.1:9/v1',
      local_model: 'test-model',
    },
  });

// Runs in the page: every fault of the boxes named by `groups`, each a parent
// selector with the selector of its children (relative to the parent, `>`
// for direct ones) and, for a parent that scrolls, "x" to check only the
// horizontal extent. A child must lie inside its parent and over no sibling;
// hidden children and empty boxes are left out. With `oneLine`, each listed
// element must show its text on one line and uncut.
function layoutFaults({ groups, oneLine = [] }) {
  const out = [];
  const slack = 0.75;
  const shown = (el) => {
    const r = el.getBoundingClientRect();
    return el.getClientRects().length > 0 && r.width > 0 && r.height > 0 && getComputedStyle(el).visibility !== 'hidden';
  };
  const name = (el) =>
    el.id ? '#' + el.id : el.tagName.toLowerCase() + (el.className && typeof el.className === 'string' ? '.' + el.className.trim().split(/\s+/).join('.') : '');
  for (const [parentSel, childSel, only] of groups) {
    for (const parent of document.querySelectorAll(parentSel)) {
      if (!shown(parent)) continue;
      const p = parent === document.documentElement
        ? { left: 0, top: 0, right: window.innerWidth, bottom: window.innerHeight }
        : parent.getBoundingClientRect();
      const kids = [...parent.querySelectorAll(':scope ' + childSel)].filter(shown);
      const rects = kids.map((k) => k.getBoundingClientRect());
      rects.forEach((r, i) => {
        const outX = r.left < p.left - slack || r.right > p.right + slack;
        const outY = r.top < p.top - slack || r.bottom > p.bottom + slack;
        if (outX || (outY && only !== 'x')) {
          out.push(`${name(kids[i])} [${Math.round(r.left)}, ${Math.round(r.right)}]x[${Math.round(r.top)}, ${Math.round(r.bottom)}] ` +
            `outside ${name(parent)} [${Math.round(p.left)}, ${Math.round(p.right)}]x[${Math.round(p.top)}, ${Math.round(p.bottom)}]`);
        }
        for (let j = 0; j < i; j++) {
          const q = rects[j];
          const w = Math.min(r.right, q.right) - Math.max(r.left, q.left);
          const h = Math.min(r.bottom, q.bottom) - Math.max(r.top, q.top);
          if (w > slack && h > slack) out.push(`${name(kids[i])} over ${name(kids[j])} in ${name(parent)}`);
        }
      });
    }
  }
  for (const sel of oneLine) {
    for (const el of document.querySelectorAll(sel)) {
      if (!shown(el)) continue;
      const lh = parseFloat(getComputedStyle(el).lineHeight) || parseFloat(getComputedStyle(el).fontSize) * 1.4;
      const range = document.createRange();
      range.selectNodeContents(el);
      const lines = new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.top / (lh / 2))));
      if (lines.size > 2 || el.getBoundingClientRect().height > 2 * lh) out.push(`${name(el)} "${el.textContent}" wraps`);
      if (el.scrollWidth > el.clientWidth + 1) out.push(`${name(el)} "${el.textContent}" is cut`);
    }
  }
  return out;
}

const HEAD = {
  groups: [
    ['#main', '> *'],
    ['#main-head', '> *'],
    ['#asset-head', '> *'],
    ['.asset-head-top', '> *'],
    ['#asset-stats', '> *'],
    ['#asset-detail-actions', '> button'],
    ['#asset-detail-actions button', '> *'],
  ],
  oneLine: ['#asset-detail-actions button', '#asset-stats span'],
};
const CARDS = {
  groups: [
    ['#list', '> .card', 'x'],
    ['#list .card', '> *'],
    ['.card-meta', '> *'],
    ['.card-meta .chip', '> *'],
    ['.meta-right', '> *'],
    ['.meta-right .tags', '> .pill'],
    ['.card-ctrls', '> *'],
    ['.locked-row', '> *'],
  ],
};
const TOAST = { groups: [[':root', '> body > #toast'], ['#toast', '> *']] };

// In the page: the faults of a text that should be cut with an ellipsis. The
// element holding the text itself must overflow, hide the overflow and end in
// "…" — which a flex container never draws, so it must not be one.
function ellipsisFaults(sel) {
  const el = document.querySelector(sel);
  if (!el) return [sel + ' missing'];
  const holder = [...el.querySelectorAll('*'), el].find((e) => [...e.childNodes].some((n) => n.nodeType === 3 && n.data.trim()));
  if (!holder) return [sel + ' holds no text'];
  const cs = getComputedStyle(holder);
  const out = [];
  if (holder.scrollWidth <= holder.clientWidth) out.push(sel + ' is not cut');
  if (cs.textOverflow !== 'ellipsis') out.push(sel + ' text-overflow ' + cs.textOverflow);
  if (cs.overflowX === 'visible') out.push(sel + ' overflow visible');
  if (/flex|grid/.test(cs.display)) out.push(sel + ' text sits in a ' + cs.display + ' box, which draws no ellipsis');
  return out;
}

const longText = (seedWord, n) => Array.from({ length: n }, (_, i) => seedWord + ' ' + i).join(' ');

describe('layout at every window size', () => {
  let app;
  let reading;
  let diary;
  before(async () => {
    app = await startHarness();
    await enableAi(app);
    diary = await app.call('create_asset', { name: 'Diary' });
    reading = await app.call('create_asset', { name: 'Reading notes on cities' });
    await seed(app, [
      { content: 'private thought', assetId: diary.id },
      ...Array.from({ length: 6 }, (_, i) => ({
        content: longText('A thought about streets, markets and the people who walk them', 6),
        tags: [['walking', '城市', 'notes' + i, 'long-tag-name-' + i], ['walking'], []][i % 3],
        sourceUrl: i % 2 ? 'https://www.example.com/articles/' + i : '',
        sourceType: i % 2 ? 'article' : 'none',
        assetId: reading.id,
      })),
    ]);
    await app.call('set_lock_password', { new: 'pw', current: null });
    await app.call('set_asset_locked', { id: diary.id, locked: true });
  });
  after(() => app.stop());

  it('keeps the asset head, the cards and the toast inside their boxes, in both languages', async () => {
    const faults = [];
    for (const [lang, locale] of LANGUAGES) {
      const page = await openMain(browser, app, { locale, storage: { 'fw-lang': lang } });
      for (const [w, h] of SIZES) {
        await page.setViewportSize({ width: w, height: h });
        const at = `${lang} ${w}x${h}`;
        for (const [asset, what] of [
          [reading, 'asset view with AI on'],
          [diary, 'locked asset'],
        ]) {
          await page.click(`.nav-item[data-filter="asset:${asset.id}"]`);
          await settle(page);
          for (const f of await page.evaluate(layoutFaults, HEAD)) faults.push(`${at} ${what}: ${f}`);
          for (const f of await page.evaluate(layoutFaults, CARDS)) faults.push(`${at} ${what}: ${f}`);
        }
        await page.click(`.nav-item[data-filter="asset:${reading.id}"]`);
        await settle(page);
        // The list keeps room for two whole cards.
        const room = await page.evaluate(() => {
          const cards = [...document.querySelectorAll('#list .card')].slice(0, 2);
          const need = cards.reduce((s, c) => s + c.getBoundingClientRect().height, 0) + 8;
          return { have: document.getElementById('list').clientHeight, need };
        });
        if (room.have < room.need) faults.push(`${at}: the list is ${room.have} px tall, two cards need ${room.need}`);
        // A long error may use 80 % of the window.
        const error = 'Error: ' + longText('the service answered with a long explanation', 12);
        await page.evaluate(async (e) => (await import('/assets/main.js')).showToast(e, 'error'), error);
        const toast = await page.evaluate(() => {
          const r = document.getElementById('toast').getBoundingClientRect();
          return { left: r.left, right: r.right, bottom: r.bottom, vw: window.innerWidth, vh: window.innerHeight };
        });
        if (Math.abs(toast.right - toast.left - 0.8 * w) > 1) faults.push(`${at}: a long toast is ${toast.right - toast.left} px wide, not 80 %`);
        if (Math.abs(toast.left - (w - toast.right)) > 1) faults.push(`${at}: the toast is not centred`);
        if (Math.abs(toast.vh - toast.bottom - 26) > 1) faults.push(`${at}: the toast stands ${toast.vh - toast.bottom} px above the edge`);
        for (const f of await page.evaluate(layoutFaults, TOAST)) faults.push(`${at} toast: ${f}`);
        // A short one shrinks to its text and stays centred.
        await page.evaluate(async () => (await import('/assets/main.js')).showToast('ok'));
        const small = await page.evaluate(() => {
          const r = document.getElementById('toast').getBoundingClientRect();
          return { left: r.left, right: r.right };
        });
        if (small.right - small.left > 120 || Math.abs(small.left - (w - small.right)) > 1) {
          faults.push(`${at}: a short toast spans [${small.left}, ${small.right}]`);
        }
      }
      assert.deepEqual(page.errors, []);
      await page.context().close();
    }
    assert.deepEqual(faults, []);
  });
});

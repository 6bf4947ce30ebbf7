// The main page at the window's minimum size and beyond, with long and odd
// texts from the back end: boxes stay inside their parents and apart from
// their siblings, cut texts end in an ellipsis with the whole text as title,
// the toast may use 80 % of the window, marks survive case folding, and an
// open edit survives a refresh.
import { describe, it, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, startHarness, openMain, useApp, eventually, settle, seed, texts, enableAi } from './support.js';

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
    await enableAi(app, 'http://127.0.0.1:9/v1');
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

// GDK_DPI_SCALE=1.5 zooms the page by 1.5: the window's minimum size leaves
// it 546 x 373 CSS pixels. Every control of the main page and the settings
// panel stays inside its box there, in both languages.
describe('the minimum window size with a text scale of 1.5', () => {
  const fx = useApp(() => browser);
  afterEach(() => fx.teardown());

  const PAGE = {
    groups: [
      [':root', '> body > *'],
      ['#appbar', '> *'],
      ['#sidebar', '> *'],
      ['#sidebar .nav-item', '> *'],
      ['#main', '> *'],
      ['#main-head', '> *'],
      ['#capture', '> *'],
      ['.capture-bar', '> *'],
      ['#pager', '> *'],
      ...CARDS.groups,
    ],
  };
  const PANEL = {
    groups: [
      ['#settings-panel', '> *'],
      ['.set-row', '> *'],
      ['.set-ctrl', '> *'],
      ['.set-ctrl button', '> *'],
    ],
  };

  it('keeps every control inside its box', async () => {
    for (const [lang, locale] of LANGUAGES) {
      await fx.setup({
        locale,
        storage: { 'fw-lang': lang },
        before: async (app) => {
          const a = await app.call('create_asset', { name: 'Reading notes on cities' });
          await seed(app, [
            ...Array.from({ length: 16 }, (_, i) => ({
              content: longText('A thought about streets', 3),
              tags: i % 2 ? ['twelve-chars', 'x'] : ['walking'],
              sourceUrl: i % 3 ? 'https://www.example.com/articles/' + i : '',
              sourceType: i % 3 ? 'article' : 'none',
              assetId: i % 2 ? a.id : null,
            })),
          ]);
        },
      });
      const { page } = fx.state;
      await page.setViewportSize({ width: 546, height: 373 });
      await settle(page);
      const faults = (await page.evaluate(layoutFaults, PAGE)).map((f) => lang + ' page: ' + f);
      await page.click('#settings-btn');
      await page.waitForSelector('#settings-panel', { state: 'visible' });
      await settle(page);
      for (const f of await page.evaluate(layoutFaults, PANEL)) faults.push(lang + ' settings: ' + f);
      assert.deepEqual(faults, []);
      await fx.teardown();
    }
  });

  // Tags that would wrap beside the controls take a row of their own, on one
  // line, as a row that cannot hold them does.
  it('never stacks the tags of a card beside its controls', async () => {
    await fx.setup({
      locale: 'en-US',
      storage: { 'fw-lang': 'en' },
      before: async (app) => {
        const a = await app.call('create_asset', { name: 'Reading notes' });
        const b = await app.call('create_asset', { name: 'Travel plans for the whole summer' });
        await seed(app, [
          { content: 'two tags', tags: ['twelve-chars', 'x'], assetId: a.id, sourceUrl: 'https://www.example.com/a', sourceType: 'article' },
          { content: 'long names', tags: ['twelve-chars', 'x'], assetId: b.id, sourceUrl: 'https://images.example.org/p.jpg', sourceType: 'image' },
          { content: 'one tag', tags: ['idea'], assetId: null },
        ]);
      },
    });
    const { page } = fx.state;
    // Every width from the minimum on, where the room for the tags runs short by degrees.
    for (const [w, h] of [...Array.from({ length: 14 }, (_, i) => [820 + 20 * i, 560]), ...SIZES.slice(1)]) {
      await page.setViewportSize({ width: w, height: h });
      await settle(page);
      const rows = await page.evaluate(() =>
        [...document.querySelectorAll('#list .card-meta')].map((meta) => {
          const tops = [...meta.querySelectorAll('.tags .pill')].map((p) => Math.round(p.getBoundingClientRect().top));
          const select = meta.querySelector('.asset-select').getBoundingClientRect();
          const tags = meta.querySelector('.tags').getBoundingClientRect();
          return { lines: new Set(tops).size, beside: tags.top < select.bottom && tags.bottom > select.top, below: tags.top >= select.bottom };
        }),
      );
      for (const [i, r] of rows.entries()) {
        assert.equal(r.lines, 1, `${w}x${h} card ${i}: tags on ${r.lines} lines`);
        assert.ok(r.beside || r.below, `${w}x${h} card ${i}`);
      }
    }
  });
});

describe('short tags', () => {
  const fx = useApp(() => browser);
  afterEach(() => fx.teardown());

  // Up to twelve characters (wide ones too) a tag shows whole beside long
  // asset names and hosts, at every size and in both languages; a longer one
  // ends in "…"; no meta row runs out of its card.
  it('shows tags of up to twelve characters whole at every window size', async () => {
    const SHORT = ['idea', 'travel', 'product', 'photo', 'abcdefghijkl', '十二个字的标签一二三四五'];
    const LONG = 'averyveryverylongtagthatgoesonandon';
    for (const [lang, locale] of LANGUAGES) {
      await fx.setup({
        locale,
        storage: { 'fw-lang': lang },
        before: async (app) => {
          const a = await app.call('create_asset', { name: 'Travel plans for the whole summer' });
          const b = await app.call('create_asset', { name: '产品路线图和更多的计划' });
          await seed(app, [
            { content: 'two short', tags: ['idea', 'travel'], assetId: a.id, sourceUrl: 'https://www.example.com/articles/1', sourceType: 'article' },
            { content: 'product photo', tags: ['product', 'photo'], assetId: b.id, sourceUrl: 'https://images.example.org/p.jpg', sourceType: 'image' },
            { content: 'twelve', tags: ['abcdefghijkl', '十二个字的标签一二三四五'], assetId: a.id, sourceUrl: 'https://blog.example.net/post', sourceType: 'article' },
            { content: 'long', tags: [LONG, 'idea'], assetId: b.id },
          ]);
        },
      });
      const { page } = fx.state;
      for (const [w, h] of SIZES) {
        await page.setViewportSize({ width: w, height: h });
        await settle(page);
        const got = await page.evaluate(() => ({
          pills: [...document.querySelectorAll('#list .tags .pill')].map((p) => [
            p.textContent.slice(1),
            p.scrollWidth > p.clientWidth,
          ]),
          over: [...document.querySelectorAll('#list .card-meta')].filter((m) => m.scrollWidth > m.clientWidth + 1).length,
        }));
        const where = lang + ' ' + w + 'x' + h;
        for (const [tag, cut] of got.pills) assert.equal(cut, tag === LONG, where + ': #' + tag);
        assert.deepEqual(new Set(got.pills.map(([t]) => t)), new Set([...SHORT, LONG]), where);
        assert.equal(got.over, 0, where + ': a meta row runs out of its card');
      }
      await fx.teardown();
    }
  });
});

describe('long texts', () => {
  const fx = useApp(() => browser);
  afterEach(() => fx.teardown());
  const TAG = 'tag' + 'x'.repeat(97);
  const NAME = 'An asset whose name goes on ' + 'and on '.repeat(25);

  it('cuts long tags, asset names and titles with "…" and keeps the whole text as title', async () => {
    let asset;
    await fx.setup({
      locale: 'en-US',
      storage: { 'fw-lang': 'en' },
      before: async (app) => {
        asset = await app.call('create_asset', { name: NAME });
        await seed(app, [
          { content: 'x'.repeat(2000), tags: [TAG, 'short'], assetId: asset.id },
          { content: 'unfiled with a long tag', tags: [TAG] },
        ]);
      },
    });
    const { page } = fx.state;
    assert.equal(TAG.length, 100);
    assert.ok(NAME.length >= 200);
    for (const [w, h] of [
      [820, 560],
      [1060, 720],
    ]) {
      await page.setViewportSize({ width: w, height: h });
      for (const view of ['__all', `asset:${asset.id}`]) {
        await page.click(`.nav-item[data-filter="${view}"]`);
        await settle(page);
        const at = `${w}x${h} ${view}`;
        const faults = await page.evaluate(layoutFaults, CARDS);
        for (const sel of ['#list .card .pill', '#list .card .chip.asset', '#asset-list .nav-text']) {
          faults.push(...(await page.evaluate(ellipsisFaults, sel)));
        }
        if (view !== '__all') faults.push(...(await page.evaluate(ellipsisFaults, '#view-title')));
        assert.deepEqual(faults, [], at);
        // The whole text stays in the page: as text and as the title.
        assert.equal(await page.getAttribute('#list .card .pill', 'title'), '#' + TAG, at);
        assert.equal(await page.textContent('#list .card .pill'), '#' + TAG, at);
        assert.equal(await page.getAttribute('#list .card .chip.asset', 'title'), NAME, at);
        assert.equal(await page.getAttribute('#asset-list .nav-text', 'title'), NAME, at);
        // Every card keeps its controls inside the window and clickable.
        const blocked = await page.$$eval('#list .card .card-ctrls > *', (els) =>
          els
            .filter((e) => {
              e.scrollIntoView({ block: 'nearest' });
              const r = e.getBoundingClientRect();
              const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
              return r.right > window.innerWidth || !(hit && (hit === e || e.contains(hit)));
            })
            .map((e) => e.className),
        );
        assert.deepEqual(blocked, [], at);
      }
    }
    assert.equal(await page.getAttribute('#view-title', 'title'), NAME);
    await page.click('.nav-item[data-filter="__all"]');
    await settle(page);
    assert.equal(await page.getAttribute('#view-title', 'title'), null);
  });

  it('lines up the controls of every card whatever the width of its time', async () => {
    await fx.setup({ before: (app) => seed(app, Array.from({ length: 6 }, (_, i) => ({ content: 'note ' + i, tags: i % 2 ? ['a'] : [] }))) });
    const { page } = fx.state;
    // Every form of a relative time, in both languages, one per card.
    const times = ['刚刚', '59 分钟前', '今天 23:59', '12月31日', 'just now', 'today 23:59'];
    const edges = await page.evaluate((times) => {
      const cards = [...document.querySelectorAll('#list .card')];
      cards.forEach((c, i) => (c.querySelector('.chip.time span').textContent = times[i]));
      return cards.map((c) =>
        ['.asset-select', '.edit-btn', '.del-btn', '.chip.time'].map((s) => Math.round(c.querySelector(s).getBoundingClientRect().left)),
      );
    }, times);
    for (const e of edges) assert.deepEqual(e, edges[0]);
    assert.deepEqual(await page.evaluate(layoutFaults, CARDS), []);
  });
});

describe('odd texts from the back end', () => {
  const fx = useApp(() => browser);
  afterEach(() => fx.teardown());

  it('keeps right-to-left, combining, emoji and markup texts inside their boxes, as text', async () => {
    const X = '<b onclick="x">"&amp;</b><img src=x onerror="window.__xss=1">';
    const odd = [
      'مرحبا بالعالم هذه فكرة طويلة جدا من اليمين إلى اليسار '.repeat(6),
      'Z̷̢̛a̶̡̛l̵̨̛g̸̢̛o̵̡̕ '.repeat(30),
      '😀👩‍👩‍👧‍👦🏳️‍🌈'.repeat(60),
      'no-spaces-'.repeat(120) + X,
    ];
    let asset;
    await fx.setup({
      before: async (app) => {
        asset = await app.call('create_asset', { name: 'שלום ' + X + '😀'.repeat(40) });
        await seed(
          app,
          odd.map((content, i) => ({
            content,
            tags: [Array.from(content.replace(/\s/g, '')).slice(0, 40).join(''), X.replace(/\s/g, '')],
            sourceUrl: i % 2 ? 'https://' + 'sub.'.repeat(30) + 'example.com/' + X : '',
            sourceType: 'article',
            assetId: asset.id,
          })),
        );
      },
    });
    const { page } = fx.state;
    await page.setViewportSize({ width: 820, height: 560 });
    await page.click(`.nav-item[data-filter="asset:${asset.id}"]`);
    await settle(page);
    const faults = [
      ...(await page.evaluate(layoutFaults, CARDS)),
      ...(await page.evaluate(layoutFaults, { groups: [...HEAD.groups, ['#sidebar', '> *'], ['#asset-list', '> *'], ['#asset-list .nav-item', '> *']] })),
    ];
    assert.deepEqual(faults, []);
    // Nothing is wider than its card, and every text shows as itself.
    const wide = await page.$$eval('#list .card', (cards) => cards.filter((c) => c.scrollWidth > c.clientWidth + 1).length);
    assert.equal(wide, 0);
    assert.deepEqual(await texts(page, '#list .content'), [...odd].reverse().map((t) => t.trim()));
    assert.equal(await page.$$eval('#list img[src="x"], #list b', (l) => l.length), 0);
    // Every control is reachable: the last card's edit button opens its form.
    await page.click('#list .card:last-child .edit-btn');
    await page.waitForSelector('#list .card-edit .edit-area');
    assert.equal(await page.inputValue('#list .card-edit .edit-area'), odd[0]);
    // A search that holds markup marks it as text.
    await page.fill('#search', '<b onclick');
    await eventually(async () => (await texts(page, '#list mark.hl')).length === 1, 'mark');
    assert.deepEqual(await texts(page, '#list mark.hl'), ['<b onclick']);
    // A long error without spaces stays inside the window.
    await page.evaluate(async (x) => (await import('/assets/main.js')).showToast('E'.repeat(3000) + x, 'error'), X);
    assert.deepEqual(await page.evaluate(layoutFaults, TOAST), []);
    assert.equal(await page.evaluate(() => window.__xss), undefined);
  });
});

describe('marks', () => {
  const fx = useApp(() => browser);
  before(() => fx.setup());
  after(() => fx.teardown());

  it('marks every occurrence when lower-casing changes the length of a letter', async () => {
    // [content, search, expected markup]
    const cases = [
      ['İstanbul and more and', 'and', 'İstanbul <mark class="hl">and</mark> more <mark class="hl">and</mark>'],
      ['İİ Ab', 'İ', '<mark class="hl">İ</mark><mark class="hl">İ</mark> Ab'],
      ['İstanbul', 'İSTANBUL', '<mark class="hl">İstanbul</mark>'],
      // A match never takes half of a letter: "i" is not the first half of "İ".
      ['İi', 'i', 'İ<mark class="hl">i</mark>'],
      ['ΟΔΟΣ οδοσ', 'οδοσ', '<mark class="hl">ΟΔΟΣ</mark> <mark class="hl">οδοσ</mark>'],
      ['😀A😀a', 'a', '😀<mark class="hl">A</mark>😀<mark class="hl">a</mark>'],
      ['İ <AND> &and', 'and', 'İ &lt;<mark class="hl">AND</mark>&gt; &amp;<mark class="hl">and</mark>'],
      ['İ aaa', 'aa', 'İ <mark class="hl">aa</mark>a'],
      ['plain', '', 'plain'],
    ];
    const got = await fx.state.page.evaluate(async (cases) => {
      const m = await import('/assets/cards.js');
      return cases.map(([c, q]) => m.highlightMatches(c, q));
    }, cases);
    assert.deepEqual(got, cases.map((c) => c[2]));
  });

  it('marks the matches of a card holding "İ" in the list', async () => {
    const { page, app } = fx.state;
    await app.call('add_fragment', { content: 'İstanbul and more and more', tags: [] });
    await page.fill('#search', 'AND');
    await eventually(async () => (await texts(page, '#list mark.hl')).length === 2, 'two marks');
    assert.equal(await page.textContent('#list .content'), 'İstanbul and more and more');
  });
});

describe('an open edit and a refresh', () => {
  const fx = useApp(() => browser);
  afterEach(() => fx.teardown());

  it('keeps the typed text, the caret and the focus when a quick capture arrives', async () => {
    let frag;
    await fx.setup({
      before: async (app) => {
        [frag] = await seed(app, [{ content: 'stored text' }, { content: 'other' }]);
      },
    });
    const { page, app } = fx.state;
    await page.click(`#list .card[data-id="${frag.id}"] .edit-btn`);
    const area = `#list .card-edit[data-id="${frag.id}"] .edit-area`;
    await page.waitForSelector(area);
    await page.type(area, ' and more typed');
    // The caret in the middle, with a few letters selected.
    await page.$eval(area, (a) => a.setSelectionRange(7, 11));
    await app.call('quick_capture', { content: 'from the hotkey window', tags: [] });
    await eventually(async () => (await page.textContent('#count-all')) === '3', 'refresh');
    await settle(page);
    assert.equal(await page.inputValue(area), 'stored text and more typed');
    assert.deepEqual(
      await page.$eval(area, (a) => [a.selectionStart, a.selectionEnd, document.activeElement === a]),
      [7, 11, true],
    );
    // While the user types into the capture area, a refresh leaves the focus there.
    await page.click('#capture-input');
    await page.keyboard.type('half a thought');
    await app.call('quick_capture', { content: 'another one', tags: [] });
    await eventually(async () => (await page.textContent('#count-all')) === '4', 'second refresh');
    await settle(page);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'capture-input');
    assert.equal(await page.inputValue(area), 'stored text and more typed');
    assert.equal(await page.inputValue('#capture-input'), 'half a thought');
    // Saving stores what was typed.
    await page.click(`#list .card-edit[data-id="${frag.id}"] [data-act="save"]`);
    await eventually(async () => (await page.$$eval('.card-edit', (l) => l.length)) === 0, 'saved');
    const stored = (await app.call('list_fragments', { filter: '__all' })).find((f) => f.id === frag.id);
    assert.equal(stored.content, 'stored text and more typed');
    // A new edit starts from the stored text, caret at the end.
    await page.click(`#list .card[data-id="${frag.id}"] .edit-btn`);
    await page.waitForSelector(area);
    assert.deepEqual(await page.$eval(area, (a) => [a.value, a.selectionStart]), ['stored text and more typed', 26]);
  });
});

describe('the password dialog and a hidden asset', () => {
  const fx = useApp(() => browser);
  afterEach(() => fx.teardown());

  it('names its buttons in the language of the page and leaves a hidden summary plainly empty', async () => {
    // [language, locale, card unlock, asset lock removal, setting the password, cancel, summary placeholder]
    const cases = [
      ['zh', 'zh-CN', '解锁查看', '取消锁定', '保存', '取消', '给这个想法资产写一句话摘要：它目前长成了什么样…（自动保存）'],
      ['en', 'en-US', 'Unlock', 'Remove lock', 'Save', 'Cancel', 'A one-line summary of this idea asset… (auto-saved)'],
    ];
    for (const [lang, locale, unlock, removeLock, save, cancel, ph] of cases) {
      let diary;
      await fx.setup({
        locale,
        storage: { 'fw-lang': lang },
        before: async (app) => {
          diary = await app.call('create_asset', { name: 'Diary' });
          await seed(app, [{ content: 'secret', assetId: diary.id }]);
          await app.call('update_asset_summary', { id: diary.id, summary: 'private' });
          await app.call('set_lock_password', { new: 'pw', current: null });
          await app.call('set_asset_locked', { id: diary.id, locked: true });
        },
      });
      const { page } = fx.state;
      const dialog = async () => {
        await page.waitForSelector('#pw-overlay:not([hidden])');
        const labels = [await page.textContent('#pw-ok'), await page.textContent('#pw-cancel')];
        await page.press('#pw-input', 'Escape');
        await page.waitForSelector('#pw-overlay', { state: 'hidden' });
        return labels;
      };
      await page.click(`.nav-item[data-filter="asset:${diary.id}"]`);
      await settle(page);
      // The hidden asset's summary box: empty, read-only, no invitation to type.
      assert.deepEqual(
        await page.$eval('#asset-summary', (s) => [s.value, s.readOnly, s.placeholder]),
        ['', true, ''],
        lang,
      );
      await page.click('.locked-card .unlock-btn');
      assert.deepEqual(await dialog(), [unlock, cancel], lang);
      await page.click('#asset-lock');
      assert.deepEqual(await dialog(), [removeLock, cancel], lang);
      await page.click('#settings-btn');
      await page.click('#lock-setpw');
      assert.deepEqual(await dialog(), [save, cancel], lang);
      await page.click('#settings-close');
      // Revealed, the box is editable again and invites typing.
      await page.click('.locked-card .unlock-btn');
      await page.fill('#pw-input', 'pw');
      await page.press('#pw-input', 'Enter');
      await eventually(async () => (await page.inputValue('#asset-summary')) === 'private', 'revealed');
      assert.deepEqual(await page.$eval('#asset-summary', (s) => [s.readOnly, s.placeholder]), [false, ph], lang);
      assert.deepEqual(page.errors, []);
      await fx.teardown();
    }
  });
});

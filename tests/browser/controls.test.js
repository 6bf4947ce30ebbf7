// The cards' time chips and the controls around them at the window's minimum
// size, buttons whose label changes for a moment, text boxes that grow with
// their text, and the colour scheme each theme declares to the engine.
import { describe, it, before, after, beforeEach, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, startHarness, useApp, eventually, settle, seed, enableAi, recordCalls } from './support.js';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser.close();
});

// The page's clock stands still at NOW (in UTC); the fragments' creation
// times are rewritten on their way to the page, by content, so that every
// form of the relative time shows on one page.
const NOW = new Date('2026-03-10T23:58:00Z');
const ago = (s) => new Date(NOW.getTime() - s * 1000).toISOString().replace('.000Z', 'Z');
const TIMES = {
  'just now': ago(10),
  'a minute': ago(61),
  'eighteen minutes': ago(18 * 60 + 5),
  'fifty-nine minutes': ago(59 * 60 + 30),
  'this morning': '2026-03-10T09:41:00Z',
  'this evening': '2026-03-10T22:48:00Z',
  'yesterday': '2026-03-09T12:00:00Z',
  'last year': '2025-12-28T10:00:00Z',
};

async function openAt(app, { locale, width, height }) {
  const context = await browser.newContext({ locale, timezoneId: 'UTC', viewport: { width, height } });
  await recordCalls(context, { times: TIMES });
  const page = await context.newPage();
  await page.clock.setFixedTime(NOW);
  await page.goto(app.url + 'index.html');
  await settle(page);
  return page;
}

describe('time chips at 820×560', () => {
  let app;
  before(async () => {
    app = await startHarness();
    const asset = await app.call('create_asset', { name: 'A rather long asset name for the chip' });
    // Every other card with a link and tags, so the rows differ beside the chips.
    await seed(
      app,
      Object.keys(TIMES).map((content, i) => ({
        content,
        tags: i % 2 ? ['one', 'two'] : [],
        assetId: i % 3 ? asset.id : null,
        ...(i % 2 ? { sourceUrl: 'https://www.example.com/a/long/path', sourceType: 'article' } : {}),
      })),
    );
  });
  after(() => app.stop());

  for (const [lang, locale] of [['zh', 'zh-CN'], ['en', 'en-US']]) {
    it(`every time form shows whole and the controls line up (${lang})`, async () => {
      const page = await openAt(app, { locale, width: 820, height: 560 });
      try {
        const rows = await page.$$eval('#list .card', (cards) =>
          cards.map((card) => {
            const chip = card.querySelector('.chip.time');
            const text = chip.querySelector('span');
            const r = chip.getBoundingClientRect();
            const box = card.getBoundingClientRect();
            return {
              text: text.textContent,
              cut: text.scrollWidth > text.clientWidth || chip.scrollWidth > chip.clientWidth,
              inside: r.left >= box.left && r.right <= box.right,
              left: Math.round(r.left),
              del: Math.round(card.querySelector('.del-btn').getBoundingClientRect().left),
              select: Math.round(card.querySelector('.asset-select').getBoundingClientRect().left),
            };
          }),
        );
        const expected = lang === 'zh'
          ? ['刚刚', '1 分钟前', '18 分钟前', '59 分钟前', '今天 09:41', '今天 22:48', '昨天', '12月28日']
          : ['just now', '1 min ago', '18 min ago', '59 min ago', 'today 09:41', 'today 22:48', 'yesterday', '12/28'];
        // The list is newest first; the seeds are sorted by the rewritten time.
        assert.deepEqual(rows.map((r) => r.text).sort(), [...expected].sort());
        for (const r of rows) {
          assert.equal(r.cut, false, `"${r.text}" shows whole`);
          assert.ok(r.inside, `"${r.text}" stands inside its card`);
        }
        for (const key of ['left', 'del', 'select']) {
          assert.equal(new Set(rows.map((r) => r[key])).size, 1, `${key} lines up card to card: ${rows.map((r) => r[key])}`);
        }
      } finally {
        await page.context().close();
      }
    });
  }
});

describe('buttons whose label changes for a moment keep their width', () => {
  const fx = useApp(() => browser);
  beforeEach(() =>
    fx.setup({
      before: async (app) => {
        // A local AI service that never answers in time: the summary shows its
        // "generating" label for as long as the test looks.
        await enableAi(app, 'http://127.0.0.1:9/v1');
        const asset = await app.call('create_asset', { name: 'Topic' });
        await seed(app, [{ content: 'one thought', assetId: asset.id }]);
      },
    }),
  );
  afterEach(() => fx.teardown());

  const box = (page, sel) => page.$eval(sel, (el) => {
    const r = el.getBoundingClientRect();
    return { width: r.width, right: r.right };
  });

  it('the export button of the settings panel', async () => {
    const { page } = fx.state;
    await page.click('#settings-btn');
    await page.waitForSelector('#settings-overlay:not([hidden])');
    await settle(page);
    const before = await box(page, '#set-export');
    const select = await box(page, '#export-format');
    await page.click('#set-export');
    await eventually(() => page.$eval('#set-export', (b) => b.textContent === '已导出 ✓'), 'the exported label');
    assert.equal((await box(page, '#set-export')).width, before.width, 'the width stays');
    assert.equal((await box(page, '#export-format')).right, select.right, 'the select beside it stays');
  });

  it('the AI summary button of the asset head', async () => {
    const { page } = fx.state;
    await page.click('#asset-list .nav-item');
    await page.waitForSelector('#asset-ai-summary:not([hidden])');
    await settle(page);
    const before = await box(page, '#asset-ai-summary');
    const next = await box(page, '#asset-export');
    // The label changes at once; measured before the reply can come.
    const during = await page.$eval('#asset-ai-summary', (b) => {
      b.click();
      const r = b.getBoundingClientRect();
      return { label: b.textContent, width: r.width, next: document.getElementById('asset-export').getBoundingClientRect().right };
    });
    assert.equal(during.label, '生成中…');
    assert.equal(during.width, before.width, 'the width stays');
    assert.equal(during.next, next.right, 'the button beside it stays');
  });
});

describe('text boxes grow with their text', () => {
  const fx = useApp(() => browser);
  let long;
  before(() =>
    fx.setup({
      before: async (app) => {
        [long] = await seed(app, [{ content: 'word '.repeat(600) }]);
      },
    }),
  );
  after(() => fx.teardown());

  const size = (page, sel) =>
    page.$eval(sel, (el) => ({ client: el.clientHeight, scroll: el.scrollHeight, height: el.getBoundingClientRect().height }));

  it('the capture box shows a five-line draft whole, and scrolls beyond its bound', async () => {
    const { page } = fx.state;
    const empty = await size(page, '#capture-input');
    assert.ok(empty.height >= 52, 'two rows at least');
    await page.fill('#capture-input', ['one', 'two', 'three', 'four', 'five'].join('\n'));
    const five = await size(page, '#capture-input');
    assert.ok(five.scroll <= five.client, `five lines show whole (${five.scroll} > ${five.client})`);
    assert.ok(five.height > empty.height, 'the box grew');
    await page.fill('#capture-input', Array.from({ length: 60 }, (_, i) => 'line ' + i).join('\n'));
    const sixty = await size(page, '#capture-input');
    const viewport = page.viewportSize().height;
    assert.ok(sixty.height <= viewport * 0.3 + 1, `bounded (${sixty.height} px)`);
    assert.ok(sixty.scroll > sixty.client, 'then it scrolls');
    await page.fill('#capture-input', '');
    assert.equal((await size(page, '#capture-input')).height, empty.height, 'an empty box is two rows again');
  });

  it('the edit box of a long fragment opens as tall as the list allows', async () => {
    const { page } = fx.state;
    await page.click(`#list .card[data-id="${long.id}"] .edit-btn`);
    const area = await size(page, '#list .card-edit .edit-area');
    const fits = await page.$eval('#list .card-edit', (card) => {
      const l = document.getElementById('list').getBoundingClientRect();
      const r = card.getBoundingClientRect();
      return { form: r.height, list: l.height, inside: r.top >= l.top - 1 && r.bottom <= l.bottom + 1 };
    });
    assert.ok(area.scroll > area.client, 'this text is longer than the list');
    assert.ok(fits.form >= fits.list - 12, `the form takes the list's height (${fits.form} of ${fits.list} px)`);
    assert.ok(fits.inside, 'the whole form, its buttons included, is in view');
    // A short text opens a box that fits it.
    await page.click('#list .card-edit [data-act="cancel"]');
    await page.fill('#capture-input', 'short\nthought');
    await page.press('#capture-input', 'Enter');
    await settle(page);
    await page.click('#list .card .edit-btn');
    const short = await size(page, '#list .card-edit .edit-area');
    assert.ok(short.scroll <= short.client && short.height < 120, `a short text gets a short box (${short.height} px)`);
  });
});

describe('colour scheme', () => {
  let app;
  before(async () => {
    app = await startHarness();
  });
  after(() => app.stop());

  // The theme stored, the system's preference, and the scheme in effect.
  const cases = [
    ['dark', 'light', 'dark'],
    ['light', 'dark', 'light'],
    ['system', 'dark', 'dark'],
    ['system', 'light', 'light'],
  ];

  it('each theme declares its scheme, and the radio buttons take the palette of the theme in effect', async () => {
    for (const [theme, system, scheme] of cases) {
      const context = await browser.newContext({ colorScheme: system });
      await context.addInitScript((t) => localStorage.setItem('fw-theme', t), theme);
      const p = await context.newPage();
      for (const page of ['quick.html', 'index.html']) {
        await p.goto(app.url + page);
        await p.waitForFunction(() => document.readyState === 'complete');
        assert.equal(await p.evaluate(() => getComputedStyle(document.documentElement).colorScheme), scheme, `${page}: ${theme} under a ${system} system`);
      }
      await settle(p);
      const radios = await p.evaluate(() => {
        const palette = (name) => {
          const probe = document.createElement('div');
          probe.style.color = `var(${name})`;
          document.body.append(probe);
          const c = getComputedStyle(probe).color;
          probe.remove();
          return c;
        };
        const [one, two] = document.querySelectorAll('input[name="aimode"]');
        one.checked = true;
        const look = (r) => ({ appearance: getComputedStyle(r).appearance, background: getComputedStyle(r).backgroundColor, border: getComputedStyle(r).borderTopColor });
        return { on: look(one), off: look(two), bg: palette('--bg'), accent: palette('--am') };
      });
      const at = `${theme} under a ${system} system`;
      assert.equal(radios.off.appearance, 'none', `the page draws its radio buttons (${at})`);
      assert.equal(radios.off.background, radios.bg, `an unchosen radio button on the page background (${at})`);
      assert.equal(radios.on.background, radios.accent, `the chosen one in the accent colour (${at})`);
      assert.equal(radios.on.border, radios.accent, at);
      await context.close();
    }
  });
});

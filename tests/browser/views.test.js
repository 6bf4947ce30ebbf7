// Layout, navigation, the card list with its pager, relative times, the
// thoughts-changed event and escaping of every text from the back end.
import { describe, it, before, after, beforeEach, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, useApp, eventually, settle, texts, cardIds, seed } from './support.js';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser.close();
});

const numbered = (n, extra = {}) => Array.from({ length: n }, (_, i) => ({ content: 'note ' + (i + 1), ...extra }));

describe('pages of cards', () => {
  const fx = useApp(() => browser);
  afterEach(() => fx.teardown());

  it('15 fragments fit one page; 16 give two, the second with one card', async () => {
    await fx.setup({ before: (app) => seed(app, numbered(15)) });
    const { page, app } = fx.state;
    assert.equal((await cardIds(page)).length, 15);
    assert.equal(await page.isVisible('#pager'), false);

    await app.call('add_fragment', { content: 'note 16', tags: [] });
    await page.reload();
    await settle(page);
    assert.equal((await cardIds(page)).length, 15);
    assert.equal(await page.textContent('#pager .pg-info'), '第 1 / 2 页 · 共 16 条');
    assert.equal(await page.isDisabled('#pg-prev'), true);
    await page.click('#pg-next');
    assert.deepEqual(await texts(page, '#list .content'), ['note 1']);
    assert.equal(await page.textContent('#pager .pg-info'), '第 2 / 2 页 · 共 16 条');
    assert.equal(await page.isDisabled('#pg-next'), true);
    await page.click('#pg-prev');
    assert.equal((await cardIds(page)).length, 15);
    // Newest first.
    assert.equal((await texts(page, '#list .content'))[0], 'note 16');
  });

  it('deleting a card on a later page reloads page 1', async () => {
    await fx.setup({ before: (app) => seed(app, numbered(40)) });
    const { page, app } = fx.state;
    await page.click('#pg-next');
    await page.click('#pg-next');
    assert.equal(await page.textContent('#pager .pg-info'), '第 3 / 3 页 · 共 40 条');
    await page.click('#list .card:first-child .del-btn');
    await eventually(async () => (await page.textContent('#pager .pg-info')) === '第 1 / 3 页 · 共 39 条', 'page 1');
    assert.equal((await app.call('list_fragments', { filter: '__all' })).length, 39);
  });

  it('on page 3 of a search a source chip redraws from page 1', async () => {
    await fx.setup({
      before: (app) =>
        seed(app, [
          ...numbered(20, { sourceUrl: 'https://example.com/a', sourceType: 'article' }),
          ...numbered(20, { sourceUrl: 'https://example.com/v.mp4', sourceType: 'video' }),
        ]),
    });
    const { page } = fx.state;
    await page.fill('#search', 'note');
    await eventually(async () => (await page.textContent('#search-bar .scount').catch(() => '')) === '命中 40 条', 'search');
    await settle(page);
    assert.equal(await page.textContent('#pager .pg-info'), '第 1 / 3 页 · 共 40 条');
    await page.click('#pg-next');
    await page.click('#pg-next');
    assert.equal(await page.textContent('#pager .pg-info'), '第 3 / 3 页 · 共 40 条');
    await page.click('.schip[data-src="article"]');
    assert.equal(await page.textContent('#pager .pg-info'), '第 1 / 2 页 · 共 20 条');
    assert.equal(await page.textContent('.scount'), '命中 20 条');
  });

  it('an empty collection shows the empty state and counts of 0', async () => {
    await fx.setup();
    const { page } = fx.state;
    assert.equal(await page.textContent('#list .empty'), '还没有想法。上面写一条，回车记下。');
    assert.equal(await page.textContent('#count-all'), '0');
    assert.equal(await page.textContent('#count-unfiled'), '0');
    assert.equal(await page.textContent('#asset-list'), '');
  });
});

describe('sidebar and navigation', () => {
  const fx = useApp(() => browser);
  beforeEach(() =>
    fx.setup({
      before: async (app) => {
        const a = await app.call('create_asset', { name: 'Older' });
        const b = await app.call('create_asset', { name: 'Newer' });
        await seed(app, [{ content: 'in a', assetId: a.id }, { content: 'loose' }, { content: 'in b', assetId: b.id }]);
        await app.call('add_fragment', { content: 'in b again', tags: [], assetId: b.id });
      },
    }),
  );
  afterEach(() => fx.teardown());

  it('lists assets newest first with counts and switches views', async () => {
    const { page } = fx.state;
    assert.deepEqual(await texts(page, '#asset-list .nav-text'), ['Newer', 'Older']);
    assert.deepEqual(await texts(page, '#asset-list .count'), ['2', '1']);
    assert.equal(await page.textContent('#count-all'), '4');
    assert.equal(await page.textContent('#count-unfiled'), '1');
    assert.equal(await page.getAttribute('.nav-item[data-filter="__all"]', 'class'), 'nav-item active');

    await page.click('#asset-list .nav-item:nth-child(1)');
    await settle(page);
    assert.equal(await page.textContent('#view-title'), 'Newer');
    assert.deepEqual(await texts(page, '#list .content'), ['in b again', 'in b']);
    assert.equal(await page.isVisible('#asset-head'), true);
    assert.deepEqual(await texts(page, '.nav-item.active .nav-text'), ['Newer']);

    await page.click('.nav-item[data-filter="__unfiled"]');
    await settle(page);
    assert.equal(await page.textContent('#view-title'), '未归类');
    assert.deepEqual(await texts(page, '#list .content'), ['loose']);
    assert.equal(await page.isVisible('#asset-head'), false);
    assert.equal(await page.getAttribute('#asset-summary', 'data-asset-id'), '');
  });

  it('the new-asset field creates an asset, and a duplicate name adds no entry', async () => {
    const { page, app } = fx.state;
    assert.equal(await page.isVisible('#new-asset-row'), false);
    await page.click('#new-asset-btn');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'new-asset-input');
    await page.fill('#new-asset-input', '  Fresh  ');
    await page.press('#new-asset-input', 'Enter');
    await eventually(async () => (await texts(page, '#asset-list .nav-text')).includes('Fresh'), 'new entry');
    assert.equal(await page.isVisible('#new-asset-row'), false);
    assert.equal(await page.textContent('#view-title'), '收集箱');

    await page.click('#new-asset-btn');
    await page.fill('#new-asset-input', 'Older');
    await page.press('#new-asset-input', 'Enter');
    await eventually(async () => !(await page.isVisible('#new-asset-row')), 'row hidden');
    assert.equal(await page.isVisible('#toast'), false);
    assert.equal((await app.call('list_assets')).length, 3);
    assert.equal((await texts(page, '#asset-list .nav-text')).filter((n) => n === 'Older').length, 1);

    // Escape hides the row and keeps its text.
    await page.click('#new-asset-btn');
    await page.fill('#new-asset-input', 'draft');
    await page.press('#new-asset-input', 'Escape');
    assert.equal(await page.isVisible('#new-asset-row'), false);
    await page.click('#new-asset-btn');
    assert.equal(await page.inputValue('#new-asset-input'), 'draft');
  });

  it('a thoughts-changed event reloads the page from its first page', async () => {
    const { page, app } = fx.state;
    await seed(app, numbered(20));
    await page.fill('#search', 'note');
    await eventually(async () => (await page.textContent('#search-bar .scount')) === '命中 20 条', 'search');
    await page.click('#pg-next');
    assert.equal(await page.textContent('#pager .pg-info'), '第 2 / 2 页 · 共 20 条');
    // A quick capture stores an unfiled fragment and tells every window.
    await app.call('quick_capture', { content: 'note from the hotkey window', tags: [] });
    await eventually(async () => (await page.textContent('#count-all')) === '25', 'counts reloaded');
    await eventually(async () => (await page.textContent('#pager .pg-info')) === '第 1 / 2 页 · 共 21 条', 'search page 1');
    assert.equal((await texts(page, '#list .content'))[0], 'note from the hotkey window');
  });
});

describe('relative times', () => {
  const fx = useApp(() => browser);
  before(() => fx.setup());
  after(() => fx.teardown());

  it('reads times relative to now, by local calendar days', async () => {
    // [time, now, language, expected]; both as local [y, m, d, h, min, s]
    const cases = [
      [[2024, 3, 10, 0, 29, 1], [2024, 3, 10, 0, 30, 0], 'zh', '刚刚'],
      [[2024, 3, 10, 0, 40, 0], [2024, 3, 10, 0, 30, 0], 'zh', '刚刚'],
      [[2024, 3, 10, 0, 29, 0], [2024, 3, 10, 0, 30, 0], 'zh', '1 分钟前'],
      [[2024, 3, 9, 23, 30, 1], [2024, 3, 10, 0, 30, 0], 'en', '59 min ago'],
      [[2024, 3, 9, 22, 0, 0], [2024, 3, 10, 0, 30, 0], 'zh', '昨天'],
      [[2024, 3, 10, 9, 5, 0, '.123456789'], [2024, 3, 10, 15, 0, 0], 'zh', '今天 09:05'],
      [[2024, 3, 10, 9, 5, 0], [2024, 3, 10, 15, 0, 0], 'en', 'today 09:05'],
      [[2024, 3, 8, 12, 0, 0], [2024, 3, 10, 15, 0, 0], 'zh', '3月8日'],
      [[2024, 3, 8, 12, 0, 0], [2024, 3, 10, 15, 0, 0], 'en', '3/8'],
      [[2023, 2, 4, 12, 0, 0], [2024, 3, 10, 15, 0, 0], 'en', '2/4'],
    ];
    for (const [when, now, lang, expected] of cases) {
      const got = await fx.state.page.evaluate(
        async ([when, now, lang]) => {
          const s = await import('/assets/shared.js');
          s.setLanguageChoice(lang);
          const local = (a) => new Date(a[0], a[1] - 1, a[2], a[3], a[4], a[5]);
          const w = local(when);
          const off = -w.getTimezoneOffset();
          const two = (n) => String(Math.abs(n)).padStart(2, '0');
          const text =
            w.getFullYear() + '-' + two(w.getMonth() + 1) + '-' + two(w.getDate()) + 'T' + two(w.getHours()) + ':' +
            two(w.getMinutes()) + ':' + two(w.getSeconds()) + (when[6] || '') + (off < 0 ? '-' : '+') +
            two(Math.trunc(off / 60)) + ':' + two(off % 60);
          return s.relativeTime(text, local(now));
        },
        [when, now, lang],
      );
      assert.equal(got, expected, JSON.stringify([when, now, lang]));
    }
  });
});

describe('escaping', () => {
  const fx = useApp(() => browser);
  afterEach(() => fx.teardown());
  const X = '<img src=x onerror="window.__xss=1">';

  it('a hostile fragment, tag, asset name and link show as text everywhere', async () => {
    await fx.setup({
      before: async (app) => {
        const a = await app.call('create_asset', { name: X });
        await app.call('add_fragment', {
          content: 'c ' + X,
          tags: [X, 'b"q'],
          sourceUrl: 'javascript:' + X,
          sourceType: 'article',
          assetId: a.id,
        });
      },
    });
    const { page } = fx.state;
    await page.click('#asset-list .nav-item');
    await settle(page);
    assert.equal(await page.textContent('#view-title'), X);
    assert.equal(await page.textContent('#asset-list .nav-text'), X);
    assert.equal(await page.textContent('#list .content'), 'c ' + X);
    assert.deepEqual(await texts(page, '#list .pill'), ['#' + X, '#b"q']);
    assert.equal(await page.textContent('#list .chip.asset'), X);
    assert.equal(await page.getAttribute('#list .chip.src', 'title'), 'javascript:' + X);
    assert.equal(await page.textContent('#list .asset-select option:checked'), X);
    // A search for the markup marks it as text.
    await page.fill('#search', X);
    await eventually(async () => (await page.textContent('#list mark.hl').catch(() => '')) === X, 'mark');
    // An error text holding markup reaches the toast as text.
    await page.evaluate(async (x) => {
      const m = await import('/assets/main.js');
      m.showToast(x, 'error');
    }, X);
    assert.equal(await page.textContent('#toast span'), X);
    await page.waitForTimeout(100);
    assert.equal(await page.evaluate(() => window.__xss), undefined);
    assert.equal(await page.$$eval('img[src="x"]', (l) => l.length), 0);
  });
});

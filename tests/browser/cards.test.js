// Cards: search with source chips and marks, editing, filing, deleting,
// expanding, and opening links and images.
import { describe, it, before, after, beforeEach, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, useApp, eventually, settle, texts, cardIds, seed, PNG_BASE64 } from './support.js';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser.close();
});

const search = async (page, q) => {
  await page.fill('#search', q);
  // A page timer due after the search delay fires after the search's own
  // timer, however loaded the machine is; then settle waits for its call.
  await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 140)));
  await settle(page);
};

describe('search', () => {
  const fx = useApp(() => browser);
  before(() =>
    fx.setup({
      before: async (app) => {
        const a = await app.call('create_asset', { name: 'Reading' });
        await seed(app, [
          { content: 'Fish & chips <b>bold</b> amp', sourceUrl: 'https://blog.example.org/fish', sourceType: 'article' },
          { content: 'a fish photo', sourceUrl: 'https://example.org/fish.png', sourceType: 'image', assetId: a.id },
          { content: 'fish video', sourceUrl: 'https://youtu.be/fish', sourceType: 'video' },
          { content: 'plain FISH note' },
          { content: 'tagged only', tags: ['fishy'] },
          { content: 'unrelated' },
        ]);
      },
    }),
  );
  after(() => fx.teardown());

  it('searches the whole collection with chips and counts, and marks matches', async () => {
    const { page } = fx.state;
    await page.click('#asset-list .nav-item');
    await settle(page);
    await search(page, '  fish ');
    assert.equal(await page.isVisible('#search-bar'), true);
    assert.deepEqual(await texts(page, '.schip'), ['全部 5', '文章 1', '图片 1', '视频 1']);
    assert.equal(await page.textContent('.schip.on'), '全部 5');
    assert.equal(await page.textContent('.scount'), '命中 5 条');
    // Marks are case-insensitive and keep the text's own case; a fragment found
    // through its tags alone has none.
    assert.deepEqual(await texts(page, '#list mark.hl'), ['FISH', 'fish', 'fish', 'Fish']);
    const tagged = await page.$eval('#list .card:first-child .content', (e) => e.innerHTML);
    assert.equal(tagged, 'tagged only');

    await page.click('.schip[data-src="image"]');
    assert.deepEqual(await texts(page, '#list .content'), ['a fish photo']);
    assert.equal(await page.textContent('.scount'), '命中 1 条');
    assert.equal(await page.textContent('#list .chip.src span'), 'example.org');

    // The chip chosen before stays while the text changes.
    await search(page, 'video');
    assert.equal(await page.textContent('.schip.on'), '图片 0');
    assert.equal(await page.textContent('#list .empty'), '没有命中「video」的想法');
    assert.equal(await page.isVisible('#search-bar'), true);

    // Emptying the field goes back to the view, with the chip back on "all".
    await search(page, '');
    assert.equal(await page.isVisible('#search-bar'), false);
    assert.deepEqual(await texts(page, '#list .content'), ['a fish photo']);
    await search(page, 'fish');
    assert.equal(await page.textContent('.schip.on'), '全部 5');
  });

  it('Enter and Space on a chip apply it and keep the focus on it', async () => {
    const { page } = fx.state;
    await search(page, 'fish');
    await page.focus('.schip[data-src="article"]');
    await page.keyboard.press('Enter');
    const state = () =>
      page.evaluate(() => [
        document.activeElement.dataset.src,
        document.querySelector('.schip.on').dataset.src,
        document.querySelectorAll('#list .card').length,
      ]);
    assert.deepEqual(await state(), ['article', 'article', 1]);
    await page.keyboard.press('Tab');
    await page.keyboard.press(' ');
    assert.deepEqual(await state(), ['image', 'image', 1]);
    await page.keyboard.press('Shift+Tab');
    await page.keyboard.press('Shift+Tab');
    await page.keyboard.press('Enter');
    assert.deepEqual(await state(), ['all', 'all', 5]);
    await search(page, '');
  });

  it('marks "&", "<" and escape-sequence words only where the text has them', async () => {
    const { page } = fx.state;
    const cases = [
      ['&', ['&']],
      ['<', ['<', '<']],
      ['<b>', ['<b>']],
      ['amp', ['amp']],
      ['b>', ['b>', 'b>']],
      ['chips <', ['chips <']],
    ];
    for (const [q, marks] of cases) {
      await search(page, q);
      const html = await page.$eval('#list .card .content', (e) => e.innerHTML);
      assert.deepEqual(await texts(page, '#list mark.hl'), marks, q);
      assert.equal(await page.$eval('#list .card .content', (e) => e.textContent), 'Fish & chips <b>bold</b> amp', q);
      assert.ok(!/<b>/.test(html), 'no markup from the content: ' + html);
    }
  });

  it('the search waits 120 ms after the last keystroke', async () => {
    const { page } = fx.state;
    await search(page, '');
    // Keystrokes and the search are timed inside the page: its timers never
    // fire early and fire in the order they are due, so a loaded machine
    // can delay the search but not make it early or doubled.
    await page.evaluate(() => {
      window.__searchLog = { calls: [], lastInput: 0 };
      // Seen where the bridge posts its messages (its own object is frozen).
      const handler = window.webkit.messageHandlers.ferrowyn;
      const post = handler.postMessage.bind(handler);
      handler.postMessage = (text) => {
        const msg = JSON.parse(text);
        if (msg.cmd === 'search_fragments') window.__searchLog.calls.push({ q: msg.args.q, at: performance.now() });
        return post(text);
      };
      const box = document.getElementById('search');
      const typeKey = (text) => {
        box.value = text;
        box.dispatchEvent(new Event('input', { bubbles: true }));
        window.__searchLog.lastInput = performance.now();
      };
      typeKey('f');
      setTimeout(() => {
        typeKey('fi');
        setTimeout(() => typeKey('fis'), 30);
      }, 30);
    });
    await page.waitForFunction(() => window.__searchLog.calls.length >= 1, null, { timeout: 10000 });
    await page.waitForTimeout(400);
    const log = await page.evaluate(() => window.__searchLog);
    assert.equal(log.calls.length, 1, JSON.stringify(log));
    assert.equal(log.calls[0].q, 'fis');
    assert.ok(log.calls[0].at - log.lastInput >= 119, JSON.stringify(log));
  });
});

describe('card actions', () => {
  const fx = useApp(() => browser);
  let ids;
  beforeEach(() =>
    fx.setup({
      before: async (app) => {
        const a = await app.call('create_asset', { name: 'Alpha' });
        await app.call('create_asset', { name: 'Beta' });
        ids = (
          await seed(app, [
            { content: 'first #one', tags: ['one', 'from-ai'], assetId: a.id },
            { content: 'second', sourceUrl: 'not a url at all', sourceType: 'article' },
          ])
        ).map((f) => f.id);
      },
    }),
  );
  afterEach(() => fx.teardown());

  it('edits a card: empty text does nothing, saving takes the tags of the new text', async () => {
    const { page, app } = fx.state;
    const card = `#list .card[data-id="${ids[0]}"]`;
    await page.click(`${card} .edit-btn`);
    assert.equal(await page.inputValue(`${card} .edit-area`), 'first #one');
    assert.equal(await page.evaluate(() => document.activeElement.className), 'edit-area');
    await page.fill(`${card} .edit-area`, '   ');
    await page.click(`${card} [data-act="save"]`);
    await settle(page);
    assert.equal(await page.isVisible(`${card} .edit-area`), true);
    await page.fill(`${card} .edit-area`, ' changed #new text ');
    await page.click(`${card} [data-act="save"]`);
    await page.waitForSelector(`${card} .content`);
    const f = (await app.call('list_fragments', { filter: '__all' })).find((x) => x.id === ids[0]);
    assert.equal(f.content, 'changed #new text');
    assert.deepEqual(f.tags, ['new']);

    // Cancel sends nothing; starting another edit drops the first.
    await page.click(`${card} .edit-btn`);
    await page.fill(`${card} .edit-area`, 'never saved');
    await page.click(`#list .card[data-id="${ids[1]}"] .edit-btn`);
    assert.equal(await page.$$eval('.card-edit', (l) => l.length), 1);
    await page.click('[data-act="cancel"]');
    assert.equal(await page.$$eval('.card-edit', (l) => l.length), 0);
    assert.equal(await page.textContent(`${card} .content`), 'changed #new text');
  });

  it('files a card through its select, and unfiles it with the first option', async () => {
    const { page, app } = fx.state;
    const select = `#list .card[data-id="${ids[1]}"] .asset-select`;
    // Once focused, assets in the order of list_assets: the one updated last comes first.
    await page.focus(select);
    assert.deepEqual(await texts(page, `${select} option`), ['未归类', 'Alpha', 'Beta']);
    const beta = (await app.call('list_assets')).find((a) => a.name === 'Beta');
    await page.selectOption(select, String(beta.id));
    await eventually(async () => (await page.textContent('#count-unfiled')) === '0', 'filed');
    let f = (await app.call('list_fragments', { filter: '__all' })).find((x) => x.id === ids[1]);
    assert.equal(f.asset_id, beta.id);
    assert.equal(await page.textContent(`#list .card[data-id="${ids[1]}"] .chip.asset`), 'Beta');
    await page.selectOption(select, '');
    await eventually(async () => (await page.textContent('#count-unfiled')) === '1', 'unfiled');
    f = (await app.call('list_fragments', { filter: '__all' })).find((x) => x.id === ids[1]);
    assert.equal(f.asset_id, null);
  });

  it('deletes a card at once', async () => {
    const { page, app } = fx.state;
    await page.click(`#list .card[data-id="${ids[1]}"] .del-btn`);
    await eventually(async () => (await cardIds(page)).join() === String(ids[0]), 'card gone');
    assert.equal(await page.textContent('#count-all'), '1');
    assert.equal((await app.call('list_fragments', { filter: '__all' })).length, 1);
  });

  it('a long content gets a more button; a short one none', async () => {
    const { page, app } = fx.state;
    await app.call('add_fragment', { content: Array.from({ length: 8 }, (_, i) => 'line ' + i).join('\n'), tags: [] });
    await page.reload();
    await settle(page);
    const long = '#list .card:first-child';
    assert.equal(await page.isVisible(`${long} .more-btn`), true);
    assert.equal(await page.textContent(`${long} .more-btn`), '展开');
    const clamped = await page.$eval(`${long} .content`, (e) => e.clientHeight);
    await page.click(`${long} .more-btn`);
    assert.equal(await page.textContent(`${long} .more-btn`), '收起');
    assert.ok((await page.$eval(`${long} .content`, (e) => e.clientHeight)) > clamped * 2);
    await page.click(`${long} .more-btn`);
    assert.equal(await page.textContent(`${long} .more-btn`), '展开');
    assert.equal(await page.isVisible(`#list .card[data-id="${ids[1]}"] .more-btn`), false);
  });

  it('a card lays out a bounded part of a long text; search marks stay whole; the edit form holds it all', async () => {
    const { page, app } = fx.state;
    // One run of 2 MB without a space or a line break; a match across the
    // card's cut; many short lines.
    const run = 'qzx'.repeat(700000);
    const across = 'x'.repeat(3998) + 'NEEDLE' + 'y'.repeat(10000);
    const lines = Array.from({ length: 300 }, (_, i) => 'line ' + i).join('\n');
    const [big, cut, many] = await seed(app, [{ content: run }, { content: across }, { content: lines }]);
    await page.reload();
    await settle(page);
    const content = (id) => page.$eval(`#list .card[data-id="${id}"] .content`, (e) => e.textContent);
    const shown = await content(big.id);
    assert.ok(shown.length <= 4001, 'drawn: ' + shown.length);
    assert.equal(shown, run.slice(0, shown.length - 1) + '…');
    assert.equal((await content(many.id)).split('\n').length, 80);
    assert.equal(await page.isVisible(`#list .card[data-id="${big.id}"] .more-btn`), true);
    await page.click(`#list .card[data-id="${big.id}"] .more-btn`);
    assert.equal((await content(big.id)).length, shown.length, 'expanded');

    await search(page, 'qz');
    const marks = await page.$$eval(`#list .card[data-id="${big.id}"] mark.hl`, (l) => l.map((m) => m.textContent));
    assert.ok(marks.length > 1000 && marks.length <= 1334, 'marks: ' + marks.length);
    assert.ok(marks.every((m) => m === 'qz'));
    await search(page, 'needle');
    assert.deepEqual(await texts(page, `#list .card[data-id="${cut.id}"] mark.hl`), ['NEEDLE']);
    assert.ok((await content(cut.id)).endsWith('NEEDLE…'));
    await search(page, '');

    await page.click(`#list .card[data-id="${big.id}"] .edit-btn`);
    assert.equal((await page.inputValue(`#list .card[data-id="${big.id}"] .edit-area`)).length, run.length);
  });

  it('a source chip hands the whole link to the system; an image opens its file', async () => {
    const { page, app } = fx.state;
    assert.equal(await page.textContent(`#list .card[data-id="${ids[1]}"] .chip.src span`), 'not a url at all');
    await page.click(`#list .card[data-id="${ids[1]}"] .chip.src`);
    await eventually(async () => (await app.opened()).includes('not a url at all'), 'link opened');

    const rel = await app.call('save_attachment', { data: PNG_BASE64, ext: 'png' });
    await app.call('add_fragment', { content: 'pic', tags: [], attachments: [rel] });
    await page.reload();
    await settle(page);
    await page.waitForFunction(() => document.querySelector('.card-atts img')?.src.startsWith('data:image/png'));
    await page.click('.card-atts img');
    const root = await app.call('data_root');
    await eventually(async () => (await app.opened()).includes(root + '/' + rel), 'image opened');
  });
});

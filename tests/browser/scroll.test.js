// Where the card list stands after it is drawn again: a new list (a capture in
// either window, another view, a search, another language) starts at its top;
// a refresh caused by an action on a card further down keeps that card (or the
// one that takes its place) where it stood, whatever changed above it.
import { describe, it, before, after, beforeEach, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, useApp, eventually, settle, seed } from './support.js';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser.close();
});

// Fifteen cards fill page 1, far more than the list shows at once.
const SEEDS = Array.from({ length: 15 }, (_, i) => ({ content: 'note ' + i + '\n' + 'a second line of the note '.repeat(3) }));

const scrollTop = (page) => page.$eval('#list', (l) => l.scrollTop);
const scrollToEnd = (page) => page.$eval('#list', (l) => (l.scrollTop = l.scrollHeight));
const countAll = (page) => page.$eval('#count-all', (el) => Number(el.textContent));

// The distance from the list's top edge to the card's, in px.
const offsetOf = (page, id) =>
  page.$eval(`#list .card[data-id="${id}"]`, (card) =>
    card.getBoundingClientRect().top - document.getElementById('list').getBoundingClientRect().top);

// The card on top is wholly in view.
const topCardInView = (page) =>
  page.$eval('#list', (l) => {
    const first = l.querySelector('.card').getBoundingClientRect();
    const box = l.getBoundingClientRect();
    return first.top >= box.top && first.bottom <= box.bottom;
  });

describe('a new list starts at its top', () => {
  const fx = useApp(() => browser);
  before(() => fx.setup({ before: (app) => seed(app, SEEDS) }));
  after(() => fx.teardown());

  // Each action runs on the inbox scrolled to its end.
  const cases = [
    ['a capture in the main window', async (page) => {
      await page.fill('#capture-input', 'captured while scrolled');
      await page.press('#capture-input', 'Enter');
    }],
    ['a capture in the quick window', async (page, app) => {
      const before = await countAll(page);
      await app.call('quick_capture', { content: 'from the quick window', tags: [] });
      await eventually(async () => (await countAll(page)) === before + 1, 'the quick capture shown');
    }],
    ['a click on Unfiled', (page) => page.click('.nav-item[data-filter="__unfiled"]')],
    ['a click on the inbox it shows', (page) => page.click('.nav-item[data-filter="__all"]')],
    ['a search', async (page) => {
      await page.fill('#search', 'note');
      await eventually(() => page.$eval('#search-bar', (b) => !b.hidden), 'the search bar');
    }],
    ['a language switch', async (page) => {
      await page.click('#settings-btn');
      await page.waitForSelector('#settings-overlay:not([hidden])');
      await page.click('#lang-seg [data-lang="en"]');
      await eventually(() => page.$eval('#view-title', (t) => t.textContent === 'Inbox'), 'English texts');
      await page.click('#settings-close');
    }],
  ];

  for (const [what, act] of cases) {
    it(what, async () => {
      const { page, app } = fx.state;
      // Back in the inbox without a search, scrolled to the end.
      if ((await page.inputValue('#search')) !== '') await page.fill('#search', '');
      await page.click('.nav-item[data-filter="__all"]');
      await settle(page);
      await scrollToEnd(page);
      assert.ok((await scrollTop(page)) > 200, 'the list is scrolled');
      await act(page, app);
      await settle(page);
      assert.equal(await scrollTop(page), 0, 'the list stands at its top');
      assert.ok(await topCardInView(page), 'the top card is wholly in view');
    });
  }
});

describe('an action on a card further down keeps it in place', () => {
  const fx = useApp(() => browser);
  let ids;
  let asset;
  beforeEach(() =>
    fx.setup({
      before: async (app) => {
        ids = (await seed(app, SEEDS)).map((f) => f.id).reverse();
        asset = await app.call('create_asset', { name: 'Later' });
      },
    }),
  );
  afterEach(() => fx.teardown());

  // Each case acts on the tenth card, after another fragment was stored
  // without the page knowing: the refresh after the action brings it on top.
  // `stays` is the card that must stand where the tenth stood.
  const cases = [
    ['saving an edit', (i) => i, async (page, card) => {
      await page.click(card + ' .edit-btn');
      await page.fill('#list .card-edit .edit-area', 'note edited far down');
      await page.click('#list .card-edit [data-act="save"]');
    }],
    ['filing it into an asset', (i) => i, async (page, card) => {
      await page.focus(card + ' .asset-select');
      await page.selectOption(card + ' .asset-select', String(asset.id));
    }],
    ['deleting it', (i) => i + 1, (page, card) => page.click(card + ' .del-btn')],
  ];

  for (const [what, stays, act] of cases) {
    it(what, async () => {
      const { page, app } = fx.state;
      const index = 9;
      const card = `#list .card[data-id="${ids[index]}"]`;
      await page.$eval(card, (c) => c.scrollIntoView({ block: 'center' }));
      const where = await offsetOf(page, ids[index]);
      assert.ok((await scrollTop(page)) > 200, 'the list is scrolled');
      await app.call('add_fragment', { content: 'stored meanwhile', tags: [] });
      await act(page, card);
      await settle(page);
      assert.equal(await page.$eval('#list .card', (c) => c.textContent.includes('stored meanwhile')), true, 'the list was reloaded');
      const moved = (await offsetOf(page, ids[stays(index)])) - where;
      assert.ok(Math.abs(moved) <= 1, `the card stays where it stood (moved ${moved} px)`);
    });
  }

  it('an open edit form stays in place while a quick capture lands on top', async () => {
    const { page, app } = fx.state;
    const card = `#list .card[data-id="${ids[9]}"]`;
    await page.$eval(card, (c) => c.scrollIntoView({ block: 'center' }));
    await page.click(card + ' .edit-btn');
    const where = await offsetOf(page, ids[9]);
    await page.type('#list .card-edit .edit-area', ' typed');
    await app.call('quick_capture', { content: 'from the quick window', tags: [] });
    await eventually(async () => (await countAll(page)) === SEEDS.length + 1, 'the quick capture shown');
    await settle(page);
    const moved = (await offsetOf(page, ids[9])) - where;
    assert.ok(Math.abs(moved) <= 1, `the edit form stays where it stood (moved ${moved} px)`);
    assert.match(await page.inputValue('#list .card-edit .edit-area'), / typed$/);
  });
});

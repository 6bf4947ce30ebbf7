// Filing a card through its asset select: the select holds only the option
// that shows until it is first focused, pressed or keyed, and the arrow keys
// on a focused, closed select file the card into every asset in turn, though
// each filing moves that asset to the top of the asset list.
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

const selectOf = (id) => `#list .card[data-id="${id}"] .asset-select`;

// The select's value, its options (value and text) and whether it has the focus.
const selectState = (page, id) =>
  page.$eval(selectOf(id), (s) => ({
    value: s.value,
    shown: s.selectedOptions[0] ? s.selectedOptions[0].textContent : null,
    options: [...s.options].map((o) => o.value),
    texts: [...s.options].map((o) => o.textContent),
    focused: document.activeElement === s,
  }));

describe('asset select of a card', () => {
  const fx = useApp(() => browser);
  let ids;
  let assets;
  beforeEach(() =>
    fx.setup({
      before: async (app) => {
        for (const name of ['North', 'East', 'South', 'West']) await app.call('create_asset', { name });
        const east = (await app.call('list_assets')).find((a) => a.name === 'East');
        ids = (
          await seed(app, [
            { content: 'unfiled one' },
            { content: 'filed in East', assetId: east.id },
            { content: 'unfiled two' },
            { content: 'unfiled three' },
          ])
        ).map((f) => f.id);
        // Newest first: East (filed into last), then West, South, North.
        assets = (await app.call('list_assets')).map((a) => ({ id: String(a.id), name: a.name }));
      },
    }),
  );
  afterEach(() => fx.teardown());

  it('shows the same option, and gets every option on its first focus, press or key', async () => {
    const { page } = fx.state;
    const all = ['', ...assets.map((a) => a.id)];
    const names = ['未归类', ...assets.map((a) => a.name)];
    // Until then each select holds the one option that it shows.
    assert.deepEqual(await selectState(page, ids[0]), { value: '', shown: '未归类', options: [''], texts: ['未归类'], focused: false });
    const east = assets.find((a) => a.name === 'East').id;
    assert.deepEqual(await selectState(page, ids[1]), { value: east, shown: 'East', options: [east], texts: ['East'], focused: false });

    const triggers = [
      ['focus', ids[0], (sel) => page.focus(sel)],
      ['a press', ids[2], (sel) => page.dispatchEvent(sel, 'mousedown')],
      ['a key', ids[3], (sel) => page.$eval(sel, (s) => s.dispatchEvent(new KeyboardEvent('keydown', { key: 'Shift', bubbles: true })))],
      ['focus of a filed card', ids[1], (sel) => page.focus(sel)],
    ];
    for (const [what, id, act] of triggers) {
      await act(selectOf(id));
      const state = await selectState(page, id);
      assert.deepEqual(state.options, all, what);
      assert.deepEqual(state.texts, names, what);
      assert.equal(state.shown, id === ids[1] ? 'East' : '未归类', what);
    }
    // A redraw draws the single option again.
    await page.click('.nav-item[data-filter="__all"]');
    await settle(page);
    assert.deepEqual((await selectState(page, ids[2])).options, ['']);
  });

  it('the arrow keys file the card into every asset in turn, in the order the select had when focused', async () => {
    const { page, app } = fx.state;
    const order = ['', ...assets.map((a) => a.id)];
    const card = ids[0];
    await page.focus(selectOf(card));
    assert.deepEqual((await selectState(page, card)).options, order);
    const stored = async () => {
      const f = (await app.call('list_fragments', { filter: '__all' })).find((x) => x.id === card);
      return f.asset_id === null ? '' : String(f.asset_id);
    };
    const press = async (key, want) => {
      await page.keyboard.press(key);
      await eventually(async () => (await stored()) === want, `${key} filing into ${want}`);
      await settle(page);
      const state = await selectState(page, card);
      assert.deepEqual({ value: state.value, options: state.options, focused: state.focused }, { value: want, options: order, focused: true }, key);
    };
    for (const want of order.slice(1)) await press('ArrowDown', want);
    await press('ArrowUp', order[3]);
    await press('ArrowUp', order[2]);
    await press('ArrowDown', order[3]);
    // The list itself moved each filed asset to the top meanwhile.
    assert.equal(String((await app.call('list_assets'))[0].id), order[3]);
    assert.equal(await page.textContent(`#list .card[data-id="${card}"] .chip.asset`), assets[2].name);

    // Losing the focus gives the select the asset list's order again, the
    // chosen option kept.
    await page.focus('#search');
    const now = ['', ...(await app.call('list_assets')).map((a) => String(a.id))];
    assert.notDeepEqual(now, order);
    const state = await selectState(page, card);
    assert.deepEqual({ value: state.value, options: state.options, focused: state.focused }, { value: order[3], options: now, focused: false });
    // Focused again, it keeps that order through its own filings.
    await page.focus(selectOf(card));
    await page.keyboard.press('ArrowDown');
    await eventually(async () => (await stored()) === now[now.indexOf(order[3]) + 1], 'filing after the new order');
    await settle(page);
    assert.deepEqual((await selectState(page, card)).options, now);
  });

  it('a choice by the mouse still files at once, and the focused select keeps its order', async () => {
    const { page, app } = fx.state;
    const order = ['', ...assets.map((a) => a.id)];
    const card = ids[2];
    await page.focus(selectOf(card));
    await page.selectOption(selectOf(card), order[4]);
    await eventually(async () => (await app.call('list_fragments', { filter: '__all' })).find((x) => x.id === card).asset_id === Number(order[4]), 'filed');
    await settle(page);
    const state = await selectState(page, card);
    assert.deepEqual({ value: state.value, options: state.options, focused: state.focused }, { value: order[4], options: order, focused: true });
    // Another card's select, never focused, shows the same text as before.
    assert.deepEqual((await selectState(page, ids[3])).texts, ['未归类']);
  });
});

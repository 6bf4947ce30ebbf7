// The page by keyboard alone: the settings panel and the password dialog keep
// the keyboard while they show, every sidebar entry, source chip and image is
// reached by Tab and pressed by Enter or Space with a visible focus ring, and a
// deleted card hands the focus on.
import { describe, it, before, after, beforeEach, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, useApp, eventually, settle, seed, PNG_BASE64 } from './support.js';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser.close();
});

// A name for the element that has the focus: its id, its data-filter, or its
// class, with the id of the card it stands in.
const focused = (page) =>
  page.evaluate(() => {
    const el = document.activeElement;
    if (!el || el === document.body) return 'body';
    if (el.id) return '#' + el.id;
    if (el.dataset.filter) return el.dataset.filter;
    const card = el.closest('.card');
    const name = el.tagName.toLowerCase() + '.' + [...el.classList].join('.');
    return card ? name + '@' + card.dataset.id : name;
  });
const focusInside = (page, selector) =>
  page.evaluate((sel) => document.querySelector(sel).contains(document.activeElement), selector);

// Presses `key` `n` times, giving the focus after each press.
async function walk(page, key, n) {
  const seen = [];
  for (let i = 0; i < n; i++) {
    await page.keyboard.press(key);
    seen.push(await focused(page));
  }
  return seen;
}

const countAll = (page) => page.$eval('#count-all', (el) => Number(el.textContent));

// Tries the page behind a dialog, from the dialog's own box (`box`): the
// capture box focused by script, a text typed and Enter, then Enter on the
// "+" of the sidebar. Nothing of it may land: no fragment, no text, no
// new-asset field, and the focus stays inside the dialog.
async function tryBehind(page, box) {
  const before = await countAll(page);
  await page.focus(box);
  await page.evaluate(() => document.getElementById('capture-input').focus());
  await page.keyboard.type('typed behind');
  await page.keyboard.press('Enter');
  await page.evaluate(() => document.getElementById('new-asset-btn').focus());
  await page.keyboard.press('Enter');
  await settle(page);
  assert.equal(await countAll(page), before, 'nothing was stored');
  assert.equal(await page.inputValue('#capture-input'), '', 'nothing was typed into the capture box');
  assert.equal(await page.$eval('#new-asset-row', (r) => r.hidden), true, 'the new-asset field stays closed');
  assert.ok(await focusInside(page, box), 'the focus stays in the dialog');
}

describe('modal layers', () => {
  const fx = useApp(() => browser);
  beforeEach(() =>
    fx.setup({
      before: async (app) => {
        const diary = await app.call('create_asset', { name: 'Diary' });
        await seed(app, [{ content: 'a private thought', assetId: diary.id }, { content: 'an open thought' }]);
        await app.call('set_lock_password', { new: 'pw', current: null });
        await app.call('set_asset_locked', { id: diary.id, locked: true });
      },
    }),
  );
  afterEach(() => fx.teardown());

  it('the settings panel keeps Tab and Shift+Tab inside, takes no keys behind, and Escape gives the focus back', async () => {
    const { page } = fx.state;
    await page.click('#settings-btn');
    await page.waitForSelector('#settings-overlay:not([hidden])');
    await settle(page);
    // Round the panel twice over: every stop lies inside it, and the round repeats.
    const stops = await page.evaluate(() =>
      [...document.querySelectorAll('#settings-panel button, #settings-panel input, #settings-panel select')].filter(
        (el) => el.getClientRects().length > 0 && !(el.type === 'radio' && !el.checked && document.querySelector(`input[name="${el.name}"]:checked`)),
      ).length);
    const round = await walk(page, 'Tab', stops * 2);
    for (const name of round) assert.ok(name !== 'body', 'the focus never falls to the page');
    assert.ok(await focusInside(page, '#settings-panel'));
    assert.deepEqual(round.slice(stops), round.slice(0, stops), 'Tab goes round the panel');
    assert.equal(round[0], '#settings-close');
    const back = await walk(page, 'Shift+Tab', stops);
    assert.deepEqual(back, [...round.slice(0, stops - 1)].reverse().concat(round[stops - 1]), 'Shift+Tab goes round the other way');
    assert.ok(await focusInside(page, '#settings-panel'));
    // WebKitGTK reports Shift+Tab with the key "Unidentified" and the code "Tab".
    await page.evaluate(() =>
      document.activeElement.dispatchEvent(
        new KeyboardEvent('keydown', { key: 'Unidentified', code: 'Tab', shiftKey: true, bubbles: true, cancelable: true }),
      ));
    assert.equal(await focused(page), round[stops - 2], 'that Shift+Tab goes back one stop');
    await tryBehind(page, '#settings-panel');
    // Escape from the last control closes the panel; the focus is back on its entry.
    await page.focus('#hotkey-record');
    await page.keyboard.press('Escape');
    assert.equal(await page.$eval('#settings-overlay', (o) => o.hidden), true);
    assert.equal(await focused(page), '#settings-btn');
  });

  it('the password dialog keeps the keyboard; Escape after Tabs cancels and gives the focus back', async () => {
    const { page } = fx.state;
    await page.focus('#list .locked-card .unlock-btn');
    await page.keyboard.press('Enter');
    await page.waitForSelector('#pw-overlay:not([hidden])');
    assert.equal(await focused(page), '#pw-input');
    assert.deepEqual(await walk(page, 'Tab', 4), ['#pw-cancel', '#pw-ok', '#pw-input', '#pw-cancel']);
    assert.deepEqual(await walk(page, 'Shift+Tab', 3), ['#pw-input', '#pw-ok', '#pw-cancel']);
    await tryBehind(page, '#pw-dialog');
    await page.keyboard.press('Escape');
    assert.equal(await page.$eval('#pw-overlay', (o) => o.hidden), true);
    assert.match(await focused(page), /^button\.unlock-btn@/);
    assert.equal(await page.$$eval('#list .locked-card', (c) => c.length), 1, 'the card stays hidden');
  });

  it('a password dialog over the settings panel closes alone and gives the focus back inside the panel', async () => {
    const { page } = fx.state;
    await page.click('#settings-btn');
    await page.waitForSelector('#settings-overlay:not([hidden])');
    await settle(page);
    await page.focus('#lock-setpw');
    await page.keyboard.press('Enter');
    await page.waitForSelector('#pw-overlay:not([hidden])');
    assert.deepEqual(await walk(page, 'Tab', 3), ['#pw-cancel', '#pw-ok', '#pw-input']);
    await page.keyboard.press('Escape');
    assert.equal(await page.$eval('#pw-overlay', (o) => o.hidden), true);
    assert.equal(await page.$eval('#settings-overlay', (o) => o.hidden), false, 'the panel stays open');
    assert.equal(await focused(page), '#lock-setpw');
    await page.keyboard.press('Escape');
    assert.equal(await page.$eval('#settings-overlay', (o) => o.hidden), true);
    assert.equal(await focused(page), '#settings-btn');
  });
});

describe('keyboard path', () => {
  const fx = useApp(() => browser);
  let assets;
  let frags;
  let rel;
  beforeEach(() =>
    fx.setup({
      before: async (app) => {
        assets = [await app.call('create_asset', { name: 'Alpha' }), await app.call('create_asset', { name: 'Beta' })];
        rel = await app.call('save_attachment', { data: PNG_BASE64, ext: 'png' });
        frags = await seed(app, [
          { content: 'third' },
          { content: 'second' },
          { content: 'first, with a link and an image', sourceUrl: 'https://example.com/a', sourceType: 'article', attachments: [rel] },
        ]);
      },
    }),
  );
  afterEach(() => fx.teardown());

  it('Tab reaches every sidebar entry in order; Enter and Space open the views and the settings', async () => {
    const { page } = fx.state;
    await page.focus('#theme-toggle');
    // The assets are listed most recently updated first.
    const path = await walk(page, 'Tab', 7);
    assert.deepEqual(path, ['__all', '__unfiled', '#new-asset-btn', 'asset:' + assets[1].id, 'asset:' + assets[0].id, '#settings-btn', '#search']);

    await page.focus('.nav-item[data-filter="__unfiled"]');
    await page.keyboard.press('Enter');
    await eventually(() => page.$eval('#view-title', (t) => t.textContent === '未归类'), 'the unfiled view');
    await page.focus(`.nav-item[data-filter="asset:${assets[0].id}"]`);
    await page.keyboard.press(' ');
    await eventually(() => page.$eval('#view-title', (t) => t.textContent === 'Alpha'), 'the asset view');
    await settle(page);
    assert.equal(await focused(page), 'asset:' + assets[0].id, 'the entry keeps the focus after the sidebar is drawn again');

    await page.focus('#settings-btn');
    await page.keyboard.press('Enter');
    await page.waitForSelector('#settings-overlay:not([hidden])');
  });

  it('Tab reaches a card\'s image and source chip; Enter opens them', async () => {
    const { page, app } = fx.state;
    const card = `#list .card[data-id="${frags[2].id}"]`;
    await page.focus(card);
    assert.deepEqual(await walk(page, 'Tab', 2), ['img.@' + frags[2].id, 'span.chip.src@' + frags[2].id]);
    await page.keyboard.press('Enter');
    await eventually(async () => (await app.opened()).includes('https://example.com/a'), 'the link opened');
    await page.focus(card + ' .card-atts img');
    await page.keyboard.press('Enter');
    await eventually(async () => (await app.opened()).includes(app.dataDir + '/' + rel), 'the image opened');
  });

  it('the focus ring shows in the accent colour of both themes', async () => {
    const { page } = fx.state;
    const targets = [
      '.nav-item[data-filter="__all"]',
      `.nav-item[data-filter="asset:${assets[0].id}"]`,
      '#settings-btn',
      '#list .chip.src',
      '#list .card-atts img',
      '#list .del-btn',
    ];
    for (const theme of ['light', 'dark']) {
      await page.evaluate((t) => document.documentElement.setAttribute('data-theme', t), theme);
      const accent = await page.evaluate(() => {
        const probe = document.createElement('div');
        probe.style.color = 'var(--am)';
        document.body.append(probe);
        const c = getComputedStyle(probe).color;
        probe.remove();
        return c;
      });
      for (const sel of targets) {
        // Focus by keyboard: from the element before it, Tab.
        await page.evaluate((s) => {
          const el = document.querySelector(s);
          const all = [...document.querySelectorAll('button, input, select, textarea, [tabindex]')].filter((e) => e.tabIndex >= 0 && e.getClientRects().length);
          const prev = all[all.indexOf(el) - 1];
          prev.focus();
        }, sel);
        await page.keyboard.press('Tab');
        const ring = await page.$eval(sel, (el) => {
          const s = getComputedStyle(el);
          return { on: document.activeElement === el, style: s.outlineStyle, width: parseFloat(s.outlineWidth), color: s.outlineColor };
        });
        assert.ok(ring.on, sel + ' has the focus');
        assert.notEqual(ring.style, 'none', `${sel} shows a ring (${theme})`);
        assert.ok(ring.width >= 2, `${sel} ring is at least 2 px (${theme})`);
        assert.equal(ring.color, accent, `${sel} ring in the accent colour (${theme})`);
      }
    }
  });

  it('after a delete the focus goes to the next card, and to the capture box when none is left', async () => {
    const { page } = fx.state;
    const [third, second, first] = frags.map((f) => f.id);
    await page.focus(`#list .card[data-id="${first}"] .del-btn`);
    await page.keyboard.press('Enter');
    await eventually(() => page.$$eval('#list .card', (c) => c.length === 2), 'the card gone');
    await settle(page);
    assert.equal(await page.evaluate(() => document.activeElement.dataset.id), String(second), 'the next card has the focus');
    // Tab from the card goes on to its own controls.
    await page.keyboard.press('Tab');
    assert.match(await focused(page), new RegExp('@' + second + '$'));
    for (const id of [second, third]) {
      await page.focus(`#list .card[data-id="${id}"] .del-btn`);
      await page.keyboard.press('Enter');
      await eventually(() => page.$$eval(`#list .card[data-id="${id}"]`, (c) => c.length === 0), 'the card gone');
      await settle(page);
    }
    assert.equal(await focused(page), '#capture-input');
  });
});

// The asset head and its actions, and the hiding of locked assets.
import { describe, it, before, after, beforeEach, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readdirSync } from 'node:fs';
import path from 'node:path';
import { launchBrowser, useApp, eventually, settle, texts, seed } from './support.js';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser.close();
});

const open = async (page, id) => {
  await page.click(`.nav-item[data-filter="asset:${id}"]`);
  await settle(page);
};

// Answers the password dialog of the page.
const typePassword = async (page, pw) => {
  await page.waitForSelector('#pw-overlay:not([hidden])');
  assert.equal(await page.getAttribute('#pw-input', 'type'), 'password');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'pw-input');
  if (pw === null) {
    await page.press('#pw-input', 'Escape');
  } else {
    await page.fill('#pw-input', pw);
    await page.press('#pw-input', 'Enter');
  }
  await page.waitForSelector('#pw-overlay[hidden]', { state: 'attached' });
};

describe('asset head', () => {
  const fx = useApp(() => browser);
  let asset;
  let other;
  beforeEach(() =>
    fx.setup({
      before: async (app) => {
        other = await app.call('create_asset', { name: 'Other' });
        asset = await app.call('create_asset', { name: 'Project' });
        await seed(app, [{ content: 'p1', assetId: asset.id }, { content: 'p2', assetId: asset.id }]);
        await app.call('update_asset_summary', { id: asset.id, summary: 'stored summary' });
      },
    }),
  );
  afterEach(() => fx.teardown());

  it('shows statistics, summary and actions; the AI button only with AI on', async () => {
    const { page } = fx.state;
    await open(page, asset.id);
    assert.equal(await page.isVisible('#asset-head'), true);
    assert.match(await page.textContent('#asset-stats'), /^2 条想法 · 最近更新 (刚刚|\d+ 分钟前)$/);
    assert.equal(await page.inputValue('#asset-summary'), 'stored summary');
    assert.equal(await page.getAttribute('#asset-summary', 'data-asset-id'), String(asset.id));
    assert.equal(await page.isVisible('#asset-ai-summary'), false);
    assert.equal(await page.textContent('#asset-lock'), '加锁');
    assert.equal(await page.$eval('#asset-lock .ti', (e) => e.className), 'ti ti-lock');
    for (const id of ['#asset-export', '#asset-rename', '#asset-delete']) assert.equal(await page.isVisible(id), true);
  });

  it('saves the summary when the box loses the focus, for the asset it belongs to', async () => {
    const { page, app } = fx.state;
    await open(page, asset.id);
    await page.fill('#asset-summary', '  new summary  ');
    // Moving to another view first takes the focus from the box.
    await page.click(`.nav-item[data-filter="asset:${other.id}"]`);
    await settle(page);
    const stored = (await app.call('list_assets')).find((a) => a.id === asset.id);
    assert.equal(stored.summary, '  new summary  ');
    assert.equal(await page.inputValue('#asset-summary'), '');
    assert.equal(await page.getAttribute('#asset-summary', 'data-asset-id'), String(other.id));
  });

  it('renames, refusing a taken name and ignoring white space', async () => {
    const { page, app } = fx.state;
    await open(page, asset.id);
    let defaultValue;
    page.once('dialog', (d) => {
      defaultValue = d.defaultValue();
      d.accept('  Renamed  ');
    });
    await page.click('#asset-rename');
    await page.waitForSelector('#toast.ok:not([hidden])');
    assert.equal(defaultValue, 'Project');
    assert.equal(await page.textContent('#toast'), '已重命名为「Renamed」');
    assert.equal(await page.textContent('#view-title'), 'Renamed');

    page.once('dialog', (d) => d.accept('Other'));
    await page.click('#asset-rename');
    await page.waitForSelector('#toast.error:not([hidden])');
    assert.equal(await page.textContent('#toast'), '已有同名想法资产');

    page.once('dialog', (d) => d.accept(' \u3000 '));
    await page.click('#asset-rename');
    await settle(page);
    assert.deepEqual((await app.call('list_assets')).map((a) => a.name).sort(), ['Other', 'Renamed']);
  });

  it('deletes the asset after the confirmation and goes to the inbox', async () => {
    const { page, app } = fx.state;
    await open(page, asset.id);
    page.once('dialog', (d) => d.dismiss());
    await page.click('#asset-delete');
    await settle(page);
    assert.equal((await app.call('list_assets')).length, 2);
    let message;
    page.once('dialog', (d) => {
      message = d.message();
      d.accept();
    });
    await page.click('#asset-delete');
    await eventually(async () => (await page.textContent('#view-title')) === '收集箱', 'inbox');
    await settle(page);
    assert.equal(message, '删除想法资产「Project」？\n\n其下的想法不会被删除，会回到「未归类」。');
    assert.deepEqual(await texts(page, '#asset-list .nav-text'), ['Other']);
    assert.equal(await page.textContent('#count-unfiled'), '2');
    assert.deepEqual(await texts(page, '#list .chip:not(.time) span'), ['未归类', '未归类']);
  });

  it('exports the asset as Markdown and opens the export folder', async () => {
    const { page, app } = fx.state;
    await open(page, asset.id);
    await page.click('#asset-export');
    const folder = await eventually(async () => (await app.opened()).find((p) => p.includes('exports')), 'opened export');
    assert.ok(existsSync(folder), folder);
    const files = readdirSync(folder);
    assert.equal(files.length, 1);
    assert.match(files[0], /\.md$/);
    assert.equal(path.dirname(folder), path.join(await app.call('data_root'), 'exports'));
  });
});

describe('locked assets', () => {
  const fx = useApp(() => browser);
  let secret;
  let open_;
  beforeEach(() =>
    fx.setup({
      before: async (app) => {
        open_ = await app.call('create_asset', { name: 'Open' });
        secret = await app.call('create_asset', { name: 'Diary' });
        await seed(app, [
          { content: 'open note', assetId: open_.id },
          { content: 'secret one', tags: ['hush'], assetId: secret.id },
          { content: 'secret two', assetId: secret.id },
        ]);
        await app.call('update_asset_summary', { id: secret.id, summary: 'private summary' });
        await app.call('set_lock_password', { new: 'pw1', current: null });
        await app.call('set_asset_locked', { id: secret.id, locked: true });
      },
    }),
  );
  afterEach(() => fx.teardown());

  it('hides the cards until the password reveals them, until the next navigation', async () => {
    const { page } = fx.state;
    assert.equal(await page.$$eval('#asset-list .nav-item .lock', (l) => l.length), 1);
    assert.equal(await page.textContent(`.nav-item[data-filter="asset:${secret.id}"] .count`), '2');
    assert.equal(await page.$$eval('.locked-card', (l) => l.length), 2);
    const body = await page.textContent('#list');
    assert.ok(!body.includes('secret'), body);
    assert.deepEqual(await texts(page, '.locked-row span'), ['已锁定 · 输入密码查看', '已锁定 · 输入密码查看']);

    // A search that finds only hidden fragments counts them.
    await page.fill('#search', 'secret');
    await eventually(async () => (await page.textContent('.scount').catch(() => '')) === '命中 2 条', 'hidden hits');
    assert.equal(await page.$$eval('.locked-card', (l) => l.length), 2);

    // Wrong password, then the right one.
    await page.click('.locked-card .unlock-btn');
    await typePassword(page, 'nope');
    await page.waitForSelector('#toast.error:not([hidden])');
    assert.equal(await page.textContent('#toast'), '密码不正确');
    await page.click('.locked-card .unlock-btn');
    await typePassword(page, null);
    assert.equal(await page.$$eval('.locked-card', (l) => l.length), 2);
    await page.click('.locked-card .unlock-btn');
    await typePassword(page, 'pw1');
    await eventually(async () => (await page.$$eval('.locked-card', (l) => l.length)) === 0, 'revealed');
    assert.deepEqual(await texts(page, '#list .content'), ['secret two', 'secret one']);

    // Any navigation hides the asset again, its own view included.
    await page.click(`.nav-item[data-filter="asset:${secret.id}"]`);
    await settle(page);
    assert.equal(await page.$$eval('.locked-card', (l) => l.length), 2);
    assert.equal(await page.inputValue('#asset-summary'), '');
    assert.equal(await page.getAttribute('#asset-summary', 'readonly'), '');
    assert.equal(await page.textContent('#asset-lock'), '取消锁定');
    assert.match(await page.textContent('#asset-stats'), /^2 条想法/);
  });

  it('leaving the summary box of a hidden asset sends nothing', async () => {
    const { page, app } = fx.state;
    await open(page, secret.id);
    await page.focus('#asset-summary');
    await page.keyboard.type('typed');
    await page.click('#capture-input');
    await settle(page);
    assert.equal((await app.call('list_assets')).find((a) => a.id === secret.id).summary, 'private summary');
  });

  it('the lock button locks with a master password set, and unlocking asks for it', async () => {
    const { page, app } = fx.state;
    await open(page, open_.id);
    await page.click('#asset-lock');
    await eventually(async () => (await page.$$eval('.locked-card', (l) => l.length)) === 1, 'locked at once');
    assert.equal(await page.inputValue('#asset-summary'), '');
    assert.equal((await app.call('list_assets')).find((a) => a.id === open_.id).locked, true);
    await page.click('#asset-lock');
    await typePassword(page, 'bad');
    await page.waitForSelector('#toast.error:not([hidden])');
    assert.equal((await app.call('list_assets')).find((a) => a.id === open_.id).locked, true);
    await page.click('#asset-lock');
    await typePassword(page, 'pw1');
    await eventually(async () => (await page.$$eval('.locked-card', (l) => l.length)) === 0, 'released');
    assert.equal((await app.call('list_assets')).find((a) => a.id === open_.id).locked, false);
  });

  it('locking without a master password shows a hint and changes nothing', async () => {
    const { page, app } = fx.state;
    await app.call('reset_lock');
    await page.reload();
    await settle(page);
    await open(page, open_.id);
    await page.click('#asset-lock');
    await page.waitForSelector('#toast.error:not([hidden])');
    assert.equal(await page.textContent('#toast'), '请先在设置里设置主密码');
    assert.equal((await app.call('list_assets')).find((a) => a.id === open_.id).locked, false);
  });
});

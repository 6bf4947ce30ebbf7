// The settings panel against the real back end: opening and closing, moving
// and opening the data folder, export, theme and language, the AI form, the
// lock password and the hotkey recorder.
import { describe, it, before, after, beforeEach, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { existsSync, mkdirSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { launchBrowser, startHarness, settle, eventually, texts, seed, recordCalls } from './support.js';

// The version and the identifier, from the application manifest that the program is built from.
const manifest = JSON.parse(readFileSync(new URL('../../ferrowyn.conf.json', import.meta.url), 'utf8'));

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser.close();
});

// The main page, with every command it sends recorded in window.__calls on
// its way to the back end.
async function openMain(app, { locale = 'zh-CN', colorScheme = 'light' } = {}) {
  const context = await browser.newContext({ locale, colorScheme, viewport: { width: 1280, height: 860 } });
  await recordCalls(context);
  const page = await context.newPage();
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(e));
  await page.goto(app.url + 'index.html');
  await settle(page);
  return page;
}

function useSettings({ before: prepare, ...options } = {}) {
  const state = {};
  return {
    state,
    async setup() {
      state.app = await startHarness();
      if (prepare) await prepare(state.app);
      state.page = await openMain(state.app, options);
    },
    async teardown() {
      const errors = state.page ? state.page.errors : [];
      if (state.page) await state.page.context().close();
      if (state.app) await state.app.stop();
      assert.deepEqual(errors, [], 'no script error on the page');
    },
  };
}

const resetCalls = (page) => page.evaluate(() => (window.__calls = []));
const sentNames = (page) => page.evaluate(() => window.__calls.map((c) => c.cmd));
const sent = (page, cmd) => page.evaluate((name) => window.__calls.filter((c) => c.cmd === name), cmd);
const settingsFn = (page, fn, arg) =>
  page.evaluate(async ([name, a]) => (await import('/assets/settings.js'))[name](a), [fn, arg]);

async function openPanel(page) {
  await resetCalls(page);
  await page.click('#settings-btn');
  await page.waitForSelector('#settings-overlay:not([hidden])');
  await settle(page);
}

// The toast on screen; with `replacing`, the one that follows the toast of
// that text (a toast stays up for a while, so the next one replaces it).
const toast = async (page, replacing) => {
  await page.waitForSelector('#toast:not([hidden])');
  if (replacing !== undefined) {
    await page.waitForFunction((prev) => {
      const el = document.querySelector('#toast');
      return !el.hidden && el.textContent.trim() !== prev;
    }, replacing);
  }
  return { kind: await page.getAttribute('#toast', 'class'), text: (await page.textContent('#toast')).trim() };
};

const setPicker = (app, answer) => app.setPicker(answer);

describe('opening and closing', () => {
  const fx = useSettings({
    before: async (app) => {
      const a = await app.call('create_asset', { name: 'Garden' });
      await seed(app, [
        { content: 'tomatoes', assetId: a.id },
        { content: 'beans', assetId: a.id },
      ]);
      await app.call('create_asset', { name: '<img src=x onerror="window.__pwned=1">' });
      await app.call('set_lock_password', { new: 'pw', current: null });
    },
  });
  beforeEach(() => fx.setup());
  afterEach(() => fx.teardown());

  it('reads the six settings in order and fills every section', async () => {
    const { page, app } = fx.state;
    await openPanel(page);
    assert.deepEqual(await sentNames(page), [
      'list_assets',
      'data_root',
      'active_hotkey',
      'get_ai_config',
      'lock_has_password',
      'app_version',
    ]);
    assert.equal(await page.textContent('#set-dbpath'), app.dataDir);
    assert.equal(await page.textContent('#set-hotkey'), '未启用（热键被占用）', 'no hotkey registered');
    assert.equal(await page.textContent('#lock-status'), '已设置');
    assert.equal(await page.textContent('#set-version'), `Ferrowyn v${manifest.version}`);
    assert.deepEqual(await texts(page, '#export-scope option'), [
      '全部想法',
      '仅未归类',
      '<img src=x onerror="window.__pwned=1">（0）',
      'Garden（2）',
    ]);
    assert.equal(await page.$$eval('#settings-panel img', (els) => els.length), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.equal(await page.inputValue('#export-scope'), 'all');
    assert.equal(await page.inputValue('#export-format'), 'txt');
    assert.deepEqual(await texts(page, '#export-format option'), ['TXT', 'JSON', 'Markdown']);
    assert.deepEqual(await texts(page, '#theme-seg .on'), ['跟随系统']);
    assert.deepEqual(await texts(page, '#lang-seg .on'), ['跟随系统']);
    // The defaults of the AI form: off, no provider chosen, the cloud fields shown.
    assert.equal(await page.getAttribute('#ai-enabled', 'class'), 'switch');
    assert.equal(await page.isVisible('#ai-ds-key'), true);
    assert.equal(await page.isVisible('#ai-local-base'), false);
    assert.equal(await page.getAttribute('#ai-ds-key', 'type'), 'password');
  });

  it('closes by its button, by a click on the backdrop and by Escape, but not by a click inside', async () => {
    const { page } = fx.state;
    const shown = () => page.isVisible('#settings-overlay');
    await openPanel(page);
    await page.click('#settings-close');
    assert.equal(await shown(), false);
    await openPanel(page);
    await page.click('#settings-panel .set-sec');
    assert.equal(await shown(), true);
    await page.mouse.click(10, 10);
    assert.equal(await shown(), false);
    await openPanel(page);
    await page.keyboard.press('Escape');
    assert.equal(await shown(), false);
  });

  it('a failing read skips the later ones and the panel opens with what it has', async () => {
    const { page, app } = fx.state;
    mkdirSync(path.join(app.dir, 'config', manifest.identifier), { recursive: true });
    mkdirSync(path.join(app.dir, 'config', manifest.identifier), { recursive: true });
    writeFileSync(path.join(app.dir, 'config', manifest.identifier, 'ai.json'), '{');
    await openPanel(page);
    assert.deepEqual(await sentNames(page), ['list_assets', 'data_root', 'active_hotkey', 'get_ai_config']);
    assert.equal(await page.textContent('#set-dbpath'), app.dataDir);
    assert.equal(await page.textContent('#lock-status'), '');
    assert.equal(await page.textContent('#set-version'), '');
    assert.equal((await texts(page, '#export-scope option')).length, 4);
    assert.equal(await page.isVisible('#toast'), false, 'nothing is shown to the user');
  });
});

describe('storage', () => {
  const fx = useSettings({ before: (app) => seed(app, [{ content: 'keep me' }]) });
  beforeEach(() => fx.setup());
  afterEach(() => fx.teardown());

  const label = (page) => page.textContent('#set-changeloc');
  const enabled = (page) => page.isEnabled('#set-changeloc');

  it('moves the data folder to a picked folder after the confirmation', async () => {
    const { page, app } = fx.state;
    const target = path.join(app.dir, 'picked');
    mkdirSync(target);
    await openPanel(page);
    await setPicker(app, target);
    let question = null;
    page.once('dialog', (d) => {
      question = d.message();
      d.accept();
    });
    await page.click('#set-changeloc');
    await eventually(async () => (await label(page)) === '已移动 ✓', 'the moved label');
    const moved = path.join(target, 'Ferrowyn');
    assert.equal(question, `将把整个 Ferrowyn 数据（数据库 + 附件 + 导出 + 备份）移动到：\n\n${moved}\n\n确定移动吗？`);
    assert.equal(await enabled(page), false);
    assert.deepEqual(
      (await sent(page, 'change_location')).map((c) => c.args),
      [{ newParent: target }],
    );
    assert.equal(await page.textContent('#set-dbpath'), moved);
    assert.equal(await page.textContent('#db-path-text'), '本地 · ' + moved);
    assert.equal(await app.call('data_root'), moved);
    assert.ok(existsSync(path.join(moved, 'ferrowyn.db')));
    assert.equal(await page.textContent('#count-all'), '1', 'the page reloaded from the moved store');
    await eventually(async () => (await label(page)) === '更改' && (await enabled(page)), 'the label back');
  });

  it('picking the current parent answers the current folder', async () => {
    const { page, app } = fx.state;
    await openPanel(page);
    await setPicker(app, path.dirname(app.dataDir));
    page.once('dialog', (d) => d.accept());
    await page.click('#set-changeloc');
    await eventually(async () => (await label(page)) === '已移动 ✓', 'the moved label');
    assert.equal(await page.textContent('#set-dbpath'), app.dataDir);
  });

  it('a cancelled picker or confirmation changes nothing; a failed move shows a toast', async () => {
    const { page, app } = fx.state;
    await openPanel(page);
    await resetCalls(page);
    let asked = 0;
    page.on('dialog', (d) => {
      asked += 1;
      d.dismiss();
    });
    await setPicker(app, null);
    await page.click('#set-changeloc');
    await settle(page);
    assert.equal(asked, 0);
    await setPicker(app, path.join(app.dir, 'elsewhere'));
    await page.click('#set-changeloc');
    await settle(page);
    assert.equal(asked, 1);
    assert.deepEqual(await sentNames(page), ['pick_folder', 'pick_folder']);
    assert.equal(await label(page), '更改');

    page.removeAllListeners('dialog');
    page.on('dialog', (d) => d.accept());
    await setPicker(app, path.join(app.dir, 'no-such-folder'));
    await page.click('#set-changeloc');
    const t = await toast(page);
    assert.equal(t.kind, 'error');
    assert.match(t.text, /^更改位置失败：\S/);
    assert.equal(await label(page), '更改');
    assert.equal(await enabled(page), true);
    assert.equal(await app.call('data_root'), app.dataDir);
  });

  it('opens the data folder and its snapshot folder', async () => {
    const { page, app } = fx.state;
    await openPanel(page);
    await page.click('#set-openfolder');
    await page.click('#set-opensnap');
    await eventually(async () => (await app.opened()).length === 2, 'two opened paths');
    assert.deepEqual(await app.opened(), [app.dataDir, app.dataDir + '/.snapshots']);
  });
});

describe('export', () => {
  const fx = useSettings({
    before: async (app) => {
      const a = await app.call('create_asset', { name: 'Garden' });
      await seed(app, [{ content: 'loose one' }, { content: 'filed', assetId: a.id }, { content: 'loose two' }]);
    },
  });
  beforeEach(() => fx.setup());
  afterEach(() => fx.teardown());

  it('exports the unfiled fragments as JSON into one file and opens the new folder', async () => {
    const { page, app } = fx.state;
    await openPanel(page);
    await page.selectOption('#export-scope', 'unfiled');
    await page.selectOption('#export-format', 'json');
    await page.click('#set-export');
    await eventually(async () => (await page.textContent('#set-export')) === '已导出 ✓', 'exported label');
    assert.equal(await page.isEnabled('#set-export'), false);
    assert.deepEqual((await sent(page, 'export_data')).map((c) => c.args), [{ scope: 'unfiled', format: 'json' }]);
    const [folder] = await app.opened();
    assert.equal(path.dirname(folder), path.join(app.dataDir, 'exports'));
    const files = readdirSync(folder);
    assert.equal(files.length, 1);
    assert.match(files[0], /\.json$/);
    await eventually(async () => (await page.textContent('#set-export')) === '导出' && page.isEnabled('#set-export'), 'label back');
    // The format choice lasts while the page does.
    await page.click('#settings-close');
    await openPanel(page);
    assert.equal(await page.inputValue('#export-format'), 'json');
    assert.equal(await page.inputValue('#export-scope'), 'all');
  });

  it('a failed export only changes the button text for a moment', async () => {
    const { page, app } = fx.state;
    rmSync(path.join(app.dataDir, 'exports'), { recursive: true, force: true });
    writeFileSync(path.join(app.dataDir, 'exports'), 'not a folder');
    await openPanel(page);
    await page.click('#set-export');
    await eventually(async () => (await page.textContent('#set-export')) === '导出失败', 'failure label');
    assert.equal(await page.isVisible('#toast'), false);
    assert.deepEqual(await app.opened(), []);
    await eventually(async () => (await page.textContent('#set-export')) === '导出' && page.isEnabled('#set-export'), 'label back');
  });
});

describe('appearance', () => {
  const fx = useSettings({
    before: (app) => seed(app, [{ content: 'a card' }]),
  });
  beforeEach(() => fx.setup());
  afterEach(() => fx.teardown());

  it('the theme switch applies and stores each mode', async () => {
    const { page } = fx.state;
    await openPanel(page);
    for (const [mode, attr, surface] of [
      ['dark', 'dark', 'rgb(32, 31, 27)'],
      ['light', 'light', 'rgb(255, 255, 255)'],
      ['system', null, 'rgb(255, 255, 255)'],
    ]) {
      await page.click(`#theme-seg [data-mode="${mode}"]`);
      const seen = await page.evaluate(() => ({
        attr: document.documentElement.getAttribute('data-theme'),
        stored: localStorage.getItem('fw-theme'),
        on: [...document.querySelectorAll('#theme-seg .on')].map((e) => e.dataset.mode),
        surface: getComputedStyle(document.getElementById('settings-panel')).backgroundColor,
      }));
      assert.deepEqual(seen, { attr, stored: mode, on: [mode], surface }, mode);
    }
  });

  it('switching to English while the panel shows changes the panel, the scopes, the hotkey text and the cards at once', async () => {
    const { page, app } = fx.state;
    await openPanel(page);
    await resetCalls(page);
    await page.click('#lang-seg [data-lang="en"]');
    await settle(page);
    assert.deepEqual(await sentNames(page), ['list_assets', 'list_fragments', 'list_fragments']);
    const seen = await page.evaluate(() => ({
      lang: document.documentElement.lang,
      stored: localStorage.getItem('fw-lang'),
      title: document.querySelector('.settings-head span').textContent,
      on: [...document.querySelectorAll('#lang-seg .on')].map((e) => e.dataset.lang),
      scopes: [...document.querySelectorAll('#export-scope option')].map((o) => o.textContent),
      hotkey: document.getElementById('set-hotkey').textContent,
      lock: document.getElementById('lock-status').textContent,
      appbar: document.getElementById('db-path-text').textContent,
      view: document.getElementById('view-title').textContent,
      chip: document.querySelector('#list .card .chip').textContent,
      placeholder: document.getElementById('ai-ds-model').placeholder,
    }));
    assert.deepEqual(seen, {
      lang: 'en',
      stored: 'en',
      title: 'Settings',
      on: ['en'],
      scopes: ['All ideas', 'Unfiled only'],
      hotkey: 'Disabled (hotkey taken)',
      lock: 'Not set',
      appbar: 'Local · ' + app.dataDir,
      view: 'Inbox',
      chip: 'Unfiled',
      placeholder: 'Model, default deepseek-chat',
    });
    // Back to following the system (a Chinese one here).
    await page.click('#lang-seg [data-lang="system"]');
    await settle(page);
    assert.equal(await page.evaluate(() => localStorage.getItem('fw-lang')), 'system');
    assert.equal(await page.textContent('.settings-head span'), '设置');
  });
});

describe('AI form', () => {
  let server;
  let port;
  const requests = [];
  before(async () => {
    server = http.createServer((req, res) => {
      let body = '';
      req.on('data', (c) => (body += c));
      req.on('end', () => {
        requests.push({ url: req.url, body: JSON.parse(body) });
        res.writeHead(200, { 'content-type': 'application/json' });
        res.end(JSON.stringify({ choices: [{ message: { role: 'assistant', content: 'pong' } }] }));
      });
    });
    await new Promise((r) => server.listen(0, '127.0.0.1', r));
    port = server.address().port;
  });
  after(() => new Promise((r) => server.close(r)));

  const fx = useSettings({ before: (app) => seed(app, [{ content: 'a card' }]) });
  beforeEach(() => {
    requests.length = 0;
    return fx.setup();
  });
  afterEach(() => fx.teardown());

  const config = (over = {}) => ({
    enabled: true,
    provider: 'local',
    deepseek_api_key: 'sk-stored',
    deepseek_model: 'deepseek-chat',
    local_base_url: `http://127.0.0.1:${port}/v1`,
    local_model: 'm1',
    ...over,
  });

  it('fills the form from the stored settings; unsaved changes are lost on closing', async () => {
    const { page, app } = fx.state;
    await app.call('set_ai_config', { config: config() });
    await openPanel(page);
    const form = () =>
      page.evaluate(() => ({
        on: document.getElementById('ai-enabled').classList.contains('on'),
        provider: document.querySelector('input[name="aimode"]:checked')?.value ?? null,
        key: document.getElementById('ai-ds-key').value,
        base: document.getElementById('ai-local-base').value,
        model: document.getElementById('ai-local-model').value,
        shown: [...document.querySelectorAll('.ai-fields.show')].map((e) => e.dataset.mode),
      }));
    const stored = { on: true, provider: 'local', key: 'sk-stored', base: `http://127.0.0.1:${port}/v1`, model: 'm1', shown: ['local'] };
    assert.deepEqual(await form(), stored);
    await page.click('#ai-enabled');
    await page.fill('#ai-local-model', 'changed');
    await page.check('input[name="aimode"][value="deepseek"]');
    assert.deepEqual((await form()).shown, ['deepseek']);
    assert.equal((await form()).on, false);
    await page.keyboard.press('Escape');
    await openPanel(page);
    assert.deepEqual(await form(), stored);
    // A provider the form does not know leaves both options unchosen and shows the cloud fields.
    await page.click('#settings-close');
    await app.call('set_ai_config', { config: config({ provider: 'other' }) });
    await openPanel(page);
    assert.equal((await form()).provider, null);
    assert.deepEqual((await form()).shown, ['deepseek']);
  });

  it('saving with empty fields stores the defaults and shows the AI buttons at once', async () => {
    const { page, app } = fx.state;
    await openPanel(page);
    assert.equal(await page.$$eval('#list .ai-btn', (els) => els.length), 0);
    await page.click('#ai-enabled');
    await page.fill('#ai-ds-key', '  sk-typed  ');
    await page.check('input[name="aimode"][value="local"]');
    await page.click('#ai-save');
    const t = await toast(page);
    assert.deepEqual(t, { kind: 'ok', text: 'AI 设置已保存' });
    const want = {
      enabled: true,
      provider: 'local',
      deepseek_api_key: 'sk-typed',
      deepseek_model: 'deepseek-chat',
      local_base_url: 'http://localhost:11434/v1',
      local_model: 'deepseek-r1:1.5b',
    };
    assert.deepEqual((await sent(page, 'set_ai_config')).map((c) => c.args.config), [want]);
    assert.deepEqual(await app.call('get_ai_config'), want);
    assert.equal(await page.$$eval('#list .ai-btn', (els) => els.length), 1);
  });

  it('the test sends the form as it is and shows the reply or the error', async () => {
    const { page } = fx.state;
    await openPanel(page);
    // Switched off, the test fails with the client's message.
    await page.click('#ai-test');
    await page.waitForSelector('#ai-status.err');
    assert.ok((await page.textContent('#ai-status')).length > 0);
    assert.equal(await page.getAttribute('#ai-status', 'class'), 'ai-status err');

    await page.click('#ai-enabled');
    await page.check('input[name="aimode"][value="local"]');
    await page.fill('#ai-local-base', ` http://127.0.0.1:${port}/v1 `);
    await page.fill('#ai-local-model', 'probe-model');
    await page.click('#ai-test');
    await page.waitForSelector('#ai-status.ok');
    assert.equal(await page.textContent('#ai-status'), '连接成功：pong');
    assert.equal(requests.length, 1);
    assert.equal(requests[0].url, '/v1/chat/completions');
    assert.equal(requests[0].body.model, 'probe-model');
    // The status keeps its text while the panel is closed and opened again.
    await page.click('#settings-close');
    await openPanel(page);
    assert.equal(await page.textContent('#ai-status'), '连接成功：pong');
  });
});

describe('password lock', () => {
  const fx = useSettings();
  beforeEach(() => fx.setup());
  afterEach(() => fx.teardown());

  // Answers the next password prompts in order (null cancels) and records the
  // prompts. A question that follows an answer is already up when the answer's
  // key press returns.
  async function answerPrompts(page, answers) {
    const prompts = [];
    for (const answer of answers) {
      await page.waitForSelector('#pw-overlay:not([hidden])');
      prompts.push(await page.textContent('#pw-prompt'));
      if (answer === null) await page.click('#pw-cancel');
      else {
        await page.fill('#pw-input', answer);
        await page.press('#pw-input', 'Enter');
      }
    }
    await page.waitForSelector('#pw-overlay', { state: 'hidden' });
    return prompts;
  }

  it('asks only for a new password the first time, then for the current one first', async () => {
    const { page, app } = fx.state;
    await openPanel(page);
    assert.equal(await page.textContent('#lock-status'), '未设置');
    await page.click('#lock-setpw');
    assert.deepEqual(await answerPrompts(page, ['first']), ['设置新密码']);
    assert.deepEqual(await toast(page), { kind: 'ok', text: '密码已保存' });
    assert.equal(await page.textContent('#lock-status'), '已设置');
    assert.deepEqual((await sent(page, 'set_lock_password')).map((c) => c.args), [{ new: 'first', current: null }]);

    // A wrong current password: the back end's message.
    await page.click('#lock-setpw');
    assert.deepEqual(await answerPrompts(page, ['wrong', 'second']), ['请输入当前密码', '设置新密码']);
    assert.deepEqual(await toast(page, '密码已保存'), { kind: 'error', text: '当前密码不正确' });
    assert.equal(await app.call('verify_lock', { pw: 'first' }), true);

    // Cancelling either question, or a blank new password, sends nothing.
    await resetCalls(page);
    await page.click('#lock-setpw');
    await answerPrompts(page, [null]);
    await page.click('#lock-setpw');
    await answerPrompts(page, ['first', ' \u3000 ']);
    await settle(page);
    assert.deepEqual(await sentNames(page), ['lock_has_password', 'lock_has_password']);

    await page.click('#lock-setpw');
    await answerPrompts(page, ['first', ' second ']);
    // The page's toast follows the back end's reply; the send alone says
    // nothing about whether the change has been handled yet.
    assert.deepEqual(await toast(page, '当前密码不正确'), { kind: 'ok', text: '密码已保存' });
    assert.deepEqual((await sent(page, 'set_lock_password')).map((c) => c.args), [{ new: ' second ', current: 'first' }]);
    assert.equal(await app.call('verify_lock', { pw: ' second ' }), true, 'passwords go untouched');
  });

  it('reset asks first, then clears the password and unlocks every asset', async () => {
    const { page, app } = fx.state;
    await app.call('set_lock_password', { new: 'pw', current: null });
    const a = await app.call('create_asset', { name: 'Secret' });
    await app.call('set_asset_locked', { id: a.id, locked: true });
    await seed(app, [{ content: 'hidden thing', assetId: a.id }]);
    await page.reload();
    await settle(page);
    assert.equal(await page.$$eval('#list .locked-card', (els) => els.length), 1);
    await openPanel(page);
    page.once('dialog', (d) => d.dismiss());
    await page.click('#lock-reset');
    await settle(page);
    assert.equal(await app.call('lock_has_password'), true);
    page.once('dialog', (d) => {
      assert.equal(d.message(), '重置将清除主密码并解锁所有已加锁资产（不会删除任何内容）。确定吗？');
      d.accept();
    });
    await page.click('#lock-reset');
    assert.deepEqual(await toast(page), { kind: 'ok', text: '已重置密码锁' });
    assert.equal(await page.textContent('#lock-status'), '未设置');
    assert.equal(await app.call('lock_has_password'), false);
    assert.equal(await page.$$eval('#list .locked-card', (els) => els.length), 0);
    assert.equal(await page.textContent('#list .card .content'), 'hidden thing');
  });
});

describe('hotkey recorder', () => {
  const fx = useSettings();
  beforeEach(() => fx.setup());
  afterEach(() => fx.teardown());

  it('turns key presses into accelerators by physical key', async () => {
    const { page } = fx.state;
    const cases = [
      [{ code: 'KeyG', key: 'G', ctrlKey: true, shiftKey: true }, 'CmdOrCtrl+Shift+G'],
      [{ code: 'KeyQ', key: 'a', ctrlKey: true }, 'CmdOrCtrl+Q'],
      [{ code: 'KeyJ', key: '∆', metaKey: true, altKey: true }, 'CmdOrCtrl+Alt+J'],
      [{ code: 'Digit7', key: '&', altKey: true, shiftKey: true }, 'Alt+Shift+7'],
      [{ code: 'F12', key: 'F12', ctrlKey: true }, 'CmdOrCtrl+F12'],
      [{ code: 'Space', key: ' ', ctrlKey: true, altKey: true }, 'CmdOrCtrl+Alt+Space'],
      [{ code: 'Enter', key: 'Enter', shiftKey: true }, 'Shift+Enter'],
      [{ code: 'ControlLeft', key: 'Control', ctrlKey: true }, null],
      [{ code: 'KeyG', key: 'g' }, null],
      [{ code: 'Numpad1', key: '1', ctrlKey: true }, null],
      [{ code: 'NumpadEnter', key: 'Enter', ctrlKey: true }, null],
      [{ code: 'F13', key: 'F13', ctrlKey: true }, null],
      [{ code: 'Minus', key: '-', ctrlKey: true }, null],
    ];
    for (const [init, want] of cases) {
      const got = await page.evaluate(
        async (i) => (await import('/assets/settings.js')).accelFromKeyEvent(new KeyboardEvent('keydown', i)),
        init,
      );
      assert.equal(got, want, JSON.stringify(init));
    }
    const shown = [
      [null, '未启用（热键被占用）'],
      ['', '未启用（热键被占用）'],
      ['CmdOrCtrl+Alt+Space', 'Ctrl + Alt + Space'],
      ['Super+Shift+K', 'Win + Shift + K'],
    ];
    for (const [accel, text] of shown) assert.equal(await settingsFn(page, 'hotkeyDisplayText', accel), text, String(accel));
  });

  it('ignores incomplete presses, ends on Escape with the panel open, and records Ctrl+Shift+G', async () => {
    const { page, app } = fx.state;
    await openPanel(page);
    await page.click('#hotkey-record');
    assert.equal(await page.textContent('#set-hotkey'), '按下快捷键…（Esc 取消）');
    for (const key of ['Control', 'g', 'Control+Numpad1']) await page.keyboard.press(key);
    assert.equal(await page.textContent('#set-hotkey'), '按下快捷键…（Esc 取消）');
    await page.keyboard.press('Escape');
    assert.equal(await page.isVisible('#settings-overlay'), true, 'the panel stays open');
    assert.equal(await page.textContent('#set-hotkey'), '未启用（热键被占用）');
    assert.deepEqual(await sent(page, 'set_hotkey'), []);

    await page.click('#hotkey-record');
    await page.keyboard.press('Control+Shift+G');
    assert.deepEqual(await toast(page), { kind: 'ok', text: '全局热键已更新' });
    assert.deepEqual((await sent(page, 'set_hotkey')).map((c) => c.args), [{ accel: 'CmdOrCtrl+Shift+G' }]);
    assert.equal(await page.textContent('#set-hotkey'), 'Ctrl + Shift + G');
    assert.equal(await app.call('active_hotkey'), 'CmdOrCtrl+Shift+G');
    // Keys after the recorder ended go to the page again: Escape closes the panel.
    await page.keyboard.press('Escape');
    assert.equal(await page.isVisible('#settings-overlay'), false);
    await openPanel(page);
    assert.equal(await page.textContent('#set-hotkey'), 'Ctrl + Shift + G');
  });

  it('closing the panel by the backdrop ends the recorder and later keys reach the page', async () => {
    const { page } = fx.state;
    await openPanel(page);
    await page.click('#hotkey-record');
    await page.mouse.click(10, 10);
    assert.equal(await page.isVisible('#settings-overlay'), false);
    await page.click('#capture-input');
    await page.keyboard.press('Control+Shift+G');
    await page.keyboard.type('typed');
    assert.equal(await page.inputValue('#capture-input'), 'typed');
    assert.deepEqual(await sent(page, 'set_hotkey'), []);
    await openPanel(page);
    assert.equal(await page.textContent('#set-hotkey'), '未启用（热键被占用）');
  });
});

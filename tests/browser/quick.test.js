// The quick-capture page against the real back end: its keys, images by the
// chooser, paste and drop, a failed capture, quick-open, and the theme and
// language taken at load.
import { describe, it, before, after, beforeEach, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { launchBrowser, startHarness, eventually, recordCalls, PNG_BASE64 } from './support.js';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser.close();
});

const png = Buffer.from(PNG_BASE64, 'base64');
const pngFile = (name = 'a.png') => ({ name, mimeType: 'image/png', buffer: png });

// Opens quick.html the size of its window. Every command the page sends is
// recorded in window.__calls on its way to the back end.
async function openQuick(app, { locale = 'zh-CN', colorScheme = 'light', storage } = {}) {
  const context = await browser.newContext({ locale, colorScheme, viewport: { width: 540, height: 220 } });
  await recordCalls(context, { storage, events: ['thoughts-changed', 'quick-open'] });
  const page = await context.newPage();
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(e));
  await page.goto(app.url + 'quick.html');
  await page.waitForFunction(() => document.activeElement && document.activeElement.id === 'quick-input');
  await idle(page);
  return page;
}

async function idle(page) {
  for (let i = 0; i < 3; i++) {
    await page.evaluate(() => window.__FERROWYN_TEST__.listening());
    await page.evaluate(() => window.__FERROWYN_TEST__.idle());
    await page.waitForTimeout(10);
  }
}

const calls = (page) => page.evaluate(() => window.__calls);
const resetCalls = (page) => page.evaluate(() => (window.__calls = []));
const tiles = (page) => page.$$('#quick-atts .qa');

// Dispatches a key press that an input method is still composing.
const composingKey = (page, key) =>
  page.evaluate((k) => {
    const e = new KeyboardEvent('keydown', { key: k, isComposing: true, bubbles: true, cancelable: true });
    document.getElementById('quick-input').dispatchEvent(e);
    return e.defaultPrevented;
  }, key);

function useQuick(options) {
  const state = {};
  return {
    state,
    async setup() {
      state.app = await startHarness();
      state.page = await openQuick(state.app, options);
    },
    async teardown() {
      const errors = state.page ? state.page.errors : [];
      if (state.page) await state.page.context().close();
      if (state.app) await state.app.stop();
      assert.deepEqual(errors, [], 'no script error on the page');
    },
  };
}

describe('keys', () => {
  const fx = useQuick();
  beforeEach(() => fx.setup());
  afterEach(() => fx.teardown());

  it('Enter captures the trimmed text with its tags, unfiled, without an attachments key', async () => {
    const { page, app } = fx.state;
    await page.fill('#quick-input', '  早上想到 #读书 和 #idea 还有 #读书\u3000');
    await page.press('#quick-input', 'Enter');
    await eventually(() => page.evaluate(() => window.__events.includes('thoughts-changed')), 'thoughts-changed');
    const sent = (await calls(page)).filter((c) => c.cmd === 'quick_capture');
    assert.deepEqual(sent, [
      { cmd: 'quick_capture', args: { content: '早上想到 #读书 和 #idea 还有 #读书', tags: ['读书', 'idea'] } },
    ]);
    const [f] = await app.call('list_fragments', { filter: '__unfiled' });
    assert.equal(f.content, '早上想到 #读书 和 #idea 还有 #读书');
    assert.deepEqual(f.tags, ['读书', 'idea']);
    assert.deepEqual(f.attachments, []);
    assert.equal(f.source_url, '');
    assert.equal(f.source_type, 'none');
    await eventually(async () => (await page.inputValue('#quick-input')) === '', 'the box is emptied');
  });

  it('Enter with Ctrl or Alt held captures too; Shift+Enter breaks the line', async () => {
    const { page, app } = fx.state;
    await page.fill('#quick-input', ' first');
    await page.press('#quick-input', 'Shift+Enter');
    await page.keyboard.type('second ');
    assert.equal(await page.inputValue('#quick-input'), ' first\nsecond ');
    await page.press('#quick-input', 'Control+Enter');
    await eventually(async () => (await app.call('list_fragments', { filter: '__all' })).length === 1, 'first capture');
    assert.equal((await app.call('list_fragments', { filter: '__all' }))[0].content, 'first\nsecond');
    await page.fill('#quick-input', 'third');
    await page.press('#quick-input', 'Alt+Enter');
    await eventually(async () => (await app.call('list_fragments', { filter: '__all' })).length === 2, 'second capture');
  });

  it('Enter with nothing to send only hides; a box of spaces keeps its spaces', async () => {
    const { page, app } = fx.state;
    for (const text of ['', ' \u3000\n ']) {
      await resetCalls(page);
      await page.fill('#quick-input', text);
      await page.press('#quick-input', 'Enter');
      await idle(page);
      assert.deepEqual(await calls(page), [{ cmd: 'hide_quick', args: {} }], JSON.stringify(text));
      assert.equal(await page.inputValue('#quick-input'), text);
    }
    assert.deepEqual(await app.call('list_fragments', { filter: '__all' }), []);
  });

  it('Escape drops the text and the images and hides; the image file stays', async () => {
    const { page, app } = fx.state;
    await page.setInputFiles('#quick-file', [pngFile()]);
    await eventually(async () => (await tiles(page)).length === 1, 'tile');
    const [save] = (await calls(page)).filter((c) => c.cmd === 'save_attachment');
    assert.deepEqual(save.args, { data: PNG_BASE64, ext: 'png' });
    await page.fill('#quick-input', 'never mind #x');
    await resetCalls(page);
    const prevented = await page.evaluate(() => {
      const e = new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true });
      document.getElementById('quick-input').dispatchEvent(e);
      return e.defaultPrevented;
    });
    assert.equal(prevented, true);
    await idle(page);
    assert.deepEqual(await calls(page), [{ cmd: 'hide_quick', args: {} }]);
    assert.equal(await page.inputValue('#quick-input'), '');
    assert.equal(await page.isHidden('#quick-atts'), true);
    assert.equal((await tiles(page)).length, 0);
    assert.deepEqual(await app.call('list_fragments', { filter: '__all' }), []);
    // The saved picture is left in the data folder.
    const files = execFileSync('find', [path.join(app.dataDir, 'attachments'), '-type', 'f'], { encoding: 'utf8' });
    assert.equal(files.trim().split('\n').length, 1, files);
  });

  it('Enter or Escape while an input method composes belongs to the input method', async () => {
    const { page, app } = fx.state;
    await page.fill('#quick-input', 'zhong');
    await resetCalls(page);
    assert.equal(await composingKey(page, 'Enter'), false);
    assert.equal(await composingKey(page, 'Escape'), false);
    await page.waitForTimeout(100);
    await idle(page);
    assert.deepEqual(await calls(page), []);
    assert.equal(await page.inputValue('#quick-input'), 'zhong');
    assert.deepEqual(await app.call('list_fragments', { filter: '__all' }), []);
  });

  it('quick-open empties the box and the strip and focuses the box', async () => {
    const { page, app } = fx.state;
    await page.fill('#quick-input', 'left over');
    await page.setInputFiles('#quick-file', [pngFile()]);
    await eventually(async () => (await tiles(page)).length === 1, 'tile');
    await page.evaluate(() => document.activeElement.blur());
    await app.pressHotkey();
    await eventually(() => page.evaluate(() => window.__events.includes('quick-open')), 'quick-open');
    assert.equal(await page.inputValue('#quick-input'), '');
    assert.equal((await tiles(page)).length, 0);
    assert.equal(await page.isHidden('#quick-atts'), true);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'quick-input');
  });
});

describe('images', () => {
  const fx = useQuick();
  beforeEach(() => fx.setup());
  afterEach(() => fx.teardown());

  const savedPaths = async (page) =>
    page.evaluate(() => window.__calls.filter((c) => c.cmd === 'save_attachment').length);

  it('the chooser adds images and can take the same file again; an image alone is captured', async () => {
    const { page, app } = fx.state;
    const chooser = page.waitForEvent('filechooser');
    await page.click('#quick-photo');
    assert.equal((await chooser).isMultiple(), true, 'the photo button opens the chooser');
    await page.setInputFiles('#quick-file', [pngFile()]);
    await eventually(async () => (await tiles(page)).length === 1, 'first tile');
    assert.equal(await page.inputValue('#quick-file'), '', 'the chooser is cleared');
    await page.setInputFiles('#quick-file', [pngFile()]);
    await eventually(async () => (await tiles(page)).length === 2, 'second tile');
    // Remove one; a capture of the image alone has an empty text and no tags.
    await page.click('#quick-atts .qa:nth-child(2) button');
    assert.equal((await tiles(page)).length, 1);
    await page.press('#quick-input', 'Enter');
    await eventually(async () => (await app.call('list_fragments', { filter: '__all' })).length === 1, 'capture');
    const [f] = await app.call('list_fragments', { filter: '__all' });
    assert.equal(f.content, '');
    assert.deepEqual(f.tags, []);
    assert.equal(f.attachments.length, 1);
    assert.match(f.attachments[0], /^attachments\/\d{4}-\d{2}\/.+\.png$/);
    assert.ok(existsSync(path.join(app.dataDir, f.attachments[0])));
    await eventually(async () => (await tiles(page)).length === 0, 'the strip is emptied');
    assert.equal(await page.isHidden('#quick-atts'), true);
  });

  it('a pasted screenshot is saved as png and no clipboard text is inserted; text alone pastes as usual', async () => {
    const { page } = fx.state;
    const paste = (withImage) =>
      page.evaluate(
        ([b64, img]) => {
          const dt = new DataTransfer();
          dt.setData('text/plain', 'clipboard text');
          if (img) {
            const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
            dt.items.add(new File([bytes], 'image.png', { type: 'image/png' }));
          }
          const e = new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true });
          document.getElementById('quick-input').dispatchEvent(e);
          return e.defaultPrevented;
        },
        [PNG_BASE64, withImage],
      );
    assert.equal(await paste(false), false, 'a text paste goes ahead');
    assert.equal(await paste(true), true, 'an image paste is cancelled');
    await eventually(async () => (await tiles(page)).length === 1, 'pasted tile');
    const [save] = (await calls(page)).filter((c) => c.cmd === 'save_attachment');
    assert.equal(save.args.ext, 'png');
  });

  it('a drop adds the images in order and skips other files; the paths go in strip order', async () => {
    const { page, app } = fx.state;
    const drop = (files) =>
      page.evaluate(
        ([b64, list]) => {
          const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
          const dt = new DataTransfer();
          for (const [name, type] of list) dt.items.add(new File([type.startsWith('image/') ? bytes : 'text'], name, { type }));
          const over = new DragEvent('dragover', { dataTransfer: dt, bubbles: true, cancelable: true });
          document.getElementById('quick-input').dispatchEvent(over);
          const e = new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true });
          document.getElementById('quick-input').dispatchEvent(e);
          return [over.defaultPrevented, e.defaultPrevented];
        },
        [PNG_BASE64, files],
      );
    assert.deepEqual(await drop([['notes.txt', 'text/plain']]), [true, true]);
    await page.waitForTimeout(100);
    await idle(page);
    assert.equal(await savedPaths(page), 0, 'a text file is not saved');
    assert.deepEqual(
      await drop([
        ['one.png', 'image/png'],
        ['two.svg', 'image/svg+xml'],
        ['three.gif', 'image/gif'],
      ]),
      [true, true],
    );
    await eventually(async () => (await tiles(page)).length === 3, 'three tiles');
    const saves = (await calls(page)).filter((c) => c.cmd === 'save_attachment').map((c) => c.args.ext);
    assert.deepEqual(saves, ['png', 'svg', 'gif']);
    // Removing the second tile leaves the first and the third, in order.
    const shown = await page.$$eval('#quick-atts .qa button', (bs) => bs.map((b) => [b.dataset.i, b.getAttribute('aria-label'), b.textContent]));
    assert.deepEqual(shown, [['0', 'x', '×'], ['1', 'x', '×'], ['2', 'x', '×']]);
    await page.click('#quick-atts .qa:nth-child(2) button');
    await page.fill('#quick-input', 'three pictures #p');
    await page.press('#quick-input', 'Enter');
    await eventually(async () => (await app.call('list_fragments', { filter: '__all' })).length === 1, 'capture');
    const [f] = await app.call('list_fragments', { filter: '__all' });
    assert.equal(f.attachments.length, 2);
    assert.match(f.attachments[0], /\.png$/);
    assert.match(f.attachments[1], /\.gif$/);
    const [sent] = (await calls(page)).filter((c) => c.cmd === 'quick_capture');
    assert.deepEqual(sent.args, { content: 'three pictures #p', tags: ['p'], attachments: f.attachments });
  });

  it('a drop past its bounds says how many images it left out in the text box', async () => {
    const { page } = fx.state;
    const marked = await page.evaluate((b64) => {
      const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
      const dt = new DataTransfer();
      for (let i = 0; i < 52; i++) dt.items.add(new File([bytes], 'p' + i + '.png', { type: 'image/png' }));
      const e = new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true });
      e.ferrowynLeftOut = 1;
      const input = document.getElementById('quick-input');
      input.dispatchEvent(e);
      return input.classList.contains('err');
    }, PNG_BASE64);
    assert.equal(marked, true);
    await eventually(async () => (await tiles(page)).length === 50, 'fifty tiles');
    assert.equal(await page.getAttribute('#quick-input', 'placeholder'), '3 张图片没有加入：一次拖放最多 50 张、共 128 MB');
    await page.waitForTimeout(300);
    await idle(page);
    assert.equal((await tiles(page)).length, 50);
  });

  it('a failed save adds nothing and shows nothing', async () => {
    const { page, app } = fx.state;
    // The attachments folder turned into a file: the back end cannot save.
    rmSync(path.join(app.dataDir, 'attachments'), { recursive: true, force: true });
    writeFileSync(path.join(app.dataDir, 'attachments'), 'not a folder');
    const logged = [];
    page.on('console', (m) => m.type() === 'error' && logged.push(m.text()));
    await page.setInputFiles('#quick-file', [pngFile()]);
    await eventually(async () => (await savedPaths(page)) === 1, 'the save attempt');
    await idle(page);
    assert.equal((await tiles(page)).length, 0);
    assert.equal(await page.isHidden('#quick-atts'), true);
    assert.equal(await page.getAttribute('#quick-input', 'placeholder'), '此刻闪过什么想法…（#后面跟词即可打标签）');
    assert.equal(logged.length, 1, 'the failure goes to the console');
  });
});

describe('a failed capture', () => {
  const fx = useQuick();
  before(() => fx.setup());
  after(() => fx.teardown());

  it('keeps text and images, shows the error as the placeholder and marks the box for 1800 ms', async () => {
    const { page, app } = fx.state;
    const db = path.join(app.dataDir, 'ferrowyn.db');
    const hostile = '<img src=x onerror="window.__pwned=1">';
    execFileSync('sqlite3', [
      db,
      `CREATE TRIGGER refuse BEFORE INSERT ON fragments BEGIN SELECT RAISE(ABORT, '${hostile}'); END;`,
    ]);
    await page.setInputFiles('#quick-file', [pngFile()]);
    await eventually(async () => (await tiles(page)).length === 1, 'tile');
    await page.fill('#quick-input', 'kept #t');
    // The mark's life is timed inside the page, where a loaded machine can
    // only make timers late, never early.
    await page.evaluate(() => {
      const box = document.getElementById('quick-input');
      window.__errMark = {};
      new MutationObserver(() => {
        const on = box.classList.contains('err');
        if (on && window.__errMark.on === undefined) window.__errMark.on = performance.now();
        if (!on && window.__errMark.on !== undefined && window.__errMark.off === undefined) window.__errMark.off = performance.now();
      }).observe(box, { attributes: true, attributeFilter: ['class'] });
    });
    await page.press('#quick-input', 'Enter');
    await eventually(async () => (await page.getAttribute('#quick-input', 'placeholder')) === hostile, 'error placeholder');
    await page.waitForFunction(() => window.__errMark.on !== undefined, null, { timeout: 15000 });
    assert.equal(await page.inputValue('#quick-input'), 'kept #t');
    assert.equal((await tiles(page)).length, 1);
    assert.equal(await page.$$eval('#quick img', (imgs) => imgs.length), 1, 'the error text is no markup');
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    await page.waitForFunction(() => window.__errMark.off !== undefined, null, { timeout: 15000 });
    const mark = await page.evaluate(() => window.__errMark);
    const lasted = mark.off - mark.on;
    assert.ok(lasted >= 1790 && lasted < 8000, 'err lasted ' + lasted + ' ms');

    // Once the store works again the capture succeeds, and the placeholder keeps the error.
    execFileSync('sqlite3', [db, 'DROP TRIGGER refuse;']);
    await page.press('#quick-input', 'Enter');
    await eventually(async () => (await app.call('list_fragments', { filter: '__all' })).length === 1, 'capture');
    await eventually(async () => (await page.inputValue('#quick-input')) === '', 'emptied');
    assert.equal(await page.getAttribute('#quick-input', 'placeholder'), hostile);
  });
});

describe('theme and language at load', () => {
  let app;
  before(async () => {
    app = await startHarness();
  });
  after(() => app.stop());

  const cases = [
    { name: 'nothing stored, Chinese system, light', locale: 'zh-CN', scheme: 'light', theme: null, lang: 'zh-CN', surface: 'rgb(255, 255, 255)' },
    { name: 'nothing stored, English system, dark preference', locale: 'en-US', scheme: 'dark', theme: null, lang: 'en', surface: 'rgb(32, 31, 27)' },
    { name: 'dark and English stored', storage: { 'fw-theme': 'dark', 'fw-lang': 'en' }, locale: 'zh-CN', scheme: 'light', theme: 'dark', lang: 'en', surface: 'rgb(32, 31, 27)' },
    { name: 'light stored, dark preference', storage: { 'fw-theme': 'light', 'fw-lang': 'zh' }, locale: 'en-US', scheme: 'dark', theme: 'light', lang: 'zh-CN', surface: 'rgb(255, 255, 255)' },
    { name: 'system stored', storage: { 'fw-theme': 'system', 'fw-lang': 'fr' }, locale: 'zh-TW', scheme: 'light', theme: null, lang: 'zh-CN', surface: 'rgb(255, 255, 255)' },
  ];
  for (const c of cases) {
    it(c.name, async () => {
      const page = await openQuick(app, { locale: c.locale, colorScheme: c.scheme, storage: c.storage });
      try {
        const seen = await page.evaluate(() => ({
          theme: document.documentElement.getAttribute('data-theme'),
          lang: document.documentElement.lang,
          title: document.querySelector('.quick-head span').textContent,
          hint: document.getElementById('quick-esc').textContent,
          ph: document.getElementById('quick-input').placeholder,
          photo: document.getElementById('quick-photo').getAttribute('aria-label'),
          surface: getComputedStyle(document.getElementById('quick')).backgroundColor,
          docTitle: document.title,
        }));
        const en = c.lang === 'en';
        assert.deepEqual(seen, {
          theme: c.theme,
          lang: c.lang,
          title: en ? 'Quick capture' : '快速记录',
          hint: en ? 'Enter to save · Esc to close' : 'Enter 保存 · Esc 关闭',
          ph: en ? "What's on your mind… (#word to tag)" : '此刻闪过什么想法…（#后面跟词即可打标签）',
          photo: en ? 'Add image' : '加图片附件',
          surface: c.surface,
          docTitle: '快速记录',
        });
      } finally {
        await page.context().close();
      }
    });
  }

  it('reads the choice only at load; a theme that follows the system follows it at once', async () => {
    const page = await openQuick(app, { colorScheme: 'light' });
    try {
      const surface = () => page.evaluate(() => getComputedStyle(document.getElementById('quick')).backgroundColor);
      await page.evaluate(() => localStorage.setItem('fw-theme', 'dark'));
      assert.equal(await surface(), 'rgb(255, 255, 255)');
      await page.emulateMedia({ colorScheme: 'dark' });
      assert.equal(await surface(), 'rgb(32, 31, 27)');
    } finally {
      await page.context().close();
    }
  });
});

// The capture area: text with tags, the link row, images from the chooser,
// paste and drop, and the input method's Enter.
import { describe, it, before, after, beforeEach, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, useApp, eventually, settle, PNG_BASE64 } from './support.js';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser.close();
});

// Calls an exported function of a page module.
const call = (page, module, fn, arg) =>
  page.evaluate(
    async ([mod, name, a]) => {
      const m = await import('/assets/' + mod + '.js');
      return m[name](a);
    },
    [module, fn, arg],
  );
const main = (page, fn, arg) => call(page, 'main', fn, arg);
const shared = (page, fn, arg) => call(page, 'shared', fn, arg);

describe('tag and link rules', () => {
  const fx = useApp(() => browser);
  before(() => fx.setup());
  after(() => fx.teardown());

  // The one tag rule of both capture boxes (the quick window's too).
  it('extracts tags', async () => {
    const cases = [
      ['#a then #b then #a', ['a', 'b']],
      ['# \u3000#\u3000x #y\u3000z', ['y']],
      ['#灵感，#idea\n#Idea', ['灵感，', 'idea', 'Idea']],
      ['##x#y', ['x', 'y']],
      ['word#inside more', ['inside']],
      ['##double', ['double']],
      ['a lone # here', []],
      ['中文 #灵感。后面没有空格', ['灵感。后面没有空格']],
      ['#Tag and #tag', ['Tag', 'tag']],
      ['#a#b', ['a', 'b']],
      ['# 全角\u3000#x\u3000y', ['x']],
      ['line\n#end', ['end']],
    ];
    for (const [text, tags] of cases) {
      assert.deepEqual(await shared(fx.state.page, 'extractTags', text), tags, text);
    }
  });

  it('classifies links', async () => {
    const cases = [
      ['https://example.com/pic.JPG?size=2', 'image'],
      ['https://example.com/a.png', 'image'],
      ['https://example.com/a.svg', 'image'],
      ['https://example.com/clip.mp4/poster.png', 'video'],
      ['https://cdn.example.com/x.webm', 'video'],
      ['https://www.youtube.com/watch?v=1', 'video'],
      ['https://www.bilibili.com/video/BV1', 'video'],
      ['https://example.com/a.jpg#frag', 'article'],
      ['https://example.com/post', 'article'],
      ['not a url', 'article'],
    ];
    for (const [link, type] of cases) {
      assert.equal(await main(fx.state.page, 'linkSourceType', link), type, link);
    }
  });

  it('derives the extension of an image type', async () => {
    const cases = [
      ['image/png', 'png'],
      ['image/svg+xml', 'svg'],
      ['image/', 'png'],
      ['image/jpeg', 'jpeg'],
    ];
    for (const [type, ext] of cases) assert.equal(await shared(fx.state.page, 'extensionOfType', type), ext, type);
  });
});

describe('saving a capture', () => {
  const fx = useApp(() => browser);
  beforeEach(() => fx.setup());
  afterEach(() => fx.teardown());

  it('Enter stores the text with its tags and a link, then clears and reloads', async () => {
    const { page, app } = fx.state;
    await page.fill('#capture-input', '  读书 #灵感 和 #idea 还有 #灵感  ');
    await page.click('#link-btn');
    assert.equal(await page.isVisible('#capture-link-row'), true);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'capture-link');
    await page.fill('#capture-link', ' https://www.example.com/post ');
    // Escape hides the row; the link still goes with the save.
    await page.press('#capture-link', 'Escape');
    assert.equal(await page.isVisible('#capture-link-row'), false);
    assert.equal(await page.evaluate(() => document.getElementById('link-btn').classList.contains('on')), false);
    await page.press('#capture-input', 'Enter');
    await page.waitForSelector('#list .card');
    const [f] = await app.call('list_fragments', { filter: '__all' });
    assert.equal(f.content, '读书 #灵感 和 #idea 还有 #灵感');
    assert.deepEqual(f.tags, ['灵感', 'idea']);
    assert.equal(f.source_url, 'https://www.example.com/post');
    assert.equal(f.source_type, 'article');
    assert.equal(f.asset_id, null);
    assert.equal(await page.inputValue('#capture-input'), '');
    assert.equal(await page.inputValue('#capture-link'), '');
    assert.equal(await page.textContent('#count-all'), '1');
    assert.equal(await page.textContent('#list .chip.src span'), 'example.com');
  });

  it('Enter or Escape in the link field hands the focus to the text box', async () => {
    const { page, app } = fx.state;
    await page.fill('#capture-input', 'with a link');
    await page.click('#link-btn');
    await page.fill('#capture-link', 'https://example.com/a');
    await page.press('#capture-link', 'Enter');
    await eventually(async () => (await app.call('list_fragments', { filter: '__all' })).length === 1, 'the save');
    await eventually(async () => (await page.evaluate(() => document.activeElement.id)) === 'capture-input', 'the focus');
    assert.equal(await page.isVisible('#capture-link-row'), false);
    await page.keyboard.type('next');
    assert.equal(await page.inputValue('#capture-input'), 'next');
    await page.click('#link-btn');
    await page.press('#capture-link', 'Escape');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'capture-input');
    // Hiding the row from its button leaves the focus where the click put it.
    await page.click('#link-btn');
    await page.click('#link-btn');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'link-btn');
  });

  it('Shift+Enter breaks the line; white space alone saves nothing', async () => {
    const { page, app } = fx.state;
    await page.fill('#capture-input', ' \u3000 ');
    await page.press('#capture-input', 'Enter');
    await page.click('#save-btn');
    await settle(page);
    assert.deepEqual(await app.call('list_fragments', { filter: '__all' }), []);
    await page.fill('#capture-input', 'first');
    await page.press('#capture-input', 'Shift+Enter');
    await page.type('#capture-input', 'second');
    assert.equal(await page.inputValue('#capture-input'), 'first\nsecond');
    await page.click('#save-btn');
    await eventually(async () => (await app.call('list_fragments', { filter: '__all' })).length === 1, 'the save');
    assert.equal((await app.call('list_fragments', { filter: '__all' }))[0].content, 'first\nsecond');
  });

  it('an Enter that commits an input method composition saves nothing', async () => {
    const { page, app } = fx.state;
    await page.fill('#capture-input', 'zhong');
    const cancelled = await page.evaluate(() => {
      const box = document.getElementById('capture-input');
      const e = new KeyboardEvent('keydown', { key: 'Enter', isComposing: true, bubbles: true, cancelable: true });
      box.dispatchEvent(e);
      return e.defaultPrevented;
    });
    assert.equal(cancelled, false, 'the Enter stays with the input method');
    await page.waitForTimeout(150);
    await settle(page);
    assert.deepEqual(await app.call('list_fragments', { filter: '__all' }), []);
    assert.equal(await page.inputValue('#capture-input'), 'zhong');
  });

  it('in an asset view the capture is filed under that asset', async () => {
    const { page, app } = fx.state;
    const asset = await app.call('create_asset', { name: 'Garden' });
    await page.reload();
    await settle(page);
    await page.click(`.nav-item[data-filter="asset:${asset.id}"]`);
    await settle(page);
    await page.fill('#capture-input', 'tomatoes');
    await page.press('#capture-input', 'Enter');
    await page.waitForSelector('#list .card');
    await eventually(async () => (await page.textContent(`.nav-item[data-filter="asset:${asset.id}"] .count`)) === '1', 'count');
    const [f] = await app.call('list_fragments', { filter: '__all' });
    assert.equal(f.asset_id, asset.id);
    // The unfiled view files nothing.
    await page.click('.nav-item[data-filter="__unfiled"]');
    await settle(page);
    await page.fill('#capture-input', 'loose');
    await page.press('#capture-input', 'Enter');
    await eventually(async () => (await page.textContent('#count-unfiled')) === '1', 'unfiled count');
  });

  it('a failed save shows the error and keeps the inputs', async () => {
    const { page, app } = fx.state;
    const asset = await app.call('create_asset', { name: 'Gone soon' });
    await page.reload();
    await settle(page);
    await page.click(`.nav-item[data-filter="asset:${asset.id}"]`);
    await settle(page);
    await app.call('delete_asset', { id: asset.id });
    await page.fill('#capture-input', 'orphan');
    await page.press('#capture-input', 'Enter');
    await page.waitForSelector('#toast.error:not([hidden])');
    assert.match(await page.textContent('#toast'), /FOREIGN KEY/i);
    assert.equal(await page.inputValue('#capture-input'), 'orphan');
  });

  it('the tag button inserts "#" at the caret', async () => {
    const { page } = fx.state;
    await page.fill('#capture-input', 'ab');
    await page.evaluate(() => document.getElementById('capture-input').setSelectionRange(1, 1));
    await page.click('#tag-btn');
    await page.keyboard.type('x');
    assert.equal(await page.inputValue('#capture-input'), 'a#xb');
  });
});

describe('images', () => {
  const fx = useApp(() => browser);
  beforeEach(() => fx.setup());
  afterEach(() => fx.teardown());

  const png = Buffer.from(PNG_BASE64, 'base64');

  it('chooser, paste and drop add images in order; the capture stores their paths', async () => {
    const { page, app } = fx.state;
    const file = { name: 'a.png', mimeType: 'image/png', buffer: png };
    // The same file chosen twice in a row is added twice.
    await page.setInputFiles('#file-input', [file]);
    await page.waitForSelector('.att-thumb');
    await page.setInputFiles('#file-input', [file]);
    await eventually(async () => (await page.$$('.att-thumb')).length === 2, 'two thumbnails');

    // A pasted screenshot (with text beside it on the clipboard) inserts no text.
    await page.fill('#capture-input', 'shot');
    await page.evaluate((b64) => {
      const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
      const dt = new DataTransfer();
      dt.items.add('clipboard text', 'text/plain');
      dt.items.add(new File([bytes], 'image.png', { type: 'image/png' }));
      const e = new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true });
      document.getElementById('capture-input').dispatchEvent(e);
    }, PNG_BASE64);
    await eventually(async () => (await page.$$('.att-thumb')).length === 3, 'pasted thumbnail');
    assert.equal(await page.inputValue('#capture-input'), 'shot');

    // A drop adds the images and skips other files.
    const dropped = await page.evaluate((b64) => {
      const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
      const dt = new DataTransfer();
      dt.items.add(new File(['plain'], 'notes.txt', { type: 'text/plain' }));
      dt.items.add(new File([bytes], 'x.gif', { type: 'image/gif' }));
      const capture = document.getElementById('capture');
      capture.dispatchEvent(new DragEvent('dragover', { dataTransfer: dt, bubbles: true, cancelable: true }));
      const dragging = capture.classList.contains('drag');
      const drop = new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true });
      capture.dispatchEvent(drop);
      return { dragging, prevented: drop.defaultPrevented, after: capture.classList.contains('drag') };
    }, PNG_BASE64);
    assert.deepEqual(dropped, { dragging: true, prevented: true, after: false });
    await eventually(async () => (await page.$$('.att-thumb')).length === 4, 'dropped thumbnail');

    // Removing the second thumbnail keeps the others in order.
    await page.click('.att-thumb:nth-child(2) .att-del');
    await eventually(async () => (await page.$$('.att-thumb')).length === 3, 'removal');

    await page.press('#capture-input', 'Enter');
    await page.waitForSelector('#list .card .card-atts img');
    const [f] = await app.call('list_fragments', { filter: '__all' });
    assert.equal(f.attachments.length, 3);
    for (const p of f.attachments) assert.match(p, /^attachments\/\d{4}-\d{2}\/.+/);
    assert.match(f.attachments[1], /\.png$/);
    assert.match(f.attachments[2], /\.gif$/);
    assert.equal(await page.isVisible('#capture-atts'), false);
    // The card reads its images back as data URLs.
    await page.waitForFunction(() =>
      [...document.querySelectorAll('.card-atts img')].every((i) => i.src.startsWith('data:image/')),
    );
  });

  it('a drop takes at most 50 images of 128 MB in all and says how many it left out', async () => {
    const { page } = fx.state;
    // [images, one image of 129 MB first, left out already by the program's reading of the drop]
    const cases = [
      [53, false, 0, 50, 3],
      [2, true, 0, 2, 1],
      [1, false, 2, 1, 2],
      [3, false, 0, 3, 0],
    ];
    for (const [count, huge, before, kept, leftOut] of cases) {
      const what = `${count} images${huge ? ' after a huge one' : ''}, ${before} left out before`;
      // What the toast says right after the drop (it hides after a while).
      const toast = await page.evaluate(
        ([b64, count, huge, before]) => {
          document.getElementById('toast').hidden = true;
          const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
          const dt = new DataTransfer();
          if (huge) dt.items.add(new File([new Uint8Array(129 * 1024 * 1024)], 'huge.png', { type: 'image/png' }));
          for (let i = 0; i < count; i++) dt.items.add(new File([bytes], 'p' + i + '.png', { type: 'image/png' }));
          const drop = new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true });
          if (before) drop.ferrowynLeftOut = before;
          document.getElementById('capture').dispatchEvent(drop);
          const t = document.getElementById('toast');
          return t.hidden ? null : [t.className, t.querySelector('span').textContent];
        },
        [PNG_BASE64, count, huge, before],
      );
      assert.deepEqual(
        toast,
        leftOut ? ['error', `${leftOut} 张图片没有加入：一次拖放最多 50 张、共 128 MB`] : null,
        what + ': the toast',
      );
      await eventually(async () => (await page.$$('.att-thumb')).length === kept, what + ': thumbnails');
      await page.waitForTimeout(200);
      await settle(page);
      assert.equal((await page.$$('.att-thumb')).length, kept, what + ': none later');
      await page.evaluate(() => {
        for (let b = document.querySelector('.att-del'); b; b = document.querySelector('.att-del')) b.click();
      });
    }
  });

  it('an image alone is stored with empty content and no tags', async () => {
    const { page, app } = fx.state;
    await page.setInputFiles('#file-input', [{ name: 'a.png', mimeType: 'image/png', buffer: png }]);
    await page.waitForSelector('.att-thumb');
    await page.click('#save-btn');
    await page.waitForSelector('#list .card');
    const [f] = await app.call('list_fragments', { filter: '__all' });
    assert.equal(f.content, '');
    assert.deepEqual(f.tags, []);
    assert.equal(f.attachments.length, 1);
  });
});

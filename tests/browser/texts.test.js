// The shared module's texts and language choice, and the themes.
import { describe, it, before, after, beforeEach, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, useApp, startHarness, openMain, texts, eventually } from './support.js';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser.close();
});

describe('dictionary and lookup', () => {
  const fx = useApp(() => browser);
  before(() => fx.setup());
  after(() => fx.teardown());

  it('looks texts up with named placeholders', async () => {
    const page = fx.state.page;
    const cases = [
      // [language, key, values, expected]
      ['zh', 'pager.info', { p: 2, n: 5, c: 70 }, '第 2 / 5 页 · 共 70 条'],
      ['en', 'pager.info', { p: 2, n: 5, c: 70 }, 'Page 2 / 5 · 70 total'],
      ['zh', 'pager.info', null, '第 {p} / {n} 页 · 共 {c} 条'],
      ['en', 'nav.nothing', null, 'nav.nothing'],
      ['en', 'toast.renameOk', { name: '{e}', e: 'x' }, 'Renamed to “x”'],
      ['zh', 'toast.exportFail', { e: '{n} and {n}' }, '导出失败：{n} and {n}'],
      ['en', 'confirm.deleteAsset', { name: 'A' }, "Delete idea asset “A”?\n\nIts ideas won't be deleted — they'll return to Unfiled."],
      ['zh', 'confirm.changeLoc', { path: 'D:' }, '将把整个 Ferrowyn 数据（数据库 + 附件 + 导出 + 备份）移动到：\n\nD:\\Ferrowyn\n\n确定移动吗？'],
      ['zh', 'settings.aiBasePh', null, 'API 基础地址，默认 http://localhost:11434/v1'],
    ];
    for (const [lang, key, values, expected] of cases) {
      const got = await page.evaluate(
        async ([lang, key, values]) => {
          const m = await import('/assets/shared.js');
          m.setLanguageChoice(lang);
          return values ? m.lookupText(key, values) : m.lookupText(key);
        },
        [lang, key, values],
      );
      assert.equal(got, expected, key + ' in ' + lang);
    }
  });

  it('fills a placeholder that occurs twice at both places', async () => {
    const got = await fx.state.page.evaluate(async () => {
      const m = await import('/assets/shared.js');
      m.setLanguageChoice('en');
      return m.lookupText('{n}', {}) + '|' + m.lookupText('time.minAgo', { n: 3 });
    });
    assert.equal(got, '{n}|3 min ago');
  });
});

describe('language choice', () => {
  // [browser locale, stored fw-lang, expected language, expected lang attribute]
  const cases = [
    ['zh-CN', null, 'zh', 'zh-CN'],
    ['en-US', null, 'en', 'en'],
    ['zh-TW', null, 'zh', 'zh-CN'],
    ['fr-FR', null, 'en', 'en'],
    ['zh-CN', 'en', 'en', 'en'],
    ['en-US', 'zh', 'zh', 'zh-CN'],
    ['en-US', 'fr', 'en', 'en'],
    ['zh-CN', 'system', 'zh', 'zh-CN'],
  ];
  for (const [locale, stored, lang, attr] of cases) {
    it(`locale ${locale} with fw-lang ${stored} gives ${lang}`, async () => {
      const app = await startHarness();
      try {
        const page = await openMain(browser, app, { locale, storage: stored ? { 'fw-lang': stored } : {} });
        assert.equal(await page.evaluate(() => document.documentElement.lang), attr);
        const inbox = await page.textContent('.nav-item[data-filter="__all"] .nav-text');
        assert.equal(inbox, lang === 'en' ? 'Inbox' : '收集箱');
        assert.equal(await page.getAttribute('#search', 'placeholder'), lang === 'en' ? 'Search ideas…' : '搜索想法…');
        assert.equal(await page.getAttribute('#theme-toggle', 'aria-label'), lang === 'en' ? 'Toggle theme' : '切换深浅色');
        assert.equal(await page.evaluate(async () => (await import('/assets/shared.js')).languageChoice()), stored || 'system');
        await page.context().close();
      } finally {
        await app.stop();
      }
    });
  }

  it('switching the language redraws static and scripted texts', async () => {
    const app = await startHarness();
    try {
      await app.call('add_fragment', { content: 'one', tags: [] });
      const page = await openMain(browser, app, { locale: 'zh-CN' });
      assert.equal(await page.textContent('#view-title'), '收集箱');
      await page.evaluate(async () => {
        const m = await import('/assets/shared.js');
        m.setLanguageChoice('en');
        m.applyTexts();
      });
      assert.equal(await page.evaluate(() => localStorage.getItem('fw-lang')), 'en');
      assert.equal(await page.evaluate(() => document.documentElement.lang), 'en');
      assert.deepEqual(await texts(page, '.nav-item .nav-text'), ['Inbox', 'Unfiled', 'Settings']);
      assert.equal(await page.textContent('#save-btn'), 'Save');
      // A reload keeps the choice; the card texts follow it.
      await page.reload();
      await page.waitForFunction(() => document.querySelector('#list .card'));
      assert.equal(await page.textContent('#list .chip:not(.asset) span'), 'Unfiled');
      assert.equal(await page.textContent('#db-path-text').then((t) => t.split(' · ')[0]), 'Local');
      await page.context().close();
    } finally {
      await app.stop();
    }
  });
});

describe('themes', () => {
  const bg = (page) => page.evaluate(() => getComputedStyle(document.body).backgroundColor);
  const LIGHT = 'rgb(250, 249, 245)';
  const DARK = 'rgb(21, 21, 15)';
  const fx = useApp(() => browser);
  beforeEach(() => fx.setup());
  afterEach(() => fx.teardown());

  it('the theme button cycles system, dark, light, system and stores the choice', async () => {
    const page = fx.state.page;
    const state = () =>
      page.evaluate(() => [
        localStorage.getItem('fw-theme'),
        document.documentElement.getAttribute('data-theme'),
        document.querySelector('#theme-toggle .ti').classList.contains('ti-sun') ? 'sun' : 'moon',
      ]);
    assert.deepEqual(await state(), ['system', null, 'moon']);
    assert.equal(await bg(page), LIGHT);
    await page.click('#theme-toggle');
    assert.deepEqual(await state(), ['dark', 'dark', 'sun']);
    assert.equal(await bg(page), DARK);
    await page.click('#theme-toggle');
    assert.deepEqual(await state(), ['light', 'light', 'moon']);
    assert.equal(await bg(page), LIGHT);
    await page.click('#theme-toggle');
    assert.deepEqual(await state(), ['system', null, 'moon']);
  });

  it('without a stored theme the palette follows the system preference at once', async () => {
    const page = fx.state.page;
    await page.evaluate(() => {
      const m = document.createElement('mark');
      m.className = 'hl';
      m.id = 'probe-mark';
      m.textContent = 'x';
      document.body.append(m);
    });
    const markBg = () => page.evaluate(() => getComputedStyle(document.getElementById('probe-mark')).backgroundColor);
    assert.equal(await markBg(), 'rgba(186, 117, 23, 0.26)');
    await page.emulateMedia({ colorScheme: 'dark' });
    assert.equal(await bg(page), DARK);
    assert.equal(await markBg(), 'rgba(239, 159, 39, 0.3)');
    // The icon follows from the page's change listener, which runs a moment after the style.
    const icon = () => page.evaluate(() => document.querySelector('#theme-toggle .ti').className);
    await eventually(async () => (await icon()) === 'ti ti-sun', 'the sun icon');
    // A value other than light or dark behaves like no attribute.
    await page.evaluate(() => document.documentElement.setAttribute('data-theme', 'blue'));
    assert.equal(await bg(page), DARK);
    await page.evaluate(() => document.documentElement.setAttribute('data-theme', 'light'));
    assert.equal(await bg(page), LIGHT);
    await page.emulateMedia({ colorScheme: 'light' });
    await page.evaluate(() => document.documentElement.setAttribute('data-theme', 'dark'));
    assert.equal(await bg(page), DARK);
    assert.equal(await markBg(), 'rgba(239, 159, 39, 0.3)');
  });

  it('a stored theme is applied at load', async () => {
    const page = fx.state.page;
    await page.evaluate(() => localStorage.setItem('fw-theme', 'dark'));
    await page.reload();
    await page.waitForFunction(() => document.documentElement.getAttribute('data-theme') === 'dark');
    assert.equal(await bg(page), DARK);
  });
});

// The served pages under axe-core, an outside rule engine of accessibility:
// every dialog, select, field and button of the main page, with the settings
// panel and the password dialog open, has a name. The
// contrast of the palettes' muted colours is a matter of their design, and
// not checked here.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { launchBrowser, useApp, settle, here } from './support.js';

const modules = process.env.FERROWYN_NODE_MODULES || path.join(here, 'node_modules');
const AXE = readFileSync(createRequire(path.join(modules, 'noop.js')).resolve('axe-core/axe.min.js'), 'utf8');
const RULES = ['aria-dialog-name', 'select-name', 'label', 'button-name', 'input-button-name', 'aria-input-field-name'];

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser.close();
});

// The rules' violations in the page: rule id and the failing elements.
async function violations(page) {
  await page.addScriptTag({ content: AXE });
  return page.evaluate(async (rules) => {
    const r = await window.axe.run(document, { runOnly: { type: 'rule', values: rules } });
    return r.violations.map((v) => [v.id, v.nodes.map((n) => n.target.join(' '))]);
  }, RULES);
}

describe('names of controls', () => {
  for (const [lang, locale] of [
    ['zh', 'zh-CN'],
    ['en', 'en-US'],
  ]) {
    describe(lang, () => {
      const fx = useApp(() => browser, { locale, storage: { 'fw-lang': lang } });
      before(() =>
        fx.setup({
          before: async (app) => {
            await app.call('create_asset', { name: 'Reading' });
            await app.call('add_fragment', { content: 'a card', tags: ['idea'], assetId: null });
          },
        }),
      );
      after(() => fx.teardown());

      it('names the settings panel after its title and the export selects after their row', async () => {
        const { page } = fx.state;
        await page.click('#settings-btn');
        await page.waitForSelector('#settings-panel', { state: 'visible' });
        await settle(page);
        assert.deepEqual(await violations(page), []);
        const names = await page.evaluate(() =>
          ['settings-panel', 'export-scope', 'export-format'].map((id) =>
            document
              .getElementById(id)
              .getAttribute('aria-labelledby')
              .split(' ')
              .map((ref) => document.getElementById(ref).textContent.trim()),
          ),
        );
        const text = (id) => page.evaluate((i) => document.getElementById(i).textContent.trim(), id);
        assert.deepEqual(names[0], [await text('settings-title')]);
        assert.deepEqual(names[1], [await text('export-label'), await text('export-sub')]);
        // The format select is named by the row's label alone, whatever format it shows.
        assert.deepEqual(names[2], [await text('export-label')]);
        for (const format of ['json', 'md', 'txt']) {
          await page.selectOption('#export-format', format);
          const named = page.getByRole('combobox', { name: await text('export-label'), exact: true });
          assert.equal(await named.getAttribute('id'), 'export-format', format);
        }
        await page.keyboard.press('Escape');
      });

      it('leaves no control of the main page and the password dialog without a name', async () => {
        const { page } = fx.state;
        assert.deepEqual(await violations(page), []);
        await page.evaluate(async () => {
          const m = await import('/assets/main.js');
          m.askPassword('?');
        });
        await page.waitForSelector('#pw-dialog', { state: 'visible' });
        assert.deepEqual(await violations(page), []);
        await page.keyboard.press('Escape');
      });
    });
  }
});

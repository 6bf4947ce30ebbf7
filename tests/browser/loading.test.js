// How the pages load their files: each page asks for the modules its script
// imports by their preloads, beside its own script, rather than only once its
// own script has arrived and named them; each module is fetched once.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, startHarness } from './support.js';

let browser;
let app;
before(async () => {
  browser = await launchBrowser();
  app = await startHarness();
});
after(async () => {
  await app.stop();
  await browser.close();
});

describe('page loading', () => {
  for (const [page, script, modules] of [
    ['index.html', 'main.js', ['shared.js', 'suggestion.js', 'cards.js', 'settings.js']],
    ['quick.html', 'quick.js', ['shared.js']],
  ]) {
    it(`${page} requests the modules of its script by their preloads, once each`, async () => {
      const context = await browser.newContext();
      try {
        const tab = await context.newPage();
        await tab.goto(app.url + page, { waitUntil: 'load' });
        const entries = await tab.evaluate(() =>
          performance.getEntriesByType('resource').map((e) => ({ name: new URL(e.name).pathname, by: e.initiatorType })),
        );
        // An import found in the page's script would be asked for by that
        // script once it had arrived; a preload asks at once.
        const names = entries.map((e) => e.name);
        const seen = JSON.stringify(entries);
        assert.equal(names.filter((n) => n === '/assets/' + script).length, 1, seen);
        for (const module of modules) {
          const found = entries.filter((e) => e.name === '/assets/' + module);
          assert.equal(found.length, 1, module + ' ' + seen);
          assert.notEqual(found[0].by, 'script', module + ' ' + seen);
        }
      } finally {
        await context.close();
      }
    });
  }
});

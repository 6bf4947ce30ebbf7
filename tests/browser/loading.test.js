// How the pages load their files: each page asks for the shared module by
// its preload, beside its own script, rather than only once its own script
// has arrived and named it; the module is fetched once.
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
  for (const [page, script] of [
    ['index.html', 'main.js'],
    ['quick.html', 'quick.js'],
  ]) {
    it(`${page} requests the shared module by its preload, once`, async () => {
      const context = await browser.newContext();
      try {
        const tab = await context.newPage();
        await tab.goto(app.url + page, { waitUntil: 'load' });
        const entries = await tab.evaluate(() =>
          performance.getEntriesByType('resource').map((e) => ({ name: new URL(e.name).pathname, by: e.initiatorType })),
        );
        // In the order the requests started; an import found in the page's
        // script would be asked for after that script, by the script.
        const names = entries.map((e) => e.name);
        const shared = entries.filter((e) => e.name === '/assets/shared.js');
        assert.equal(shared.length, 1, JSON.stringify(entries));
        assert.notEqual(shared[0].by, 'script', JSON.stringify(entries));
        assert.equal(names.filter((n) => n === '/assets/' + script).length, 1, JSON.stringify(entries));
        assert.ok(names.indexOf('/assets/shared.js') < names.indexOf('/assets/' + script), JSON.stringify(entries));
      } finally {
        await context.close();
      }
    });
  }
});

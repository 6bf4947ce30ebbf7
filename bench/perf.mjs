// Measures, in the browser harness with 10,000 fragments:
//   1. from a capture's Enter to the refreshed first page drawn;
//   2. from a keystroke in the search field to the results drawn (the 120 ms
//      delay of the field included; the figure beyond it is shown as well).
// Prints the five runs and the median of each.
//
//   FERROWYN_HARNESS=build/tests/ferrowyn-harness \
//   FERROWYN_NODE_MODULES=build/browser-deps/node_modules node bench/perf.mjs [count] [keep-dir]
//
// With keep-dir the seeded collection stays there, and a later run with the
// same folder measures again without seeding.
import { launchBrowser, startHarness, openMain, settle } from '../tests/browser/support.js';

const COUNT = Number(process.argv[2] || 10000);
const KEEP = process.argv[3];
const RUNS = 5;
const WORDS = ['river', 'lantern', 'orchard', 'meteor', 'harbor', 'violet', 'summit', 'ember', 'cobalt', 'willow'];

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

async function seedMany(app, n) {
  const assets = [];
  for (const name of ['Reading', 'Work', 'Garden', 'Travel', 'Ideas']) assets.push(await app.call('create_asset', { name }));
  let next = 0;
  const worker = async () => {
    while (next < n) {
      const i = next++;
      const w = WORDS[i % WORDS.length];
      await app.call('add_fragment', {
        content: `Fragment ${i} about the ${w} and a few more words so that a card holds a realistic line of text #${w}`,
        tags: [w],
        assetId: i % 3 === 0 ? null : assets[i % assets.length].id,
        ...(i % 4 === 0 ? { sourceUrl: `https://example.com/${w}/${i}`, sourceType: 'article' } : {}),
      });
    }
  };
  await Promise.all(Array.from({ length: 8 }, worker));
}

// Runs `act` in the page and resolves with the milliseconds from its start to
// the first frame after `done()` holds.
function timed(page, act, doneSrc) {
  return page.evaluate(
    ([actSrc, doneSrc]) =>
      new Promise((resolve) => {
        const done = new Function('return (' + doneSrc + ')()');
        const start = performance.now();
        const check = () => {
          if (done()) requestAnimationFrame(() => resolve(performance.now() - start));
          else requestAnimationFrame(check);
        };
        new Function(actSrc)();
        const obs = new MutationObserver(() => {
          if (done()) {
            obs.disconnect();
            requestAnimationFrame(() => resolve(performance.now() - start));
          }
        });
        obs.observe(document.getElementById('main'), { childList: true, subtree: true, characterData: true });
        requestAnimationFrame(check);
      }),
    [act, doneSrc],
  );
}

const browser = await launchBrowser();
const app = await startHarness(KEEP ? { dir: KEEP } : {});
try {
  const t0 = Date.now();
  const have = (await app.call('list_fragments', { filter: '__all' })).length;
  if (have < COUNT) {
    await seedMany(app, COUNT - have);
    console.log(`seeded ${COUNT - have} fragments in ${((Date.now() - t0) / 1000).toFixed(1)} s`);
  }
  const base = (await app.call('list_fragments', { filter: '__all' })).length;
  console.log(`collection: ${base} fragments`);
  const page = await openMain(browser, app);
  await settle(page);

  const capture = [];
  for (let r = 0; r < RUNS; r++) {
    const text = `perf capture ${r} #timing`;
    await page.fill('#capture-input', text);
    const ms = await timed(
      page,
      `document.getElementById('capture-input').dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true }));`,
      `() => { const c = document.querySelector('#list .card .content'); return c && c.textContent === ${JSON.stringify(text)} && document.getElementById('count-all').textContent === '${base + r + 1}'; }`,
    );
    capture.push(ms);
    await settle(page);
  }

  const search = [];
  for (let r = 0; r < RUNS; r++) {
    const word = WORDS[r];
    await page.fill('#search', word.slice(0, -1));
    await page.waitForTimeout(400);
    await settle(page);
    // The last keystroke: the word's final letter.
    const ms = await timed(
      page,
      `const s = document.getElementById('search'); s.value = ${JSON.stringify(word)}; s.dispatchEvent(new Event('input', { bubbles: true }));`,
      `() => { const m = document.querySelector('#list mark.hl'); const bar = document.querySelector('#search-bar .schip.on');
               return m && m.textContent.toLowerCase() === ${JSON.stringify(word)} && bar !== null; }`,
    );
    search.push(ms);
    await settle(page);
  }
  const fmt = (xs) => xs.map((x) => x.toFixed(0)).join(', ');
  console.log(`capture Enter -> first page drawn: runs ${fmt(capture)} ms; median ${median(capture).toFixed(0)} ms`);
  console.log(
    `search keystroke -> results drawn: runs ${fmt(search)} ms; median ${median(search).toFixed(0)} ms ` +
      `(${(median(search) - 120).toFixed(0)} ms beyond the 120 ms delay)`,
  );
  await page.context().close();
} finally {
  await app.stop();
  await browser.close();
}

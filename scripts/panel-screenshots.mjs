// Screenshots of the settings panel and of the quick-capture page, in light
// and dark, Chinese and English.
//
//   FERROWYN_HARNESS=build/tests/ferrowyn-harness \
//   FERROWYN_NODE_MODULES=build/browser-deps/node_modules node scripts/panel-screenshots.mjs OUT_DIR
import { mkdirSync } from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { launchBrowser, startHarness, openMain, settle, PNG_BASE64 } from '../tests/browser/support.js';

const out = process.argv[2] || 'screenshots';
mkdirSync(out, { recursive: true });

// The connection test goes to a model server on the loopback interface only.
const server = http.createServer((req, res) => {
  req.resume();
  req.on('end', () => {
    res.writeHead(200, { 'content-type': 'application/json' });
    res.end(JSON.stringify({ choices: [{ message: { role: 'assistant', content: 'OK' } }] }));
  });
});
await new Promise((r) => server.listen(0, '127.0.0.1', r));

const browser = await launchBrowser();
const app = await startHarness();
try {
  for (const name of ['产品灵感', 'Reading notes', '周末厨房']) {
    const a = await app.call('create_asset', { name });
    await app.call('add_fragment', { content: name + ' #seed', tags: ['seed'], assetId: a.id });
  }
  await app.call('set_lock_password', { new: 'secret', current: null });
  await app.call('set_hotkey', { accel: 'CmdOrCtrl+Alt+Space' });
  await app.call('set_ai_config', {
    config: {
      enabled: true,
      provider: 'local',
      deepseek_api_key: 'sk-0123456789abcdef',
      deepseek_model: '',
      local_base_url: `http://127.0.0.1:${server.address().port}/v1`,
      local_model: 'qwen2.5:3b',
    },
  });

  for (const [lang, locale] of [['zh', 'zh-CN'], ['en', 'en-US']]) {
    for (const theme of ['light', 'dark']) {
      const page = await openMain(browser, app, { locale, colorScheme: theme });
      await page.setViewportSize({ width: 1060, height: 720 });
      await page.click('#settings-btn');
      await page.waitForSelector('#settings-overlay:not([hidden])');
      await settle(page);
      await page.screenshot({ path: path.join(out, `settings-${lang}-${theme}-top.png`) });
      await page.$eval('.settings-body', (b) => (b.scrollTop = b.scrollHeight));
      await page.click('#ai-test');
      await page.waitForSelector('#ai-status.ok');
      await page.screenshot({ path: path.join(out, `settings-${lang}-${theme}-bottom.png`) });
      await page.context().close();

      const context = await browser.newContext({ locale, colorScheme: theme, viewport: { width: 540, height: 220 } });
      const quick = await context.newPage();
      await quick.goto(app.url + 'quick.html');
      await quick.waitForFunction(() => document.activeElement.id === 'quick-input');
      const png = Buffer.from(PNG_BASE64, 'base64');
      await quick.setInputFiles('#quick-file', [
        { name: 'a.png', mimeType: 'image/png', buffer: png },
        { name: 'b.png', mimeType: 'image/png', buffer: png },
      ]);
      await quick.waitForFunction(() => document.querySelectorAll('#quick-atts .qa').length === 2);
      await quick.screenshot({ path: path.join(out, `quick-${lang}-${theme}-empty.png`) });
      await quick.fill('#quick-input', lang === 'zh' ? '地铁上想到：会议纪要自动拆成待办 #效率 #产品' : 'Meeting notes could split into to-dos #productivity #idea');
      await quick.screenshot({ path: path.join(out, `quick-${lang}-${theme}-typed.png`) });
      await context.close();
    }
  }
  console.log('screenshots in ' + path.resolve(out));
} finally {
  await app.stop();
  await browser.close();
  server.close();
}

// Screenshots of the main page with a realistic collection, in light and dark,
// Chinese and English.
//
//   FERROWYN_HARNESS=build/tests/ferrowyn-harness \
//   FERROWYN_NODE_MODULES=build/browser-deps/node_modules node scripts/screenshots.mjs OUT_DIR
import { execFileSync } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import zlib from 'node:zlib';
import { launchBrowser, startHarness, openMain, settle } from '../tests/browser/support.js';

const out = process.argv[2] || 'screenshots';
mkdirSync(out, { recursive: true });

// A small PNG: a diagonal blend between two colours.
function png(w, h, [r1, g1, b1], [r2, g2, b2]) {
  const rows = [];
  for (let y = 0; y < h; y++) {
    const row = Buffer.alloc(1 + w * 3);
    for (let x = 0; x < w; x++) {
      const t = (x + y) / (w + h - 2);
      row[1 + x * 3] = Math.round(r1 + (r2 - r1) * t);
      row[2 + x * 3] = Math.round(g1 + (g2 - g1) * t);
      row[3 + x * 3] = Math.round(b1 + (b2 - b1) * t);
    }
    rows.push(row);
  }
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (buf) => {
    let c = 0xffffffff;
    for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type), data]);
    const sum = Buffer.alloc(4);
    sum.writeUInt32BE(crc(body));
    return Buffer.concat([len, body, sum]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(w, 0);
  ihdr.writeUInt32BE(h, 4);
  ihdr[8] = 8;
  ihdr[9] = 2;
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr),
    chunk('IDAT', zlib.deflateSync(Buffer.concat(rows))),
    chunk('IEND', Buffer.alloc(0)),
  ]).toString('base64');
}

async function seedCollection(app) {
  const assets = {};
  for (const name of ['产品灵感', 'Reading notes', '周末厨房', '私人日记']) assets[name] = await app.call('create_asset', { name });
  const image = async (a, b) => app.call('save_attachment', { data: png(120, 120, a, b), ext: 'png' });
  const items = [
    ['把"稍后读"做成每周一封的邮件摘要，减少收藏夹堆积 #阅读 #产品', '产品灵感', 'https://www.example.com/read-later-digest'],
    ['Atomic notes work best when each one answers a single question. #zettelkasten #writing', 'Reading notes', 'https://notes.example.org/atomic-notes'],
    ['番茄炒蛋先炒蛋再炒番茄，最后合锅——蛋更嫩 #家常菜', '周末厨房', null, [[232, 96, 76], [250, 196, 92]]],
    ['A calm interface is mostly about what you leave out. #design', null, 'https://www.youtube.com/watch?v=calm-ui'],
    ['今天在地铁上想到：会议纪要可以自动拆成待办 #效率 #产品', '产品灵感', null],
    ['Slow reading: one chapter a day, one paragraph of notes. #habit', 'Reading notes', null],
    ['周六去菜市场买了新鲜的笋，试试油焖笋 #时令 #家常菜', '周末厨房', 'https://img.example.com/bamboo-shoots.jpg', [[120, 170, 90], [230, 220, 150]]],
    ['随手记：把灵感先放进收集箱，周末再统一归类。', null, null],
    ['The best tools fade into the background. #design #tools', null, 'https://blog.example.net/fade'],
    ['给家里的植物做一个浇水提醒，按季节调整频率 #生活', null, null, [[70, 120, 160], [170, 210, 230]]],
    ['小时候的夏天', '私人日记', null],
    ['Reading list: "The Design of Everyday Things", chapter 3 on constraints. #books', 'Reading notes', 'https://books.example.com/everyday-things'],
    ['用户访谈里反复出现"找不到上次的想法"——搜索要更快 #产品 #搜索', '产品灵感', null],
    ['冬天的汤：萝卜、排骨、一点胡椒 #汤 #家常菜', '周末厨房', null],
    ['Idea: a hotkey that captures the selected text with its source link. #capture', '产品灵感', 'https://example.com/hotkey-capture'],
    ['深夜的一点想法，只写给自己看', '私人日记', null],
    ['Photos from the exhibition — the lighting was the real subject. #photography', null, null, [[40, 40, 60], [200, 160, 110]]],
    ['写作时先写结论，再补论据，节省一半时间 #写作', 'Reading notes', null],
    ['周末试做了酸面包，第二次比第一次好很多，发酵时间要够长，室温低的时候可以放进烤箱里开小灯保温，第二天早上再整形。下次试试加一点全麦粉。 #烘焙', '周末厨房', 'https://www.bilibili.com/video/sourdough'],
    ['Weekly review: archive what is done, star what still matters. #review #habit', null, null],
  ];
  const made = [];
  for (const [content, asset, link, colours] of items) {
    const args = { content, tags: [...new Set([...content.matchAll(/#([^\s#]+)/g)].map((m) => m[1]))] };
    if (asset) args.assetId = assets[asset].id;
    if (link) {
      args.sourceUrl = link;
      args.sourceType = /youtube|bilibili/.test(link) ? 'video' : /\.(jpg|png)$/.test(link) ? 'image' : 'article';
    }
    if (colours) args.attachments = [await image(...colours)];
    made.push(await app.call('add_fragment', args));
  }
  await app.call('update_asset_summary', {
    id: assets['产品灵感'].id,
    summary: '围绕"收集—整理—回顾"的小工具：自动摘要、待办拆分和更快的搜索。',
  });
  await app.call('set_lock_password', { new: 'secret', current: null });
  await app.call('set_asset_locked', { id: assets['私人日记'].id, locked: true });

  // Spread the creation times over the last days so the cards read like a
  // collection grown over time.
  const db = path.join(await app.call('data_root'), 'ferrowyn.db');
  const now = Date.now();
  const stamps = [3, 40, 95, 200, 330, 1500, 1600, 2900, 3000, 4300, 5800, 7000, 9000, 11000, 14000, 20000, 30000, 45000, 60000, 80000];
  const sql = made
    .map((f, i) => {
      const d = new Date(now - stamps[made.length - 1 - i] * 60 * 1000);
      const off = -d.getTimezoneOffset();
      const two = (n) => String(Math.abs(n)).padStart(2, '0');
      const text =
        `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())}T${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}` +
        `${off < 0 ? '-' : '+'}${two(Math.trunc(off / 60))}:${two(off % 60)}`;
      return `UPDATE fragments SET created_at = '${text}', updated_at = '${text}' WHERE id = ${Number(f.id)};`;
    })
    .join('\n');
  execFileSync('sqlite3', [db], { input: sql });
  return assets;
}

const browser = await launchBrowser();
const app = await startHarness();
try {
  const assets = await seedCollection(app);
  const shots = [
    ['zh-light-inbox', 'zh-CN', 'light', async () => {}],
    ['zh-dark-asset', 'zh-CN', 'dark', async (page) => page.click(`.nav-item[data-filter="asset:${assets['产品灵感'].id}"]`)],
    ['en-light-search', 'en-US', 'light', async (page) => page.fill('#search', 'design')],
    ['en-dark-inbox', 'en-US', 'dark', async () => {}],
    ['zh-light-locked', 'zh-CN', 'light', async (page) => page.click(`.nav-item[data-filter="asset:${assets['私人日记'].id}"]`)],
    ['en-dark-password', 'en-US', 'dark', async (page) => {
      await page.click(`.nav-item[data-filter="asset:${assets['私人日记'].id}"]`);
      await settle(page);
      await page.click('.locked-card .unlock-btn');
      await page.fill('#pw-input', 'secret');
    }],
  ];
  for (const [name, locale, theme, act] of shots) {
    const page = await openMain(browser, app, { locale, storage: { 'fw-theme': theme } });
    await act(page);
    await page.waitForTimeout(300);
    await settle(page);
    await page.waitForFunction(() => [...document.querySelectorAll('.card-atts img')].every((i) => i.complete && i.src));
    await page.screenshot({ path: path.join(out, name + '.png') });
    await page.context().close();
  }
  console.log('screenshots in ' + out);
} finally {
  await app.stop();
  await browser.close();
}

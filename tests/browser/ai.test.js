// AI suggestions on cards and the AI summary of an asset, against a small
// OpenAI-compatible server on the loopback interface.
import { describe, it, before, after, beforeEach, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { launchBrowser, useApp, eventually, settle, texts, seed, enableAi } from './support.js';

let browser;
let server;
let port;
// Each request takes the next answer; a function answer gets the request body.
const answers = [];
const requests = [];
let gate = null;

before(async () => {
  browser = await launchBrowser();
  server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (c) => (body += c));
    req.on('end', async () => {
      const parsed = JSON.parse(body);
      requests.push({ url: req.url, body: parsed });
      if (gate) await gate;
      const next = answers.shift();
      const content = typeof next === 'function' ? next(parsed) : next;
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify({ choices: [{ message: { role: 'assistant', content } }] }));
    });
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  port = server.address().port;
});
after(async () => {
  await browser.close();
  await new Promise((r) => server.close(r));
});

describe('AI suggestions', () => {
  const fx = useApp(() => browser);
  let frag;
  beforeEach(() => {
    answers.length = 0;
    requests.length = 0;
    gate = null;
    return fx.setup({
      before: async (app) => {
        await enableAi(app, `http://127.0.0.1:${port}/v1`);
        await app.call('create_asset', { name: 'Cooking' });
        [frag] = await seed(app, [{ content: 'bread #baking tips', tags: ['baking'] }]);
      },
    });
  });
  afterEach(() => fx.teardown());

  const card = () => `#list .card[data-id="${frag.id}"]`;

  it('accepting a suggestion merges the tags and creates the missing asset', async () => {
    const { page, app } = fx.state;
    let release;
    gate = new Promise((r) => (release = r));
    answers.push('Sure: ```json\n{"tags":["baking","面包"],"asset":"Bakery"}\n```');
    await page.click(`${card()} .ai-btn`);
    await page.waitForSelector(`${card()} .ai-suggest .thinking`);
    assert.equal(await page.textContent(`${card()} .ai-suggest`), 'AI 思考中…');
    // The suggestion box stands right after the content.
    assert.equal(await page.$eval(`${card()} .content-wrap`, (e) => e.nextElementSibling.className), 'ai-suggest');
    release();
    await page.waitForSelector(`${card()} [data-acc]`);
    assert.deepEqual(await texts(page, `${card()} .pill-ai`), ['baking', '面包']);
    assert.equal(await page.textContent(`${card()} .ai-sg-asset`), '归入：Bakery');
    const sent = await eventually(async () => requests[0], 'request');
    assert.equal(sent.url, '/v1/chat/completions');
    assert.match(sent.body.messages[1].content, /已有想法资产：Cooking\n\n想法内容：\nbread #baking tips/);

    await page.click(`${card()} [data-acc]`);
    await page.waitForSelector('#toast.ok:not([hidden])');
    assert.equal(await page.textContent('#toast'), '已采纳 AI 建议');
    const assets = await app.call('list_assets');
    const bakery = assets.find((a) => a.name === 'Bakery');
    assert.ok(bakery, 'asset created');
    const f = (await app.call('list_fragments', { filter: '__all' }))[0];
    assert.deepEqual(f.tags, ['baking', '面包']);
    assert.equal(f.asset_id, bakery.id);
    assert.equal(f.content, 'bread #baking tips');
    assert.equal(await page.$$eval('.ai-suggest', (l) => l.length), 0);
  });

  it('files into an existing asset by its exact name only', async () => {
    const { page, app } = fx.state;
    const cases = [
      // [suggested name, asset count afterwards]
      ['Cooking', 1],
      ['cooking', 2],
    ];
    for (const [name, count] of cases) {
      answers.push(JSON.stringify({ tags: [], asset: name }));
      await page.click(`${card()} .ai-btn`);
      await page.click(`${card()} [data-acc]`);
      await page.waitForSelector('#toast.ok:not([hidden])');
      await settle(page);
      const assets = await app.call('list_assets');
      assert.equal(assets.length, count, name);
      const f = (await app.call('list_fragments', { filter: '__all' }))[0];
      assert.equal(f.asset_name, name);
      await page.evaluate(() => (document.getElementById('toast').hidden = true));
    }
  });

  it('a suggestion without tags or asset keeps the tags; ignore sends nothing', async () => {
    const { page, app } = fx.state;
    answers.push('{"tags":[],"asset":null}');
    await page.click(`${card()} .ai-btn`);
    await page.waitForSelector(`${card()} [data-ign]`);
    assert.equal(await page.textContent(`${card()} .ai-sg-row`), '暂无标签建议 暂无归类建议');
    await page.click(`${card()} [data-ign]`);
    assert.equal(await page.$$eval('.ai-suggest', (l) => l.length), 0);
    const before = (await app.call('list_fragments', { filter: '__all' }))[0];
    assert.equal(before.updated_at, frag.updated_at);

    answers.push('{"tags":[],"asset":null}');
    await page.click(`${card()} .ai-btn`);
    await page.click(`${card()} [data-acc]`);
    await page.waitForSelector('#toast.ok:not([hidden])');
    const f = (await app.call('list_fragments', { filter: '__all' }))[0];
    assert.deepEqual(f.tags, ['baking']);
    assert.equal(f.asset_id, null);
    assert.equal((await app.call('list_assets')).length, 1);
  });

  it('a failure shows the error text in the box, as text', async () => {
    const { page } = fx.state;
    answers.push('<img src=x onerror="window.__xss=1"> no json here');
    await page.click(`${card()} .ai-btn`);
    await page.waitForSelector(`${card()} .ai-sg-row.err`);
    assert.equal(
      await page.textContent(`${card()} .ai-sg-row.err`),
      'AI 返回无法解析：<img src=x onerror="window.__xss=1"> no json here',
    );
    assert.equal(await page.evaluate(() => window.__xss), undefined);
    await page.click(`${card()} [data-close]`);
    assert.equal(await page.$$eval('.ai-suggest', (l) => l.length), 0);
  });
});

describe('AI summary', () => {
  const fx = useApp(() => browser);
  let asset;
  let empty;
  beforeEach(() => {
    answers.length = 0;
    requests.length = 0;
    gate = null;
    return fx.setup({
      before: async (app) => {
        await enableAi(app, `http://127.0.0.1:${port}/v1`);
        empty = await app.call('create_asset', { name: 'Empty' });
        asset = await app.call('create_asset', { name: 'Trips' });
        await seed(app, [{ content: 'Kyoto in spring', assetId: asset.id }]);
      },
    });
  });
  afterEach(() => fx.teardown());

  it('writes the generated summary into the box and stores it', async () => {
    const { page, app } = fx.state;
    await page.click(`.nav-item[data-filter="asset:${asset.id}"]`);
    await settle(page);
    assert.equal(await page.isVisible('#asset-ai-summary'), true);
    let release;
    gate = new Promise((r) => (release = r));
    answers.push('Spring travel plans.');
    await page.click('#asset-ai-summary');
    await eventually(async () => (await page.textContent('#asset-ai-summary')) === '生成中…', 'generating');
    assert.equal(await page.isDisabled('#asset-ai-summary'), true);
    release();
    await page.waitForSelector('#toast.ok:not([hidden])');
    assert.equal(await page.textContent('#toast'), '已生成主题摘要');
    assert.equal(await page.inputValue('#asset-summary'), 'Spring travel plans.');
    assert.equal((await app.call('list_assets')).find((a) => a.id === asset.id).summary, 'Spring travel plans.');
    assert.equal(await page.textContent('#asset-ai-summary'), 'AI 生成摘要');
    assert.equal(await page.isDisabled('#asset-ai-summary'), false);
  });

  it('an asset without fragments shows the error and keeps its summary', async () => {
    const { page, app } = fx.state;
    await app.call('update_asset_summary', { id: empty.id, summary: 'kept' });
    await page.reload();
    await settle(page);
    await page.click(`.nav-item[data-filter="asset:${empty.id}"]`);
    await settle(page);
    await page.click('#asset-ai-summary');
    await page.waitForSelector('#toast.error:not([hidden])');
    assert.equal(await page.textContent('#toast'), '这个想法资产下还没有碎片');
    assert.equal(await page.inputValue('#asset-summary'), 'kept');
    assert.equal(requests.length, 0);
  });
});

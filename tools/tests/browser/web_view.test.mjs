// The web view as a person sees it, in Debian's Chromium: the live page
// follows a monitor to its end, and plot's HTML opens from a file and zooms.
// ZORVANE_TOOL names the tool; ZORVANE_SCREENSHOT, if set, is where the live
// page's picture goes (docs/web-view.png is one).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import http from 'node:http';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { createRequire } from 'node:module';

// require, not import: it finds the package through NODE_PATH in the build tree.
const puppeteer = createRequire(import.meta.url)('puppeteer-core');

const TOOL = process.env.ZORVANE_TOOL || 'zorvane';
const CHROMIUM = process.env.ZORVANE_CHROMIUM || '/usr/bin/chromium';
const DATA = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'data');
const scratch = mkdtempSync(path.join(tmpdir(), 'zorvane-web-'));
let browser;

before(async () => {
  browser = await puppeteer.launch({
    executablePath: CHROMIUM,
    userDataDir: path.join(scratch, 'profile'), // new and empty
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
});

after(async () => {
  await browser?.close();
  rmSync(scratch, { recursive: true, force: true });
});

// The first line a process writes on one of its streams.
function firstLine(stream) {
  return new Promise((resolve, reject) => {
    let text = '';
    const onData = (chunk) => {
      text += chunk;
      const end = text.indexOf('\n');
      if (end >= 0) {
        stream.off('data', onData);
        resolve(text.slice(0, end));
      }
    };
    stream.setEncoding('utf8');
    stream.on('data', onData);
    stream.on('end', () => reject(new Error(`no line, only "${text}"`)));
  });
}

function collect(stream) {
  let text = '';
  stream.setEncoding('utf8');
  stream.on('data', (chunk) => { text += chunk; });
  return () => text;
}

// Whether a canvas has anything on it but the background.
async function drawnPixels(page) {
  return page.evaluate(() => {
    let drawn = 0;
    for (const canvas of document.querySelectorAll('#chart canvas')) {
      const { data } = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height);
      for (let k = 3; k < data.length; k += 4) if (data[k] !== 0) drawn++;
    }
    return drawn;
  });
}

test('the live page follows the monitor, shows its last frame and says when it ended', async () => {
  const sim = spawn(TOOL, ['simulate', '--pty', '--rate', '200', '--numbered']);
  try {
    const port = (await firstLine(sim.stdout)).trim();
    const monitor = spawn(TOOL, ['monitor', '--port', port, '--json', '--web', '0', '--seconds', '5']);
    const out = collect(monitor.stdout);
    const url = (await firstLine(monitor.stderr)).match(/live view at (http\S+)/)[1];
    const ended = new Promise((resolve) => monitor.on('exit', resolve));
    const page = await browser.newPage();
    await page.setViewport({ width: 1100, height: 820 });
    await page.goto(url);
    await page.waitForFunction(() => document.querySelector('#state').textContent === 'live');
    const startRedraws = await page.evaluate(() => window.zorvane.redraws());
    const startTime = Date.now();
    await page.waitForFunction(() => document.querySelector('#state').className === 'ended',
      { timeout: 30000 });
    const redrawRate = (await page.evaluate(() => window.zorvane.redraws()) - startRedraws) /
      ((Date.now() - startTime) / 1000);
    assert.equal(await ended, 0);
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));

    const lines = out().trim().split('\n').map((l) => JSON.parse(l));
    const last = lines[lines.length - 1];
    const shown = await page.$$eval('#valuenumbers td', (cells) => cells.map((c) => Number(c.textContent)));
    assert.deepEqual(shown, last.values);
    assert.equal(await page.$eval('#frames', (e) => e.textContent), String(last.number));
    assert.match(await page.$eval('#state', (e) => e.textContent), new RegExp(`ended: ${last.number} frames`));
    assert.ok(await drawnPixels(page) > 1000, 'the chart is blank');
    assert.ok(redrawRate <= 35, `${redrawRate} redraws a second`);
    if (process.env.ZORVANE_SCREENSHOT) await page.screenshot({ path: process.env.ZORVANE_SCREENSHOT });
    await page.close();
  } finally {
    sim.kill('SIGTERM');
  }
});

test('plot -o FILE.html opens from a file with every frame and zooms to a stretch', async () => {
  const html = path.join(scratch, 'session.html');
  execFileSync(TOOL, ['plot', path.join(DATA, 'capture.jsonl'), '-o', html]);
  const frames = execFileSync('wc', ['-l', path.join(DATA, 'capture.jsonl')]).toString();
  const page = await browser.newPage();
  const requests = [];
  page.on('request', (r) => requests.push(r.url()));
  await page.setViewport({ width: 1100, height: 820 });
  await page.goto('file://' + html);
  await page.waitForFunction(() => window.zorvane && window.zorvane.graph());
  assert.deepEqual(requests.filter((u) => !u.startsWith('file:')), []); // everything inline
  const rows = await page.evaluate(() => window.zorvane.graph().numRows());
  assert.ok(rows > 0 && rows <= Number(frames.trim().split(' ')[0]));
  assert.ok(await drawnPixels(page) > 1000, 'the chart is blank');
  const full = await page.evaluate(() => window.zorvane.graph().xAxisRange());
  // Drag across a tenth of the chart, as a person zooms.
  const box = await (await page.$('#chart')).boundingBox();
  const y = box.y + box.height / 2;
  await page.mouse.move(box.x + box.width * 0.4, y);
  await page.mouse.down();
  await page.mouse.move(box.x + box.width * 0.45, y, { steps: 5 });
  await page.mouse.move(box.x + box.width * 0.5, y, { steps: 5 });
  await page.mouse.up();
  const zoomed = await page.evaluate(() => window.zorvane.graph().xAxisRange());
  assert.ok(zoomed[1] - zoomed[0] < (full[1] - full[0]) / 4, `${zoomed} within ${full}`);
  await page.close();
});

test('plot -o FILE.html breaks its lines where frames were dropped and says so', async () => {
  const lines = path.join(scratch, 'dropped.jsonl');
  const line = (n) => JSON.stringify({ number: n, time: n / 50, values: [n, 1, 2, 3, 4, 5, 6], table: null });
  const numbers = [...Array(20).keys()].map((k) => k + 1).concat([...Array(20).keys()].map((k) => k + 121));
  writeFileSync(lines, numbers.map(line).join('\n') + '\n');
  const html = path.join(scratch, 'dropped.html');
  execFileSync(TOOL, ['plot', lines, '-o', html]);
  const page = await browser.newPage();
  await page.goto('file://' + html);
  await page.waitForFunction(() => window.zorvane && window.zorvane.graph());
  const rows = await page.evaluate(() => window.zorvane.graph().file_);
  const gaps = rows.filter((r) => r[1] === null).map((r) => r[0]);
  assert.equal(gaps.length, 1, `gaps at ${gaps}`);
  assert.ok(gaps[0] > 20 / 50 && gaps[0] < 121 / 50, `a gap at ${gaps[0]}`);
  assert.match(await page.$eval('#state', (e) => e.textContent), /100 frames dropped/);
  await page.close();
});

// A stream with a stretch this page missed: the page asks the monitor for
// its page and scripts, then follows a stream written here that says 100
// frames were lost, as the monitor says to a client that fell behind.
test('frames the page missed are a gap in its lines and a count, not a line across', async () => {
  const sim = spawn(TOOL, ['simulate', '--pty', '--rate', '50']);
  const port = (await firstLine(sim.stdout)).trim();
  const monitor = spawn(TOOL, ['monitor', '--port', port, '--json', '--web', '0', '--seconds', '30']);
  const url = (await firstLine(monitor.stderr)).match(/live view at (http\S+)/)[1];
  const get = async (p) => (await fetch(new URL(p, url))).text();
  const assets = { '/': await get('/'), '/dygraph.js': await get('/dygraph.js'), '/dygraph.css': await get('/dygraph.css') };
  monitor.kill('SIGINT');
  sim.kill('SIGTERM');
  const frame = (n) => `id: ${n}\ndata: ${JSON.stringify({ number: n, time: n / 100, values: [n, 1, 2, 3, 4, 5, 6], table: null })}\n\n`;
  const server = http.createServer((req, res) => {
    if (req.url !== '/frames') {
      res.writeHead(200, { 'Content-Type': req.url === '/' ? 'text/html' : req.url.endsWith('.js') ? 'text/javascript' : 'text/css' });
      res.end(assets[req.url]);
      return;
    }
    res.writeHead(200, { 'Content-Type': 'text/event-stream' });
    let text = '';
    for (let n = 1; n <= 50; n++) text += frame(n);
    text += 'event: lost\ndata: {"frames":100}\n\n';
    for (let n = 151; n <= 200; n++) text += frame(n);
    res.end(text + 'event: end\ndata: {"frames":200,"dropped":0}\n\n');
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  try {
    const page = await browser.newPage();
    await page.goto(`http://127.0.0.1:${server.address().port}/`);
    await page.waitForFunction(() => document.querySelector('#state').className === 'ended');
    await page.waitForFunction(() => window.zorvane.graph().numRows() > 2);
    assert.equal(await page.$eval('#missed', (e) => e.textContent), '100');
    const rows = await page.evaluate(() => window.zorvane.graph().file_);
    const gaps = rows.filter((r) => r[1] === null).map((r) => r[0]);
    assert.ok(gaps.length >= 1 && gaps.every((x) => x >= 0.5 && x <= 1.51), `gaps at ${gaps}`);
    const before = rows.filter((r) => r[1] !== null && r[0] <= 0.5);
    const after = rows.filter((r) => r[1] !== null && r[0] >= 1.51);
    assert.ok(before.length > 0 && after.length > 0);
    await page.close();
  } finally {
    server.close();
  }
});

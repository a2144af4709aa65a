// The web view as a person sees it, in Debian's Chromium: the live page
// follows a monitor to its end, and plot's HTML opens from a file and zooms.
// ZORVANE_TOOL names the tool; ZORVANE_SCREENSHOT, if set, is where the live
// page's picture goes (docs/web-view.png is one).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import http from 'node:http';
import { copyFileSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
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

// A tab whose waits allow for a machine busy with the whole suite and more:
// each waits on what the page reports, however long that takes.
async function openPage() {
  const page = await browser.newPage();
  page.setDefaultTimeout(180000);
  return page;
}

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

// The page and its scripts as a monitor serves them, asked of one once.
let assetsOnce;
async function monitorAssets() {
  if (assetsOnce) return assetsOnce;
  const sim = spawn(TOOL, ['simulate', '--pty', '--rate', '50']);
  try {
    const port = (await firstLine(sim.stdout)).trim();
    const monitor = spawn(TOOL, ['monitor', '--port', port, '--json', '--web', '0', '--seconds', '60']);
    monitor.stdout.resume();
    const ended = new Promise((resolve) => monitor.on('exit', resolve));
    const url = (await firstLine(monitor.stderr)).match(/live view at (http\S+)/)[1];
    const get = async (p) => (await fetch(new URL(p, url))).text();
    assetsOnce = { '/': await get('/'), '/dygraph.js': await get('/dygraph.js'), '/dygraph.css': await get('/dygraph.css') };
    monitor.kill('SIGINT');
    await ended;
  } finally {
    sim.kill('SIGTERM');
  }
  return assetsOnce;
}

// A server of the monitor's page whose /frames is written by `stream(res)`.
async function streamServer(stream) {
  const assets = await monitorAssets();
  const server = http.createServer((req, res) => {
    if (req.url !== '/frames') {
      if (!assets[req.url]) { res.writeHead(404); res.end(); return; }
      res.writeHead(200, { 'Content-Type': req.url === '/' ? 'text/html' : req.url.endsWith('.js') ? 'text/javascript' : 'text/css' });
      res.end(req.method === 'HEAD' ? undefined : assets[req.url]);
      return;
    }
    res.writeHead(200, { 'Content-Type': 'text/event-stream' });
    stream(res, server);
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return server;
}

// The frames of a run at `rate` frames/s for `seconds`, as the monitor's
// JSON lines: each value a different function of time, a spike now and then.
function syntheticFrames(rate, seconds) {
  const frames = [];
  for (let n = 1; n <= rate * seconds; n++) {
    const t = n / rate;
    const values = [0, 1, 2, 3, 4, 5, 6].map((k) => Math.round(2000 + 1500 * Math.sin(t * (k + 1) / 3)));
    if (n % 997 === 0) values[n % 7] = 65000;
    frames.push({ number: n, time: Number(t.toFixed(6)), offset: 20 * n, values, table: null });
  }
  return frames;
}

const event = (f) => `id: ${f.number}\ndata: ${JSON.stringify(f)}\n\n`;

test('the live page follows the monitor, shows its last frame and says when it ended', async () => {
  const sim = spawn(TOOL, ['simulate', '--pty', '--rate', '200', '--numbered']);
  try {
    const port = (await firstLine(sim.stdout)).trim();
    const monitor = spawn(TOOL, ['monitor', '--port', port, '--json', '--web', '0', '--seconds', '600']);
    const out = collect(monitor.stdout);
    const url = (await firstLine(monitor.stderr)).match(/live view at (http\S+)/)[1];
    const ended = new Promise((resolve) => monitor.on('exit', resolve));
    const page = await openPage();
    await page.setViewport({ width: 1100, height: 820 });
    await page.goto(url);
    // The monitor is stopped once the page has followed it for 1,000 frames,
    // however long a busy machine takes to get there; then the page says it ended.
    await page.waitForFunction(() => document.querySelector('#state').textContent === 'live' &&
      Number(document.querySelector('#frames').textContent) >= 1000);
    monitor.kill('SIGINT');
    await page.waitForFunction(() => document.querySelector('#state').className === 'ended');
    assert.equal(await ended, 0);
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));

    const lines = out().trim().split('\n').map((l) => JSON.parse(l));
    const last = lines[lines.length - 1];
    const shown = await page.$$eval('#valuenumbers td', (cells) => cells.map((c) => Number(c.textContent)));
    assert.deepEqual(shown, last.values);
    assert.equal(await page.$eval('#frames', (e) => e.textContent), String(last.number));
    assert.match(await page.$eval('#state', (e) => e.textContent), new RegExp(`ended: ${last.number} frames`));
    assert.ok(await drawnPixels(page) > 1000, 'the chart is blank');
    const gap = await page.evaluate(() => window.zorvane.shortestRedrawGap());
    assert.ok(gap >= 99, `redraws ${gap} ms apart`); // 10 a second at most
    // The header says which port, at what baud, since when.
    assert.match(await page.$eval('#about', (e) => e.textContent),
      new RegExp(`^on ${port.replace(/[/]/g, '\\/')} at 115200 baud, since \\d\\d:\\d\\d:\\d\\d`));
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
  const page = await openPage();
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
  const page = await openPage();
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
    const page = await openPage();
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

// What the page draws, as buckets of time: {width, rows: [[x, [low, last, high] x 7] | [x, null x 7]]}.
const drawnBuckets = (page) => page.evaluate(() => window.zorvane.buckets());

test('frames are drawn at their own times: live at 2,000 frames/s on a slowed browser, as plot draws them', async () => {
  // 30 s at 2,000 frames/s: the first 20 s at once (the history a page is
  // sent on connect), the rest in bursts of uneven size while the browser
  // runs at a quarter of its speed, so it redraws seldom.
  const frames = syntheticFrames(2000, 30);
  const server = await streamServer(async (res) => {
    let n = 0;
    res.write(frames.slice(0, 40000).map(event).join(''));
    n = 40000;
    while (n < frames.length) {
      const size = 1 + Math.floor(Math.random() * 700);
      res.write(frames.slice(n, n + size).map(event).join(''));
      n += size;
      await new Promise((r) => setTimeout(r, 5));
    }
    res.end(`event: end\ndata: {"frames":${frames.length},"dropped":0}\n\n`);
  });
  const lines = path.join(scratch, 'fast.jsonl');
  writeFileSync(lines, frames.map((f) => JSON.stringify(f)).join('\n') + '\n');
  const html = path.join(scratch, 'fast.html');
  execFileSync(TOOL, ['plot', lines, '-o', html]);
  try {
    const live = await openPage();
    await live.setViewport({ width: 1100, height: 820 });
    const cdp = await live.createCDPSession();
    await cdp.send('Emulation.setCPUThrottlingRate', { rate: 4 });
    await live.goto(`http://127.0.0.1:${server.address().port}/`);
    await live.waitForFunction(() => document.querySelector('#state').className === 'ended', { timeout: 180000 });
    await live.waitForFunction((n) => document.querySelector('#frames').textContent === String(n), {}, frames.length);
    const drawnLive = await drawnBuckets(live);
    await live.close();

    const recorded = await openPage();
    await recorded.setViewport({ width: 1100, height: 820 });
    await recorded.goto('file://' + html);
    await recorded.waitForFunction(() => window.zorvane && window.zorvane.graph());
    const drawnRecorded = await drawnBuckets(recorded);
    await recorded.close();

    // Each bucket is a span of at most a pixel column, and holds the frames of that span.
    assert.ok(drawnLive.width <= 30 / 500 && drawnLive.width >= 30 / 1100, `buckets of ${drawnLive.width} s`);
    const expected = new Map();
    for (const f of frames) {
      const i = Math.floor(f.time / drawnLive.width);
      const b = expected.get(i) || { low: [...f.values], high: [...f.values] };
      f.values.forEach((v, k) => { b.low[k] = Math.min(b.low[k], v); b.high[k] = Math.max(b.high[k], v); });
      expected.set(i, b);
    }
    assert.equal(drawnLive.rows.length, expected.size);
    for (const row of drawnLive.rows) {
      const b = expected.get(Math.floor(row[0] / drawnLive.width));
      assert.ok(b, `a bucket at ${row[0]} s that no frame fell in`);
      assert.deepEqual(row.slice(1).map((v) => v[0]), b.low);
      assert.deepEqual(row.slice(1).map((v) => v[2]), b.high);
    }
    // And plot's page of the same frames draws the very same buckets.
    assert.deepEqual(drawnRecorded, drawnLive);
  } finally {
    server.close();
  }
});

test('the 30 s sent on connect is drawn across the chart at its times, not as one band', async () => {
  const sim = spawn(TOOL, ['simulate', '--pty', '--rate', '2000', '--numbered']);
  try {
    const port = (await firstLine(sim.stdout)).trim();
    const monitor = spawn(TOOL, ['monitor', '--port', port, '--json', '--web', '0', '--seconds', '300']);
    const ended = new Promise((resolve) => monitor.on('close', resolve)); // its output all read
    const url = (await firstLine(monitor.stderr)).match(/live view at (http\S+)/)[1];
    // Every frame's time and first value, as the monitor writes them; the
    // page opens after three seconds of frames on the monitor's own clock.
    const written = [];
    await new Promise((resolve) => {
      let text = '';
      monitor.stdout.setEncoding('utf8');
      monitor.stdout.on('data', (chunk) => {
        const lines = (text + chunk).split('\n');
        text = lines.pop();
        for (const line of lines) {
          const m = line.match(/"time":([0-9.]+),.*"values":\[(\d+)/);
          if (m) written.push([Number(m[1]), Number(m[2])]);
        }
        if (written.length && written[written.length - 1][0] >= 3) resolve();
      });
    });
    const page = await openPage();
    await page.setViewport({ width: 1100, height: 820 });
    await page.goto(url);
    await page.waitForFunction(() => window.zorvane.buckets().rows.length > 10, { timeout: 180000 });
    assert.equal(await page.$eval('#state', (e) => e.textContent), 'live');
    const { width, rows } = await drawnBuckets(page);
    monitor.kill('SIGINT');
    assert.equal(await ended, 0);
    await page.close();
    const drawn = rows.filter((r) => r[1] !== null);
    // The history goes back to the monitor's first frame, or 30 s (however
    // late a busy machine let the page connect), and every stretch of it has
    // its own buckets: frames every 0.5 ms leave no column empty.
    const last = drawn[drawn.length - 1][0];
    assert.ok(drawn[0][0] <= Math.max(0, last - 30) + 0.5, `the chart starts at ${drawn[0][0]} s, ends at ${last} s`);
    assert.ok(last - drawn[0][0] >= 2.5, `${last - drawn[0][0]} s drawn`);
    // A bucket wherever the monitor wrote a frame in that stretch, and none
    // elsewhere (frames this page was told it lost aside), each with the
    // low and high of value 0 over the frames it holds.
    const expected = new Map();
    for (const [t, v] of written) {
      const i = Math.floor(t / width);
      const e = expected.get(i) || [v, v];
      expected.set(i, [Math.min(e[0], v), Math.max(e[1], v)]);
    }
    // Where the page was told it lost frames, the buckets either side hold
    // only some of theirs: those stretches are left out of the count.
    const lost = [];
    rows.forEach((r, k) => {
      if (r[1] !== null) return;
      const before = rows.slice(0, k).reverse().find((x) => x[1] !== null);
      const after = rows.slice(k + 1).find((x) => x[1] !== null);
      lost.push([before ? before[0] : -Infinity, after ? after[0] : Infinity]);
    });
    const counted = (x) => !lost.some(([a, b]) => x >= a - width && x <= b + width);
    let matching = 0, inRange = 0;
    for (const [i] of expected) {
      const x = (i + 0.5) * width;
      if (x >= drawn[0][0] && x < last && counted(x)) inRange++;
    }
    for (const r of drawn) {
      const e = expected.get(Math.floor(r[0] / width));
      assert.ok(e, `a bucket at ${r[0]} s where the monitor wrote no frame`);
      if (r[0] < last && counted(r[0]) && e[0] === r[1][0] && e[1] === r[1][2]) matching++;
    }
    assert.ok(matching >= 0.9 * inRange, `${matching} of ${inRange} buckets drawn as the monitor wrote their frames`);
    const ranges = drawn.map((r) => r[1][2] - r[1][0]).sort((a, b) => a - b);
    const median = ranges[ranges.length >> 1];
    assert.ok(median <= 2000 * width * 1.5 + 2, `a bucket of ${width} s spans ${median} frame numbers`);
  } finally {
    sim.kill('SIGTERM');
  }
});

test('a page whose stream breaks without the end says the monitor is gone, and stops trying', async () => {
  const server = await streamServer((res, srv) => {
    res.write([1, 2, 3, 4, 5].map((n) => event({ number: n, time: n / 10, offset: 20 * n, values: [n, 1, 2, 3, 4, 5, 6], table: null })).join(''));
    // The monitor vanishes: its stream breaks and nothing answers any more.
    setTimeout(() => { srv.close(); srv.closeAllConnections(); }, 300);
  });
  const page = await openPage();
  await page.goto(`http://127.0.0.1:${server.address().port}/`);
  await page.waitForFunction(() => document.querySelector('#state').className === 'ended', { timeout: 180000 });
  assert.match(await page.$eval('#state', (e) => e.textContent), /ended or is gone/);
  await page.close();
});

test('plot -o FILE.html of a file named like markup shows the chart and the name', async () => {
  const dir = path.join(scratch, 'named');
  mkdirSync(dir, { recursive: true });
  const name = path.join(dir, 'a<!--<script>b\u2028.zrec');
  copyFileSync(path.join(DATA, 'capture.jsonl'), name);
  const html = path.join(dir, 'named.html');
  execFileSync(TOOL, ['plot', name, '-o', html]);
  const page = await openPage();
  await page.goto('file://' + html);
  await page.waitForFunction(() => window.zorvane && window.zorvane.graph(), { timeout: 180000 });
  assert.match(await page.$eval('#title', (e) => e.textContent), /a<!--<script>b\u2028\.zrec/);
  assert.ok(await drawnPixels(page) > 1000, 'the chart is blank');
  await page.close();
});

test('a session page marks where numbers start again, says where in seconds, and hides live counters', async () => {
  const lines = path.join(scratch, 'renumbered.jsonl');
  const line = (n, t) => JSON.stringify({ number: n, time: t, values: [n, 1, 2, 3, 4, 5, 6], table: null });
  const numbers = [...Array(40).keys()].map((k) => line(k < 20 ? 100 + k : k - 20, k / 50));
  writeFileSync(lines, numbers.join('\n') + '\n');
  const html = path.join(scratch, 'renumbered.html');
  execFileSync(TOOL, ['plot', lines, '-o', html]);
  const page = await openPage();
  await page.setViewport({ width: 1100, height: 820 });
  await page.goto('file://' + html);
  await page.waitForFunction(() => window.zorvane && window.zorvane.graph());
  const state = await page.$eval('#state', (e) => e.textContent);
  assert.match(state, /frame numbers start again at 0\.380 s/);
  // The place is shaded on the chart, as the SVG marks it.
  const shaded = await page.evaluate(() => {
    const g = window.zorvane.graph(), x = Math.round(g.toDomXCoord(0.39)), area = g.getArea();
    const canvas = document.querySelector('#chart canvas');
    const ratio = canvas.width / canvas.clientWidth;
    const [r, gg, b] = canvas.getContext('2d').getImageData(Math.round(x * ratio), Math.round((area.y + area.h - 3) * ratio), 1, 1).data;
    return [r, gg, b];
  });
  assert.deepEqual(shaded, [0xf6, 0xd5, 0xd5]);
  for (const id of ['rate', 'missed', 'since', 'pause'])
    assert.equal(await page.$eval('#' + id, (e) => e.offsetParent === null), true, `#${id} shows on a recording`);
  await page.close();
});

test('on a phone the legend stays off the chart and the colour bar caption reads as a line', async () => {
  const page = await openPage();
  await page.setViewport({ width: 412, height: 915 });
  await page.goto('file://' + path.join(scratch, 'renumbered.html'));
  await page.waitForFunction(() => window.zorvane && window.zorvane.graph());
  await page.mouse.move(200, (await (await page.$('#chart')).boundingBox()).y + 150); // the legend shows values
  const overlap = await page.evaluate(() => {
    const legend = document.querySelector('#legend').getBoundingClientRect();
    const chart = document.querySelector('#chart').getBoundingClientRect();
    return legend.bottom > chart.top + 1 && legend.top < chart.bottom;
  });
  assert.equal(overlap, false, 'the legend covers the chart');
  const caption = await page.$eval('#scalecaption', (e) => {
    const r = e.getBoundingClientRect();
    return { width: r.width, height: r.height, line: parseFloat(getComputedStyle(e).lineHeight) || 16 };
  });
  assert.ok(caption.height <= 2.5 * caption.line, `the caption is ${caption.height} px high, ${caption.width} px wide`);
  assert.match(await page.$eval('#chart', (e) => e.textContent), /value/); // the value axis has its label
  await page.close();
});

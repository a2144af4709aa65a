// listen --web as a person sees it, in Debian's Chromium: the lab page has
// a tile per rig with its numbers, and a tile opens the rig's chart, drawn
// from the rig's frames. The broker is Debian's mosquitto on a free loopback
// port, the rigs are mosquitto_pub. ZORVANE_LAB_SCREENSHOT, if set, is where
// the lab page's picture goes (docs/lab-page.png is one).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import net from 'node:net';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir, userInfo } from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';

const puppeteer = createRequire(import.meta.url)('puppeteer-core');

const TOOL = process.env.ZORVANE_TOOL || 'zorvane';
const CHROMIUM = process.env.ZORVANE_CHROMIUM || '/usr/bin/chromium';
const MOSQUITTO = '/usr/sbin/mosquitto';
const scratch = mkdtempSync(path.join(tmpdir(), 'zorvane-lab-'));
let browser;
let broker;
let brokerPort;

async function freePort() {
  const server = net.createServer();
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const { port } = server.address();
  await new Promise((r) => server.close(r));
  return port;
}

// Until the broker takes connections.
async function reachable(port) {
  for (let k = 0; k < 600; k++) {
    const ok = await new Promise((resolve) => {
      const s = net.connect(port, '127.0.0.1', () => { s.destroy(); resolve(true); });
      s.on('error', () => resolve(false));
    });
    if (ok) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error('the broker never listened');
}

before(async () => {
  brokerPort = await freePort();
  const conf = path.join(scratch, 'mosquitto.conf');
  writeFileSync(conf, `listener ${brokerPort} 127.0.0.1\nallow_anonymous true\nuser ${userInfo().username}\n`);
  broker = spawn(MOSQUITTO, ['-c', conf], { stdio: 'ignore' });
  await reachable(brokerPort);
  browser = await puppeteer.launch({
    executablePath: CHROMIUM,
    userDataDir: path.join(scratch, 'profile'),
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
});

after(async () => {
  await browser?.close();
  broker?.kill('SIGTERM');
  rmSync(scratch, { recursive: true, force: true });
});

// Until a process has written what matches `pattern` on a stream; the match.
function waitFor(stream, pattern) {
  return new Promise((resolve, reject) => {
    let seen = '';
    const onData = (chunk) => {
      seen += chunk;
      const match = seen.match(pattern);
      if (match) { stream.off('data', onData); resolve(match); }
    };
    stream.setEncoding('utf8');
    stream.on('data', onData);
    stream.on('end', () => reject(new Error(`no ${pattern}, only "${seen}"`)));
  });
}

// Each line a message on `topic`, at QoS 1; resolves when all are sent.
function publish(topic, lines, retain = false) {
  return new Promise((resolve, reject) => {
    const pub = spawn('mosquitto_pub', ['-h', '127.0.0.1', '-p', String(brokerPort), '-q', '1',
      ...(retain ? ['-r'] : []), '-t', topic, '-l']);
    pub.on('exit', (code) => (code === 0 ? resolve() : reject(new Error(`mosquitto_pub: ${code}`))));
    pub.stdin.end(lines.map((l) => l + '\n').join(''));
  });
}

const frame = (n) => JSON.stringify({ number: n, time: n * 0.02, offset: n * 22,
  values: [1000 + 10 * n, 2000 - n, 3, 4, 5, 6, n % 7], table: null });

test('the lab page has a tile per rig with its numbers, and a tile opens the rig\'s chart', async () => {
  const listen = spawn(TOOL, ['listen', `mqtt://127.0.0.1:${brokerPort}/lab/+`, '--json', '--web', '0']);
  listen.stdout.resume();
  const ready = waitFor(listen.stderr, /lab\/ready: live\n/);
  const ended = new Promise((resolve) => listen.on('exit', resolve));
  try {
    const url = (await waitFor(listen.stderr, /lab page at (http\S+)\n/))[1];
    await publish('lab/ready/status', ['{"state":"live"}'], true);
    await ready;
    const rig1 = Array.from({ length: 60 }, (_, k) => frame(k + 1));
    const rig2 = [...Array.from({ length: 10 }, (_, k) => frame(k + 1)),
      ...Array.from({ length: 15 }, (_, k) => frame(k + 16))];
    await publish('lab/rig1/frames', rig1);
    await publish('lab/<img src=x onerror="window.hit=1">rig "2"/frames', rig2);
    await publish('lab/rig3/status', ['{"state":"offline"}'], true);

    const page = await browser.newPage();
    page.setDefaultTimeout(Number(process.env.ZORVANE_WAIT_MS || 180000));
    page.on("console", (m) => console.log("page:", m.text()));
    page.on("pageerror", (e) => console.log("page error:", e.message));
    await page.setViewport({ width: 1100, height: 560 });
    await page.goto(url);
    await page.waitForFunction(() => {
      const t = window.zorvane.tiles();
      const by = Object.fromEntries(t.map((x) => [x.name, x]));
      return t.length === 4 && by['lab/rig1']?.frames === 60 && by['lab/<img src=x onerror="window.hit=1">rig "2"']?.frames === 25;
    });
    const tiles = Object.fromEntries((await page.evaluate(() => window.zorvane.tiles())).map((t) => [t.name, t]));
    assert.deepEqual(tiles['lab/rig1'].values, JSON.parse(frame(60)).values.map(String));
    assert.equal(tiles['lab/rig1'].missing, 0);
    assert.equal(tiles['lab/<img src=x onerror="window.hit=1">rig "2"'].missing, 5);
    assert.equal(tiles['lab/rig3'].state, 'offline');
    // The name is text: no element was made of it, nothing of it ran.
    assert.equal(await page.$$eval('img', (i) => i.length), 0);
    assert.equal(await page.evaluate(() => window.hit), undefined);
    // rig1 goes on in bursts, each seen by a tile of its own: its trend.
    for (let burst = 1; burst <= 4; burst++) {
      await publish('lab/rig1/frames', Array.from({ length: 20 }, (_, k) => frame(60 + 20 * (burst - 1) + k + 1)));
      await page.waitForFunction((n) => window.zorvane.tiles().some((t) => t.name === 'lab/rig1' && t.frames === n), {}, 60 + 20 * burst);
    }
    const grown = (await page.evaluate(() => window.zorvane.tiles())).find((t) => t.name === 'lab/rig1');
    assert.ok(grown.trend >= 5, `a trend of ${grown.trend}`);
    assert.equal(await page.evaluate(() => document.querySelector('a[href="/rig?name=lab%2Frig1"] td.t').textContent), '▲');
    if (process.env.ZORVANE_LAB_SCREENSHOT) await page.screenshot({ path: process.env.ZORVANE_LAB_SCREENSHOT });

    // The tile opens the rig's chart: the monitor's page, its rig's frames.
    await Promise.all([page.waitForNavigation(), page.click(`a[href="${tiles['lab/<img src=x onerror="window.hit=1">rig "2"'].href}"]`)]);
    await page.waitForFunction(() => document.querySelector('#state').textContent === 'live' &&
      document.querySelector('#frames').textContent === '30');
    assert.equal(await page.$eval('#about', (e) => e.textContent), 'lab/<img src=x onerror="window.hit=1">rig "2"');
    assert.equal(await page.$eval('#dropped', (e) => e.textContent), '5');
    await page.waitForFunction(() => document.querySelectorAll('#valuenumbers td').length === 7 &&
      document.querySelector('#valuenumbers td').textContent === '1300');
    const shown = await page.$$eval('#valuenumbers td', (cells) => cells.map((c) => Number(c.textContent)));
    assert.deepEqual(shown, JSON.parse(frame(30)).values);
    const drawn = await page.evaluate(() => window.zorvane.buckets().rows.length);
    assert.ok(drawn > 0, 'nothing drawn');

    listen.kill('SIGINT');
    await page.waitForFunction(() => document.querySelector('#state').className === 'ended');
    assert.equal(await ended, 1); // rig 2's missing frames
    await page.close();
  } finally {
    listen.kill('SIGKILL');
  }
});

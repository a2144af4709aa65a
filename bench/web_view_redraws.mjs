// The live page in headless Chromium while it follows URL for SECONDS: its
// redraws per second, the CPU time of the whole Chromium (every process it
// started, from /proc) as a share of one core, and the share of the time
// the page's main thread was in a task (wall time: on a loaded machine it
// counts time the thread waited for a core too). Usage: node web_view_redraws.mjs
// URL SECONDS (NODE_PATH names a node_modules holding puppeteer-core).
import { createRequire } from 'node:module';
import { mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';

const puppeteer = createRequire(import.meta.url)('puppeteer-core');
const [url, seconds] = process.argv.slice(2);

// CPU seconds of a process and everything it started.
function treeSeconds(root) {
  const parent = new Map(), cpu = new Map();
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const fields = readFileSync(`/proc/${entry}/stat`, 'utf8').split(')').pop().trim().split(/\s+/);
      parent.set(Number(entry), Number(fields[1]));
      cpu.set(Number(entry), (Number(fields[11]) + Number(fields[12])) / 100); // USER_HZ
    } catch { /* gone */ }
  }
  let total = 0;
  for (const [pid, seconds] of cpu) {
    for (let p = pid; p; p = parent.get(p)) if (p === root) { total += seconds; break; }
  }
  return total;
}
const profile = mkdtempSync(path.join(tmpdir(), 'zorvane-bench-'));
const browser = await puppeteer.launch({
  executablePath: process.env.ZORVANE_CHROMIUM || '/usr/bin/chromium',
  userDataDir: profile,
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync'],
});
try {
  const page = await browser.newPage();
  await page.setViewport({ width: 1100, height: 820 });
  await page.goto(url);
  // Following: the status has counted frames (the page may have reconnected on the way).
  await page.waitForFunction(() => document.querySelector('#frames').textContent !== '0', { timeout: 20000 });
  const cdp = await page.createCDPSession();
  await cdp.send('Performance.enable');
  const task = async () => (await cdp.send('Performance.getMetrics')).metrics.find((m) => m.name === 'TaskDuration').value;
  const first = await page.evaluate(() => window.zorvane.redraws());
  const [task0, tree0] = [await task(), treeSeconds(browser.process().pid)];
  const began = Date.now();
  await new Promise((r) => setTimeout(r, Number(seconds) * 1000));
  const redraws = await page.evaluate(() => window.zorvane.redraws()) - first;
  const wall = (Date.now() - began) / 1000;
  const [task1, tree1] = [await task(), treeSeconds(browser.process().pid)];
  const rate = redraws / wall;
  const frames = await page.$eval('#frames', (e) => e.textContent);
  const buckets = await page.evaluate(() => (window.zorvane.buckets ? window.zorvane.buckets().rows.length : '-'));
  console.log(`${rate.toFixed(1)} redraws/s, Chromium CPU ${((tree1 - tree0) / wall * 100).toFixed(1)} % of a core ` +
    `(the page's main thread in a task ${((task1 - task0) / wall * 100).toFixed(1)} % of the time), ${buckets} buckets drawn, status said ${frames} frames`);
} finally {
  await browser.close();
  rmSync(profile, { recursive: true, force: true });
}

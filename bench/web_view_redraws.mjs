// The live page's redraws per second in headless Chromium while it follows
// URL for SECONDS. Usage: node web_view_redraws.mjs URL SECONDS (NODE_PATH
// names a node_modules holding puppeteer-core).
import { createRequire } from 'node:module';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';

const puppeteer = createRequire(import.meta.url)('puppeteer-core');
const [url, seconds] = process.argv.slice(2);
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
  const first = await page.evaluate(() => window.zorvane.redraws());
  const began = Date.now();
  await new Promise((r) => setTimeout(r, Number(seconds) * 1000));
  const redraws = await page.evaluate(() => window.zorvane.redraws()) - first;
  const rate = redraws / ((Date.now() - began) / 1000);
  const frames = await page.$eval('#frames', (e) => e.textContent);
  console.log(`${rate.toFixed(1)} redraws/s, status said ${frames} frames`);
} finally {
  await browser.close();
  rmSync(profile, { recursive: true, force: true });
}

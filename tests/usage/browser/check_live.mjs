// Opens the live page of `qavusage serve` in headless Chromium. In every mode: no console error
// (a blocked script or style would be one), and no request leaves the page's own address.
//   node check_live.mjs follow BASE_URL CLIENT SERVER_PORT [SCREENSHOT.png]
//     the page follows the server without a reload: after a take (and a refusal) by a real
//     client, it shows the new figures;
//   node check_live.mjs stopped BASE_URL
//     the server is stopped (or removed): the page says so, and no seat reads free;
//   node check_live.mjs stale BASE_URL SERVE_PID
//     serve stops (SIGTERM to SERVE_PID): the page says plainly that its figures are old, and
//     since when, and greys them;
//   node check_live.mjs large BASE_URL
//     serve follows the log of 1,000 models and 10,000 holders (serve_bench log): a page of
//     ordinary height, refreshes well under 100 KB, and the search and the pages find any
//     model and holder;
//   node check_live.mjs draw BASE_URL [RUNS]
//     no check: how long the page takes to draw its first figures, over RUNS loads (5), for
//     bench/live_page_bench.sh. A time is a benchmark's figure, never a test's.
import { chromium } from 'playwright-core';
import { execFileSync } from 'node:child_process';

const [mode, base, ...rest] = process.argv.slice(2);
const problems = [];
// How long any wait for the page may take before the check gives up: far above what a loaded
// machine takes (the page answers within a second, even beside a ThreadSanitizer build and
// two busy loops on both cores), so that it fails only where the page never gets there.
// Every wait ends as soon as what it waits for is seen.
const PATIENCE_MS = 60000;

async function follow(page, client, port, screenshot) {
  // qavclient's answer; a refusal exits non-zero with its answer all the same.
  const take = (model) => {
    try {
      return execFileSync(client, ['127.0.0.1', port, 'take', model]).toString().trim();
    } catch (error) {
      return String(error.stdout).trim();
    }
  };
  let loads = 0;
  page.on('load', () => { loads += 1; });
  await page.goto(base + '/', { waitUntil: 'load' });

  const inUse = (model) => page.locator(`#models tr[data-model="${model}"] .in-use`);
  await inUse('CAM').waitFor({ timeout: PATIENCE_MS });
  const before = await inUse('CAM').textContent();
  const held = Number(before.split(' ')[0]);
  const seats = before.split(' ').pop();
  console.log(`before: CAM ${before}`);
  console.log(`take CAM: ${take('CAM')}`);
  const expected = `${held + 1} of ${seats}`;
  await page.waitForFunction(
    ([selector, text]) => document.querySelector(selector)?.textContent === text,
    [`#models tr[data-model="CAM"] .in-use`, expected], { timeout: PATIENCE_MS });
  console.log(`after: CAM ${await inUse('CAM').textContent()}`);

  // CAE has one seat: a second take is refused, and the page counts it among the recent ones.
  const refusedBefore = Number(await page.locator('#models tr[data-model="CAE"] .recent-refused').textContent());
  take('CAE');
  take('CAE');
  await page.waitForFunction(
    ([selector, least]) => Number(document.querySelector(selector)?.textContent) >= least,
    ['#models tr[data-model="CAE"] .recent-refused', refusedBefore + 1], { timeout: PATIENCE_MS });
  const holder = await page.locator('#holders tr[data-address="127.0.0.1"] .held').textContent();
  const meters = await page.locator('#models meter').count();
  const head = await page.locator('#recent-head').textContent();
  console.log(`holder 127.0.0.1: ${holder}; meters: ${meters}; loads: ${loads}; "${head}"`);
  if (loads !== 1) problems.push(`the page was loaded ${loads} times`);
  if (!/CAM \d+/.test(holder) || !/CAE 1/.test(holder)) problems.push(`holders: ${holder}`);
  if (meters < 2) problems.push(`${meters} meters`);
  // serve started minutes ago at most: the column says since when it counts.
  if (!/^refused since (\d{4}-\d\d-\d\d )?\d\d:\d\d:\d\d$/.test(head)) problems.push(`column head: ${head}`);
  if (screenshot) await page.screenshot({ path: screenshot, fullPage: true });
}

async function stopped(page) {
  await page.goto(base + '/', { waitUntil: 'load' });
  // Stopped, or not running with the reason the service manager gives (removed, say).
  await page.waitForFunction(
    () => /is (stopped|not running \()/.test(document.getElementById('service').textContent),
    null, { timeout: PATIENCE_MS });
  const service = await page.locator('#service').textContent();
  const free = await page.locator('#models td.free').allTextContents();
  console.log(`stopped: "${service}"; free: ${free.join(' ')}`);
  if (!/nobody can take a seat/.test(service)) problems.push(`service: ${service}`);
  if (free.length < 2 || free.some((text) => text !== '0')) problems.push(`free: ${free.join(' ')}`);
  const colour = await page.locator('#service').evaluate((node) => getComputedStyle(node).color);
  if (colour !== 'rgb(161, 26, 26)') problems.push(`the stopped service is drawn in ${colour}`);
}

async function stale(page, pid) {
  await page.goto(base + '/', { waitUntil: 'load' });
  await page.locator('#models tbody tr').first().waitFor({ timeout: PATIENCE_MS });
  await page.waitForFunction(() => /^Updated /.test(document.getElementById('status').textContent),
    null, { timeout: PATIENCE_MS });
  const fresh = await page.locator('main').evaluate((node) => getComputedStyle(node).opacity);
  process.kill(Number(pid), 'SIGTERM');
  await page.waitForFunction(() => document.body.classList.contains('stale'), null, { timeout: PATIENCE_MS });
  const status = await page.locator('#status').textContent();
  const opacity = await page.locator('main').evaluate((node) => getComputedStyle(node).opacity);
  const struck = await page.locator('#models td.num').first()
    .evaluate((node) => getComputedStyle(node).textDecorationLine);
  const banner = await page.locator('#status').evaluate((node) => getComputedStyle(node).backgroundColor);
  console.log(`stale: "${status}"; opacity ${fresh} -> ${opacity}; ${struck}; ${banner}`);
  if (!/^Not current: the figures could not be fetched .*What is shown is as it was at .*, \d+ s ago\.$/.test(status)) {
    problems.push(`status: ${status}`);
  }
  if (!(Number(opacity) < Number(fresh))) problems.push(`not greyed: opacity ${fresh} -> ${opacity}`);
  if (struck !== 'line-through') problems.push(`figures not struck through: ${struck}`);
  if (banner !== 'rgb(161, 26, 26)') problems.push(`the status is not a red banner: ${banner}`);
}

async function large(page) {
  let bytes = 0;
  let fetches = 0;
  page.on('response', async (response) => {
    if (response.url().includes('/api/live')) {
      fetches += 1;
      bytes = Math.max(bytes, (await response.body()).length);
    }
  });
  await page.goto(base + '/', { waitUntil: 'load' });
  await page.locator('#holders tbody tr').first().waitFor({ timeout: PATIENCE_MS });
  const height = await page.evaluate(() => document.documentElement.scrollHeight);
  // A model on a later page, and a holder, found by their search.
  await page.fill('#models-find', 'MODEL987');
  await page.waitForFunction(() => document.querySelectorAll('#models tbody tr').length === 1,
    null, { timeout: PATIENCE_MS });
  const found = await page.locator('#models tbody tr').first().getAttribute('data-model');
  await page.fill('#holders-find', '10.0.39.15');
  await page.waitForFunction(() => document.querySelector('#holders tbody tr')?.dataset.address === '10.0.39.15',
    null, { timeout: PATIENCE_MS });
  await page.fill('#holders-find', '');
  await page.waitForFunction(() => /^page 1 of 200 /.test(document.querySelector('#holders-pager .where').textContent),
    null, { timeout: PATIENCE_MS });
  await page.click('#holders-pager [data-step="1"]');
  await page.waitForFunction(() => /^page 2 of 200 /.test(document.querySelector('#holders-pager .where').textContent),
    null, { timeout: PATIENCE_MS });
  const where = await page.locator('#holders-pager .where').textContent();
  // A refresh on its own (the page's timer, nothing asked), as large as any.
  const own = await page.waitForResponse((response) => response.url().includes('/api/live'),
    { timeout: PATIENCE_MS });
  bytes = Math.max(bytes, (await own.body()).length);
  console.log(`large: page ${height} px, largest refresh ${bytes} bytes in ${fetches} fetches; ` +
    `found ${found}; holders ${where}`);
  if (height > 6000) problems.push(`the page is ${height} px tall`);
  if (bytes > 50000) problems.push(`a refresh was ${bytes} bytes`);
  if (found !== 'MODEL987') problems.push(`search found ${found}`);
  if (!/\(10,000\)$/.test(where)) problems.push(`holders: ${where}`);
}

// The time from the start of a load to the first holders drawn, over `runs` loads, printed
// for the benchmark; nothing here fails on a time.
async function draw(page, runs = '5') {
  const draws = [];
  for (let run = 0; run < Number(runs); run += 1) {
    await page.goto(base + '/', { waitUntil: 'load' });
    await page.locator('#holders tbody tr').first().waitFor({ timeout: PATIENCE_MS });
    draws.push(await page.evaluate(() => performance.now()));
    console.log(`first draw ${run + 1}: ${draws[run].toFixed(0)} ms`);
  }
  const sorted = [...draws].sort((a, b) => a - b);
  console.log(`first draw over ${sorted.length} loads: median ${sorted[Math.floor(sorted.length / 2)].toFixed(0)} ms, ` +
    `least ${sorted[0].toFixed(0)} ms, most ${sorted[sorted.length - 1].toFixed(0)} ms`);
}

const checks = { follow, stopped, stale, large, draw };
const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
  args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
         '--disable-background-networking', '--disable-component-update', '--disable-sync'],
});
try {
  const page = await browser.newPage({ viewport: { width: 900, height: 700 } });
  page.on('console', (message) => {
    if (message.type() === 'error' || message.type() === 'warning') {
      // The stale check stops serve on purpose: its failed fetches are the point.
      if (mode !== 'stale' || !/Failed to load resource|ERR_CONNECTION_REFUSED/.test(message.text())) {
        problems.push(`console ${message.type()}: ${message.text()}`);
      }
    }
  });
  page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
  page.on('request', (request) => {
    if (!request.url().startsWith(base + '/')) problems.push(`fetched ${request.url()}`);
  });
  if (!checks[mode]) throw new Error(`no such mode: ${mode}`);
  await checks[mode](page, ...rest);
} catch (error) {
  problems.push(String(error));
} finally {
  await browser.close();
}
for (const problem of problems) console.log('FAIL ' + problem);
process.exit(problems.length ? 1 : 0);

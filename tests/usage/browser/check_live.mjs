// Opens the live page of `qavusage serve` in headless Chromium and checks that it follows the
// server without a reload: after a take (and a refusal) by a real client, the page shows the
// new figures; no console error (a blocked script or style would be one), and no request
// leaves the page's own address.
//   node check_live.mjs BASE_URL CLIENT SERVER_PORT [SCREENSHOT.png]
import { chromium } from 'playwright-core';
import { execFileSync } from 'node:child_process';

const [base, client, port, screenshot] = process.argv.slice(2);
const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
  args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
         '--disable-background-networking', '--disable-component-update', '--disable-sync'],
});
const problems = [];
// qavclient's answer; a refusal exits non-zero with its answer all the same.
const take = (model) => {
  try {
    return execFileSync(client, ['127.0.0.1', port, 'take', model]).toString().trim();
  } catch (error) {
    return String(error.stdout).trim();
  }
};
try {
  const page = await browser.newPage({ viewport: { width: 900, height: 700 } });
  page.on('console', (message) => {
    if (message.type() === 'error' || message.type() === 'warning') {
      problems.push(`console ${message.type()}: ${message.text()}`);
    }
  });
  page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
  page.on('request', (request) => {
    if (!request.url().startsWith(base + '/')) problems.push(`fetched ${request.url()}`);
  });
  let loads = 0;
  page.on('load', () => { loads += 1; });
  await page.goto(base + '/', { waitUntil: 'load' });

  const inUse = (model) => page.locator(`#models tr[data-model="${model}"] .in-use`);
  await inUse('CAM').waitFor({ timeout: 15000 });
  const before = await inUse('CAM').textContent();
  const held = Number(before.split(' ')[0]);
  const seats = before.split(' ').pop();
  console.log(`before: CAM ${before}`);
  console.log(`take CAM: ${take('CAM')}`);
  const expected = `${held + 1} of ${seats}`;
  await page.waitForFunction(
    ([selector, text]) => document.querySelector(selector)?.textContent === text,
    [`#models tr[data-model="CAM"] .in-use`, expected], { timeout: 15000 });
  console.log(`after: CAM ${await inUse('CAM').textContent()}`);

  // CAE has one seat: a second take is refused, and the page counts it among the recent ones.
  const refusedBefore = Number(await page.locator('#models tr[data-model="CAE"] .recent-refused').textContent());
  take('CAE');
  take('CAE');
  await page.waitForFunction(
    ([selector, least]) => Number(document.querySelector(selector)?.textContent) >= least,
    ['#models tr[data-model="CAE"] .recent-refused', refusedBefore + 1], { timeout: 15000 });
  const holder = await page.locator('#holders tr[data-address="127.0.0.1"] .held').textContent();
  const meters = await page.locator('#models meter').count();
  console.log(`holder 127.0.0.1: ${holder}; meters: ${meters}; loads: ${loads}`);
  if (loads !== 1) problems.push(`the page was loaded ${loads} times`);
  if (!/CAM \d+/.test(holder) || !/CAE 1/.test(holder)) problems.push(`holders: ${holder}`);
  if (meters < 2) problems.push(`${meters} meters`);
  if (screenshot) await page.screenshot({ path: screenshot, fullPage: true });
} catch (error) {
  problems.push(String(error));
} finally {
  await browser.close();
}
for (const problem of problems) console.log('FAIL ' + problem);
process.exit(problems.length ? 1 : 0);

// Opens a usage report in headless Chromium and checks what it renders: no error, nothing
// fetched from anywhere, and for each model a use chart with one point per period, two bars
// per period and a heat map of 7 x 24 cells, each drawn with a size.
//   node check_report.mjs REPORT.html MODELS PERIODS [SCREENSHOT.png]
import { chromium } from 'playwright-core';
import path from 'node:path';

const [file, models, periods, screenshot] = process.argv.slice(2);
const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
  args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
         '--disable-background-networking', '--disable-component-update', '--disable-sync'],
});
const problems = [];
try {
  const page = await browser.newPage({ viewport: { width: 1040, height: 1250 } });
  page.on('console', (message) => {
    if (message.type() === 'error' || message.type() === 'warning') {
      problems.push(`console ${message.type()}: ${message.text()}`);
    }
  });
  page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
  page.on('request', (request) => {
    if (!request.url().startsWith('file:')) problems.push(`fetched ${request.url()}`);
  });
  await page.goto('file://' + path.resolve(file), { waitUntil: 'load' });

  const found = await page.evaluate(() => {
    const drawn = (element) => {
      const box = element.getBoundingClientRect();
      return box.width > 0 && box.height > 0;
    };
    const charts = (kind) => [...document.querySelectorAll(`svg[data-chart="${kind}"]`)];
    return {
      title: document.title,
      scripts: document.querySelectorAll('script').length,
      use: charts('use').map((svg) => ({
        model: svg.dataset.model,
        points: svg.querySelectorAll('circle.use-point').length,
        seatLines: svg.querySelectorAll('line.seat-line').length,
        drawn: drawn(svg) && [...svg.querySelectorAll('path.use-step')].every(drawn),
      })),
      bars: charts('bars').map((svg) => ({
        peaks: svg.querySelectorAll('rect.bar-peak').length,
        refusals: svg.querySelectorAll('rect.bar-refused').length,
        drawn: drawn(svg),
      })),
      heat: charts('heat').map((svg) => ({
        cells: svg.querySelectorAll('rect.heat-cell').length,
        drawn: [...svg.querySelectorAll('rect.heat-cell')].every(drawn),
      })),
    };
  });
  const expect = (what, wanted, got) => {
    if (JSON.stringify(wanted) !== JSON.stringify(got)) {
      problems.push(`${what}: expected ${JSON.stringify(wanted)}, got ${JSON.stringify(got)}`);
    }
  };
  const n = Number(models);
  const p = Number(periods);
  expect('title', 'Seat usage', found.title);
  expect('scripts', 0, found.scripts);
  expect('use charts', n, found.use.length);
  expect('points per use chart', Array(n).fill(p), found.use.map((c) => c.points));
  expect('seat lines', Array(n).fill(1), found.use.map((c) => c.seatLines));
  expect('bar charts', Array(n).fill([p, p]), found.bars.map((c) => [c.peaks, c.refusals]));
  expect('heat cells', Array(n).fill(168), found.heat.map((c) => c.cells));
  expect('everything drawn', true,
         [...found.use, ...found.bars, ...found.heat].every((c) => c.drawn));
  if (screenshot) {
    await page.screenshot({ path: screenshot, fullPage: false });
  }
} finally {
  await browser.close();
}
if (problems.length > 0) {
  console.log(problems.join('\n'));
  process.exit(1);
}
console.log(`report renders: ${models} models, ${periods} periods each`);

// Opens a usage report in headless Chromium and checks what it renders: no error, nothing
// fetched from anywhere, and for each model a use chart with one point per period that has
// data and a band over each that has none, two bars per period with data, the server's starts
// and stops marked on the time axis, a tick under every period label, whole seats on the value
// axis, both axes titled, and a heat map of 7 x 24 cells with its key, each drawn with a size.
//   node check_report.mjs REPORT.html MODELS PERIODS NO_DATA STARTS STOPS [SCREENSHOT.png]
import { chromium } from 'playwright-core';
import path from 'node:path';

const [file, models, periods, noData, starts, stops, screenshot] = process.argv.slice(2);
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
      use: charts('use').map((svg) => {
        const ticks = [...svg.querySelectorAll('line.tick')].map((t) => t.getAttribute('x1'));
        const labels = [...svg.querySelectorAll('text[text-anchor="middle"]:not(.title)')];
        const values = [...svg.querySelectorAll('text[text-anchor="end"]')].map((t) => t.textContent);
        return {
          model: svg.dataset.model,
          points: svg.querySelectorAll('circle.use-point').length,
          noData: svg.querySelectorAll('rect.no-data').length,
          marks: [svg.querySelectorAll('path.run-start').length,
                  svg.querySelectorAll('path.run-stop').length],
          seatLines: svg.querySelectorAll('line.seat-line').length,
          labelsOnTicks: labels.length > 0 && labels.every((l) => ticks.includes(l.getAttribute('x'))),
          wholeSeats: values.every((v) => Number.isInteger(Number(v))),
          titles: svg.querySelectorAll('text.title').length,
          drawn: drawn(svg) && [...svg.querySelectorAll('path.use-step')].every(drawn),
        };
      }),
      bars: charts('bars').map((svg) => ({
        peaks: svg.querySelectorAll('rect.bar-peak').length,
        refusals: svg.querySelectorAll('rect.bar-refused').length,
        drawn: drawn(svg),
      })),
      heat: charts('heat').map((svg) => ({
        cells: svg.querySelectorAll('rect.heat-cell').length +
               svg.querySelectorAll('rect.heat-none').length - 1,  // one is the key's
        key: svg.querySelectorAll('rect.heat-key').length,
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
  const p = Number(periods) - Number(noData);
  expect('title', 'Seat usage', found.title);
  expect('scripts', 0, found.scripts);
  expect('use charts', n, found.use.length);
  expect('points per use chart', Array(n).fill(p), found.use.map((c) => c.points));
  expect('no data bands', Array(n).fill(Number(noData)), found.use.map((c) => c.noData));
  expect('start and stop marks', Array(n).fill([Number(starts), Number(stops)]),
         found.use.map((c) => c.marks));
  expect('labels on ticks', Array(n).fill(true), found.use.map((c) => c.labelsOnTicks));
  expect('whole seats', Array(n).fill(true), found.use.map((c) => c.wholeSeats));
  expect('axis titles', Array(n).fill(2), found.use.map((c) => c.titles));
  expect('seat lines', Array(n).fill(1), found.use.map((c) => c.seatLines));
  expect('bar charts', Array(n).fill([p, p]), found.bars.map((c) => [c.peaks, c.refusals]));
  expect('heat cells', Array(n).fill(168), found.heat.map((c) => c.cells));
  expect('heat keys', Array(n).fill(5), found.heat.map((c) => c.key));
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
console.log(`report renders: ${models} models, ${periods} periods each, ${noData} without data`);

// Opens a usage report in headless Chromium and checks what it renders: no error, nothing
// fetched from anywhere, and for each model a use chart with one point per period that has
// data and a hatched band over each that has none (and over the unwatched part of each
// period partly watched), two bars per period with data, the server's starts, stops and ends
// nobody saw marked on the time axis (each kind with its own mark), a tick under every period
// label and no two labels overlapping, whole seats on the value axis, both axes titled, and a
// heat map of 7 x 24 cells with its key, each drawn with a size, where no data is hatched and
// cannot pass for an idle hour.
//   node check_report.mjs REPORT.html MODELS PERIODS NO_DATA STARTS STOPS UNSEEN PARTLY [SHOT.png]
//   node check_report.mjs REPORT.html labels
// The second form checks only what holds for any report (no overlapping labels, no error),
// and prints the marks of the first use chart as kind:count,... for the caller to compare.
import { chromium } from 'playwright-core';
import path from 'node:path';

const [file, models, periods, noData, starts, stops, unseen, partly, screenshot] =
  process.argv.slice(2);
const labelsOnly = models === 'labels';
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
    const overlapping = (svg) => {
      const boxes = [...svg.querySelectorAll('text[text-anchor="middle"]:not(.title)')]
        .map((t) => t.getBoundingClientRect());
      let count = 0;
      for (let i = 0; i < boxes.length; ++i) {
        for (let j = i + 1; j < boxes.length; ++j) {
          const a = boxes[i];
          const b = boxes[j];
          count += a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
        }
      }
      return count;
    };
    const fill = (element) => (element ? getComputedStyle(element).fill : '');
    return {
      overlaps: [...charts('use'), ...charts('bars')].map(overlapping),
      marks: charts('use').slice(0, 1).map((svg) =>
        ['run-start', 'run-stop', 'run-unseen'].map((kind) =>
          kind + ':' + [...svg.querySelectorAll(`path.${kind}`)].map((m) => m.dataset.count)
            .join('+')).join(',')),
      counts: charts('use').slice(0, 1).map((svg) =>
        [...svg.querySelectorAll('text.mark-count')].map((t) => t.textContent).join('+')),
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
                  svg.querySelectorAll('path.run-stop').length,
                  svg.querySelectorAll('path.run-unseen').length],
          unwatched: svg.querySelectorAll('rect.unwatched').length,
          hatched: [...svg.querySelectorAll('rect.no-data, rect.unwatched')]
            .every((r) => fill(r).startsWith('url(')),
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
        // A cell of no data against one watched with none in use.
        none: fill(svg.querySelector('rect.heat-none')),
        idle: fill([...svg.querySelectorAll('rect.heat-cell')]
          .find((r) => r.querySelector('title').textContent.includes('(0.0%)'))),
      })),
    };
  });
  const expect = (what, wanted, got) => {
    if (JSON.stringify(wanted) !== JSON.stringify(got)) {
      problems.push(`${what}: expected ${JSON.stringify(wanted)}, got ${JSON.stringify(got)}`);
    }
  };
  expect('overlapping axis labels', true, found.overlaps.every((o) => o === 0));
  if (labelsOnly) {
    console.log(`${found.marks[0]} counts:${found.counts[0]}`);
  }
  const n = labelsOnly ? 0 : Number(models);
  const p = Number(periods) - Number(noData);
  if (labelsOnly) {
    // Nothing more holds for every report.
  } else {
  expect('title', 'Seat usage', found.title);
  expect('scripts', 0, found.scripts);
  expect('use charts', n, found.use.length);
  expect('points per use chart', Array(n).fill(p), found.use.map((c) => c.points));
  expect('no data bands', Array(n).fill(Number(noData)), found.use.map((c) => c.noData));
  expect('start, stop and unseen end marks',
         Array(n).fill([Number(starts), Number(stops), Number(unseen)]),
         found.use.map((c) => c.marks));
  expect('bands over parts not watched', Array(n).fill(Number(partly)),
         found.use.map((c) => c.unwatched));
  expect('no data hatched', Array(n).fill(true), found.use.map((c) => c.hatched));
  expect('heat map: no data is a pattern', Array(n).fill(true),
         found.heat.map((c) => c.none.startsWith('url(')));
  expect('heat map: an idle hour is a colour unlike no data', Array(n).fill(true),
         found.heat.map((c) => c.idle.startsWith('rgb') && c.idle !== c.none));
  expect('labels on ticks', Array(n).fill(true), found.use.map((c) => c.labelsOnTicks));
  expect('whole seats', Array(n).fill(true), found.use.map((c) => c.wholeSeats));
  expect('axis titles', Array(n).fill(2), found.use.map((c) => c.titles));
  expect('seat lines', Array(n).fill(1), found.use.map((c) => c.seatLines));
  expect('bar charts', Array(n).fill([p, p]), found.bars.map((c) => [c.peaks, c.refusals]));
  expect('heat cells', Array(n).fill(168), found.heat.map((c) => c.cells));
  expect('heat keys', Array(n).fill(5), found.heat.map((c) => c.key));
  expect('everything drawn', true,
         [...found.use, ...found.bars, ...found.heat].every((c) => c.drawn));
  }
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
if (!labelsOnly) {
  console.log(`report renders: ${models} models, ${periods} periods each, ${noData} without data`);
}

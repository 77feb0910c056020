/*
 * Holds the live page as fixed texts: the HTML shell, its style, its script and the content
 * security policy served with them. RecentJson lists the recent refusals of every model. The
 * browser loads the shell, which pulls the style and the script from their own paths. The script
 * then fetches `/api/live` every few seconds with each table's page and search text and redraws
 * from the reply. The ids in the shell, the classes in the style and the keys LiveDocument writes
 * must therefore stay in step with the script.
 */
#include "usage/live/live_page.h"

#include "usage/local_time.h"
#include "usage/utf8.h"
#include "usage/views/outputs.h"

namespace usage {

// Allows nothing by default, then only this server's own scripts, styles and images, with fetches
// allowed only back to this server, which is what `/api/live` needs. Inline script and style are
// refused, which is why the shell links /live.css and /live.js instead of embedding them.
// base-uri, form-action and frame-ancestors are all 'none', so the page cannot be framed or post a
// form.
const char kLivePagePolicy[] =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
    "img-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// The script looks elements up by these ids: service, status, models-find, holders-find, the two
// pagers, recent-head, the two tables' bodies, no-models, no-holders, notes-section and notes.
// Renaming one here without renaming it in the script leaves that part undrawn. Each pager's
// buttons carry data-step -1 or 1, and the click handler adds that step to the page. The script is
// deferred, so it runs only after the whole body exists.
const char kLivePageHtml[] = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Seats now</title>
<link rel="stylesheet" href="/live.css">
<script src="/live.js" defer></script>
</head>
<body>
<header>
<h1>Seats now</h1>
<p id="service">Reading the figures&#8230;</p>
<p id="status" class="status" role="status"></p>
</header>
<main id="figures">
<section>
<h2>Models</h2>
<p class="tools"><input id="models-find" type="search" placeholder="Find a model" aria-label="Find a model">
<span class="pager" id="models-pager"><button type="button" data-step="-1">&#8249; previous</button>
<span class="where"></span><button type="button" data-step="1">next &#8250;</button></span></p>
<table id="models">
<thead><tr><th>model</th><th>in use</th><th class="num">free</th><th class="num">peak</th>
<th class="num" id="recent-head">refused</th><th class="num">by policy</th></tr></thead>
<tbody></tbody>
</table>
<p id="no-models" hidden>No model to show.</p>
</section>
<section>
<h2>Holders</h2>
<p class="tools"><input id="holders-find" type="search" placeholder="Find an address or a model" aria-label="Find an address or a model">
<span class="pager" id="holders-pager"><button type="button" data-step="-1">&#8249; previous</button>
<span class="where"></span><button type="button" data-step="1">next &#8250;</button></span></p>
<table id="holders">
<thead><tr><th>client address</th><th>seats held</th><th class="num">refusals</th></tr></thead>
<tbody></tbody>
</table>
<p id="no-holders" hidden>No client holds a seat.</p>
</section>
<section id="notes-section" hidden>
<h2>Notes</h2>
<ul id="notes"></ul>
</section>
</main>
</body>
</html>
)";

// The script sets these classes. `stopped` goes on the service line and `refused` on any nonzero
// refusal cell. `failed` goes on the status line. `stale` goes on the body once some reply had
// been shown, greying the figures and striking through the counted cells and in-use labels.
const char kLivePageStyle[] = R"(body {
  font-family: system-ui, sans-serif;
  margin: 1.5rem;
  color: #1d2330;
  background: #fbfbfd;
}
h1 { font-size: 1.5rem; margin: 0 0 0.25rem; }
h2 { font-size: 1.1rem; margin: 1.5rem 0 0.5rem; }
table { border-collapse: collapse; min-width: 32rem; }
th, td { padding: 0.3rem 0.6rem; border-bottom: 1px solid #dde1ea; text-align: left; white-space: nowrap; }
th { font-weight: 600; background: #f0f2f7; }
.num { text-align: right; font-variant-numeric: tabular-nums; }
meter { width: 10rem; height: 1rem; vertical-align: middle; margin-right: 0.5rem; }
.refused { color: #a11a1a; font-weight: 600; }
.status { color: #5b6475; font-size: 0.9rem; }
.status.failed { color: #fff; background: #a11a1a; padding: 0.4rem 0.6rem; font-weight: 600; }
.stopped { color: #a11a1a; font-weight: 600; }
.tools { display: flex; gap: 1rem; align-items: center; margin: 0 0 0.5rem; }
.tools input { width: 16rem; }
.pager .where { margin: 0 0.5rem; color: #5b6475; font-size: 0.9rem; }
/* Figures that can no longer be vouched for: greyed, and struck through where they count. */
.stale main, .stale #service { color: #8a909c; filter: grayscale(1); opacity: 0.55; }
.stale td.num, .stale .in-use { text-decoration: line-through; }
)";

// Each refresh clears the pending timer and sets the next one in `finally`, so a failed fetch
// still schedules another, and a search or a page click starts a refresh early. Typing waits for
// 250 ms without input, then sets the search and returns to page 0. A step past the last page is
// clamped by the server, and drawPager copies the answered page back into `view`. When serve has
// not polled the log for over 10 s, lastGood keeps the time of the last current reply (or takes
// now if there was none), and the page is marked stale.
const char kLivePageScript[] = R"('use strict';
// Fetches the figures every few seconds and redraws the tables; every text goes in as text.
// Only the page of models and of holders on the screen is fetched, so a large office costs a
// refresh no more than a small one.
const REFRESH_MS = 3000;
const STALE_POLL_MS = 10000;  // serve has not looked at the log for this long: not current
const view = { mpage: 0, hpage: 0, mfind: '', hfind: '' };
let lastGood = null;  // when the figures were last fetched whole
let timer = null;

const grouped = (n) => (typeof n === 'number' ? n.toLocaleString('en-US') : String(n));

function cell(text, className) {
  const td = document.createElement('td');
  td.textContent = grouped(text);
  if (className) td.className = className;
  return td;
}

async function getJson(path) {
  const answer = await fetch(path, { cache: 'no-store' });
  const body = await answer.json();
  if (!answer.ok) throw new Error(body.error || path + ' answered ' + answer.status);
  return body;
}

function serviceText(live) {
  const service = live.service;
  let text;
  if (service.state === 'running') text = 'The service ' + service.name + ' is running.';
  else if (service.state === 'stopped') {
    text = 'The service ' + service.name + ' is ' +
        (service.why ? 'not running (' + service.why + ')' : 'stopped') +
        ': nobody can take a seat, and it holds none.';
  } else text = 'The state of the service is unknown (' + service.why + ').';
  if (live.started) text += ' Started ' + live.started + ' on ' + live.computer + '.';
  return text;
}

function drawPager(id, part, key) {
  const pager = document.getElementById(id);
  view[key] = part.page;
  pager.querySelector('.where').textContent = 'page ' + grouped(part.page + 1) + ' of ' +
    grouped(part.pages) + ' (' + grouped(part.matching) +
    (part.matching === part.total ? '' : ' of ' + grouped(part.total)) + ')';
  pager.querySelector('[data-step="-1"]').disabled = part.page === 0;
  pager.querySelector('[data-step="1"]').disabled = part.page + 1 >= part.pages;
}

function drawModels(live) {
  const rows = live.models.rows.map((model) => {
    const tr = document.createElement('tr');
    tr.dataset.model = model.name;
    tr.appendChild(cell(model.name));
    const use = document.createElement('td');
    const meter = document.createElement('meter');
    meter.min = 0;
    meter.max = Math.max(model.seats === null ? model.in_use : model.seats, 1);
    meter.high = meter.max * 0.9;
    meter.value = model.in_use;
    const label = document.createElement('span');
    label.className = 'in-use';
    label.textContent = grouped(model.in_use) + ' of ' + (model.seats === null ? '?' : grouped(model.seats));
    use.append(meter, label);
    tr.appendChild(use);
    tr.appendChild(cell(model.free === null ? '?' : model.free, 'num free'));
    tr.appendChild(cell(model.peak, 'num peak'));
    tr.appendChild(cell(model.refused, 'num recent-refused' + (model.refused ? ' refused' : '')));
    tr.appendChild(cell(model.refused_by_policy,
      'num recent-by-policy' + (model.refused_by_policy ? ' refused' : '')));
    return tr;
  });
  document.querySelector('#models tbody').replaceChildren(...rows);
  document.getElementById('no-models').hidden = rows.length > 0;
  drawPager('models-pager', live.models, 'mpage');
  const recent = live.recent;
  // Counted since serve began to watch, where that is less than the span: said so, with the
  // time alone on the day the figures are of.
  const since = recent.since.slice(0, 10) === live.made.slice(0, 10) ? recent.since.slice(11) : recent.since;
  document.getElementById('recent-head').textContent = recent.whole
    ? 'refused, last ' + recent.minutes + ' min' : 'refused since ' + since;
}

function drawHolders(live) {
  const rows = live.holders.rows.map((client) => {
    const tr = document.createElement('tr');
    tr.dataset.address = client.address;
    tr.appendChild(cell(client.address));
    tr.appendChild(cell(client.held.map(([name, n]) => name + ' ' + grouped(n)).join(', '), 'held'));
    tr.appendChild(cell(client.refusals, 'num'));
    return tr;
  });
  document.querySelector('#holders tbody').replaceChildren(...rows);
  document.getElementById('no-holders').hidden = rows.length > 0;
  drawPager('holders-pager', live.holders, 'hpage');
}

function drawNotes(live) {
  const items = live.notes.map((note) => {
    const li = document.createElement('li');
    li.textContent = note;
    return li;
  });
  if (live.error) {
    const li = document.createElement('li');
    li.textContent = live.error;
    items.unshift(li);
  }
  document.getElementById('notes').replaceChildren(...items);
  document.getElementById('notes-section').hidden = items.length === 0;
}

function setStatus(text, failed) {
  const status = document.getElementById('status');
  status.textContent = text;
  status.classList.toggle('failed', failed);
  document.body.classList.toggle('stale', failed && lastGood !== null);
}

// Says plainly that what is shown is old, and since when.
function showStale(why) {
  if (lastGood === null) {
    document.getElementById('service').textContent = 'The figures cannot be had.';
    setStatus(why, true);
    return;
  }
  const ago = Math.round((Date.now() - lastGood.getTime()) / 1000);
  setStatus('Not current: ' + why + '. What is shown is as it was at ' +
    lastGood.toLocaleTimeString() + ', ' + grouped(ago) + ' s ago.', true);
}

async function refresh() {
  clearTimeout(timer);
  try {
    const query = new URLSearchParams({
      mpage: view.mpage, hpage: view.hpage, mfind: view.mfind, hfind: view.hfind });
    const live = await getJson('/api/live?' + query);
    const service = document.getElementById('service');
    service.textContent = serviceText(live);
    service.classList.toggle('stopped', live.service.state === 'stopped');
    drawModels(live);
    drawHolders(live);
    drawNotes(live);
    if (live.polled_ago_ms > STALE_POLL_MS) {
      lastGood = lastGood || new Date();
      showStale('the activity log has not been read for ' +
        grouped(Math.round(live.polled_ago_ms / 1000)) + ' s');
    } else {
      lastGood = new Date();
      setStatus('Updated ' + lastGood.toLocaleTimeString() + '; ' + grouped(live.requests) +
        ' requests since the start.', false);
    }
  } catch (error) {
    showStale('the figures could not be fetched (' + error.message + ')');
  } finally {
    timer = setTimeout(refresh, REFRESH_MS);
  }
}

function hookUp(find, pager, pageKey, findKey) {
  let typing = null;
  document.getElementById(find).addEventListener('input', (event) => {
    clearTimeout(typing);
    typing = setTimeout(() => {
      view[findKey] = event.target.value;
      view[pageKey] = 0;
      refresh();
    }, 250);
  });
  document.getElementById(pager).addEventListener('click', (event) => {
    const step = Number(event.target.dataset?.step);
    if (!step) return;
    view[pageKey] = Math.max(0, view[pageKey] + step);
    refresh();
  });
}

hookUp('models-find', 'models-pager', 'mpage', 'mfind');
hookUp('holders-find', 'holders-pager', 'hpage', 'hfind');
refresh();
)";

// Writes the recent refusals of every model, unpaged and in the order of the replay's model list,
// as minutes, since and a models array of name, refused and refused_by_policy. Unlike the live
// document, it carries no `whole` flag.
std::string RecentJson(const LiveSnapshot& snapshot) {
    const std::vector<ModelUsage>& models = snapshot.now.replay.models();
    std::string out = "{\"minutes\": " + std::to_string(RecentRefusals::kMinutes) +
                      ", \"since\": " + JsonString(LocalStamp(snapshot.recent.since_ms)) +
                      ", \"models\": [";
    for (size_t i = 0; i < models.size(); ++i) {
        // The counts may hold fewer entries than there are models; any model beyond them is
        // written with 0 for both counts.
        const int64_t refused = i < snapshot.recent.refused.size() ? snapshot.recent.refused[i] : 0;
        const int64_t by_policy =
            i < snapshot.recent.by_policy.size() ? snapshot.recent.by_policy[i] : 0;
        // Names go through ShownName, as in the live document, so both agree on what a model is
        // called.
        out += std::string(i ? ", " : "") + "{\"name\": " + JsonString(ShownName(models[i].name)) +
               ", \"refused\": " + std::to_string(refused) +
               ", \"refused_by_policy\": " + std::to_string(by_policy) + "}";
    }
    return out + "]}\n";
}

}  // namespace usage

#include "usage/live/live_page.h"

#include "usage/local_time.h"
#include "usage/utf8.h"
#include "usage/views/outputs.h"

namespace usage {

const char kLivePagePolicy[] =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
    "img-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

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
<p id="status" class="status"></p>
</header>
<main>
<section>
<h2>Models</h2>
<table id="models">
<thead><tr><th>model</th><th>in use</th><th class="num">free</th><th class="num">peak</th>
<th class="num" id="recent-head">refused</th><th class="num">by policy</th></tr></thead>
<tbody></tbody>
</table>
<p id="no-models" hidden>The server's table has no models.</p>
</section>
<section>
<h2>Holders</h2>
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

const char kLivePageStyle[] = R"(body {
  font-family: system-ui, sans-serif;
  margin: 1.5rem;
  color: #1d2330;
  background: #fbfbfd;
}
h1 { font-size: 1.5rem; margin: 0 0 0.25rem; }
h2 { font-size: 1.1rem; margin: 1.5rem 0 0.5rem; }
table { border-collapse: collapse; min-width: 32rem; }
th, td { padding: 0.3rem 0.6rem; border-bottom: 1px solid #dde1ea; text-align: left; }
th { font-weight: 600; background: #f0f2f7; }
.num { text-align: right; font-variant-numeric: tabular-nums; }
meter { width: 10rem; height: 1rem; vertical-align: middle; margin-right: 0.5rem; }
.refused { color: #a11a1a; font-weight: 600; }
.status { color: #5b6475; font-size: 0.9rem; }
.status.failed { color: #a11a1a; }
.stopped { color: #a11a1a; font-weight: 600; }
)";

const char kLivePageScript[] = R"('use strict';
// Fetches the figures every few seconds and redraws the tables; every text goes in as text.
const REFRESH_MS = 3000;

function cell(text, className) {
  const td = document.createElement('td');
  td.textContent = String(text);
  if (className) td.className = className;
  return td;
}

async function getJson(path) {
  const answer = await fetch(path, { cache: 'no-store' });
  const body = await answer.json();
  if (!answer.ok) throw new Error(body.error || path + ' answered ' + answer.status);
  return body;
}

function serviceText(now) {
  const service = now.service;
  let text;
  if (service.state === 'running') text = 'The service ' + service.name + ' is running.';
  else if (service.state === 'stopped') text = 'The service ' + service.name + ' is stopped: it holds no seats.';
  else text = 'The state of the service is unknown (' + service.why + ').';
  if (now.started) text += ' Started ' + now.started + ' on ' + now.computer + '.';
  return text;
}

function drawModels(now, recent) {
  const recentByName = new Map(recent.models.map((m) => [m.name, m]));
  const rows = now.models.map((model) => {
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
    label.textContent = model.in_use + ' of ' + (model.seats === null ? '?' : model.seats);
    use.append(meter, label);
    tr.appendChild(use);
    tr.appendChild(cell(model.free === null ? '?' : model.free, 'num free'));
    tr.appendChild(cell(model.peak, 'num peak'));
    const late = recentByName.get(model.name) || { refused: 0, refused_by_policy: 0 };
    tr.appendChild(cell(late.refused, 'num recent-refused' + (late.refused ? ' refused' : '')));
    tr.appendChild(cell(late.refused_by_policy,
      'num recent-by-policy' + (late.refused_by_policy ? ' refused' : '')));
    return tr;
  });
  document.querySelector('#models tbody').replaceChildren(...rows);
  document.getElementById('no-models').hidden = rows.length > 0;
  document.getElementById('recent-head').textContent =
    'refused, last ' + recent.minutes + ' min';
}

function drawHolders(now) {
  const rows = [];
  for (const client of now.clients) {
    const held = Object.entries(client.held).filter(([, n]) => n > 0);
    if (held.length === 0) continue;
    const tr = document.createElement('tr');
    tr.dataset.address = client.address;
    tr.appendChild(cell(client.address));
    tr.appendChild(cell(held.map(([name, n]) => name + ' ' + n).join(', '), 'held'));
    tr.appendChild(cell(client.refusals, 'num'));
    rows.push(tr);
  }
  document.querySelector('#holders tbody').replaceChildren(...rows);
  document.getElementById('no-holders').hidden = rows.length > 0;
}

function drawNotes(now) {
  const items = now.notes.map((note) => {
    const li = document.createElement('li');
    li.textContent = note;
    return li;
  });
  document.getElementById('notes').replaceChildren(...items);
  document.getElementById('notes-section').hidden = items.length === 0;
}

function setStatus(text, failed) {
  const status = document.getElementById('status');
  status.textContent = text;
  status.classList.toggle('failed', failed);
}

async function refresh() {
  try {
    const [now, recent] = await Promise.all([getJson('/api/now'), getJson('/api/recent')]);
    const service = document.getElementById('service');
    service.textContent = serviceText(now);
    service.classList.toggle('stopped', now.service.state === 'stopped');
    drawModels(now, recent);
    drawHolders(now);
    drawNotes(now);
    setStatus('Updated ' + new Date().toLocaleTimeString() + '; refusals counted since ' +
      recent.since + '.', false);
  } catch (error) {
    setStatus('The figures cannot be had: ' + error.message, true);
  } finally {
    setTimeout(refresh, REFRESH_MS);
  }
}

refresh();
)";

std::string RecentJson(const LiveSnapshot& snapshot) {
    const std::vector<ModelUsage>& models = snapshot.now.replay.models();
    std::string out = "{\"minutes\": " + std::to_string(RecentRefusals::kMinutes) +
                      ", \"since\": " + JsonString(LocalStamp(snapshot.recent.since_ms)) +
                      ", \"models\": [";
    for (size_t i = 0; i < models.size(); ++i) {
        const int64_t refused = i < snapshot.recent.refused.size() ? snapshot.recent.refused[i] : 0;
        const int64_t by_policy =
            i < snapshot.recent.by_policy.size() ? snapshot.recent.by_policy[i] : 0;
        out += std::string(i ? ", " : "") + "{\"name\": " + JsonString(ShownName(models[i].name)) +
               ", \"refused\": " + std::to_string(refused) +
               ", \"refused_by_policy\": " + std::to_string(by_policy) + "}";
    }
    return out + "]}\n";
}

}  // namespace usage

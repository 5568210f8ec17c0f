// The line dashboard: polls the JSON API every 2 s and redraws. Text is only ever set
// through textContent, so nothing a record holds can become markup.
'use strict';

const POLL_MS = 2000;
const SVG = 'http://www.w3.org/2000/svg';
let newestPosition = -1;
let lastAnswer = '';

function byId(id) { return document.getElementById(id); }

function setText(id, text) { byId(id).textContent = String(text); }

function clear(node) { while (node.firstChild) node.removeChild(node.firstChild); }

function cell(row, text, cls) {
  const td = document.createElement('td');
  td.textContent = String(text);
  if (cls) td.className = cls;
  row.appendChild(td);
}

function svgNode(name, attrs, text) {
  const n = document.createElementNS(SVG, name);
  for (const [k, v] of Object.entries(attrs)) n.setAttribute(k, String(v));
  if (text !== undefined) n.textContent = String(text);
  return n;
}

function drawChart(hours, nowHour) {
  const svg = byId('chart');
  clear(svg);
  const w = 960, h = 240, left = 10, bottom = 20, top = 18;
  const max = Math.max(1, ...hours.map(x => x.count));
  const slot = (w - left * 2) / hours.length;
  svg.appendChild(svgNode('line', {class: 'axis', x1: left, y1: h - bottom, x2: w - left, y2: h - bottom}));
  hours.forEach((x, i) => {
    const barH = (h - bottom - top) * x.count / max;
    const bx = left + i * slot + slot * 0.15;
    const bar = svgNode('rect', {class: x.hour === nowHour ? 'bar now' : 'bar', x: bx, y: h - bottom - barH,
                                 width: slot * 0.7, height: barH, 'data-hour': x.hour, 'data-count': x.count});
    bar.appendChild(svgNode('title', {}, x.hour + ':00  ' + x.count));
    svg.appendChild(bar);
    if (x.count > 0) {
      svg.appendChild(svgNode('text', {x: bx + slot * 0.35, y: h - bottom - barH - 4, 'text-anchor': 'middle'},
                              x.count));
    }
    svg.appendChild(svgNode('text', {x: bx + slot * 0.35, y: h - 5, 'text-anchor': 'middle'}, x.hour));
  });
}

// The banner at the top while the figures cannot be vouched for: the cause, since when,
// and what the figures below are.
function showOutage(title, cause, since, stale) {
  const box = byId('outage');
  box.hidden = false;
  setText('outage-title', title);
  setText('outage-cause', cause);
  setText('outage-since', since);
  setText('outage-stale', stale);
  document.body.classList.add('stale');
}

function clearOutage() {
  byId('outage').hidden = true;
  document.body.classList.remove('stale');
}

function showSummary(s) {
  const up = s.service.reachable;
  const state = byId('service-state');
  state.textContent = up ? 'reachable' : 'unreachable';
  state.className = up ? 'up' : 'down';
  setText('service-read', s.service.last_good_read ? '· last good read ' + s.service.last_good_read + ' CST' : '');
  if (up) {
    clearOutage();
  } else if (s.service.error) {
    showOutage('Mapping service unreachable', s.service.error, s.service.down_since || s.now,
               s.service.last_good_read ? 'the figures below are as of ' + s.service.last_good_read + ' CST'
                                        : 'no figures: the mapping service has not been read yet');
  }
  // Figures nobody has read yet are not zero: they are unknown.
  const known = !s.loading || up;
  const figure = v => known ? v : '-';
  setText('today', s.today + (s.loading ? ' (reading the history)' : ''));
  setText('boards-today', figure(s.boards_today));
  setText('today-total', figure(s.today_total));
  setText('boards-all', figure(s.boards));
  setText('records-all', figure(s.records));
  setText('rate', figure(s.last_10_minutes));
  setText('rate-per-minute', known ? s.per_minute_last_10_minutes.toFixed(1) : '-');
  drawChart(s.per_hour_today, s.now.substring(11, 13));
  const notes = byId('notes');
  clear(notes);
  for (const n of s.per_note) {
    const tr = document.createElement('tr');
    cell(tr, n.note === '' ? '(none)' : n.note);
    cell(tr, n.count, 'n');
    notes.appendChild(tr);
  }
  const m = s.mapping;
  setText('rows-loaded', m.known ? m.rows_loaded : '-');
  setText('rows-used', m.known ? m.rows_used : '-');
  setText('rows-left', m.known ? m.rows_left : '-');
  setText('rows-problems', m.checked ? m.problems : '-');
  setText('rows-shared', m.checked ? m.shared_macs : '-');
  const note = m.error ? m.error : (m.refreshed ? 'read at ' + m.refreshed + ' CST' : 'not read yet');
  setText('mapping-note', note + (m.check_note ? ' · ' + m.check_note : ''));
  setText('list', s.list + ' · ' + s.records + ' records in all');
}

function showFindings(f) {
  const box = byId('findings');
  box.hidden = f.total === 0;
  setText('findings-total', f.total);
  const list = byId('findings-list');
  clear(list);
  for (const x of f.findings) {
    const li = document.createElement('li');
    li.className = 'finding ' + x.kind;
    li.textContent = x.kind + ': ' + x.detail + (x.time ? ' (' + x.time + (x.other_time ? ', ' + x.other_time : '') + ')' : '');
    list.appendChild(li);
  }
}

function showRecords(r) {
  const body = byId('records');
  clear(body);
  const before = newestPosition;
  for (const x of r.records) {
    const tr = document.createElement('tr');
    tr.dataset.position = x.position;
    if (before >= 0 && x.position > before) tr.className = 'fresh';
    if (x.time !== undefined) {
      cell(tr, x.time); cell(tr, x.batch); cell(tr, x.mac); cell(tr, x.note);
    } else {
      cell(tr, 'malformed'); cell(tr, x.text); cell(tr, ''); cell(tr, '');
    }
    body.appendChild(tr);
  }
  if (r.records.length > 0) newestPosition = r.records[0].position;
}

async function getJson(path) {
  const res = await fetch(path, {credentials: 'same-origin', cache: 'no-store'});
  if (!res.ok) throw new Error(path + ': ' + res.status);
  return res.json();
}

async function refresh() {
  try {
    const [s, f, r] = await Promise.all([getJson('/api/summary'), getJson('/api/findings'),
                                         getJson('/api/records?limit=50')]);
    showSummary(s);
    showFindings(f);
    showRecords(r);
    // The server's clock on the records' time zone, never the browser's.
    setText('updated', s.now + ' CST');
    lastAnswer = s.now;
    document.body.dataset.ready = 'yes';
  } catch (e) {
    const state = byId('service-state');
    state.textContent = 'dashboard not answering';
    state.className = 'down';
    showOutage('Dashboard not answering', e.message + ' (is provctl serve running?)', lastAnswer || 'start',
               'the figures below are as of ' + (lastAnswer ? lastAnswer + ' CST' : 'never'));
  }
}

refresh();
setInterval(refresh, POLL_MS);

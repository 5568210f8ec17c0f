// The line dashboard: polls the JSON API every 2 s and redraws. Text is only ever set
// through textContent, so nothing a record holds can become markup. Every text of the
// page comes from TEXT, one table per language; the language is the page's <html lang>
// (the server's choice: the switch's cookie, the browser's Accept-Language, the station's
// default). Values from the records and the mapping service (batches, MACs, times, causes)
// are shown as they are, in elements marked translate="no".
'use strict';

const POLL_MS = 2000;
const SVG = 'http://www.w3.org/2000/svg';
const GROUP_OPEN_UP_TO = 5;   // a group of more findings starts collapsed
const GROUP_SHOWN = 50;       // findings listed per group

const TEXT = {
  en: {
    title: 'Line dashboard',
    cause: 'Cause:',
    since: 'Since',
    service: 'Mapping service:',
    serviceUp: 'reachable',
    serviceDown: 'unreachable',
    serviceConnecting: 'connecting',
    lastGoodRead: '· last good read {t}',
    outageTitle: 'Mapping service unreachable',
    staleAsOf: 'the figures below are as of {t}',
    staleNever: 'no figures: the mapping service has not been read yet',
    dashDown: 'Dashboard not answering',
    dashDownHint: 'check that provctl serve is running on the station; the figures below are as of {t}',
    pageOpened: 'the page was opened',
    never: 'never',
    stateRunning: 'Running',
    stateSlow: 'Slow',
    stateStopped: 'Stopped',
    stateIdle: 'No shift on',
    lineLast: 'last board {age} ago, at {t}',
    lineNone: 'no board in the last 12 hours',
    lineStopRule: '(stopped: no board for more than {s})',
    lineRate: '{n} records in the last 10 minutes ({r} a minute)',
    lineUsual: '; usually {u}',
    ageS: '{s} s',
    ageM: '{m} min {s} s',
    ageMin: '{m} min',
    ageH: '{h} h {m} min',
    findingsTitle: 'Findings',
    findingsNew: '{n} new since the page was opened',
    newBadge: 'new',
    groupMore: '{n} more of this kind not listed here',
    chartTitle: 'Records per 10 minutes, last 12 hours',
    chartSpan: '{from} – {to}',
    chartLegend: 'stop: no record for more than {s}',
    stopTitle: 'stop {from} – {to} ({d})',
    stopNow: 'now',
    todayTitle: 'Today',
    boardsToday: 'boards provisioned',
    recordsWord: 'records',
    boardsTodayNote: 'distinct batches with a record today (from 00:00); a board provisioned again adds a record only',
    rateNote: 'records in the last 10 minutes ({r} a minute)',
    wholeList: 'in the whole list: {b} boards, {r} records',
    reading: '(reading the history)',
    notesTitle: 'Per note',
    notesSpan: '(the whole list)',
    noteNone: '(none)',
    mappingTitle: 'Mapping',
    mappingSpan: '(now)',
    rowsLoaded: 'rows loaded',
    rowsUsed: 'rows used by a board',
    rowsLeft: 'rows left',
    rowsProblems: 'rows a board would refuse',
    rowsShared: 'MACs under two batches',
    rowsLast: 'rows last, at the last 10 minutes\' rate',
    rowsLastNone: 'no boards in the last 10 minutes',
    rowsLastGone: 'none left',
    outagesTitle: 'Mapping service outages',
    outagesSpan: '(last 12 hours)',
    outagesNone: 'none',
    outageOn: 'going on',
    colStart: 'from',
    colEnd: 'to',
    colCause: 'cause',
    colServer: 'server',
    recordsCsv: 'Download the records of the last 12 hours (CSV, the newest 25000 at most)',
    findingsCsv: 'Download the findings (CSV)',
    searchLabel: 'One board\'s history: batch or MAC',
    searchHint: 'e.g. Q20250101000001 or 02:00:00:00:00:01',
    searchGo: 'Search',
    searchBad: 'A batch or a MAC has only A-Z, a-z, 0-9, _, - and :.',
    searchBusy: 'Another search is running; try again in a second.',
    searchDown: 'The mapping service cannot be read now.',
    searchNone: 'No board with this MAC among the last 25000 records.',
    searchBoard: 'Batch {batch}: {n} records; the mapping says {mapped}',
    searchUnmapped: 'nothing (not in the mapping)',
    mappingRead: 'read at {t}',
    mappingNotRead: 'not read yet',
    mappingNotChecked: 'not checked here: the dashboard never reads a secret (provctl check does)',
    recordsTitle: 'Last 50 records',
    recordsInAll: '· {n} records in all',
    colTime: 'time',
    colBatch: 'batch',
    colMac: 'MAC',
    colNote: 'note',
    malformedRow: 'malformed',
    updated: 'updated',
    clockNote: 'all times China Standard Time, as in the records',
    dateHeading: '{d} · times below are China Standard Time',
    kinds: {
      'mac-two-batches': ['One MAC on two boards',
        'MAC {mac} went to batch {batch} at {time} and to batch {other_batch} at {other_time}. ' +
        'Pull the board of batch {other_batch} and scan it again.'],
      'batch-two-macs': ['One board with two MACs',
        'Batch {batch} took {mac} at {time} and {other_mac} at {other_time}. ' +
        'Pull the board and scan it again; check which MAC it keeps.'],
      'differs-from-mapping': ['Record differs from the mapping',
        'Board {batch} took MAC {mac} at {time}; the mapping says {other_mac}. Pull the board and scan it again.'],
      'not-in-mapping': ['Board not in the mapping',
        'Board {batch} took MAC {mac} at {time}, but the mapping has no row for it. ' +
        'Have the row loaded, then pull the board and scan it again.'],
      'malformed': ['Record that cannot be read',
        'A record in the list is not in the usual form: {detail}. Tell the station\'s engineer.'],
      'mapping-value': ['Mapping row a board would refuse',
        'The mapping\'s row for batch {batch} holds {value}: {problem}. Correct the row before the board is scanned.'],
      'mapping-shared-mac': ['One MAC under two batches in the mapping',
        'The mapping gives MAC {mac} to batch {batch} and to batch {other_batch}. ' +
        'Correct the mapping before these boards are scanned.'],
      'default-mac': ['Board with the factory default MAC',
        'Board {batch} recorded the factory default MAC {mac} at {time}. Pull the board and scan it again.'],
      'dated-ahead': ['Record dated ahead of this station',
        'The record of board {batch} is dated {time}, ahead of this station\'s clock ({other_time}): ' +
        'two machines\' clocks disagree. Have the clocks of the boards and the station set right.'],
      'other': ['Other findings', '{detail}'],
    },
    problems: {},
  },
  zh: {
    title: '产线看板',
    cause: '原因：',
    since: '开始于',
    service: '对照表服务器：',
    serviceUp: '正常',
    serviceDown: '连不上',
    serviceConnecting: '连接中',
    lastGoodRead: '· 最后一次读到 {t}',
    outageTitle: '连不上对照表服务器',
    staleAsOf: '下面的数字停在 {t}',
    staleNever: '还没有数字：对照表服务器一次也没读到',
    dashDown: '看板没有响应',
    dashDownHint: '请检查工作站上的 provctl serve 是否在运行；下面的数字停在 {t}',
    pageOpened: '打开页面时',
    never: '从未',
    stateRunning: '运行中',
    stateSlow: '变慢',
    stateStopped: '停线',
    stateIdle: '未开工',
    lineLast: '最后一块板：{age}前（{t}）',
    lineNone: '近12小时没有板子',
    lineStopRule: '（超过{s}没有板子算停线）',
    lineRate: '近10分钟 {n} 条记录（每分钟 {r} 条）',
    lineUsual: '，平时 {u} 条',
    ageS: '{s}秒',
    ageM: '{m}分{s}秒',
    ageMin: '{m}分钟',
    ageH: '{h}小时{m}分',
    findingsTitle: '问题',
    findingsNew: '打开页面后新增 {n} 条',
    newBadge: '新',
    groupMore: '这类还有 {n} 条没列出',
    chartTitle: '每10分钟记录数（近12小时）',
    chartSpan: '{from} – {to}',
    chartLegend: '停线：超过{s}没有记录',
    stopTitle: '停线 {from} – {to}（{d}）',
    stopNow: '现在',
    todayTitle: '今天',
    boardsToday: '块板已写入',
    recordsWord: '条记录',
    boardsTodayNote: '今天（0点起）有记录的不同批次数；同一块板重写只多一条记录',
    rateNote: '近10分钟的记录数（每分钟 {r} 条）',
    wholeList: '整个列表：{b} 块板，{r} 条记录',
    reading: '（正在读取历史记录）',
    notesTitle: '按备注',
    notesSpan: '（整个列表）',
    noteNone: '（无）',
    mappingTitle: '对照表',
    mappingSpan: '（当前）',
    rowsLoaded: '已导入行数',
    rowsUsed: '已被板子用掉',
    rowsLeft: '剩余行数',
    rowsProblems: '板子不认的行',
    rowsShared: '对应多个批次的MAC',
    rowsLast: '按近10分钟的速度还够用',
    rowsLastNone: '近10分钟没有板子',
    rowsLastGone: '已用完',
    outagesTitle: '对照表服务器中断记录',
    outagesSpan: '（近12小时）',
    outagesNone: '无',
    outageOn: '仍在中断',
    colStart: '开始',
    colEnd: '结束',
    colCause: '原因',
    colServer: '服务器',
    recordsCsv: '下载近12小时的记录（CSV，最多最新25000条）',
    findingsCsv: '下载问题清单（CSV）',
    searchLabel: '查一块板的记录：批次或MAC',
    searchHint: '例如 Q20250101000001 或 02:00:00:00:00:01',
    searchGo: '查询',
    searchBad: '批次或MAC只能包含字母、数字、_、- 和 :。',
    searchBusy: '正在进行另一次查询，请稍后再试。',
    searchDown: '现在读不到对照表服务器。',
    searchNone: '最近25000条记录里没有用这个MAC的板子。',
    searchBoard: '批次 {batch}：共 {n} 条记录；对照表里是 {mapped}',
    searchUnmapped: '没有（对照表里没有这个批次）',
    mappingRead: '读取时间 {t}',
    mappingNotRead: '还没读取',
    mappingNotChecked: '这里不检查：看板从不读取密钥（请用 provctl check）',
    recordsTitle: '最近50条记录',
    recordsInAll: '· 共 {n} 条',
    colTime: '时间',
    colBatch: '批次',
    colMac: 'MAC',
    colNote: '备注',
    malformedRow: '格式错误',
    updated: '更新于',
    clockNote: '所有时间均为北京时间，与记录一致',
    dateHeading: '{d} · 以下时间为北京时间',
    kinds: {
      'mac-two-batches': ['一个MAC用在两块板上',
        'MAC {mac} 在 {time} 给了批次 {batch}，又在 {other_time} 给了批次 {other_batch}。' +
        '把批次 {other_batch} 的板子拿下来，重新扫码。'],
      'batch-two-macs': ['一块板记了两个MAC',
        '批次 {batch} 在 {time} 写了 {mac}，在 {other_time} 又写了 {other_mac}。' +
        '把板子拿下来重新扫码，核对板上最后用的MAC。'],
      'differs-from-mapping': ['记录和对照表不一致',
        '批次 {batch} 的板子在 {time} 写入了 {mac}，对照表里是 {other_mac}。把板子拿下来，重新扫码。'],
      'not-in-mapping': ['对照表里没有这块板',
        '批次 {batch} 的板子在 {time} 写入了 {mac}，对照表里却没有这个批次。' +
        '先把这一行补进对照表，再把板子拿下来重新扫码。'],
      'malformed': ['格式不对的记录',
        '记录列表里有一条格式不对：{detail}。请告诉工程师。'],
      'mapping-value': ['对照表里板子不认的值',
        '对照表中批次 {batch} 这一行的值是 {value}（{problem}），板子不会接受。扫这块板之前先改好这一行。'],
      'mapping-shared-mac': ['对照表里一个MAC对应多个批次',
        '对照表把 MAC {mac} 同时给了批次 {batch} 和批次 {other_batch}。扫这些板之前先改好对照表。'],
      'default-mac': ['板子用的是出厂默认MAC',
        '批次 {batch} 的板子在 {time} 记录的是出厂默认MAC {mac}。把板子拿下来，重新扫码。'],
      'dated-ahead': ['记录时间比本站时钟快',
        '批次 {batch} 的记录时间是 {time}，比本站时钟（{other_time}）快。' +
        '两台机器的时钟对不上，请校准板子和工作站的时间。'],
      'other': ['其他问题', '{detail}'],
    },
    // What the mapping check says of a value, as a supervisor reads it; a phrase not
    // listed is shown as the check gives it.
    problems: {
      'the factory default MAC': '出厂默认MAC',
      'the all-zero MAC': '全零MAC',
      'the broadcast MAC': '广播MAC',
      'a multicast MAC (lowest bit of the first octet set)': '组播MAC（第一个字节最低位为1）',
    },
  },
};

const LANG = document.documentElement.lang.toLowerCase().startsWith('zh') ? 'zh' : 'en';
const T = TEXT[LANG];

let newestPosition = -1;
let lastAnswer = '';
let heading = '';          // the date of the heading, "YYYY-MM-DD"
let seenFindings = null;   // the findings' keys when the page was opened
const groupOpen = {};      // kind -> open, as the reader left it
let lastSummary = null;

function byId(id) { return document.getElementById(id); }

function setText(id, text) { byId(id).textContent = String(text); }

function clear(node) { while (node.firstChild) node.removeChild(node.firstChild); }

// A text of the table with its {names} filled in: plain text for the page's own words,
// values as elements marked translate="no".
function fill(node, template, values) {
  clear(node);
  const parts = template.split(/(\{[a-z_]+\})/);
  for (const part of parts) {
    const m = /^\{([a-z_]+)\}$/.exec(part);
    if (!m) {
      if (part !== '') node.appendChild(document.createTextNode(part));
      continue;
    }
    const v = values[m[1]];
    if (v instanceof Node) {
      node.appendChild(v);
    } else if (typeof v === 'number') {
      node.appendChild(document.createTextNode(String(v)));
    } else {
      const span = document.createElement('span');
      span.className = 'v';
      span.setAttribute('translate', 'no');
      span.textContent = v === undefined || v === null ? '' : String(v);
      node.appendChild(span);
    }
  }
  return node;
}

// A text of the table with its {names} as plain text (numbers, or words of the table).
function fmt(template, values) {
  return template.replace(/\{([a-z_]+)\}/g, (all, k) => String(values[k]));
}

function ageText(seconds) {
  const s = Math.max(0, Math.round(seconds));
  if (s < 60) return fmt(T.ageS, {s});
  if (s < 3600) return s % 60 === 0 ? fmt(T.ageMin, {m: s / 60}) : fmt(T.ageM, {m: Math.floor(s / 60), s: s % 60});
  return fmt(T.ageH, {h: Math.floor(s / 3600), m: Math.floor(s % 3600 / 60)});
}

// A record time under the date heading: HH:MM:SS on the heading's date, in full otherwise.
function timeText(ts) {
  if (!ts) return '';
  return ts.substring(0, 10) === heading ? ts.substring(11, 19) : ts;
}

// "YYYY-MM-DD HH:MM:SS" as seconds, on the records' own clock.
function seconds(ts) {
  return Date.UTC(+ts.substring(0, 4), +ts.substring(5, 7) - 1, +ts.substring(8, 10), +ts.substring(11, 13),
                  +ts.substring(14, 16), +ts.substring(17, 19)) / 1000;
}

function cell(row, text, cls, data) {
  const td = document.createElement('td');
  td.textContent = String(text);
  if (cls) td.className = cls;
  if (data) td.setAttribute('translate', 'no');
  row.appendChild(td);
}

function svgNode(name, attrs, text) {
  const n = document.createElementNS(SVG, name);
  for (const [k, v] of Object.entries(attrs)) n.setAttribute(k, String(v));
  if (text !== undefined) n.textContent = String(text);
  return n;
}

function niceMax(n) {
  if (n <= 5) return 5;
  const step = Math.pow(10, Math.floor(Math.log10(n)));
  for (const f of [1, 2, 2.5, 5, 10]) {
    if (f * step >= n) return f * step;
  }
  return 10 * step;
}

// The shift's chart at the width of its box: 10-minute bars, a y-axis, the hours below
// (the date at midnight), the stops as bands.
function drawChart(shift, stopAfter) {
  const svg = byId('chart');
  clear(svg);
  const w = Math.max(280, Math.floor(byId('chart-box').clientWidth));
  const h = w < 600 ? 200 : 240;
  svg.setAttribute('viewBox', '0 0 ' + w + ' ' + h);
  svg.setAttribute('width', w);
  svg.setAttribute('height', h);
  svg.setAttribute('aria-label', T.chartTitle);
  const left = 36, right = 6, top = 10, bottom = 22;
  const bins = shift.bins;
  const from = seconds(shift.from);
  const spanS = bins.length * shift.bin_s;
  const x = t => left + (w - left - right) * (t - from) / spanS;
  const max = niceMax(Math.max(1, ...bins.map(b => b.count)));
  const y = n => h - bottom - (h - bottom - top) * n / max;
  for (const tick of [0, max / 2, max]) {
    svg.appendChild(svgNode('line', {class: tick === 0 ? 'axis' : 'grid', x1: left, y1: y(tick), x2: w - right,
                                     y2: y(tick)}));
    svg.appendChild(svgNode('text', {class: 'ytick', x: left - 4, y: y(tick) + 4, 'text-anchor': 'end'},
                            Number.isInteger(tick) ? tick : tick.toFixed(1)));
  }
  svg.appendChild(svgNode('line', {class: 'axis', x1: left, y1: top, x2: left, y2: h - bottom}));
  for (const s of shift.stops) {
    const a = Math.max(from, seconds(s.from));
    const b = s.to ? seconds(s.to) : seconds(shift.to);
    const band = svgNode('rect', {class: 'stop', x: x(a), y: top, width: Math.max(2, x(b) - x(a)),
                                  height: h - bottom - top, 'data-from': s.from, 'data-to': s.to || ''});
    band.appendChild(svgNode('title', {}, fmt(T.stopTitle, {from: timeText(s.from),
                                                             to: s.to ? timeText(s.to) : T.stopNow,
                                                             d: ageText(s.seconds)})));
    svg.appendChild(band);
  }
  const slot = (w - left - right) / bins.length;
  const hourEvery = w < 600 ? 3 : 2;
  bins.forEach((bin, i) => {
    const t = from + i * shift.bin_s;
    const barH = h - bottom - y(bin.count);
    const bar = svgNode('rect', {class: i === bins.length - 1 ? 'bar now' : 'bar', x: x(t) + slot * 0.1,
                                 y: y(bin.count), width: slot * 0.8, height: barH, 'data-start': bin.start,
                                 'data-count': bin.count});
    bar.appendChild(svgNode('title', {}, bin.start.substring(11, 16) + '  ' + bin.count));
    svg.appendChild(bar);
    const hh = bin.start.substring(11, 13), mm = bin.start.substring(14, 16);
    if (mm === '00' && (+hh % hourEvery === 0 || hh === '00')) {
      const label = hh === '00' ? bin.start.substring(5, 10) : hh + ':00';
      svg.appendChild(svgNode('line', {class: 'tick', x1: x(t), y1: h - bottom, x2: x(t), y2: h - bottom + 4}));
      // A label at the right end stays inside the chart.
      const anchor = x(t) > w - right - 20 ? 'end' : 'middle';
      svg.appendChild(svgNode('text', {class: hh === '00' ? 'xtick day' : 'xtick', x: anchor === 'end' ? w - right : x(t),
                                       y: h - 6, 'text-anchor': anchor}, label));
    }
  });
  const span = shift.from.substring(0, 10) === shift.to.substring(0, 10)
                   ? {from: shift.from.substring(11, 16), to: shift.to.substring(11, 16)}
                   : {from: shift.from.substring(5, 16), to: shift.to.substring(5, 16)};
  setText('chart-span', fmt(T.chartSpan, span));
  setText('chart-legend', fmt(T.chartLegend, {s: ageText(stopAfter)}));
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

function showLine(line, known) {
  const box = byId('line');
  const state = known ? line.state : 'idle';
  box.className = 'line line-' + state;
  box.dataset.state = state;
  const names = {running: T.stateRunning, slow: T.stateSlow, stopped: T.stateStopped, idle: T.stateIdle};
  setText('line-state', names[state]);
  const last = byId('line-last');
  if (line.last_record) {
    fill(last, T.lineLast, {age: document.createTextNode(ageText(line.last_record_age_s)),
                            t: timeText(line.last_record)});
    if (state === 'stopped') last.appendChild(document.createTextNode(' ' + fmt(T.lineStopRule,
                                                                                 {s: ageText(line.stop_after_s)})));
  } else {
    last.textContent = T.lineNone;
  }
  const rate = byId('line-rate');
  fill(rate, T.lineRate, {n: line.last_10_minutes, r: document.createTextNode((line.last_10_minutes / 10).toFixed(1))});
  if (state === 'slow' && line.usual_10_minutes > 0) {
    rate.appendChild(document.createTextNode(fmt(T.lineUsual, {u: line.usual_10_minutes})));
  }
}

function showSummary(s) {
  lastSummary = s;
  heading = s.now.substring(0, 10);
  setText('date-heading', fmt(T.dateHeading, {d: heading}));
  const up = s.service.reachable;
  const state = byId('service-state');
  state.textContent = up ? T.serviceUp : T.serviceDown;
  state.className = up ? 'up' : 'down';
  const read = byId('service-read');
  if (s.service.last_good_read) fill(read, T.lastGoodRead, {t: timeText(s.service.last_good_read)});
  else clear(read);
  if (up) {
    clearOutage();
  } else if (s.service.error) {
    showOutage(T.outageTitle, s.service.error, s.service.down_since || s.now,
               s.service.last_good_read ? fmt(T.staleAsOf, {t: s.service.last_good_read}) : T.staleNever);
  }
  // Figures nobody has read yet are not zero: they are unknown.
  const known = !s.loading || up;
  const figure = v => known ? v : '-';
  showLine(s.line, known);
  setText('today', s.today + (s.loading ? ' ' + T.reading : ''));
  setText('boards-today', figure(s.boards_today));
  setText('today-total', figure(s.today_total));
  setText('rate', figure(s.last_10_minutes));
  setText('rate-note', fmt(T.rateNote, {r: known ? s.per_minute_last_10_minutes.toFixed(1) : '-'}));
  setText('whole-list', fmt(T.wholeList, {b: figure(s.boards), r: figure(s.records)}));
  drawChart(s.shift, s.line.stop_after_s);
  const notes = byId('notes');
  clear(notes);
  for (const n of s.per_note) {
    const tr = document.createElement('tr');
    if (n.note === '') cell(tr, T.noteNone);
    else cell(tr, n.note, '', true);
    cell(tr, n.count, 'n');
    notes.appendChild(tr);
  }
  const m = s.mapping;
  setText('rows-loaded', m.known ? m.rows_loaded : '-');
  setText('rows-used', m.known ? m.rows_used : '-');
  setText('rows-left', m.known ? m.rows_left : '-');
  setText('rows-problems', m.checked ? m.problems : '-');
  setText('rows-shared', m.checked ? m.shared_macs : '-');
  // How long the rows left last at the pace of the last 10 minutes.
  const perSecond = s.last_10_minutes / 600;
  setText('rows-last', !m.known || !known ? '-'
                       : m.rows_left === 0 ? T.rowsLastGone
                       : perSecond > 0 ? ageText(m.rows_left / perSecond) : T.rowsLastNone);
  const outages = byId('outages');
  clear(outages);
  for (const o of s.outages) {
    const tr = document.createElement('tr');
    cell(tr, timeText(o.start), 'time', true);
    if (o.end) cell(tr, timeText(o.end), 'time', true);
    else cell(tr, T.outageOn, 'on');
    cell(tr, o.cause, '', true);
    cell(tr, o.server, '', true);
    outages.appendChild(tr);
  }
  if (s.outages.length === 0) {
    const tr = document.createElement('tr');
    cell(tr, T.outagesNone, 'none');
    tr.firstChild.colSpan = 4;
    outages.appendChild(tr);
  }
  const note = byId('mapping-note');
  clear(note);
  if (m.error) {
    const span = document.createElement('span');
    span.setAttribute('translate', 'no');
    span.textContent = m.error;
    note.appendChild(span);
  } else if (m.refreshed) {
    fill(note, T.mappingRead, {t: timeText(m.refreshed)});
  } else {
    note.textContent = T.mappingNotRead;
  }
  if (m.check_note) note.appendChild(document.createTextNode(' · ' + T.mappingNotChecked));
  const list = byId('list');
  fill(list, '{list} ', {list: s.list});
  list.appendChild(document.createTextNode(fmt(T.recordsInAll, {n: s.records})));
}

function findingKey(x) {
  return [x.kind, x.batch, x.mac, x.time, x.other_batch, x.other_mac, x.detail].join('\u0001');
}

function findingText(x) {
  const kind = T.kinds[x.kind] ? x.kind : 'other';
  const problem = T.problems[x.problem] !== undefined ? T.problems[x.problem] : x.problem;
  const li = document.createElement('li');
  li.className = 'finding';
  fill(li, T.kinds[kind][1], {mac: x.mac, batch: x.batch, time: timeText(x.time), other_batch: x.other_batch,
                              other_mac: x.other_mac, other_time: timeText(x.other_time), detail: x.detail,
                              value: x.value, problem});
  return li;
}

function showFindings(f) {
  const box = byId('findings');
  box.hidden = f.total === 0;
  setText('findings-title', T.findingsTitle);
  setText('findings-total', f.total);
  const first = seenFindings === null;
  if (first) seenFindings = new Set(f.findings.map(findingKey));
  const groups = byId('findings-groups');
  clear(groups);
  // The groups in the order of their newest finding (the list comes newest first).
  const byKind = new Map();
  for (const x of f.findings) {
    const kind = T.kinds[x.kind] ? x.kind : 'other';
    if (!byKind.has(kind)) byKind.set(kind, []);
    byKind.get(kind).push(x);
  }
  for (const kind of Object.keys(f.by_kind)) {
    const k = T.kinds[kind] ? kind : 'other';
    if (!byKind.has(k)) byKind.set(k, []);
  }
  let fresh = 0;
  for (const [kind, items] of byKind) {
    const count = kind === 'other'
                      ? Object.entries(f.by_kind).filter(([k]) => !T.kinds[k]).reduce((n, [, c]) => n + c, 0)
                      : (f.by_kind[kind] || items.length);
    const group = document.createElement('details');
    group.className = 'group';
    group.dataset.kind = kind;
    group.dataset.count = count;
    group.open = kind in groupOpen ? groupOpen[kind] : count <= GROUP_OPEN_UP_TO;
    group.addEventListener('toggle', () => { groupOpen[kind] = group.open; });
    const summary = document.createElement('summary');
    summary.appendChild(document.createTextNode(T.kinds[kind][0] + ' '));
    const n = document.createElement('span');
    n.className = 'count';
    n.textContent = String(count);
    summary.appendChild(n);
    group.appendChild(summary);
    const ul = document.createElement('ul');
    let groupFresh = 0;
    items.forEach((x, i) => {
      const isNew = !first && !seenFindings.has(findingKey(x));
      if (isNew) groupFresh++;
      if (i >= GROUP_SHOWN) return;
      const li = findingText(x);
      if (isNew) {
        li.classList.add('new');
        const badge = document.createElement('span');
        badge.className = 'badge';
        badge.textContent = T.newBadge;
        li.insertBefore(badge, li.firstChild);
      }
      ul.appendChild(li);
    });
    if (count > Math.min(items.length, GROUP_SHOWN)) {
      const li = document.createElement('li');
      li.className = 'more';
      li.textContent = fmt(T.groupMore, {n: count - Math.min(items.length, GROUP_SHOWN)});
      ul.appendChild(li);
    }
    if (groupFresh > 0) {
      const badge = document.createElement('span');
      badge.className = 'badge';
      badge.textContent = T.newBadge + ' ' + groupFresh;
      summary.appendChild(badge);
    }
    fresh += groupFresh;
    group.appendChild(ul);
    groups.appendChild(group);
  }
  setText('findings-new', fresh > 0 ? fmt(T.findingsNew, {n: fresh}) : '');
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
      cell(tr, timeText(x.time), 'time', true);
      cell(tr, x.batch, '', true);
      cell(tr, x.mac, 'mac', true);
      cell(tr, x.note, 'note', true);
    } else {
      cell(tr, T.malformedRow);
      cell(tr, x.text, '', true);
      cell(tr, '');
      cell(tr, '', 'note');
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
    setText('updated', s.now);
    lastAnswer = s.now;
    document.body.dataset.ready = 'yes';
  } catch (e) {
    const state = byId('service-state');
    state.textContent = T.dashDown;
    state.className = 'down';
    showOutage(T.dashDown, e.message, lastAnswer || T.pageOpened,
               fmt(T.dashDownHint, {t: lastAnswer || T.never}));
  }
}

function historyTable(board) {
  const table = document.createElement('table');
  table.className = 'records history';
  const head = document.createElement('tr');
  for (const [k, cls] of [['colTime', 'time'], ['colBatch', ''], ['colMac', 'mac'], ['colNote', 'note']]) {
    const th = document.createElement('th');
    th.textContent = T[k];
    if (cls === 'note') th.className = 'note';
    head.appendChild(th);
  }
  table.appendChild(head);
  for (const x of board.history.slice().reverse()) {
    const tr = document.createElement('tr');
    // A full date: a board's history goes back past today.
    cell(tr, x.time, 'time', true);
    cell(tr, x.batch, '', true);
    cell(tr, x.mac, board.mapped_mac && x.mac.toUpperCase() !== board.mapped_mac ? 'mac differs' : 'mac', true);
    cell(tr, x.note, 'note', true);
    table.appendChild(tr);
  }
  return table;
}

async function search(ev) {
  ev.preventDefault();
  const q = byId('search-q').value.trim();
  const out = byId('search-result');
  clear(out);
  const say = text => { const p = document.createElement('p'); p.className = 'muted'; p.textContent = text;
                        out.appendChild(p); };
  if (!/^[A-Za-z0-9_:-]{1,64}$/.test(q)) { say(T.searchBad); return; }
  let res;
  try {
    res = await fetch('/api/board?q=' + encodeURIComponent(q), {credentials: 'same-origin', cache: 'no-store'});
  } catch (e) {
    say(T.searchDown);
    return;
  }
  if (res.status === 503) { say(T.searchBusy); return; }
  if (!res.ok) { say(T.searchDown); return; }
  const j = await res.json();
  if (j.boards.length === 0) { say(T.searchNone); return; }
  for (const b of j.boards) {
    const h = document.createElement('h3');
    fill(h, T.searchBoard, {batch: b.batch, n: b.records,
                            mapped: b.mapped_mac ? b.mapped_mac : document.createTextNode(T.searchUnmapped)});
    out.appendChild(h);
    out.appendChild(historyTable(b));
  }
  out.dataset.done = q;
}

function chooseLang(lang) {
  document.cookie = 'lang=' + lang + '; Path=/; Max-Age=31536000; SameSite=Strict';
  location.reload();
}

function start() {
  document.title = T.title;
  for (const node of document.querySelectorAll('[data-t]')) node.textContent = T[node.dataset.t];
  setText('service-state', T.serviceConnecting);
  byId('search-q').placeholder = T.searchHint;
  byId('search').addEventListener('submit', search);
  for (const lang of ['zh', 'en']) {
    const b = byId('lang-' + lang);
    b.setAttribute('aria-pressed', String(lang === LANG));
    b.addEventListener('click', () => chooseLang(lang));
  }
  let resized = null;
  window.addEventListener('resize', () => {
    clearTimeout(resized);
    resized = setTimeout(() => { if (lastSummary) drawChart(lastSummary.shift, lastSummary.line.stop_after_s); },
                         100);
  });
  refresh();
  setInterval(refresh, POLL_MS);
}

start();

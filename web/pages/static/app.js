'use strict';
// The logger's pages: one document, a section per page, chosen by the address's #fragment.
// Local times travel as the server writes them ("2026-03-03T14:00:00.000") and are reckoned here
// as plain numbers of milliseconds (Date.UTC of their fields), so the browser's own time zone
// never shifts them.

const $ = (id) => document.getElementById(id);
let T = {};
const loginNeeded = document.documentElement.dataset.login === 'yes';
const pages = ['now', 'archive', 'export', 'live'];
let current = null;

// ---- texts and times ----
function t(key, values) {
  let text = T[key] ?? key;
  for (const [k, v] of Object.entries(values || {})) text = text.replace('{' + k + '}', v);
  return text;
}
function applyTexts() {
  for (const el of document.querySelectorAll('[data-t]')) el.textContent = t(el.dataset.t);
}
const pad = (n, w = 2) => String(n).padStart(w, '0');
const DAY = 86400000;
function parseLocal(text) {
  const m = /^(\d{4})-(\d\d)-(\d\d)(?:T(\d\d):(\d\d)(?::(\d\d)(?:\.(\d{1,3}))?)?)?/.exec(text || '');
  if (!m) return NaN;
  return Date.UTC(+m[1], +m[2] - 1, +m[3], +(m[4] || 0), +(m[5] || 0), +(m[6] || 0), +((m[7] || '0').padEnd(3, '0')));
}
function dayText(ms) {
  const d = new Date(ms);
  return `${d.getUTCFullYear()}-${pad(d.getUTCMonth() + 1)}-${pad(d.getUTCDate())}`;
}
function clockText(ms) {
  const d = new Date(ms);
  return `${pad(d.getUTCHours())}:${pad(d.getUTCMinutes())}:${pad(d.getUTCSeconds())}`;
}
function localText(ms) {
  return `${dayText(ms)}T${clockText(ms)}.${pad(new Date(ms).getUTCMilliseconds(), 3)}`;
}
function nowLocal() {
  const d = new Date();
  return Date.UTC(d.getFullYear(), d.getMonth(), d.getDate(), d.getHours(), d.getMinutes(), d.getSeconds(),
                  d.getMilliseconds());
}
function entryEnd(e) { return e.length_ms >= 0 ? e.startMs + e.length_ms : Math.max(nowLocal(), e.startMs); }

// ---- the server ----
class LoginRequired extends Error {}
async function api(path) {
  const r = await fetch(path, {credentials: 'same-origin'});
  if (r.status === 401) { showLogin(); throw new LoginRequired(); }
  if (!r.ok) throw new Error((await r.json().catch(() => ({}))).error || r.statusText);
  return r.json();
}
async function entries(from, to) {
  const list = await api(`/api/entries?start=${localText(from)}&end=${localText(to)}`);
  for (const e of list) e.startMs = parseLocal(e.start);
  return list;
}

// ---- login ----
function showLogin() {
  leave();
  $('bar').hidden = true;
  for (const p of pages) $('page-' + p).hidden = true;
  $('page-login').hidden = false;
  $('login-user').focus();
}
$('login-form').addEventListener('submit', async (ev) => {
  ev.preventDefault();
  const body = new URLSearchParams({user: $('login-user').value, password: $('login-password').value});
  const r = await fetch('/api/login', {method: 'POST', body, credentials: 'same-origin'});
  $('login-password').value = '';
  if (r.ok) {
    $('login-error').hidden = true;
    $('page-login').hidden = true;
    show();
    return;
  }
  $('login-error').textContent = t(r.status === 429 ? 'login_throttled' : 'login_wrong');
  $('login-error').hidden = false;
});
$('logout').addEventListener('click', async () => {
  await fetch('/api/logout', {method: 'POST', credentials: 'same-origin'});
  showLogin();
});

// ---- pages ----
const enter = {}, exit = {};
function leave() {
  if (current && exit[current]) exit[current]();
  current = null;
}
function show() {
  const page = pages.includes(location.hash.slice(1)) ? location.hash.slice(1) : 'now';
  leave();
  $('bar').hidden = false;
  $('logout').hidden = !loginNeeded;
  for (const p of pages) {
    $('page-' + p).hidden = p !== page;
    $('nav-' + p).classList.toggle('active', p === page);
  }
  current = page;
  document.title = 'Quorvel – ' + t(page);
  enter[page]().catch((e) => { if (!(e instanceof LoginRequired)) console.error(e); });
}
window.addEventListener('hashchange', () => { if ($('page-login').hidden) show(); });

// ---- Now ----
let statusTimer = null, levels = null;
function meterWidth(value) {
  const db = 20 * Math.log10(Math.max(value, 1e-6));
  return Math.min(100, Math.max(0, (db + 60) / 60 * 100)).toFixed(1) + '%';
}
async function refreshStatus() {
  const s = await api('/api/status');
  $('now-state').textContent = t(s.recording ? 'recording' : 'not_recording');
  $('now-state').className = s.recording ? 'state ok' : 'state bad';
  $('now-source').textContent = s.source || '–';
  $('now-format').textContent = s.format || '–';
  $('now-file').textContent = s.file || '–';
  $('now-seconds').textContent = s.file ? `${s.file_seconds} s` : '–';
  $('now-disk').textContent = s.disk_days == null ? t('unknown') : `${Number(s.disk_days).toFixed(1)} ${t('days_unit')}`;
  $('now-alerts').textContent = s.alerts == null ? t('unknown') : t(s.alerts ? 'on' : 'off');
  const lines = Array.isArray(s.log) ? s.log.slice(-10)
    : s.last_error ? [{time: s.last_error_time, text: s.last_error, error: true}] : [];
  const list = $('now-log');
  list.replaceChildren(...lines.map((line) => {
    const li = document.createElement('li');
    if (line.error) li.className = 'error';
    const at = document.createElement('time');
    at.textContent = line.time ? `${dayText(parseLocal(line.time))} ${clockText(parseLocal(line.time))}` : '';
    li.append(at, ' ', line.text);
    return li;
  }));
  if (!lines.length) { const li = document.createElement('li'); li.textContent = t('no_log'); list.append(li); }
}
enter.now = async () => {
  levels = new EventSource('/api/level/stream');
  levels.onmessage = (ev) => {
    const l = JSON.parse(ev.data);
    $('meter-left').style.width = meterWidth(l.left);
    $('meter-right').style.width = meterWidth(l.right);
  };
  statusTimer = setInterval(() => refreshStatus().catch((e) => {
    if (e instanceof LoginRequired) return;
    $('now-state').textContent = t('offline');
    $('now-state').className = 'state bad';
  }), 1000);
  await refreshStatus();
};
exit.now = () => {
  clearInterval(statusTimer);
  if (levels) levels.close();
  levels = null;
};

// ---- Archive ----
let month = null, selectedDay = null;
const players = [$('player-a'), $('player-b')];
let active = 0;        // index into players of the one that plays
let playing = null;    // the entry the active player has
let queued = null;     // the entry the other player holds ready
let joinStarted = 0;

async function drawCalendar() {
  const first = Date.UTC(month.y, month.m, 1);
  const last = Date.UTC(month.y, month.m + 1, 0);
  $('month-title').textContent = `${T.months[month.m]} ${month.y}`;
  const days = new Set(await api(`/api/days?from=${dayText(first)}&to=${dayText(last)}`));
  const cells = T.weekdays.map((w) => { const s = document.createElement('span'); s.className = 'wd'; s.textContent = w; return s; });
  const lead = (new Date(first).getUTCDay() + 6) % 7;
  for (let i = 0; i < lead; ++i) cells.push(document.createElement('span'));
  for (let d = first; d <= last; d += DAY) {
    const b = document.createElement('button');
    b.type = 'button';
    b.textContent = new Date(d).getUTCDate();
    b.dataset.day = dayText(d);
    b.disabled = !days.has(dayText(d));
    b.classList.toggle('has', days.has(dayText(d)));
    b.classList.toggle('selected', d === selectedDay);
    b.addEventListener('click', () => openDay(d));
    cells.push(b);
  }
  $('calendar').replaceChildren(...cells);
}
async function openDay(day) {
  selectedDay = day;
  for (const b of $('calendar').querySelectorAll('button')) b.classList.toggle('selected', b.dataset.day === dayText(day));
  $('day-title').textContent = dayText(day);
  $('goto-date').value = dayText(day);
  const list = await entries(day, day + DAY);
  const rows = [];
  for (let h = 0; h < 24; ++h) {
    const from = day + h * 3600000, to = from + 3600000;
    const row = document.createElement('div');
    row.className = 'hour';
    const label = document.createElement('span');
    label.textContent = `${pad(h)}:00`;
    const track = document.createElement('div');
    track.className = 'track';
    track.title = t('gap');
    for (const e of list) {
      const a = Math.max(e.startMs, from), b = Math.min(entryEnd(e), to);
      if (b <= a) continue;
      const seg = document.createElement('div');
      seg.className = e.length_ms < 0 ? 'seg growing' : 'seg';
      seg.style.left = ((a - from) / 36000) + '%';
      seg.style.width = ((b - a) / 36000) + '%';
      seg.dataset.entry = e.id;
      seg.title = `${clockText(e.startMs)}–${clockText(entryEnd(e))}`;
      track.append(seg);
    }
    track.addEventListener('click', (ev) => {
      const box = track.getBoundingClientRect();
      playAt(from + Math.floor((ev.clientX - box.left) / box.width * 3600) * 1000);
    });
    row.append(label, track);
    rows.push(row);
  }
  $('timeline').replaceChildren(...rows);
}

// Where playback is, as a line on the day's timeline.
function drawCursor(at) {
  let cursor = $('cursor');
  const hour = Math.floor((at - selectedDay) / 3600000);
  const track = selectedDay == null ? null : $('timeline').children[hour]?.querySelector('.track');
  if (!track) { if (cursor) cursor.remove(); return; }
  if (!cursor) { cursor = document.createElement('div'); cursor.id = 'cursor'; cursor.className = 'cursor'; }
  if (cursor.parentNode !== track) track.append(cursor);
  cursor.style.left = ((at - selectedDay - hour * 3600000) / 36000) + '%';
}

const fileUrl = (e) => `/api/file?id=${e.id}`;
function load(player, entry, offsetSeconds) {
  player.dataset.entry = entry.id;
  player.src = fileUrl(entry);
  player.load();
  if (offsetSeconds > 0)
    player.addEventListener('loadedmetadata', () => { player.currentTime = offsetSeconds; }, {once: true});
}
async function playAt(ms) {
  $('goto-error').hidden = true;
  const list = await entries(ms - DAY, ms + DAY);
  const e = list.find((x) => x.startMs <= ms && ms < entryEnd(x));
  if (!e) {
    $('goto-error').textContent = t('nothing_then');
    $('goto-error').hidden = false;
    return;
  }
  for (const p of players) p.pause();
  active = 0;
  playing = e;
  queued = null;
  players[1].hidden = true;
  players[0].hidden = false;
  load(players[0], e, (ms - e.startMs) / 1000);
  await players[0].play().catch(() => {});
  prepareNext();
}
// The recording after the playing one, loaded into the idle player so it starts at once.
async function prepareNext() {
  const e = playing;
  const end = entryEnd(e);
  const next = (await entries(end, end + DAY)).find((x) => x.startMs >= e.startMs && x.id !== e.id);
  if (playing !== e || !next) return;
  queued = next;
  load(players[1 - active], next, 0);
}
// The next file starts this long before the playing one ends: a browser takes about that long
// from play() to sound, so the two meet instead of leaving a pause between them.
const JOIN_LEAD_S = 0.06;
let joinTimer = null;
function switchFrom(i) {
  clearTimeout(joinTimer);
  joinTimer = null;
  if (i !== active || !queued) return;
  const next = players[1 - active];
  joinStarted = performance.now();
  next.play().catch(() => {});
  next.hidden = false;
  players[i].hidden = true;
  active = 1 - active;
  playing = queued;
  queued = null;
  prepareNext();
}
for (const [i, player] of players.entries()) {
  player.addEventListener('ended', () => switchFrom(i));
  const cancelJoin = () => { if (i === active) { clearTimeout(joinTimer); joinTimer = null; } };
  player.addEventListener('pause', cancelJoin);
  player.addEventListener('seeking', cancelJoin);
  player.addEventListener('playing', () => {
    if (i !== active || !joinStarted) return;
    // How long the next file took from play() to sound, for whoever wants to know (the browser test).
    document.body.dataset.joinMs = (performance.now() - joinStarted).toFixed(1);
    joinStarted = 0;
  });
  player.addEventListener('timeupdate', () => {
    if (i !== active || !playing) return;
    const at = playing.startMs + player.currentTime * 1000;
    $('play-at').textContent = `${t('playing_at')}: ${dayText(at)} ${clockText(at)}`;
    drawCursor(at);
    const left = (player.duration - player.currentTime) / player.playbackRate;
    if (queued && !joinTimer && !player.paused && left < 0.5)
      joinTimer = setTimeout(() => switchFrom(i), Math.max(0, left - JOIN_LEAD_S) * 1000);
  });
}
$('goto-form').addEventListener('submit', (ev) => {
  ev.preventDefault();
  const ms = parseLocal(`${$('goto-date').value}T${$('goto-time').value}`);
  if (Number.isNaN(ms)) return;
  playAt(ms).catch(() => {});
  const d = ms - (ms % DAY);
  if (d !== selectedDay) {
    month = {y: new Date(d).getUTCFullYear(), m: new Date(d).getUTCMonth()};
    selectedDay = d;
    drawCalendar().then(() => openDay(d)).catch(() => {});
  }
});
$('month-prev').addEventListener('click', () => { month = month.m === 0 ? {y: month.y - 1, m: 11} : {y: month.y, m: month.m - 1}; drawCalendar().catch(() => {}); });
$('month-next').addEventListener('click', () => { month = month.m === 11 ? {y: month.y + 1, m: 0} : {y: month.y, m: month.m + 1}; drawCalendar().catch(() => {}); });
enter.archive = async () => {
  if (!month) {
    const now = new Date(nowLocal());
    month = {y: now.getUTCFullYear(), m: now.getUTCMonth()};
  }
  await drawCalendar();
  if (selectedDay != null) await openDay(selectedDay);
};
exit.archive = () => { for (const p of players) p.pause(); };

// ---- Export ----
enter.export = async () => {
  if ($('export-from-date').value) return;
  const end = nowLocal() - (nowLocal() % 60000);
  const start = selectedDay != null ? selectedDay : end - 3600000;
  $('export-from-date').value = dayText(start);
  $('export-from-time').value = clockText(start);
  $('export-to-date').value = dayText(selectedDay != null ? start + 3600000 : end);
  $('export-to-time').value = clockText(selectedDay != null ? start + 3600000 : end);
};
$('export-form').addEventListener('submit', async (ev) => {
  ev.preventDefault();
  const from = parseLocal(`${$('export-from-date').value}T${$('export-from-time').value}`);
  const to = parseLocal(`${$('export-to-date').value}T${$('export-to-time').value}`);
  const state = $('export-state');
  state.className = '';
  if (!(to > from)) { state.textContent = t('export_order'); state.className = 'error'; return; }
  state.textContent = t('export_running');
  $('export-submit').disabled = true;
  try {
    const r = await fetch(`/api/export?start=${localText(from)}&end=${localText(to)}&format=${$('export-format').value}`,
                          {credentials: 'same-origin'});
    if (r.status === 401) { showLogin(); return; }
    if (!r.ok) throw new Error((await r.json().catch(() => ({}))).error || r.statusText);
    const name = /filename="([^"]+)"/.exec(r.headers.get('Content-Disposition') || '')?.[1] || 'export';
    const url = URL.createObjectURL(await r.blob());
    const a = document.createElement('a');
    a.href = url;
    a.download = name;
    document.body.append(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(url), 60000);
    state.textContent = t('export_done', {name});
  } catch (e) {
    state.textContent = t('export_failed', {why: e.message});
    state.className = 'error';
  } finally {
    $('export-submit').disabled = false;
  }
});

// ---- Listen live ----
let liveTimer = null;
const live = $('live-player');
function stopLive() {
  live.pause();
  live.removeAttribute('src');
  live.load();  // ends the endless answer
  clearInterval(liveTimer);
  liveStart = null;
  $('live-play').textContent = t('live_play');
  $('live-state').textContent = '';
}
enter.live = async () => {
  const s = await api('/api/status');
  $('live-what').textContent = s.recording ? [s.source, s.file].filter(Boolean).join(' · ') : t('live_none');
};
exit.live = stopLive;
// How far behind the recording playback is: what had come and was not yet played when playback
// began (the server starts a little before the end and then sends what is written as it is
// written), plus every second since then that was not played (pauses, stalls).
let liveStart = null;
live.addEventListener('playing', () => {
  if (liveStart || !live.buffered.length) return;
  liveStart = {wall: performance.now(), played: live.currentTime,
               behind: live.buffered.end(live.buffered.length - 1) - live.currentTime};
});
function startLive() {
  liveStart = null;
  live.src = '/api/live';
  live.play().catch(() => {});
}
$('live-play').addEventListener('click', () => {
  if (live.getAttribute('src')) { stopLive(); return; }
  startLive();
  $('live-play').textContent = t('live_stop');
  liveTimer = setInterval(() => {
    if (!liveStart) return;
    const behind = liveStart.behind + (performance.now() - liveStart.wall) / 1000 - (live.currentTime - liveStart.played);
    live.dataset.behind = behind.toFixed(1);
    // Fallen too far behind (a slow network, a pause resumed): start again near the end.
    if (behind > 10 && !live.paused) { startLive(); return; }
    $('live-state').textContent = t('live_playing', {behind: behind.toFixed(1)});
  }, 500);
});
// A FLAC or Ogg answer ends where its recording ends (the next file begins with headers of its
// own): ask again, which begins at the next file, and name that file.
live.addEventListener('ended', () => {
  if (!live.getAttribute('src')) return;
  startLive();
  enter.live();
});
live.addEventListener('error', () => {
  if (!live.getAttribute('src')) return;
  stopLive();
  $('live-state').textContent = t('live_none');
});

// ---- start ----
(async () => {
  const lang = document.documentElement.lang === 'de' ? 'de' : 'en';
  T = await (await fetch(`/static/lang-${lang}.json`)).json();
  applyTexts();
  const r = await fetch('/api/status', {credentials: 'same-origin'});
  if (r.status === 401) showLogin();
  else show();
})();

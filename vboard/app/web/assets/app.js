// The front panel page: draws the state that the program streams (server-sent events, read by
// stream_worker.js for all of this browser's tabs) and sends what the user does (typing, buttons,
// time) back as small POST requests, in order.
'use strict';

const $ = (id) => document.getElementById(id);
let state = null;
const washHistory = { points: [], marks: [] };
let link = { phase: 'connecting', viewer: 0, viewers: 0 };

// ---- Sending ---------------------------------------------------------------------------------
// One request after the other, so that typed bytes and button edges reach the board in order.
// Input goes as JSON: the server takes no other kind, so that no other site's page can send it.
// A request that finds no connection (a kept-alive one the server had just closed, say) is sent
// again a few times; what the server refuses, or what never got through, is said in the header.
let sending = Promise.resolve();
let sendErrors = 0;
function sendFailed(text) {
  sendErrors += 1;
  document.body.dataset.sendErrors = sendErrors;
  $('send-error').textContent = text;
  $('send-error').hidden = false;
}
async function post(path, json) {
  for (let attempt = 1; ; attempt++) {
    try {
      const r = await fetch(path, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: json });
      if (!r.ok) sendFailed(`not taken: ${(await r.text()).trim()}`);
      else $('send-error').hidden = true;
      return;
    } catch (e) {
      if (attempt === 5) {
        sendFailed('not sent: no connection to the program');
        return;
      }
      await new Promise((r) => setTimeout(r, 150 * attempt));
    }
  }
}
function send(path, body) {
  if (link.phase !== 'live') {
    sendFailed(`not sent: ${PHASE_TEXT[link.phase] || link.phase}`);
    return sending;
  }
  const json = JSON.stringify({ ...(body ?? {}), viewer: link.viewer });
  sending = sending.then(() => post(path, json));
  return sending;
}

// ---- Time ------------------------------------------------------------------------------------
function clockText(t) {
  const h = Math.floor(t / 3600), m = Math.floor(t / 60) % 60, s = t % 60;
  return `${h}:${String(m).padStart(2, '0')}:${s.toFixed(1).padStart(4, '0')}`;
}
function shortTime(t) {
  const m = Math.floor(t / 60), s = Math.floor(t % 60);
  return `${m}:${String(s).padStart(2, '0')}`;
}
// "5:00", "1:02:03.5" or "90.5": simulated seconds, or NaN.
function parseClock(text) {
  const parts = text.trim().split(':');
  if (parts.length > 3 || parts.some((p) => !/^\d+(\.\d*)?$/.test(p))) return NaN;
  return parts.reduce((t, p) => t * 60 + Number(p), 0);
}
$('speed-choice').onchange = () => send('api/time/speed', { speed: Number($('speed-choice').value) });
$('step-ms').onclick = () => send('api/time/step', { ms: 1 });
$('step-s').onclick = () => send('api/time/step', { ms: 1000 });
$('run-to').onclick = () => {
  const t = parseClock($('run-to-time').value);
  $('run-to-time').classList.toggle('bad', Number.isNaN(t));
  if (!Number.isNaN(t)) send('api/time/run-to', { seconds: t });
};
$('run-to-time').addEventListener('keydown', (e) => {
  e.stopPropagation();  // typing a time is not typing on the console
  if (e.key === 'Enter') $('run-to').onclick();
});
$('run-message').onclick = () => send('api/time/run-until', { until: 'message' });
$('run-upload').onclick = () => send('api/time/run-until', { until: 'upload' });
$('reset').onclick = () => send('api/board/reset');
$('load-image').onclick = () => send('api/board/image', { name: $('image-choice').value });
$('mode-pause').onclick = () => send('api/time/pause');
$('mode-realtime').onclick = () => send('api/time/realtime');
$('mode-fast').onclick = () => send('api/time/fast');

// ---- LCD -------------------------------------------------------------------------------------
const LCD = { cols: 16, rows: 2, dot: 5, gap: 1, cellGap: 4, margin: 12 };
const lcdCanvas = $('lcd');
lcdCanvas.width = 2 * LCD.margin + LCD.cols * 5 * (LCD.dot + LCD.gap) + (LCD.cols - 1) * LCD.cellGap;
lcdCanvas.height = 2 * LCD.margin + LCD.rows * 8 * (LCD.dot + LCD.gap) + (LCD.rows - 1) * LCD.cellGap;
const lcdCtx = lcdCanvas.getContext('2d');
let blinkPhase = false;

// The codes in the window, row by row, as the module shows them after its shifts.
function lcdWindow(mod) {
  const len = mod.two_line ? 40 : 80;
  const rows = [];
  for (let r = 0; r < LCD.rows; r++) {
    const codes = [];
    for (let c = 0; c < LCD.cols; c++) {
      if (r === 1 && !mod.two_line) { codes.push(0x20); continue; }
      codes.push(mod.ddram[(r === 1 ? 40 : 0) + ((mod.shift + c) % len)]);
    }
    rows.push(codes);
  }
  return rows;
}
// Where the cursor is in the window: {row, col}; col >= 16 when outside it.
function lcdCursor(mod) {
  const len = mod.two_line ? 40 : 80;
  const line = mod.two_line && mod.address >= 0x40 ? 1 : 0;
  const pos = mod.two_line && line === 1 ? mod.address - 0x40 : mod.address;
  return { row: line, col: (((pos - mod.shift) % len) + len) % len };
}

function drawLcd() {
  if (!state) return;
  const mod = state.lcd.module;
  const ctx = lcdCtx;
  const cellW = 5 * (LCD.dot + LCD.gap), cellH = 8 * (LCD.dot + LCD.gap);
  ctx.fillStyle = '#7f9c1a';
  ctx.fillRect(0, 0, lcdCanvas.width, lcdCanvas.height);
  const on = mod.seen ? mod.display_on : state.lcd.display_on;
  const rows = mod.seen ? lcdWindow(mod) : [state.lcd.line1, state.lcd.line2].map((s) => [...s].map((ch) => ch.charCodeAt(0)));
  const cursor = mod.seen ? lcdCursor(mod) : { row: state.lcd.cursor.line, col: state.lcd.cursor.col };
  const text = [];
  for (let r = 0; r < LCD.rows; r++) {
    let line = '';
    for (let c = 0; c < LCD.cols; c++) {
      const code = rows[r][c];
      line += lcdChar(code);
      let glyph = on ? lcdGlyph(code, mod.cgram) : [0, 0, 0, 0, 0, 0, 0, 0];
      const here = on && cursor.row === r && cursor.col === c;
      if (here && mod.cursor_on) glyph = glyph.map((v, i) => (i === 7 ? 31 : v));
      if (here && mod.blink_on && blinkPhase) glyph = glyph.map(() => 31);
      const x0 = LCD.margin + c * (cellW + LCD.cellGap), y0 = LCD.margin + r * (cellH + LCD.cellGap);
      for (let y = 0; y < 8; y++) {
        for (let x = 0; x < 5; x++) {
          ctx.fillStyle = glyph[y] & (16 >> x) ? '#1c2a05' : '#728c17';
          ctx.fillRect(x0 + x * (LCD.dot + LCD.gap), y0 + y * (LCD.dot + LCD.gap), LCD.dot, LCD.dot);
        }
      }
    }
    text.push(on ? line : ' '.repeat(LCD.cols));
  }
  // What the glass reads, for a reader of the page that cannot see the canvas.
  lcdCanvas.dataset.line1 = text[0];
  lcdCanvas.dataset.line2 = text[1];
  lcdCanvas.setAttribute('aria-label', `LCD: ${text[0]} / ${text[1]}`);

  if (mod.seen) {
    const len = mod.two_line ? 40 : 80;
    for (let r = 0; r < LCD.rows; r++) {
      const el = $(`lcd-mem${r + 1}`);
      if (r === 1 && !mod.two_line) { el.textContent = ''; continue; }
      const chars = [];
      for (let p = 0; p < Math.min(len, 40); p++) chars.push(lcdChar(mod.ddram[(r === 1 ? 40 : 0) + p]));
      const inWindow = (p) => (((p - mod.shift) % len) + len) % len < LCD.cols;
      el.innerHTML = chars.map((ch, p) => (inWindow(p) ? `<span class="win">${escapeHtml(ch)}</span>` : escapeHtml(ch))).join('');
    }
    const where = cursor.col < LCD.cols ? `line ${cursor.row + 1} column ${cursor.col + 1}` : 'outside the window';
    $('lcd-info').textContent =
      `${on ? 'display on' : 'display off'}, cursor ${mod.cursor_on ? 'shown' : 'hidden'}${mod.blink_on ? ', blinking' : ''} (${where}); ` +
      `window from position ${mod.shift + 1} of ${len}`;
  }
}
// The module blinks the cursor's cell about every 0.4 s.
setInterval(() => { blinkPhase = !blinkPhase; drawLcd(); }, 400);

// ---- Seven segments --------------------------------------------------------------------------
// Segment shapes of one digit (a-g, then the point), in a 50x100 box.
const SEGMENTS = [
  'M8 4 L42 4 L36 10 L14 10 Z',          // a
  'M44 6 L44 46 L38 42 L38 12 Z',        // b
  'M44 54 L44 94 L38 88 L38 58 Z',       // c
  'M8 96 L42 96 L36 90 L14 90 Z',        // d
  'M6 54 L6 94 L12 88 L12 58 Z',         // e
  'M6 6 L6 46 L12 42 L12 12 Z',          // f
  'M8 50 L14 46 L36 46 L42 50 L36 54 L14 54 Z', // g
];
(function buildSeg7() {
  const svg = $('seg7');
  const ns = 'http://www.w3.org/2000/svg';
  for (let d = 0; d < 4; d++) {
    const g = document.createElementNS(ns, 'g');
    g.setAttribute('class', 'digit');
    g.setAttribute('transform', `translate(${12 + d * 60} 5)`);
    SEGMENTS.forEach((path, bit) => {
      const p = document.createElementNS(ns, 'path');
      p.setAttribute('d', path);
      p.setAttribute('class', 'seg');
      p.dataset.bit = bit;
      g.appendChild(p);
    });
    const dp = document.createElementNS(ns, 'circle');
    dp.setAttribute('cx', 51); dp.setAttribute('cy', 94); dp.setAttribute('r', 4);
    dp.setAttribute('class', 'seg');
    dp.dataset.bit = 7;
    g.appendChild(dp);
    svg.appendChild(g);
  }
})();
function drawSeg7() {
  const digits = $('seg7').querySelectorAll('.digit');
  digits.forEach((g, d) => {
    const shown = state.seg7.shown[d] ?? 0, faint = state.seg7.faint[d] ?? 0;
    g.querySelectorAll('.seg').forEach((p) => {
      const bit = 1 << Number(p.dataset.bit);
      p.classList.toggle('on', (shown & bit) !== 0);
      p.classList.toggle('faint', (shown & bit) === 0 && (faint & bit) !== 0);
    });
  });
  $('seg7-text').textContent = JSON.stringify(state.seg7.text);
}

// ---- LED, motor, buttons, status -------------------------------------------------------------
let drumAngle = 0, lastFrame = performance.now();
function animateDrum(now) {
  const dt = (now - lastFrame) / 1000;
  lastFrame = now;
  if (state && state.motor.running && !state.paused) {
    // Drawn at a turn a second at full duty; PA2/PA3 choose the direction.
    const dir = state.motor.pa2 && !state.motor.pa3 ? -1 : 1;
    drumAngle = (drumAngle + dir * 360 * state.motor.duty * dt * (state.fast_forward ? 4 : 1)) % 360;
  }
  $('drum').setAttribute('transform', `rotate(${drumAngle})`);
  requestAnimationFrame(animateDrum);
}
requestAnimationFrame(animateDrum);

function drawMachine() {
  const led = state.led;
  $('led').style.backgroundColor = `rgb(${led.r ? 255 : 0}, ${led.g ? 255 : 0}, ${led.b ? 255 : 0})`;
  $('led').style.boxShadow = led.r || led.g || led.b ? `0 0 12px rgb(${led.r ? 255 : 0}, ${led.g ? 255 : 0}, ${led.b ? 255 : 0})` : 'none';
  $('led-name').textContent = led.colour;
  const m = state.motor;
  const dir = m.pa2 === m.pa3 ? 'brake/free' : m.pa3 ? 'forward (PA3)' : 'reverse (PA2)';
  $('motor-text').textContent = m.running
    ? `running ${Math.round(m.frequency_hz)} Hz, duty ${Math.round(m.duty * 100)} %, ${dir}`
    : `stopped, ${dir}`;
  $('motor-text').dataset.running = m.running;
  for (const b of ['PF0', 'PF4']) $(b.toLowerCase()).classList.toggle('down', state.buttons[b]);
  for (const k of ['door', 'programme', 'run', 'stage', 'detergent', 'error']) $(`st-${k}`).textContent = state.status[k] || '-';
  // What the controller holds, where the LCD cannot say it: the console line and its outcome.
  const line = state.controller_line;
  $('ctl-line').textContent = line.known ? [`"${line.holds}"${line.overflow ? ' (too long: will be refused)' : ''}`, line.stage].filter(Boolean).join(', ') : '-';
  $('ctl-last').textContent = line.known && line.last
    ? `"${line.last.text}" ${line.last.outcome}${line.last.dropped ? ', ' + line.last.dropped : ''}` : '-';
  $('ctl-link').textContent = state.link && state.link.known ? `${state.link.doing}; ${state.link.counts}` : '-';
  const behind = state.controller.lcd_behind;
  $('ctl-behind').textContent = behind.length ? `LCD not yet redrawn; the controller holds ${behind.map(([k, v]) => `${k} ${v}`).join(', ')}` : '';
}

// Held while the mouse button is held, released when it goes up or leaves.
for (const [id, name] of [['pf0', 'PF0'], ['pf4', 'PF4']]) {
  const el = $(id);
  let down = false;
  el.addEventListener('pointerdown', (e) => {
    e.preventDefault();
    el.setPointerCapture(e.pointerId);
    down = true;
    send(`api/button/${name}/press`);
  });
  const up = () => {
    if (!down) return;
    down = false;
    send(`api/button/${name}/release`);
  };
  el.addEventListener('pointerup', up);
  el.addEventListener('pointercancel', up);
  el.addEventListener('lostpointercapture', up);
}

// ---- Keyboard --------------------------------------------------------------------------------
const HELD_KEYS = { F2: 'PF0', F3: 'PF4' };
const heldNow = new Set();
function keyByte(e) {
  if (e.key === 'Enter') return '\r';
  if (e.key === 'Backspace') return '\b';
  if (e.key === 'Tab') return '\t';
  if (e.key === 'Escape') return '\x1b';
  if (e.ctrlKey && !e.altKey && e.key.length === 1 && /[a-z@\[\\\]^_]/i.test(e.key))
    return String.fromCharCode(e.key.toUpperCase().charCodeAt(0) & 0x1f);
  if (e.key.length === 1 && !e.ctrlKey && !e.metaKey && e.key.charCodeAt(0) < 0x80) return e.key;
  return null;
}
document.addEventListener('keydown', (e) => {
  if (e.target instanceof HTMLSelectElement || e.target instanceof HTMLInputElement) return;
  if (HELD_KEYS[e.key]) {
    e.preventDefault();
    if (!e.repeat && !heldNow.has(e.key)) {
      heldNow.add(e.key);
      send(`api/button/${HELD_KEYS[e.key]}/press`);
    }
    return;
  }
  if (e.key === 'F4') {
    e.preventDefault();
    send(state && state.fast_forward ? 'api/time/realtime' : 'api/time/fast');
    return;
  }
  const byte = keyByte(e);
  if (byte === null) return;
  e.preventDefault();
  typed += byte;
  if (!typingQueued) {
    typingQueued = true;
    // Keys that arrive together go in one request, still in order.
    queueMicrotask(() => {
      typingQueued = false;
      const text = typed;
      typed = '';
      send('api/console', { text });
    });
  }
});
let typed = '', typingQueued = false;
document.addEventListener('keyup', (e) => {
  if (HELD_KEYS[e.key] && heldNow.delete(e.key)) {
    e.preventDefault();
    send(`api/button/${HELD_KEYS[e.key]}/release`);
  }
});
window.addEventListener('blur', () => {
  for (const k of heldNow) send(`api/button/${HELD_KEYS[k]}/release`);
  heldNow.clear();
});

// ---- Lists -----------------------------------------------------------------------------------
function escapeHtml(s) {
  return String(s).replace(/[&<>"]/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;' })[c]);
}
function fillPre(el, lines) {
  const atBottom = el.scrollTop + el.clientHeight >= el.scrollHeight - 4;
  const text = lines.join('\n');
  if (el.textContent !== text) el.textContent = text;
  if (atBottom) el.scrollTop = el.scrollHeight;
}
// Refills a list, keeping the newest in view unless the reader has scrolled up to older ones.
function fillList(el, html) {
  const atBottom = el.scrollTop + el.clientHeight >= el.scrollHeight - 4;
  if (el.innerHTML !== html) el.innerHTML = html;
  if (atBottom) el.scrollTop = el.scrollHeight;
}
function viewerName(n) {
  if (!n) return 'a client';
  return n === link.viewer ? 'you' : `viewer ${n}`;
}
function drawLists() {
  fillPre($('console'), state.console);
  fillPre($('modem'), state.modem);
  $('sms-count').textContent = state.messages.length;
  fillList($('messages'), state.messages
    .map((m) => `<li>${clockText(m.t)} ${escapeHtml(m.text)} <span class="small">to ${escapeHtml(m.to)}</span></li>`)
    .join(''));
  fillList($('inputs'), state.inputs
    .map((n) => `<li data-viewer="${n.viewer}">${clockText(n.t)} <b>${escapeHtml(viewerName(n.viewer))}</b> ${escapeHtml(n.what)}</li>`)
    .join(''));
  const pending = state.pending_keys;
  $('pending').hidden = pending.length === 0;
  $('pending').textContent = pending.length
    ? `typed, not yet sent on the line${state.paused ? ' (time is paused)' : ''}: ${pending.replace(/\r/g, '\u23ce')}` : '';
  $('pending').dataset.pending = pending;
  $('upload-count').textContent = state.uploads.length;
  $('uploads').tBodies[0].innerHTML = state.uploads
    .slice()
    .reverse()
    .map((u) => {
      const status = u.key_ok ? u.status : 'badkey';
      const fields = u.fields.map(([k, v]) => `${escapeHtml(k)}=${escapeHtml(v)}`).join(' ');
      return `<tr><td>${clockText(u.t)}</td><td>${status}</td><td>#${u.entry}</td><td>${fields}</td></tr>`;
    })
    .join('');
}

// ---- The plot of the wash --------------------------------------------------------------------
const plot = $('plot');
const STAGE_COLOURS = { Prewash: '#d9a441', Wash: '#3d8fd9', Spin: '#9b59d0', none: '#444', '': '#333' };
const RUN_COLOURS = { Idle: '#555', Running: '#3aa35a', Paused: '#d9a441', Complete: '#8fd1ff', '': '#333' };
const LED_COLOURS = { off: '#111', red: '#f33', green: '#3d3', blue: '#36f', yellow: '#ee3', magenta: '#e3e', cyan: '#3ee', white: '#fff' };
const MARK_COLOURS = { upload: '#5aa9ff', sms: '#ff9f43', button: '#d070ff' };
let plotDirty = true;

function plotRange() {
  const now = state ? state.sim_seconds : 0;
  const span = Number($('plot-range').value);
  const start = span > 0 ? Math.max(0, now - span) : 0;
  return [start, Math.max(now, start + 1)];
}
function drawPlot() {
  if (!plotDirty) return;
  plotDirty = false;
  const dpr = window.devicePixelRatio || 1;
  const w = plot.clientWidth, h = plot.clientHeight;
  if (plot.width !== Math.round(w * dpr)) { plot.width = Math.round(w * dpr); plot.height = Math.round(h * dpr); }
  const ctx = plot.getContext('2d');
  ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
  ctx.clearRect(0, 0, w, h);
  const left = 110, right = w - 12;
  const [t0, t1] = plotRange();
  const x = (t) => left + ((t - t0) / (t1 - t0)) * (right - left);
  const tracks = { remaining: [8, 110], duty: [128, 50], stage: [190, 16], run: [212, 16], led: [234, 16], marks: [256, 18] };
  ctx.font = '11px system-ui, sans-serif';
  ctx.fillStyle = '#9aa3ab';
  const labels = { remaining: 'time left (min)', duty: 'motor duty %', stage: 'stage', run: 'run', led: 'LED', marks: 'events' };
  for (const [k, [y, hh]] of Object.entries(tracks)) ctx.fillText(labels[k], 4, y + Math.min(hh, 16) - 3);
  const pts = washHistory.points;
  const last = state ? state.sim_seconds : 0;
  // Time axis.
  ctx.strokeStyle = '#333a40';
  ctx.fillStyle = '#7d868f';
  const step = [10, 30, 60, 120, 300, 600, 1800, 3600].find((s) => (t1 - t0) / s <= 10) || 7200;
  for (let t = Math.ceil(t0 / step) * step; t <= t1; t += step) {
    ctx.beginPath(); ctx.moveTo(x(t), 4); ctx.lineTo(x(t), 278); ctx.stroke();
    ctx.fillText(shortTime(t), x(t) + 2, 292);
  }
  let maxRemaining = 60;
  for (const p of pts) if (p.remaining !== null && p.remaining > maxRemaining) maxRemaining = p.remaining;
  const segments = (each) => {
    for (let i = 0; i < pts.length; i++) {
      const a = pts[i].t, b = i + 1 < pts.length ? pts[i + 1].t : last;
      if (b < t0 || a > t1) continue;
      each(pts[i], x(Math.max(a, t0)), x(Math.min(b, t1)));
    }
  };
  // Remaining time: a line, stepped as the controller counts.
  const [ry, rh] = tracks.remaining;
  ctx.strokeStyle = '#e8e8e8';
  ctx.beginPath();
  let pen = false;
  segments((p, xa, xb) => {
    if (p.remaining === null) { pen = false; return; }
    const y = ry + rh - (p.remaining / maxRemaining) * rh;
    if (pen) ctx.lineTo(xa, y); else ctx.moveTo(xa, y);
    ctx.lineTo(xb, y);
    pen = true;
  });
  ctx.stroke();
  ctx.fillStyle = '#7d868f';
  ctx.fillText(`${Math.round(maxRemaining / 60)}`, left - 18, ry + 10);
  ctx.fillText('0', left - 10, ry + rh);
  // Motor: duty while running, filled.
  const [dy, dh] = tracks.duty;
  ctx.fillStyle = '#2f7dd1';
  segments((p, xa, xb) => { if (p.motor) ctx.fillRect(xa, dy + dh - p.duty * dh, Math.max(1, xb - xa), p.duty * dh); });
  ctx.strokeStyle = '#333a40';
  ctx.strokeRect(left, dy, right - left, dh);
  // Bands.
  const band = (key, colours, field) => {
    const [y, hh] = tracks[key];
    segments((p, xa, xb) => {
      ctx.fillStyle = colours[p[field]] || '#666';
      ctx.fillRect(xa, y, Math.max(1, xb - xa), hh);
      if (xb - xa > 40 && key !== 'led') {
        ctx.fillStyle = '#111';
        ctx.fillText(p[field], xa + 3, y + hh - 4);
      }
    });
  };
  band('stage', STAGE_COLOURS, 'stage');
  band('run', RUN_COLOURS, 'run');
  band('led', LED_COLOURS, 'led');
  // Marks, with a faint line through the tracks.
  const [my] = tracks.marks;
  for (const m of washHistory.marks) {
    if (m.t < t0 || m.t > t1) continue;
    const xm = x(m.t);
    ctx.strokeStyle = MARK_COLOURS[m.kind] + '55';
    ctx.beginPath(); ctx.moveTo(xm, 8); ctx.lineTo(xm, my); ctx.stroke();
    ctx.fillStyle = MARK_COLOURS[m.kind];
    if (m.kind === 'upload') { ctx.beginPath(); ctx.moveTo(xm, my + 2); ctx.lineTo(xm - 5, my + 14); ctx.lineTo(xm + 5, my + 14); ctx.fill(); }
    else if (m.kind === 'sms') ctx.fillRect(xm - 5, my + 3, 10, 10);
    else { ctx.beginPath(); ctx.arc(xm, my + 8, 4, 0, 7); ctx.fill(); }
  }
  plot.dataset.points = pts.length;
  plot.dataset.marks = washHistory.marks.length;
  plot.dataset.range = `${t0} ${t1}`;
}
setInterval(() => { plotDirty = true; drawPlot(); }, 500);
window.addEventListener('resize', () => { plotDirty = true; drawPlot(); });
$('plot-range').onchange = () => { plotDirty = true; drawPlot(); };
plot.addEventListener('mousemove', (e) => {
  const r = plot.getBoundingClientRect();
  const [t0, t1] = plotRange();
  const t = t0 + ((e.clientX - r.left - 110) / (r.width - 122)) * (t1 - t0);
  let p = null;
  for (const q of washHistory.points) { if (q.t <= t) p = q; else break; }
  let near = null;
  for (const m of washHistory.marks) if (Math.abs(m.t - t) < (t1 - t0) / 150 && (!near || Math.abs(m.t - t) < Math.abs(near.t - t))) near = m;
  const parts = [`t ${shortTime(Math.max(0, t))}`];
  if (p) parts.push(`left ${p.remaining === null ? '-' : shortTime(p.remaining)}`, `stage ${p.stage || '-'}`, `run ${p.run || '-'}`,
    p.motor ? `motor ${Math.round(p.duty * 100)} %` : 'motor stopped', `LED ${p.led}`);
  if (near) parts.push(`${near.kind} at ${clockText(near.t)}: ${near.label}`);
  $('plot-tip').textContent = parts.join('   ');
});

// ---- The stream ------------------------------------------------------------------------------
function render() {
  $('image').textContent = state.image;
  $('sim-time').textContent = clockText(state.sim_seconds);
  const mode = state.goal ? state.goal : state.paused ? 'paused' : state.fast_forward ? 'fast-forward'
    : state.speed === 1 ? 'real time' : `x${state.speed} of real time`;
  const busy = state.busy_share >= 0 ? `CPU busy ${(100 * state.busy_share).toFixed(1)}%  ` : '';
  $('speed').textContent = busy + (state.goal || state.paused ? mode : `x${state.speed_ratio.toFixed(state.speed_ratio < 10 ? 2 : 1)} ${mode}`);
  $('goal').textContent = state.goal;
  document.body.dataset.goal = state.goal;
  document.body.dataset.speed = state.speed;
  if (document.activeElement !== $('speed-choice')) $('speed-choice').value = String(state.speed);
  const images = state.images.join('\n');
  if ($('image-choice').dataset.images !== images) {
    $('image-choice').dataset.images = images;
    $('image-choice').innerHTML = state.images.map((n) => `<option${n === state.image ? ' selected' : ''}>${escapeHtml(n)}</option>`).join('');
  }
  $('mode-pause').classList.toggle('active', state.paused);
  $('mode-realtime').classList.toggle('active', !state.paused && !state.fast_forward && state.speed === 1);
  $('mode-fast').classList.toggle('active', !state.paused && state.fast_forward);
  document.body.dataset.paused = state.paused;
  document.body.dataset.sim = state.sim_seconds;
  const stop = $('stopped');
  stop.hidden = !state.stopped && state.faults.length === 0;
  if (!stop.hidden) stop.textContent = state.stopped ? `The board has stopped: ${state.stopped}` : `Fault: ${state.faults.map((f) => `${f.kind} at ${f.symbol}`).join(', ')}`;
  drawLcd();
  drawSeg7();
  drawMachine();
  drawLists();
}

// ---- The logic analyser ----------------------------------------------------------------------
// A window of the run's value-change dump: the chosen wires as levels over time and the serial
// lines as the bytes the server decoded from the same dump.
const la = $('la');
let laWindow = null;
function byteText(v) {
  if (v === 13) return '\\r';
  if (v === 10) return '\\n';
  return v >= 32 && v < 127 ? String.fromCharCode(v) : `\\x${v.toString(16).padStart(2, '0')}`;
}
function drawLa() {
  const w = laWindow;
  const rowH = 22, left = 90, top = 6;
  const rows = w ? w.wires.length + w.lines.length : 0;
  const dpr = window.devicePixelRatio || 1;
  const width = la.clientWidth, height = Math.max(40, top * 2 + rows * rowH + 14);
  la.style.height = `${height}px`;
  la.width = Math.round(width * dpr);
  la.height = Math.round(height * dpr);
  const ctx = la.getContext('2d');
  ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
  ctx.clearRect(0, 0, width, height);
  if (!w) return;
  const right = width - 10;
  const x = (t) => left + ((t - w.from_ps) / (w.to_ps - w.from_ps)) * (right - left);
  ctx.font = '11px ui-monospace, monospace';
  w.wires.forEach((wire, r) => {
    const y0 = top + r * rowH, hi = y0 + 3, lo = y0 + rowH - 5;
    ctx.fillStyle = '#9aa3ab';
    ctx.fillText(wire.name + (wire.cut ? ' (cut)' : ''), 4, y0 + 14);
    ctx.strokeStyle = '#6fcf6f';
    ctx.beginPath();
    let level = wire.initial, at = w.from_ps;
    ctx.moveTo(x(at), level ? hi : lo);
    for (const [t, v] of wire.edges) {
      ctx.lineTo(x(t), level ? hi : lo);
      ctx.lineTo(x(t), v ? hi : lo);
      level = v;
      at = t;
    }
    ctx.lineTo(x(Math.min(w.to_ps, Math.max(at, w.last_ps))), level ? hi : lo);
    ctx.stroke();
  });
  w.lines.forEach((line, i) => {
    const y0 = top + (w.wires.length + i) * rowH;
    ctx.fillStyle = '#9aa3ab';
    ctx.fillText(line.name, 4, y0 + 14);
    ctx.strokeStyle = '#555d66';
    ctx.beginPath(); ctx.moveTo(left, y0 + rowH / 2); ctx.lineTo(right, y0 + rowH / 2); ctx.stroke();
    for (const [start, end, value, bad] of line.bytes) {
      const xa = x(start), xb = Math.max(xa + 1, x(end));
      ctx.fillStyle = bad ? '#a32626' : '#2f5f91';
      ctx.fillRect(xa, y0 + 3, xb - xa, rowH - 8);
      if (xb - xa > 22) {
        ctx.fillStyle = '#e4e6e8';
        ctx.fillText(byteText(value), xa + 2, y0 + 14);
      }
    }
  });
  // The time axis.
  ctx.fillStyle = '#7d868f';
  const span = (w.to_ps - w.from_ps) / 1e12;
  ctx.fillText(`${(w.from_ps / 1e12).toFixed(6)} s  +${span >= 1 ? span + ' s' : Math.round(span * 1e6) / 1000 + ' ms'}`, left, height - 3);
}
async function captureLa() {
  if (!state) return;
  const span = Number($('la-span').value);
  const typed = $('la-from').value.trim();
  const from = typed ? parseClock(typed) : Math.max(0, state.sim_seconds - span);
  if (Number.isNaN(from)) { $('la-info').textContent = `'${typed}' is no time (m:ss or seconds)`; return; }
  const wires = $('la-wires').value.split(',').map((s) => s.trim()).filter(Boolean).join(',');
  const q = `api/trace?from=${from}&to=${from + span}&wires=${encodeURIComponent(wires)}`;
  $('la-info').textContent = 'reading the dump...';
  try {
    const res = await fetch(q, { cache: 'no-store' });
    if (!res.ok) {
      $('la-info').textContent = (await res.text()).trim();
      la.dataset.error = String(res.status);
      return;
    }
    laWindow = await res.json();
  } catch (e) {
    $('la-info').textContent = 'no connection to the program';
    return;
  }
  const w = laWindow;
  delete la.dataset.error;
  // What the view shows, for a reader that cannot see the canvas (and for the tests).
  const shown = {};
  for (const line of w.lines) shown[line.name] = line.bytes.map(([start, , value]) => [start, value]);
  la.dataset.bytes = JSON.stringify(shown);
  la.dataset.wires = JSON.stringify(Object.fromEntries(w.wires.map((x) => [x.name, [x.initial, x.edges]])));
  la.dataset.window = `${w.from_ps} ${w.to_ps}`;
  const kept = [...w.wires.map((x) => x.name), ...w.lines.map((l) => l.name)].join(',');
  $('la-download').href = `download/run.vcd?from=${w.from_ps / 1e12}&to=${w.to_ps / 1e12}&wires=${encodeURIComponent(kept)}`;
  $('la-download').hidden = false;
  $('la-bytes').textContent = w.lines
    .filter((l) => l.bytes.length)
    .map((l) => `${l.name} (${l.bytes.length}): ${l.bytes.map(([, , v]) => byteText(v)).join('')}`)
    .join('\n');
  $('la-info').textContent = `${(w.from_ps / 1e12).toFixed(6)} s to ${(w.to_ps / 1e12).toFixed(6)} s; ` +
    `${w.wires.map((x) => `${x.name} ${x.edges.length} edges`).join(', ')}` + (w.masked ? ` (the dump: ${w.masked})` : '');
  drawLa();
}
$('la-capture').onclick = captureLa;
for (const id of ['la-wires', 'la-from'])
  $(id).addEventListener('keydown', (e) => { e.stopPropagation(); if (e.key === 'Enter') captureLa(); });
window.addEventListener('resize', drawLa);
drawLa();

// ---- The stream, through the browser's one worker ------------------------------------------
const PHASE_TEXT = {
  connecting: 'connecting',
  live: 'live',
  refused: 'refused',
  lost: 'no connection',
  ended: 'the program has ended',
  'new-run': 'a new run is waiting',
};
function showLink() {
  const phase = link.phase;
  document.body.dataset.phase = phase;
  document.body.dataset.viewer = link.viewer;
  document.body.dataset.viewers = link.viewers;
  document.body.classList.toggle('ended', phase === 'ended' || phase === 'new-run');
  $('connection').textContent = PHASE_TEXT[phase] || phase;
  $('connection').classList.toggle('live', phase === 'live');
  $('viewers').textContent = phase === 'live'
    ? `${link.viewers} ${link.viewers === 1 ? 'viewer' : 'viewers'} (you are viewer ${link.viewer})` : '';
  // Controls work only while a run is there to take them.
  for (const el of document.querySelectorAll('button:not(#reconnect), select.control, input.control'))
    el.disabled = phase !== 'live';
  const banner = $('link-banner');
  const retry = link.retry_in ? `; trying again in ${(link.retry_in / 1000).toFixed(1)} s (attempt ${link.attempts})` : '';
  banner.hidden = phase === 'live' || phase === 'connecting';
  $('reconnect').hidden = phase !== 'new-run';
  if (phase === 'refused') $('link-text').textContent = `The program refused this page: ${link.reason}${retry}`;
  else if (phase === 'lost') $('link-text').textContent = `No connection to the program: ${link.reason}${retry}`;
  else if (phase === 'ended') $('link-text').textContent = `${link.reason[0].toUpperCase()}${link.reason.slice(1)}. The page shows the run as it ended; it will offer to connect when a new run starts on this address.`;
  else if (phase === 'new-run') $('link-text').textContent = 'A new run has started on this address.';
  $('link-text').dataset.reason = link.reason || '';
}

function onLink(m) {
  if (m.type === 'status') {
    link = m.status;
    showLink();
  } else if (m.type === 'state') {
    state = JSON.parse(m.data);
    render();
    plotDirty = true;
  } else if (m.type === 'history') {
    if (m.reset) {
      washHistory.points = [];
      washHistory.marks = [];
    }
    washHistory.points.push(...m.points);
    washHistory.marks.push(...m.marks);
    plotDirty = true;
  }
}
const worker = typeof SharedWorker !== 'undefined'
  ? new SharedWorker('stream_worker.js', { name: 'sudora-stream' }).port
  : new Worker('stream_worker.js');
worker.onmessage = (e) => onLink(e.data);
if (worker.start) worker.start();
window.addEventListener('pagehide', () => worker.postMessage({ type: 'bye' }));
$('reconnect').onclick = () => worker.postMessage({ type: 'reconnect' });
showLink();
$('console').focus({ preventScroll: true });

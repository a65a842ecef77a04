// The one stream of the board's state for every tab of this browser on this address (a
// SharedWorker; a dedicated worker for one tab where a browser has no SharedWorker). A browser
// gives one host six HTTP/1.1 connections in all: a stream per tab would take them all with six
// tabs, and a seventh tab, every button and every download would wait. With the stream here, the
// tabs hold none, and each new tab gets the latest state and the whole history at once.
//
// The stream is read with fetch rather than EventSource: a refusal's status and the server's
// reason are then visible, and the retries (with back-off) are ours. When the program ends the
// tabs are told, and this worker watches the address for a new run to offer them.
'use strict';

const ports = new Set();
let status = { phase: 'connecting', reason: '', run: null, viewer: 0, viewers: 0, retry_in: 0, attempts: 0 };
let latestState = null;
let history = { points: [], marks: [] };
let streaming = false;

function broadcast(message) {
  for (const p of ports) p.postMessage(message);
}
function setStatus(change) {
  status = { ...status, ...change };
  broadcast({ type: 'status', status });
}
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function addPort(port) {
  ports.add(port);
  port.onmessage = (e) => {
    const m = e.data || {};
    if (m.type === 'bye') ports.delete(port);
    if (m.type === 'reconnect' && !streaming) connect();
  };
  port.postMessage({ type: 'status', status });
  port.postMessage({ type: 'history', reset: true, points: history.points, marks: history.marks });
  if (latestState) port.postMessage({ type: 'state', data: latestState });
}

// One server-sent event: "event: NAME" and "data: TEXT" lines.
function handle(message, run) {
  let name = 'message', data = '';
  for (const line of message.split('\n')) {
    if (line.startsWith('event: ')) name = line.slice(7);
    else if (line.startsWith('data: ')) data += line.slice(6);
  }
  switch (name) {
    case 'hello': {
      const h = JSON.parse(data);
      if (run.id && h.run !== run.id) {
        // Another run answers on this address: the tabs choose when to move to it.
        run.other = h.run;
        return false;
      }
      run.id = h.run;
      setStatus({ phase: 'live', reason: '', run: h.run, viewer: h.viewer, retry_in: 0, attempts: 0 });
      break;
    }
    case 'viewers': setStatus({ viewers: Number(data) }); break;
    case 'state':
      latestState = data;
      broadcast({ type: 'state', data });
      break;
    case 'history': {
      const h = JSON.parse(data);
      history.points.push(...h.points);
      history.marks.push(...h.marks);
      broadcast({ type: 'history', reset: false, points: h.points, marks: h.marks });
      break;
    }
    case 'closed': {
      const c = JSON.parse(data);
      run.ended = c.reason || 'the program has ended';
      run.restart = !!c.restart;
      return false;
    }
  }
  return true;
}

// Reads the stream until it ends. Throws {status, reason} when the server refuses it.
async function readStream(run) {
  const res = await fetch('api/stream', { cache: 'no-store' });
  if (res.status !== 200) {
    const reason = (await res.text()).trim();
    throw { status: res.status, reason: reason || `the server answered ${res.status}` };
  }
  // A new stream sends the whole history again.
  history = { points: [], marks: [] };
  broadcast({ type: 'history', reset: true, points: [], marks: [] });
  const reader = res.body.getReader();
  const decoder = new TextDecoder();
  let buffer = '';
  for (;;) {
    const { value, done } = await reader.read();
    if (done) return;
    buffer += decoder.decode(value, { stream: true });
    for (let end; (end = buffer.indexOf('\n\n')) >= 0;) {
      const message = buffer.slice(0, end);
      buffer = buffer.slice(end + 2);
      if (!handle(message, run)) {
        reader.cancel().catch(() => {});
        return;
      }
    }
  }
}

// Watches the address until a run other than `id` answers on it.
async function awaitNewRun(id) {
  for (let delay = 1000; ; delay = Math.min(delay * 1.5, 5000)) {
    await sleep(delay);
    try {
      const res = await fetch('api/run', { cache: 'no-store' });
      if (res.ok) {
        const r = await res.json();
        if (r.run !== id) return r.run;
      }
    } catch (e) {
      // Nobody listens there yet.
    }
  }
}

async function connect() {
  streaming = true;
  const run = { id: null, ended: null, other: null };
  setStatus({ phase: 'connecting', reason: '' });
  let delay = 500, attempts = 0;
  for (;;) {
    try {
      await readStream(run);
      if (!run.ended && !run.other) throw { status: 0, reason: 'the stream broke off' };
    } catch (e) {
      attempts += 1;
      const refused = typeof e === 'object' && e !== null && 'status' in e && e.status > 0;
      setStatus({
        phase: refused ? 'refused' : 'lost',
        reason: refused ? e.reason : e && e.reason ? e.reason : 'no connection to the program',
        retry_in: delay, attempts,
      });
      await sleep(delay);
      delay = Math.min(delay * 2, 8000);
      continue;
    }
    break;
  }
  streaming = false;
  if (run.ended && run.restart) {
    // A reset to another image: the next run follows on this address, and the tabs go with it.
    setStatus({ phase: 'connecting', reason: run.ended });
    await awaitNewRun(run.id);
    connect();
  } else if (run.ended) {
    setStatus({ phase: 'ended', reason: run.ended });
    const next = await awaitNewRun(run.id);
    setStatus({ phase: 'new-run', reason: 'a new run has started on this address', next_run: next });
  } else {
    setStatus({ phase: 'new-run', reason: 'a new run has started on this address', next_run: run.other });
  }
}

if (typeof SharedWorkerGlobalScope !== 'undefined' && self instanceof SharedWorkerGlobalScope) {
  self.onconnect = (e) => addPort(e.ports[0]);
} else {
  addPort(self);  // a dedicated worker: its one page is its port
}
connect();

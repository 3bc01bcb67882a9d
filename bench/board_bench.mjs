// The board's figures, measured from outside against the real binary on the
// embedded store: the first view of a board with 10k human tasks, and the
// delay from a write in another process to the event on an open stream.
// Run by scripts/bench after the load driver; appends its table to
// bench/RESULTS.md. Asserts nothing.
//
//   node bench/board_bench.mjs --server <binary> --out <RESULTS.md> [--quick]

import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';

const args = process.argv.slice(2);
const arg = (name) => {
  const i = args.indexOf(name);
  return i >= 0 ? args[i + 1] : undefined;
};
const quick = args.includes('--quick');
const server = arg('--server');
const out = arg('--out');
if (!server || !out) {
  console.error('usage: board_bench.mjs --server <binary> --out <RESULTS.md> [--quick]');
  process.exit(2);
}

const HUMAN_TASKS = 10_000;
const AGENT_EVERY = 10;  // one agent task with three TODOs per ten human tasks
const VIEW_RUNS = quick ? 10 : 30;
const WRITES = quick ? 15 : 40;
const here = path.dirname(fileURLToPath(import.meta.url));
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qc-board-bench-'));
const children = [];
process.on('exit', () => {
  for (const c of children) c.kill('SIGKILL');
  fs.rmSync(dir, { recursive: true, force: true });
});

const env = (extra) => ({ PATH: process.env.PATH, HOME: dir, COORDINATOR_DATA_DIR: dir, ...extra });
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const now = () => Number(process.hrtime.bigint()) / 1e6;  // ms

// A stdio server that answers requests one line at a time, in order.
function stdioServer() {
  const child = spawn(server, [], { env: env({}), stdio: ['pipe', 'pipe', 'ignore'] });
  children.push(child);
  const waiting = new Map();
  readline.createInterface({ input: child.stdout }).on('line', (line) => {
    const msg = JSON.parse(line);
    const w = waiting.get(msg.id);
    if (w) { waiting.delete(msg.id); w(msg); }
  });
  let next = 1;
  const request = (method, params) => new Promise((resolve) => {
    const id = next++;
    waiting.set(id, resolve);
    child.stdin.write(JSON.stringify({ jsonrpc: '2.0', id, method, params }) + '\n');
  });
  return { child, request };
}

async function freePort() {
  const s = net.createServer().listen(0, '127.0.0.1');
  await new Promise((r) => s.once('listening', r));
  const { port } = s.address();
  await new Promise((r) => s.close(r));
  return port;
}

function get(url) {
  return new Promise((resolve, reject) => {
    http.get(url, { agent: false }, (res) => {
      let body = '';
      res.setEncoding('utf8');
      res.on('data', (c) => { body += c; });
      res.on('end', () => resolve({ status: res.statusCode, body }));
    }).on('error', reject);
  });
}

function quantile(values, q) {
  const s = [...values].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor(q * s.length))];
}
const ms = (v) => (v >= 100 ? `${v.toFixed(0)} ms` : `${v.toFixed(2)} ms`);

// --- the board to look at -------------------------------------------------------

const agent = stdioServer();
await agent.request('initialize', { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'bench', version: '1' } });
const call = (name, a) => agent.request('tools/call', { name, arguments: a });
const seedStart = now();
const batch = [];
for (let i = 0; i < HUMAN_TASKS; i++) {
  batch.push(call('coordinator_create_human_task', { prompt: `Request ${i}: make the thing better` }).then(async (r) => {
    if (i % AGENT_EVERY !== 0) return;
    const id = /Task ID: (\S+)/.exec(r.result.content[0].text)[1];
    await call('coordinator_create_agent_task', { humanTaskId: id, agentName: `agent-${i % 7}`, role: 'backend',
      todos: [{ description: 'one' }, { description: 'two' }, { description: 'three' }] });
  }));
  if (batch.length >= 200) await Promise.all(batch.splice(0));
}
await Promise.all(batch);
const seedMs = now() - seedStart;

const port = await freePort();
const board = spawn(server, [], { env: env({ TRANSPORT_MODE: 'http', MCP_PORT: String(port), COORDINATOR_BOARD: 'on' }),
  stdio: ['ignore', 'ignore', 'ignore'] });
children.push(board);
const base = `http://127.0.0.1:${port}`;
for (let i = 0; i < 200; i++) {
  try { if ((await get(`${base}/health`)).status === 200) break; } catch { /* not yet */ }
  await sleep(25);
}

// --- first view: what the page asks for before it can draw -------------------------

const firstView = [];
let pageBytes = 0;
for (let i = 0; i < VIEW_RUNS; i++) {
  const t0 = now();
  const [page, tasks] = await Promise.all([get(`${base}/board/`), get(`${base}/board/api/human-tasks?limit=20`)]);
  firstView.push(now() - t0);
  pageBytes = page.body.length + tasks.body.length;
}

// The same in a browser, when the tests' Chromium is installed: from the
// start of navigation until the first human task is drawn.
let browserView = null;
const playwright = path.join(here, '..', 'tests', 'board', 'node_modules', 'playwright-core', 'index.mjs');
if (fs.existsSync('/usr/bin/chromium') && fs.existsSync(playwright)) {
  const { chromium } = await import(playwright);
  const profile = fs.mkdtempSync(path.join(dir, 'chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium', headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-quic',
      '--no-first-run', '--disable-component-update', '--disable-sync'],
  });
  const page = context.pages()[0] ?? await context.newPage();
  const runs = [];
  for (let i = 0; i < (quick ? 5 : 10); i++) {
    const t0 = now();
    await page.goto(`${base}/board/`);
    await page.locator('.human').first().waitFor();
    runs.push(now() - t0);
  }
  browserView = runs;
  await context.close();
}

// --- live: a write in another process until the event arrives ----------------------

const events = [];
let wake = null;
const stream = http.get(`${base}/board/api/events`, { agent: false }, (res) => {
  res.setEncoding('utf8');
  let buf = '';
  res.on('data', (c) => {
    buf += c;
    let end;
    while ((end = buf.indexOf('\n\n')) >= 0) {
      const block = buf.slice(0, end);
      buf = buf.slice(end + 2);
      if (block.includes('event: change')) {
        events.push(now());
        if (wake) wake();
      }
    }
  });
});
await sleep(500);
const delays = [];
const writeTimes = [];
for (let i = 0; i < WRITES; i++) {
  await sleep(50 + Math.random() * 300);  // not in step with the poll
  const seen = events.length;
  const t0 = now();
  const arrived = new Promise((r) => { wake = r; });
  await call('coordinator_create_human_task', { prompt: `live ${i}` });
  const t1 = now();
  if (events.length === seen) await Promise.race([arrived, sleep(5000)]);
  if (events.length > seen) {
    delays.push(events[seen] - t0);
    writeTimes.push(t1 - t0);
  }
}
stream.destroy();

// --- the table ----------------------------------------------------------------------

const rows = [
  ['first view', `GET /board/ and the first page of tasks at ${HUMAN_TASKS / 1000}k human tasks (p50 / p99 of ${VIEW_RUNS}; ${(pageBytes / 1024).toFixed(0)} KiB)`,
    `${ms(quantile(firstView, 0.5))} / ${ms(quantile(firstView, 0.99))}`, '≤ 100 ms'],
];
if (browserView) {
  rows.push(['first view', `Chromium: navigation → first human task drawn at ${HUMAN_TASKS / 1000}k (p50 of ${browserView.length})`,
    ms(quantile(browserView, 0.5)), '≤ 1 s']);
}
rows.push(
  ['live', `write in another process (stdio tool call sent) → event on an open stream (p50 / p99 of ${delays.length})`,
    `${ms(quantile(delays, 0.5))} / ${ms(quantile(delays, 0.99))}`, '≤ 2 s'],
  ['live', 'that write\'s own tool call, for comparison (p50)', ms(quantile(writeTimes, 0.5)), '—'],
  ['live', 'writes whose event never came within 5 s', String(WRITES - delays.length), '0'],
);
const verdict = (result, budget) => {
  const m = /^≤ ([\d.]+) (ms|s)$/.exec(budget);
  if (!m) return budget === '0' ? (result === '0' ? 'meets' : 'misses') : '—';
  const limit = Number(m[1]) * (m[2] === 's' ? 1000 : 1);
  const v = Number(/^([\d.]+)/.exec(result)[1]);
  return v <= limit ? 'meets' : 'misses';
};
let text = '\n## Board\n\nMeasured by `bench/board_bench.mjs`: the embedded store seeded over stdio with ' +
  `${HUMAN_TASKS} human tasks (an agent task with three TODO items under every ${AGENT_EVERY}th; seeding took ` +
  `${(seedMs / 1000).toFixed(1)} s), one board process in HTTP mode beside it. The live delay includes the ` +
  'watcher\'s poll of the store (every 250 ms while a page listens).\n\n' +
  '| Area | Measure | Result | Budget | Verdict |\n|---|---|---|---|---|\n';
for (const [area, measure, result, budget] of rows) {
  text += `| ${area} | ${measure} | ${result} | ${budget} | ${verdict(result, budget)} |\n`;
}
fs.appendFileSync(out, text);
console.error(text);
process.exit(0);

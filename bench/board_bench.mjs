// The board's figures, measured from outside against the real binary on the
// embedded store, at 2,000 human tasks with 10,000 agent tasks: the first
// view (API and Chromium), the delay from a write in another process to
// the event and to the page showing it (with the bytes the page fetched
// for it), a filter applied, and the longest frame while scrolling a long
// list. Run by scripts/bench after the load driver; appends its table to
// bench/RESULTS.md. Asserts nothing.
//
//   node bench/board_bench.mjs --server <binary> --out <RESULTS.md> [--quick] [--data <dir>]
//
// --data keeps the seeded store in <dir> and seeds only when <dir> is empty,
// so the page can be measured again without seeding again.

import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { commandLine, freePort, get, kib, ms, now, quantile, scratch, sleep, stdioServer } from './bench_support.mjs';

const { arg, flag } = commandLine();
const quick = flag('--quick');
const server = arg('--server');
const out = arg('--out');
if (!server || !out) {
  console.error('usage: board_bench.mjs --server <binary> --out <RESULTS.md> [--quick]');
  process.exit(2);
}

const HUMAN_TASKS = 2_000;
const AGENTS_PER_REQUEST = 5;  // 10,000 agent tasks, three TODO items each
const AGENT_NAMES = Array.from({ length: 12 }, (_, i) => `agent-${String(i).padStart(2, '0')}`);
const VIEW_RUNS = quick ? 10 : 30;
const BROWSER_VIEWS = quick ? 5 : 10;
const WRITES = quick ? 15 : 40;
const PAGE_WRITES = quick ? 8 : 20;
const FILTER_RUNS = quick ? 8 : 20;
const SCROLL_REQUESTS = 200;   // requests loaded before scrolling through them
const SCROLL_FRAMES = quick ? 240 : 480;
const here = path.dirname(fileURLToPath(import.meta.url));
const kept = arg('--data');
const run = scratch('qc-board-bench-', kept);
const { dir } = run;
const reuse = Boolean(kept) && fs.existsSync(path.join(dir, 'seeded.json'));

// --- the board to look at: a busy day at scale -------------------------------------

const agent = stdioServer(run, server);
await agent.request('initialize', { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'bench', version: '1' } });
const call = async (name, a) => {
  const r = await agent.request('tools/call', { name, arguments: a });
  if (r.error || r.result.isError) throw new Error(`${name}: ${JSON.stringify(r.error || r.result.content)}`);
  return r.result.content[0].text;
};
const taskId = (text) => /Task ID: (\S+)/.exec(text)[1];
const seedStart = now();
let newest = { request: null, agentTasks: [] };
let agentCount = 0;
let blockedCount = 0;
let seedMs;
if (reuse) {
  ({ newest, agentCount, blockedCount, seedMs } = JSON.parse(fs.readFileSync(path.join(dir, 'seeded.json'), 'utf8')));
} else {
  const batch = [];
  for (let i = 0; i < HUMAN_TASKS; i++) {
    batch.push((async () => {
      const h = taskId(await call('coordinator_create_human_task',
        { prompt: `Request ${i}: ticket QC-${10000 + i}, make the export of team ${i % 40} faster` }));
      const made = [];
      for (let k = 0; k < AGENTS_PER_REQUEST; k++) {
        const n = i * AGENTS_PER_REQUEST + k;
        const id = taskId(await call('coordinator_create_agent_task', {
          humanTaskId: h, agentName: AGENT_NAMES[n % AGENT_NAMES.length], role: ['backend', 'frontend', 'qa', 'docs', 'ops'][k],
          todos: [{ description: `Step one of ${n}` }, { description: `Step two of ${n}` }, { description: `Step three of ${n}` }],
        }));
        made.push(id);
        agentCount++;
        if (n % 20 === 3) {
          blockedCount++;
          await call('coordinator_update_task_status', { taskId: id, status: 'blocked', notes: `Waiting for access ${n}` });
        } else if (n % 5 === 1) {
          await call('coordinator_update_task_status', { taskId: id, status: 'in_progress' });
        } else if (n % 7 === 2) {
          await call('coordinator_update_task_status', { taskId: id, status: 'completed' });
        }
      }
      if (i === HUMAN_TASKS - 1) { newest.request = h; newest.agentTasks = made; }
    })());
    if (batch.length >= 100) await Promise.all(batch.splice(0));
  }
  await Promise.all(batch);
  seedMs = now() - seedStart;
  if (kept) fs.writeFileSync(path.join(dir, 'seeded.json'), JSON.stringify({ newest, agentCount, blockedCount, seedMs }));
}

const port = await freePort();
run.start(server, { TRANSPORT_MODE: 'http', MCP_HOST: '127.0.0.1', MCP_PORT: String(port), COORDINATOR_BOARD: 'on' });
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
  const answers = await Promise.all([get(`${base}/board/`), get(`${base}/board/api/board?limit=20`)]);
  firstView.push(now() - t0);
  pageBytes = answers.reduce((n, a) => n + a.body.length, 0);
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
  await call('coordinator_update_task_status', { taskId: newest.agentTasks[i % newest.agentTasks.length],
    status: i % 2 ? 'pending' : 'in_progress' });
  const t1 = now();
  if (events.length === seen) await Promise.race([arrived, sleep(5000)]);
  if (events.length > seen) {
    delays.push(events[seen] - t0);
    writeTimes.push(t1 - t0);
  }
}
stream.destroy();

// --- the page in Chromium, when the tests' browser is installed ----------------------

const browser = {};
const playwright = path.join(here, '..', 'tests', 'board', 'node_modules', 'playwright-core', 'index.mjs');
if (fs.existsSync('/usr/bin/chromium') && fs.existsSync(playwright)) {
  const { chromium } = await import(playwright);
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'qc-board-bench-chromium-'));
  process.on('exit', () => fs.rmSync(profile, { recursive: true, force: true }));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium', headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-quic',
      '--no-first-run', '--disable-component-update', '--disable-sync'],
    viewport: { width: 1360, height: 1000 },
  });
  const page = context.pages()[0] ?? await context.newPage();

  // A roster slower than a second (probed here, measured on its own last)
  // keeps the server busy and would be measured again in every figure: the
  // page's own figures are then taken with the roster answered from a small
  // stand-in of the same shape, built from the board's search (every agent,
  // twenty blocked tasks). The page draws its list without waiting for the
  // roster either way.
  const probe = now();
  const quickRoster = await Promise.race([get(`${base}/board/api/roster`).then(() => now() - probe <= 1000),
    sleep(5000).then(() => false)]);
  if (!quickRoster) {
    const whole = JSON.parse((await get(`${base}/board/api/board?limit=1`)).body);
    const blocked = JSON.parse((await get(`${base}/board/api/board?status=blocked&limit=20`)).body);
    const stand = JSON.stringify({
      agents: whole.totals.agents.map((a) => ({ agentName: a.agentName, currentTask: null,
        lastAgentWrite: (whole.lastToolChanges.find((c) => c.agentName === a.agentName) || {}).at || null,
        counts: { pending: a.agentTasks, in_progress: 0, completed: 0, blocked: 0 } })),
      blocked: blocked.items.flatMap((i) => i.agentTasks.map((t) => ({ agentTaskId: t.id, humanTaskId: t.humanTaskId,
        agentName: t.agentName, reason: t.notes || null, since: t.updatedAt }))).slice(0, 20),
      untouched: [], requests: [],
    });
    await page.route('**/board/api/roster*', (r) => r.fulfill({ status: 200, contentType: 'application/json', body: stand }));
    browser.standIn = true;
  }
  const bounded = (p) => p.then(() => true, () => false);

  // First view: from the start of navigation until the first request and
  // the attention bar's agents are drawn.
  const views = [];
  for (let i = 0; i < BROWSER_VIEWS; i++) {
    const t0 = now();
    await page.goto(`${base}/board/`);
    if (await bounded(page.locator('.human .agent').first().waitFor({ timeout: 30_000 }))) views.push(now() - t0);
  }
  browser.views = views;

  await bounded(page.locator('#live.on').waitFor({ timeout: 30_000 }));
  await sleep(500);

  // An agent's write shown: from the tool call until the card on the
  // first screen shows it, and the bytes the page fetched for it.
  const cdp = await context.newCDPSession(page);
  await cdp.send('Network.enable');
  let bytes = 0;
  cdp.on('Network.loadingFinished', (e) => { bytes += e.encodedDataLength; });
  const shown = [];
  const transferred = [];
  const target = newest.agentTasks[0];
  const todos = JSON.parse((await get(`${base}/board/api/agent-tasks/${target}`)).body).todos;
  for (let i = 0; i < PAGE_WRITES; i++) {
    await sleep(300 + Math.random() * 300);
    const status = i % 2 ? 'pending' : 'completed';
    const want = status === 'completed' ? '1' : '0';
    bytes = 0;
    const t0 = now();
    await call('coordinator_update_todo_status', { agentTaskId: target, todoId: todos[0].id, status });
    await page.waitForFunction(([id, v]) => document.querySelector(`[data-agent-id="${id}"] progress`)?.getAttribute('value') === v,
      [target, want], { polling: 'raf', timeout: 10_000 }).catch(() => null);
    shown.push(now() - t0);
    await sleep(400);  // the rest of what the page fetches for that change
    transferred.push(bytes);
  }
  browser.shown = shown;
  browser.transferred = transferred;

  // A filter applied: from the choice until the list shows the answer.
  const filterTimes = [];
  const statuses = ['blocked', 'in_progress', '', 'completed', ''];
  for (let i = 0; i < FILTER_RUNS; i++) {
    const status = statuses[i % statuses.length];
    filterTimes.push(await page.evaluate(async (value) => {
      const select = document.querySelector('#filter-status');
      const list = document.querySelector('#task-list');
      const t0 = performance.now();
      select.value = value;
      select.dispatchEvent(new Event('change'));
      await new Promise((resolve) => {
        const check = () => (list.classList.contains('loading') ? requestAnimationFrame(check) : resolve());
        requestAnimationFrame(check);
      });
      await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
      return performance.now() - t0;
    }, status));
    await sleep(150);
  }
  browser.filter = filterTimes;

  // Scrolling a long list: load pages until SCROLL_REQUESTS are shown, then
  // scroll through at a steady pace and keep the longest frame.
  await page.evaluate(() => window.scrollTo(0, 0));
  for (let i = 0; i < SCROLL_REQUESTS / 20 + 5; i++) {
    const count = await page.locator('li.human').count();
    if (count >= SCROLL_REQUESTS) break;
    await page.locator('#load-more').click();
    await page.waitForFunction((n) => document.querySelectorAll('li.human').length > n, count, { timeout: 10_000 });
  }
  browser.loaded = await page.locator('li.human').count();
  const scroll = await page.evaluate(async (frames) => {
    const gaps = [];
    let last = performance.now();
    for (let i = 0; i < frames; i++) {
      window.scrollBy(0, 120);
      const t = await new Promise((r) => requestAnimationFrame(r));
      gaps.push(t - last);
      last = t;
    }
    return { gaps, nodes: document.getElementsByTagName('*').length, height: document.documentElement.scrollHeight };
  }, SCROLL_FRAMES);
  browser.frames = scroll.gaps.slice(1);
  browser.nodes = scroll.nodes;
  browser.height = scroll.height;

  // The attention bar drawn from the server's own roster, once, bounded.
  await page.unroute('**/board/api/roster*');
  {
    const t0 = now();
    await page.goto(`${base}/board/`);
    const drawn = await bounded(page.locator('#roster tbody tr th').first().waitFor({ timeout: 60_000 }));
    browser.attention = drawn ? now() - t0 : null;
  }
  await context.close();
}

// --- the roster on its own, last: a slow one keeps the server busy -----------

const ROSTER_BOUND_MS = 60_000;
// The roster (the attention bar's source), read once with a bound: the
// page draws the list without waiting for it.
const roster = await (async () => {
  const t0 = now();
  const answer = await Promise.race([get(`${base}/board/api/roster`), sleep(ROSTER_BOUND_MS).then(() => null)]);
  return answer ? { ms: now() - t0, bytes: answer.body.length } : null;
})();

// --- the table ----------------------------------------------------------------------

const scale = `${HUMAN_TASKS.toLocaleString('en')} requests, ${agentCount.toLocaleString('en')} agent tasks`;
const rows = [
  ['first view', `GET /board/ and the first page of the board at ${scale} (p50 / p99 of ${VIEW_RUNS}; ${kib(pageBytes)})`,
    `${ms(quantile(firstView, 0.5))} / ${ms(quantile(firstView, 0.99))}`, '≤ 100 ms'],
  ['attention', `GET /board/api/roster at ${scale} (once)`,
    roster ? `${ms(roster.ms)}, ${kib(roster.bytes)}` : `no answer within ${ROSTER_BOUND_MS / 1000} s`, '≤ 1 s'],
];
if (browser.views) {
  rows.push(
    ['first view', `Chromium: navigation → the first request with its agents drawn (p50 / worst of ${browser.views.length})`,
      `${ms(quantile(browser.views, 0.5))} / ${ms(Math.max(...browser.views))}`, '≤ 1 s'],
    ['attention', 'Chromium: navigation → the agent roster drawn from the server\'s roster (once)',
      browser.attention !== null ? ms(browser.attention) : 'not within 60 s', '≤ 1 s'],
    ['live', `Chromium: an agent's TODO write in another process → its card on the first screen shows it (p50 / worst of ${browser.shown.length})`,
      `${ms(quantile(browser.shown, 0.5))} / ${ms(Math.max(...browser.shown))}`, '≤ 500 ms'],
    ['live', 'bytes the page fetched for one such write (p50 / worst)',
      `${kib(quantile(browser.transferred, 0.5))} / ${kib(Math.max(...browser.transferred))}`, '≤ 50 KiB'],
    ['filter', `Chromium: status filter chosen → the list shows the server's answer (p50 / worst of ${browser.filter.length})`,
      `${ms(quantile(browser.filter, 0.5))} / ${ms(Math.max(...browser.filter))}`, '≤ 200 ms'],
    ['scroll', `Chromium: longest frame scrolling ${browser.loaded} loaded requests, ${browser.frames.length} frames of 120 px (p50 frame in brackets; ${browser.nodes.toLocaleString('en')} DOM nodes, ${browser.height.toLocaleString('en')} px tall)`,
      `${ms(Math.max(...browser.frames))} (${ms(quantile(browser.frames, 0.5))})`, '≤ 100 ms'],
  );
}
rows.push(
  ['live', `write in another process (stdio tool call sent) → event on an open stream (p50 / p99 of ${delays.length})`,
    `${ms(quantile(delays, 0.5))} / ${ms(quantile(delays, 0.99))}`, '≤ 2 s'],
  ['live', 'that write\'s own tool call, for comparison (p50)', ms(quantile(writeTimes, 0.5)), '—'],
  ['live', 'writes whose event never came within 5 s', String(WRITES - delays.length), '0'],
);
// The verdict reads the worst figure where there is one (after the slash).
const verdict = (result, budget) => {
  const m = /^≤ ([\d.]+) (ms|s|KiB)$/.exec(budget);
  if (!m) return budget === '0' ? (result === '0' ? 'meets' : 'misses') : '—';
  const limit = Number(m[1]) * (m[2] === 's' ? 1000 : 1);
  if (/^(not within|no answer)/.test(result)) return 'misses';
  const unit = m[2] === 'KiB' ? 'KiB' : 'ms';
  const figures = [...result.replace(/\(.*\)/, '').matchAll(new RegExp(`([\\d.]+)\\s*${unit}`, 'g'))].map((x) => Number(x[1]));
  const v = figures[figures.length - 1];
  return v <= limit ? 'meets' : 'misses';
};
const date = new Date().toISOString().slice(0, 16).replace('T', ' ');
let text = `\n## Board\n\nMeasured by \`bench/board_bench.mjs\` on ${date} UTC: the embedded store seeded over stdio with ` +
  `${scale} (three TODO items each, ${blockedCount} blocked, about a fifth in progress; seeding took ` +
  `${(seedMs / 1000).toFixed(1)} s), one board process in HTTP mode beside it, headless Chromium (Debian's) on the ` +
  'same two cores. The live delays include the watcher\'s poll of the store (every 250 ms while a page listens). ' +
  'Where a result gives two figures, the verdict reads the second (the worst or p99).' +
  (browser.standIn ? ' The Chromium figures but the "attention" ones were taken with the roster answered by a ' +
    'small stand-in of the same shape (every agent, twenty blocked tasks, built from the board\'s search): they ' +
    'measure the page and the rest of the API; the server\'s roster is measured on its own, last (rows ' +
    '"attention").' : '') + '\n\n' +
  '| Area | Measure | Result | Budget | Verdict |\n|---|---|---|---|---|\n';
for (const [area, measure, result, budget] of rows) {
  text += `| ${area} | ${measure} | ${result} | ${budget} | ${verdict(result, budget)} |\n`;
}
fs.appendFileSync(out, text);
console.error(text);
process.exit(0);

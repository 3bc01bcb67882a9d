// The board API's cockpit reads at the size of a busy board, measured from
// outside against the real binary on the embedded store: the roster, one
// request's item, a search, and the delay from another process's write to
// a change event naming its request. Asserts nothing; prints a table (and
// appends it to --out when given).
//
//   node bench/board_api_bench.mjs --server <binary> [--out <RESULTS.md>] [--humans N] [--agents N]

import fs from 'node:fs';
import http from 'node:http';

import { commandLine, freePort, get, median, now, scratch, sleep, stdioServer } from './bench_support.mjs';

const { arg } = commandLine();
const server = arg('--server');
const out = arg('--out');
if (!server) {
  console.error('usage: board_api_bench.mjs --server <binary> [--out <RESULTS.md>] [--humans N] [--agents N]');
  process.exit(2);
}
const HUMANS = Number(arg('--humans', 2000));
const AGENTS = Number(arg('--agents', 10000));
const RUNS = 20;
const run = scratch('qc-board-api-bench-');

// --- seed: HUMANS requests, AGENTS agent tasks of 3-8 TODO items, some at work, some blocked
const agent = stdioServer(run, server);
await agent.request('initialize', { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'bench', version: '1' } });
const call = async (name, a) => {
  const r = await agent.request('tools/call', { name, arguments: a });
  return r.result.content[0].text;
};
const idOf = (text) => /Task ID: (\S+)/.exec(text)[1];
const seedStart = now();
const humans = [];
for (let i = 0; i < HUMANS; i += 200) {
  const batch = [];
  for (let j = i; j < Math.min(HUMANS, i + 200); j++) batch.push(call('coordinator_create_human_task', { prompt: `Request ${j}: ticket QC-${j}` }));
  humans.push(...(await Promise.all(batch)).map(idOf));
}
const agentsIds = [];
for (let i = 0; i < AGENTS; i += 200) {
  const batch = [];
  for (let j = i; j < Math.min(AGENTS, i + 200); j++) {
    const todos = Array.from({ length: 3 + (j % 6) }, (_, k) => ({ description: `Step ${k} of task ${j}` }));
    batch.push(call('coordinator_create_agent_task',
      { humanTaskId: humans[j % HUMANS], agentName: `agent-${j % 40}`, role: 'backend', todos }));
  }
  agentsIds.push(...(await Promise.all(batch)).map(idOf));
}
for (let i = 0; i < AGENTS; i += 200) {
  const batch = [];
  for (let j = i; j < Math.min(AGENTS, i + 200); j++) {
    if (j % 3 === 0) batch.push(call('coordinator_update_task_status', { taskId: agentsIds[j], status: 'in_progress' }));
    if (j % 33 === 1) batch.push(call('coordinator_update_task_status', { taskId: agentsIds[j], status: 'blocked', notes: `needs key ${j}` }));
  }
  await Promise.all(batch);
}
const seedMs = now() - seedStart;

const port = await freePort();
run.start(server, { TRANSPORT_MODE: 'http', MCP_HOST: '127.0.0.1', MCP_PORT: String(port), COORDINATOR_BOARD: 'on' });
const base = `http://127.0.0.1:${port}/board/api`;
for (let i = 0; i < 100; i++) {
  try { if ((await get(`${base}/human-tasks?limit=1`)).status === 200) break; } catch { /* not up yet */ }
  await sleep(100);
}

async function measure(name, url) {
  const times = [];
  let bytes = 0;
  for (let i = 0; i < RUNS; i++) {
    const t = now();
    const res = await get(url);
    times.push(now() - t);
    bytes = res.body.length;
    if (res.status !== 200) throw new Error(`${name}: ${res.status} ${res.body}`);
  }
  return [name, median(times), bytes];
}
const rows = [];
const page = humans.slice(-20).join(',');
rows.push(await measure('roster (all agents, blocked, untouched; 20 requests\' roll-ups)', `${base}/roster?humanTasks=${page}`));
rows.push(await measure('one request with its agent tasks', `${base}/human-tasks/${humans[HUMANS - 1]}`));
rows.push(await measure('search "QC-1999" over the whole board', `${base}/board?q=QC-1999&limit=20`));
rows.push(await measure('filter status=blocked', `${base}/board?status=blocked&limit=20`));

// Another process's write to the change event naming its request.
const events = await new Promise((resolve) => {
  const req = http.get(`${base}/events`, { agent: false }, (res) => {
    res.setEncoding('utf8');
    const listeners = [];
    let buf = '';
    res.on('data', (c) => {
      buf += c;
      let end;
      while ((end = buf.indexOf('\n\n')) >= 0) {
        const block = buf.slice(0, end);
        buf = buf.slice(end + 2);
        for (const l of listeners.splice(0)) l(block);
      }
    });
    resolve({ next: () => new Promise((r) => listeners.push(r)), close: () => req.destroy() });
  });
});
await events.next();  // ready
const delays = [];
for (let i = 0; i < RUNS; i++) {
  const target = agentsIds[(i * 97) % AGENTS];
  const t = now();
  const seen = events.next();
  await call('coordinator_update_task_status', { taskId: target, status: i % 2 ? 'in_progress' : 'blocked' });
  const block = await seen;
  delays.push(now() - t);
  if (!/"tasks":\["/.test(block)) throw new Error(`event without its request: ${block}`);
}
events.close();
rows.push(['write in another process to its change event (names the request)', median(delays), 0]);

let text = `\n## Board API at ${HUMANS} requests and ${AGENTS} agent tasks\n\nMeasured by \`bench/board_api_bench.mjs\` ` +
  `(seeding over stdio took ${(seedMs / 1000).toFixed(1)} s; medians of ${RUNS}):\n\n| Read | Median | Bytes |\n|---|---|---|\n`;
for (const [name, t, b] of rows) text += `| ${name} | ${t.toFixed(1)} ms | ${b || '—'} |\n`;
console.log(text);
if (out) fs.appendFileSync(out, text);
process.exit(0);

// How soon a subscribed agent hears of a change to its task, measured from
// outside against the real binary on the embedded store: a note written
// through the board's API of the same process, and a status change made by
// another process on the same store, each until the notifications/resources/
// updated event arrives on an open subscriptions/listen stream. Run by
// scripts/bench; appends its table to bench/RESULTS.md. Asserts nothing.
//
//   node bench/subscription_bench.mjs --server <binary> --out <RESULTS.md> [--quick]

import fs from 'node:fs';
import http from 'node:http';

import { commandLine, freePort, ms, now, quantile, scratch, send, sleep, stdioServer } from './bench_support.mjs';

const { arg, flag } = commandLine();
const quick = flag('--quick');
const server = arg('--server');
const out = arg('--out');
if (!server || !out) {
  console.error('usage: subscription_bench.mjs --server <binary> --out <RESULTS.md> [--quick]');
  process.exit(2);
}

const CHANGES = quick ? 15 : 40;
const WAIT_MS = 5000;
const run = scratch('qc-subscription-bench-');
const META = {
  'io.modelcontextprotocol/protocolVersion': '2026-07-28',
  'io.modelcontextprotocol/clientCapabilities': {},
  'io.modelcontextprotocol/clientInfo': { name: 'bench', version: '1' },
};

// A stdio server whose tool calls carry the stateless era's metadata.
function toolServer() {
  const { child, request } = stdioServer(run, server);
  const call = async (name, a) => (await request('tools/call', { name, arguments: a, _meta: META })).result;
  return { child, call };
}

// --- a task to follow, made before the server under test starts --------------

const seed = toolServer();
const human = /Task ID: (\S+)/.exec((await seed.call('coordinator_create_human_task', { prompt: 'Ship it' })).content[0].text)[1];
const agentTask = /Task ID: (\S+)/.exec((await seed.call('coordinator_create_agent_task', {
  humanTaskId: human, agentName: 'alpha', role: 'Build', todos: ['Do it'] })).content[0].text)[1];
seed.child.stdin.end();
await new Promise((r) => seed.child.once('exit', r));
const uri = `quorvane://task/agent/alpha/${agentTask}`;

const port = await freePort();
run.start(server, { TRANSPORT_MODE: 'http', MCP_PORT: String(port), COORDINATOR_BOARD: 'on' });
const base = `http://127.0.0.1:${port}`;
for (let i = 0; i < 200; i++) {
  try { if ((await send(`${base}/health`, 'GET')).status === 200) break; } catch { /* not yet */ }
  await sleep(25);
}

// --- the agent's listen stream ------------------------------------------------

let heard = () => {};
let acknowledged;
const ready = new Promise((r) => { acknowledged = r; });
const listen = http.request(`${base}/mcp`, {
  method: 'POST', agent: false,
  headers: { 'Content-Type': 'application/json', Accept: 'application/json, text/event-stream',
    'MCP-Protocol-Version': '2026-07-28', 'Mcp-Method': 'subscriptions/listen' },
}, (res) => {
  let tail = '';
  res.setEncoding('utf8');
  res.on('data', (chunk) => {
    tail += chunk;
    let end;
    while ((end = tail.indexOf('\n\n')) >= 0) {
      const event = tail.slice(0, end);
      tail = tail.slice(end + 2);
      const data = /^data: (.*)$/m.exec(event);
      if (!data) continue;
      const msg = JSON.parse(data[1]);
      if (msg.method === 'notifications/subscriptions/acknowledged') acknowledged();
      if (msg.method === 'notifications/resources/updated') heard(now());
    }
  });
});
listen.end(JSON.stringify({ jsonrpc: '2.0', id: 'bench', method: 'subscriptions/listen',
  params: { _meta: META, notifications: { resourceSubscriptions: [uri] } } }));
await ready;

// The time from `change()` being started until the next announcement.
async function delay(change) {
  const announced = new Promise((resolve) => {
    heard = resolve;
    setTimeout(() => resolve(null), WAIT_MS);
  });
  const t0 = now();
  await change();
  const at = await announced;
  heard = () => {};
  return at === null ? null : at - t0;
}

const inProcess = [];
for (let i = 0; i < CHANGES; i++) {
  const d = await delay(() => send(`${base}/board/api/agent-tasks/${agentTask}/notes`, 'PUT',
    JSON.stringify({ notes: `note ${i}` }), { 'Content-Type': 'application/json' }));
  if (d !== null) inProcess.push(d);
  await sleep(50);
}

const other = toolServer();
await other.call('coordinator_list_agent_tasks', { agentName: 'alpha' });  // started and warm
const otherProcess = [];
const statuses = ['in_progress', 'blocked'];
for (let i = 0; i < CHANGES; i++) {
  const d = await delay(() => other.call('coordinator_update_task_status',
    { taskId: agentTask, status: statuses[i % 2], notes: `step ${i}` }));
  if (d !== null) otherProcess.push(d);
  await sleep(50);
}
listen.destroy();

const rows = [
  ['this process', `note PUT on the board's API → notifications/resources/updated on a listen stream (p50 / p99 of ${inProcess.length})`,
    inProcess.length ? `${ms(quantile(inProcess, 0.5))} / ${ms(quantile(inProcess, 0.99))}` : 'none', '≤ 300 ms'],
  ['another process', `stdio tool call sent in a second process → the same event (p50 / p99 of ${otherProcess.length})`,
    otherProcess.length ? `${ms(quantile(otherProcess, 0.5))} / ${ms(quantile(otherProcess, 0.99))}` : 'none', '≤ 2.5 s'],
  ['lost', `changes whose announcement never came within ${WAIT_MS / 1000} s`,
    String(2 * CHANGES - inProcess.length - otherProcess.length), '0'],
];
const verdict = (result, budget) => {
  const m = /^≤ ([\d.]+) (ms|s)$/.exec(budget);
  if (!m) return budget === '0' ? (result === '0' ? 'meets' : 'misses') : '—';
  const limit = Number(m[1]) * (m[2] === 's' ? 1000 : 1);
  const v = /^([\d.]+)/.exec(result);
  return v && Number(v[1]) <= limit ? 'meets' : 'misses';
};
let text = '\n## Subscriptions\n\nMeasured by `bench/subscription_bench.mjs`: one agent task on the embedded store, ' +
  'one HTTP process with the board on holding a subscriptions/listen stream on it. Each change waits for its ' +
  'announcement before the next. Another process\'s change is found by the change watcher\'s poll of the store ' +
  '(every 250 ms while someone subscribes).\n\n' +
  '| Writer | Measure | Result (p50 / p99) | Target | Verdict |\n|---|---|---|---|---|\n';
for (const [area, measure, result, budget] of rows) {
  text += `| ${area} | ${measure} | ${result} | ${budget} | ${verdict(result, budget)} |\n`;
}
fs.appendFileSync(out, text);
console.error(text);
process.exit(0);

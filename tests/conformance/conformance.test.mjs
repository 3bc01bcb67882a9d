// The official MCP conformance suite (@modelcontextprotocol/conformance, on
// Node 22 from tests/clients) against the real binary over HTTP, once per
// protocol era: 2025-11-25 (sessions) and 2026-07-28 (stateless). The whole
// suite runs; what this server cannot pass (the suite's own fixture tools,
// prompts and resources, features it does not offer) is listed with a reason
// in expected-failures-<revision>.yaml, and the suite fails the run on any
// other failure and on a listed one that has started to pass.

import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { fileURLToPath } from 'node:url';

import { RawServer, freshDataDir, killAll, serverEnv, startHttpServer } from '../e2e/harness.mjs';

after(killAll);

const here = fileURLToPath(new URL('.', import.meta.url));
const NODE22 = new URL('../clients/node_modules/node/bin/node', import.meta.url).pathname;
const SUITE = new URL('node_modules/@modelcontextprotocol/conformance/dist/index.js', import.meta.url).pathname;
// The whole suite takes about a minute per revision; the bound is for a hang.
const RUN_TIMEOUT_MS = 8 * 60_000;

// One task on the board, so the resource scenarios (list, read, caching of
// a read, a missing resource beside real ones) have a resource to work on.
async function seedTask(dataDir) {
  const server = new RawServer(serverEnv(dataDir));
  try {
    await server.initialize('2025-11-25');
    const created = await server.request('tools/call', {
      name: 'coordinator_create_human_task', arguments: { prompt: 'conformance seed task' },
    });
    assert.equal(created.result.isError, undefined, JSON.stringify(created));
    server.closeStdin();
    assert.deepEqual(await server.exited, { code: 0, signal: null });
  } finally {
    server.kill();
  }
}

function runSuite(url, revision) {
  return new Promise((resolve, reject) => {
    const child = spawn(NODE22, [SUITE, 'server', '--url', url, '--suite', 'all', '--spec-version', revision,
      '--expected-failures', `expected-failures-${revision}.yaml`], { cwd: here, stdio: ['ignore', 'pipe', 'pipe'] });
    let output = '';
    child.stdout.on('data', (chunk) => { output += chunk; });
    child.stderr.on('data', (chunk) => { output += chunk; });
    const timer = setTimeout(() => child.kill('SIGKILL'), RUN_TIMEOUT_MS);
    child.on('error', reject);
    child.on('exit', (code, signal) => {
      clearTimeout(timer);
      resolve({ code, signal, output });
    });
  });
}

for (const revision of ['2025-11-25', '2026-07-28']) {
  test(`conformance suite at ${revision}`, { timeout: RUN_TIMEOUT_MS + 60_000 }, async () => {
    assert.ok(existsSync(NODE22) && existsSync(SUITE), 'run scripts/setup: the suite or Node 22 is missing');
    const dataDir = freshDataDir();
    await seedTask(dataDir);
    const { server, base } = await startHttpServer(dataDir);
    try {
      const { code, signal, output } = await runSuite(`${base}/mcp`, revision);
      const summary = output.slice(output.lastIndexOf('=== SUMMARY ==='));
      assert.equal(signal, null, `the suite was stopped:\n${output.slice(-4000)}`);
      assert.equal(code, 0, `unexpected failures (or stale expected-failures lines):\n${summary}`);
      assert.match(output, /Baseline check passed/);
    } finally {
      server.kill();
    }
  });
}

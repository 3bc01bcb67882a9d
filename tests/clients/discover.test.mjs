// A client of the stateless revision (2026-07-28) opens with `server/discover`
// and its revision in `_meta`. The server answers it as that revision
// defines, on stdio and on HTTP alike; a client that probes and then sends
// `initialize` anyway (a dual-era client that prefers a session) gets an
// ordinary session, and one that names a revision the server does not speak
// learns which it does.

import { test, after } from 'node:test';
import assert from 'node:assert/strict';

import {
  RawServer, TEST_TIMEOUT_MS, freshDataDir, httpRequest, killAll, serverEnv, startHttpServer,
} from '../e2e/harness.mjs';

after(killAll);

const MODERN = '2026-07-28';
const meta = (version = MODERN) => ({
  'io.modelcontextprotocol/protocolVersion': version,
  'io.modelcontextprotocol/clientInfo': { name: 'qc-next-client', version: '1.0.0' },
  'io.modelcontextprotocol/clientCapabilities': {},
});
const DISCOVER = { jsonrpc: '2.0', id: 1, method: 'server/discover', params: { _meta: meta() } };
const INITIALIZE = {
  jsonrpc: '2.0', id: 2, method: 'initialize',
  params: { protocolVersion: MODERN, capabilities: {}, clientInfo: { name: 'qc-next-client', version: '1.0.0' } },
};

function assertDiscovered(result) {
  assert.deepEqual(result.supportedVersions, [MODERN]);
  assert.deepEqual(result.capabilities, { prompts: {}, tools: {}, resources: { subscribe: true } });
  assert.equal(result.resultType, 'complete');
  assert.deepEqual(result._meta['io.modelcontextprotocol/serverInfo'], { name: 'quorvane-coordinator-mcp', version: '1.0.0' });
  assert.match(result.instructions, /coordinator_create_human_task/);
  assert.equal(typeof result.ttlMs, 'number');
  assert.equal(result.cacheScope, 'public');
}

test('stdio: server/discover is answered, then initialize opens a session', { timeout: TEST_TIMEOUT_MS }, async () => {
  const server = new RawServer(serverEnv(freshDataDir()));
  try {
    server.send(DISCOVER);
    const discovered = JSON.parse(await server.nextLine());
    assert.equal(discovered.id, 1);
    assertDiscovered(discovered.result);

    // A revision it does not speak: the modern error, naming what it does.
    server.send({ ...DISCOVER, id: 9, params: { _meta: meta('2099-01-01') } });
    const refused = JSON.parse(await server.nextLine());
    assert.deepEqual(refused.error, {
      code: -32022, message: 'Unsupported protocol version', data: { supported: [MODERN], requested: '2099-01-01' },
    });

    server.send(INITIALIZE);
    const init = JSON.parse(await server.nextLine());
    assert.equal(init.id, 2);
    // Asked for a revision that has no sessions, the server offers its newest session revision.
    assert.equal(init.result.protocolVersion, '2025-11-25');
    assert.equal(init.result.serverInfo.name, 'quorvane-coordinator-mcp');
    assert.match(init.result.instructions, /coordinator_create_agent_task/);
    server.send({ jsonrpc: '2.0', method: 'notifications/initialized' });
    const tools = await server.request('tools/list', {});
    assert.equal(tools.result.tools.length, 16);
    assert.equal(tools.result.resultType, undefined, 'a session sees no stateless members');
    // Stateless requests go on beside the session.
    const modern = await server.request('tools/list', { _meta: meta() });
    assert.equal(modern.result.tools.length, 16);
    assert.equal(modern.result.resultType, 'complete');

    server.closeStdin();
    assert.deepEqual(await server.waitExit(), { code: 0, signal: null });
  } finally {
    server.kill();
  }
});

test('HTTP: server/discover is answered without a session, then initialize opens one', { timeout: TEST_TIMEOUT_MS }, async () => {
  const { server, base } = await startHttpServer(freshDataDir());
  try {
    const post = (message, extra = {}) => httpRequest(`${base}/mcp`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', Accept: 'application/json, text/event-stream', ...extra },
      body: JSON.stringify(message),
    });
    const discovered = await post(DISCOVER, { 'MCP-Protocol-Version': MODERN, 'Mcp-Method': 'server/discover' });
    assert.equal(discovered.status, 200, discovered.body);
    assert.equal(discovered.headers['mcp-session-id'], undefined, 'no session is opened');
    assertDiscovered(JSON.parse(discovered.body).result);

    // Without the mirrored headers the modern request is refused with the modern error.
    const unheaded = await post(DISCOVER);
    assert.equal(unheaded.status, 400);
    assert.equal(JSON.parse(unheaded.body).error.code, -32020);

    const init = await post(INITIALIZE);
    assert.equal(init.status, 200, init.body);
    const session = init.headers['mcp-session-id'];
    assert.ok(session);
    assert.equal(JSON.parse(init.body).result.protocolVersion, '2025-11-25');
    const headers = { 'Mcp-Session-Id': session, 'MCP-Protocol-Version': '2025-11-25' };
    assert.equal((await post({ jsonrpc: '2.0', method: 'notifications/initialized' }, headers)).status, 202);
    const tools = await post({ jsonrpc: '2.0', id: 3, method: 'tools/list' }, headers);
    assert.equal(tools.status, 200, tools.body);
    assert.equal(JSON.parse(tools.body).result.tools.length, 16);
  } finally {
    server.kill();
    await server.exited;
  }
});

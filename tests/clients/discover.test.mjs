// A client of a protocol revision newer than this server's opens with
// `server/discover` instead of `initialize`. It must get a clean refusal it
// can act on (over stdio a JSON-RPC error on the same id, over HTTP a 400
// saying why), the server must stay up, and the client's
// fallback to `initialize` must then succeed as for any other client.

import { test, after } from 'node:test';
import assert from 'node:assert/strict';

import {
  RawServer, TEST_TIMEOUT_MS, freshDataDir, httpRequest, killAll, serverEnv, startHttpServer,
} from '../e2e/harness.mjs';

after(killAll);

// A revision this server has never heard of, as such a client would name it.
const NEWER_REVISION = '2026-07-28';
const DISCOVER = { jsonrpc: '2.0', id: 1, method: 'server/discover', params: {} };
const INITIALIZE = {
  jsonrpc: '2.0', id: 2, method: 'initialize',
  params: { protocolVersion: NEWER_REVISION, capabilities: {}, clientInfo: { name: 'qc-next-client', version: '1.0.0' } },
};

test('stdio: server/discover gets a JSON-RPC error, then initialize succeeds', { timeout: TEST_TIMEOUT_MS }, async () => {
  const server = new RawServer(serverEnv(freshDataDir()));
  try {
    server.send(DISCOVER);
    const refused = JSON.parse(await server.nextLine());
    assert.equal(refused.jsonrpc, '2.0');
    assert.equal(refused.id, 1);
    assert.equal(refused.result, undefined);
    assert.equal(typeof refused.error.code, 'number');
    assert.match(refused.error.message, /server\/discover/);

    server.send(INITIALIZE);
    const init = JSON.parse(await server.nextLine());
    assert.equal(init.id, 2);
    // Asked for a revision it does not speak, the server offers its newest.
    assert.equal(init.result.protocolVersion, '2025-06-18');
    assert.equal(init.result.serverInfo.name, 'quorvane-coordinator-mcp');
    server.send({ jsonrpc: '2.0', method: 'notifications/initialized' });
    const tools = await server.request('tools/list', {});
    assert.equal(tools.result.tools.length, 16);

    server.closeStdin();
    assert.deepEqual(await server.waitExit(), { code: 0, signal: null });
  } finally {
    server.kill();
  }
});

test('HTTP: server/discover gets 400, then initialize succeeds', { timeout: TEST_TIMEOUT_MS }, async () => {
  const { server, base } = await startHttpServer(freshDataDir());
  try {
    const post = (message, extra = {}) => httpRequest(`${base}/mcp`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', Accept: 'application/json, text/event-stream', ...extra },
      body: JSON.stringify(message),
    });
    // With the newer revision in the header the revision is refused, without
    // it the method; either way nothing is opened.
    const cases = [
      { headers: { 'MCP-Protocol-Version': NEWER_REVISION }, why: /Unsupported protocol version/ },
      { headers: {}, why: /server\/discover/ },
    ];
    for (const { headers, why } of cases) {
      const refused = await post(DISCOVER, headers);
      assert.equal(refused.status, 400, JSON.stringify(headers));
      assert.match(refused.body, why);
      assert.equal(refused.headers['mcp-session-id'], undefined, 'no session is opened');
    }

    const init = await post(INITIALIZE);
    assert.equal(init.status, 200, init.body);
    const session = init.headers['mcp-session-id'];
    assert.ok(session);
    assert.equal(JSON.parse(init.body).result.protocolVersion, '2025-06-18');
    const headers = { 'Mcp-Session-Id': session, 'MCP-Protocol-Version': '2025-06-18' };
    assert.equal((await post({ jsonrpc: '2.0', method: 'notifications/initialized' }, headers)).status, 202);
    const tools = await post({ jsonrpc: '2.0', id: 3, method: 'tools/list' }, headers);
    assert.equal(tools.status, 200, tools.body);
    assert.equal(JSON.parse(tools.body).result.tools.length, 16);
  } finally {
    server.kill();
    await server.exited;
  }
});

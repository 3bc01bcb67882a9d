// The streamable HTTP endpoint with raw requests: the liveness probe, the
// router, the Origin guard and every check /mcp makes, with its status and
// its text.

import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';

import {
  TEST_TIMEOUT_MS, freshDataDir, httpRequest, killAll, startHttpServer,
} from './harness.mjs';

const opts = { timeout: TEST_TIMEOUT_MS };

const BOTH = 'application/json, text/event-stream';
const SUPPORTED = '2025-11-25,2025-06-18,2025-03-26,2024-11-05';

const initializeBody = (version = '2025-06-18') => JSON.stringify({
  jsonrpc: '2.0', id: 1, method: 'initialize',
  params: { protocolVersion: version, capabilities: {}, clientInfo: { name: 'raw-http', version: '1' } },
});

// Error texts are plain-text bodies; a single trailing line feed is tolerated.
function assertText(res, status, text) {
  assert.equal(res.status, status, `${res.status} ${res.body}`);
  assert.ok(res.body === text || res.body === `${text}\n`, `body ${JSON.stringify(res.body)} is not ${JSON.stringify(text)}`);
}

describe('streamable HTTP', () => {
  let server;
  let base;
  let port;

  before(async () => {
    ({ server, base, port } = await startHttpServer(freshDataDir()));
  }, opts);
  after(killAll);

  const mcp = (options = {}) => httpRequest(`${base}/mcp`, options);

  async function openSession(version = '2025-06-18') {
    const res = await mcp({
      method: 'POST',
      headers: { 'Content-Type': 'application/json', Accept: BOTH },
      body: initializeBody(version),
    });
    assert.equal(res.status, 200, res.body);
    const id = res.headers['mcp-session-id'];
    const note = await mcp({
      method: 'POST',
      headers: { 'Content-Type': 'application/json', Accept: BOTH, 'Mcp-Session-Id': id, 'Mcp-Protocol-Version': version },
      body: '{"jsonrpc":"2.0","method":"notifications/initialized"}',
    });
    assert.equal(note.status, 202, note.body);
    assert.equal(note.body, '');
    return { id, res };
  }

  const post = (sessionId, body, extra = {}) => mcp({
    method: 'POST',
    headers: {
      'Content-Type': 'application/json',
      Accept: BOTH,
      ...(sessionId ? { 'Mcp-Session-Id': sessionId } : {}),
      'Mcp-Protocol-Version': '2025-06-18',
      ...extra,
    },
    body,
  });

  it('answers /health on any method with 200 "OK"', opts, async () => {
    for (const method of ['GET', 'POST', 'PUT', 'DELETE']) {
      const res = await httpRequest(`${base}/health`, { method, body: method === 'POST' ? 'x' : undefined });
      assert.equal(res.status, 200, method);
      assert.equal(res.body, 'OK', method);
    }
    const foreign = await httpRequest(`${base}/health`, { headers: { Origin: 'http://evil.example' } });
    assert.equal(foreign.body, 'OK');
  });

  it('answers every other path with 404', opts, async () => {
    for (const p of ['/', '/mcp/', '/MCP', '/healthz', '/health/', '/mcp/extra']) {
      const res = await httpRequest(`${base}${p}`, { method: 'POST', headers: { Accept: BOTH }, body: initializeBody() });
      assert.equal(res.status, 404, p);
    }
  });

  it('opens a session on initialize with a 26-character id', opts, async () => {
    const { id, res } = await openSession();
    assert.match(id, /^[A-Z2-7]{26}$/);
    assert.equal(res.headers['content-type'], 'application/json');
    assert.equal(res.headers['cache-control'], 'no-cache, no-transform');
    const body = JSON.parse(res.body);
    assert.equal(body.id, 1);
    assert.equal(body.result.protocolVersion, '2025-06-18');
    assert.deepEqual(body.result.serverInfo, { name: 'quorvane-coordinator-mcp', version: '1.0.0' });
    const other = await openSession();
    assert.notEqual(other.id, id);

    const tools = await post(id, '{"jsonrpc":"2.0","id":2,"method":"tools/list","params":{}}');
    assert.equal(tools.status, 200, tools.body);
    assert.equal(JSON.parse(tools.body).result.tools.length, 16);
  });

  const origins = [
    ['http://evil.example', 403],
    ['null', 403],
    ['http://localhost.evil.example', 403],
    ['http://127.0.0.1.evil.example:80', 403],
    ['http://localhost', 200],
    ['http://localhost:1234', 200],
    ['http://127.0.0.1:9', 200],
    ['http://[::1]:8080', 200],
  ];
  for (const [origin, status] of origins) {
    it(`answers Origin ${origin} with ${status}`, opts, async () => {
      const res = await post(undefined, initializeBody(), { Origin: origin });
      if (status === 403) assertText(res, 403, 'Forbidden: origin not allowed');
      else assert.equal(res.status, status, res.body);
    });
  }

  it('accepts the Origins listed in MCP_ALLOWED_ORIGINS', opts, async () => {
    const listed = await startHttpServer(freshDataDir(),
      { MCP_ALLOWED_ORIGINS: 'https://app.example,https://tools.example:8443' });
    try {
      for (const [origin, status] of [
        ['https://app.example', 200],
        ['https://tools.example:8443', 200],
        ['https://tools.example', 403],
        ['https://other.example', 403],
        [`http://localhost:${listed.port}`, 200],
      ]) {
        const res = await httpRequest(`${listed.base}/mcp`, {
          method: 'POST',
          headers: { 'Content-Type': 'application/json', Accept: BOTH, Origin: origin },
          body: initializeBody(),
        });
        assert.equal(res.status, status, `${origin}: ${res.body}`);
      }
    } finally {
      listed.server.kill();
    }
  });

  // The checks of /mcp in their order: each case fails exactly one of them.
  it('makes its checks in order, each with its status and text', opts, async () => {
    const { id } = await openSession();
    const JSON_POST = { Accept: BOTH, 'Content-Type': 'application/json' };
    const UNSUPPORTED_TYPE = 'Unsupported Media Type: Content-Type must be application/json';
    const cases = [
      ['GET without text/event-stream', { method: 'GET', headers: { Accept: 'application/json' } },
        400, "Accept must contain 'text/event-stream' for GET requests"],
      ['POST with only application/json', { method: 'POST', headers: { Accept: 'application/json' }, body: initializeBody() },
        400, "Accept must contain both 'application/json' and 'text/event-stream'"],
      ['POST without Accept', { method: 'POST', headers: {}, body: initializeBody() },
        400, "Accept must contain both 'application/json' and 'text/event-stream'"],
      ['Accept entries with parameters', { method: 'POST', headers: { Accept: 'application/json;q=0.9, text/event-stream;q=1' }, body: initializeBody() },
        400, "Accept must contain both 'application/json' and 'text/event-stream'"],
      ['an unknown session', { method: 'POST', headers: { Accept: BOTH, 'Mcp-Session-Id': 'AAAAAAAAAAAAAAAAAAAAAAAAAA' }, body: initializeBody() },
        404, 'session not found'],
      ['DELETE without a session id', { method: 'DELETE', headers: {} },
        400, 'Bad Request: DELETE requires an Mcp-Session-Id header'],
      ['PUT', { method: 'PUT', headers: { Accept: BOTH }, body: '{}' },
        405, 'Method Not Allowed: streamable MCP servers support GET, POST, and DELETE requests'],
      ['GET without a session', { method: 'GET', headers: { Accept: 'text/event-stream' } },
        405, 'GET requires an active session'],
      ['an unsupported protocol version', { method: 'POST', headers: { Accept: BOTH, 'Mcp-Session-Id': id, 'Mcp-Protocol-Version': '1999-01-01' }, body: '{"jsonrpc":"2.0","id":9,"method":"ping"}' },
        400, `Bad Request: Unsupported protocol version (supported versions: ${SUPPORTED})`],
      // After the checks above, a POST must carry JSON: any other type is
      // what a web page can send without a preflight.
      ['a text/plain POST', { method: 'POST', headers: { Accept: BOTH, 'Content-Type': 'text/plain' }, body: initializeBody() },
        415, UNSUPPORTED_TYPE],
      ['a POST without Content-Type', { method: 'POST', headers: { Accept: BOTH, 'Mcp-Session-Id': id }, body: '{"jsonrpc":"2.0","id":9,"method":"ping"}' },
        415, UNSUPPORTED_TYPE],
      ['a form POST in a session', { method: 'POST', headers: { Accept: BOTH, 'Mcp-Session-Id': id, 'Content-Type': 'application/x-www-form-urlencoded' }, body: '{"jsonrpc":"2.0","id":9,"method":"ping"}' },
        415, UNSUPPORTED_TYPE],
      ['Accept before the type', { method: 'POST', headers: { Accept: 'application/json', 'Content-Type': 'text/plain' }, body: initializeBody() },
        400, "Accept must contain both 'application/json' and 'text/event-stream'"],
      ['Last-Event-ID on a POST', { method: 'POST', headers: { ...JSON_POST, 'Mcp-Session-Id': id, 'Last-Event-ID': '1' }, body: '{"jsonrpc":"2.0","id":9,"method":"ping"}' },
        400, "can't send Last-Event-ID for POST request"],
      ['an empty body', { method: 'POST', headers: { ...JSON_POST, 'Mcp-Session-Id': id }, body: '' },
        400, 'POST requires a non-empty body'],
      ['a batch at 2025-06-18', { method: 'POST', headers: { ...JSON_POST, 'Mcp-Session-Id': id, 'Mcp-Protocol-Version': '2025-06-18' }, body: '[{"jsonrpc":"2.0","id":9,"method":"ping"}]' },
        400, 'JSON-RPC batching is not supported in 2025-06-18 and later (request version: 2025-06-18)'],
    ];
    for (const [what, request, status, text] of cases) {
      const res = await mcp(request);
      assertText(res, status, text);
      if (status === 405 && what === 'PUT') assert.equal(res.headers.allow, 'GET, POST, DELETE');
    }

    const malformed = await mcp({ method: 'POST', headers: { ...JSON_POST, 'Mcp-Session-Id': id }, body: '{"jsonrpc":' });
    assert.equal(malformed.status, 400);
    assert.match(malformed.body, /^malformed payload: ./);

    for (const body of [
      '{"jsonrpc":"2.0","id":9,"method":"no/such/method","params":{}}',
      '{"jsonrpc":"2.0","id":9,"method":"tools/call"}',
    ]) {
      const res = await mcp({ method: 'POST', headers: { ...JSON_POST, 'Mcp-Session-Id': id }, body });
      assert.equal(res.status, 400, body);
    }

    // After all those refusals the session still serves.
    const ping = await post(id, '{"jsonrpc":"2.0","id":10,"method":"ping"}');
    assert.deepEqual(JSON.parse(ping.body), { jsonrpc: '2.0', id: 10, result: {} });
  });

  it('accepts */* and wildcard types in Accept', opts, async () => {
    for (const accept of ['*/*', 'application/*, text/*', 'text/plain, */*']) {
      const res = await httpRequest(`${base}/mcp`, {
        method: 'POST', headers: { 'Content-Type': 'application/json', Accept: accept }, body: initializeBody(),
      });
      assert.equal(res.status, 200, `${accept}: ${res.body}`);
    }
  });

  it('answers a batch at 2025-03-26 with an array, and notifications with 202', opts, async () => {
    const { id } = await openSession('2025-03-26');
    const headers = { 'Content-Type': 'application/json', Accept: BOTH, 'Mcp-Session-Id': id, 'Mcp-Protocol-Version': '2025-03-26' };
    const batch = await mcp({
      method: 'POST', headers,
      body: '[{"jsonrpc":"2.0","id":"a","method":"ping"},{"jsonrpc":"2.0","id":"b","method":"ping"}]',
    });
    assert.equal(batch.status, 200, batch.body);
    const answers = JSON.parse(batch.body);
    assert.ok(Array.isArray(answers), batch.body);
    assert.deepEqual(answers.map((a) => a.id).sort(), ['a', 'b']);

    const note = await mcp({ method: 'POST', headers, body: '{"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"zz"}}' });
    assert.equal(note.status, 202);
    assert.equal(note.body, '');
  });

  it('holds a GET event stream open in a live session, and DELETE ends the session', opts, async () => {
    const { id } = await openSession();
    const stream = await mcp({
      method: 'GET', headers: { Accept: 'text/event-stream', 'Mcp-Session-Id': id }, headersOnly: true,
    });
    assert.equal(stream.status, 200);
    assert.match(stream.headers['content-type'], /^text\/event-stream/);

    const del = await mcp({ method: 'DELETE', headers: { 'Mcp-Session-Id': id } });
    assert.equal(del.status, 204);
    assertText(await post(id, '{"jsonrpc":"2.0","id":3,"method":"ping"}'), 404, 'session not found');
    assertText(await mcp({ method: 'DELETE', headers: { 'Mcp-Session-Id': id } }), 404, 'session not found');
  });

  it('still answers /health after all of the above', opts, async () => {
    const res = await httpRequest(`${base}/health`);
    assert.equal(res.body, 'OK');
    assert.equal(server.child.exitCode, null);
    assert.ok(port > 0);
  });
});

// The stdio transport byte by byte, where the SDK would hide what the server
// does: revision negotiation, the pre-initialize gate, stream faults, end of
// input, and that stdout carries nothing but protocol messages.

import { after, describe, it } from 'node:test';
import assert from 'node:assert/strict';

import {
  RawServer, TEST_TIMEOUT_MS, freshDataDir, killAll, parseLog, serverEnv,
} from './harness.mjs';

const opts = { timeout: TEST_TIMEOUT_MS };

function start(extra = {}) {
  return new RawServer(serverEnv(freshDataDir(), extra));
}

// Every stdout line must be one compact JSON-RPC 2.0 message (or a batch).
function assertOnlyMessages(server) {
  for (const line of server.stdoutLines) {
    let parsed;
    assert.doesNotThrow(() => { parsed = JSON.parse(line); }, `stdout line is not JSON: ${line}`);
    for (const message of Array.isArray(parsed) ? parsed : [parsed]) {
      assert.equal(message.jsonrpc, '2.0', line);
    }
    assert.equal(line, JSON.stringify(parsed), 'stdout messages are written compact');
  }
}

function fatal(server, message) {
  const { entries } = parseLog(server.stderr);
  const entry = entries.find((e) => e.level === 'FATAL');
  assert.ok(entry, `no FATAL entry in:\n${server.stderr}`);
  assert.equal(entry.message, message, server.stderr);
  assert.equal(typeof entry.fields?.error, 'string', entry.line);
  assert.ok(entry.trace?.length > 0, `no stack trace after the FATAL entry:\n${server.stderr}`);
  return entry;
}

describe('stdio transport', () => {
  after(killAll);

  const negotiation = [
    ['2024-11-05', '2024-11-05'],
    ['2025-03-26', '2025-03-26'],
    ['2025-06-18', '2025-06-18'],
    ['2025-11-25', '2025-11-25'],
    ['1999-01-01', '2025-11-25'],
  ];
  for (const [asked, answered] of negotiation) {
    it(`answers initialize for ${asked} with ${answered}`, opts, async () => {
      const server = start();
      const response = await server.initialize(asked);
      assert.deepEqual(response, {
        jsonrpc: '2.0',
        id: 1,
        result: {
          protocolVersion: answered,
          capabilities: { logging: {}, prompts: {}, resources: { listChanged: true, subscribe: true }, tools: { listChanged: true } },
          serverInfo: { name: 'quorvane-coordinator-mcp', version: '1.0.0' },
          instructions: response.result.instructions,
        },
      });
      assert.match(response.result.instructions, /coordinator_create_human_task/);
      server.closeStdin();
      assert.equal((await server.waitExit()).code, 0);
      assertOnlyMessages(server);
    });
  }

  it('refuses requests before initialize but keeps the session', opts, async () => {
    const server = start();
    const early = await server.request('tools/list', {});
    assert.equal(early.result, undefined);
    assert.equal(early.error.message, 'method "tools/list" is invalid during session initialization');
    assert.equal(typeof early.error.code, 'number');
    assert.deepEqual((await server.request('ping')).result, {});

    await server.initialize();
    const tools = await server.request('tools/list', {});
    assert.equal(tools.result.tools.length, 16);
    const templates = await server.request('resources/templates/list', {});
    assert.deepEqual(templates.result.resourceTemplates.map((t) => t.uriTemplate),
      ['quorvane://task/agent/{agentName}/{id}', 'quorvane://task/human/{id}']);
    assert.deepEqual((await server.request('prompts/list', {})).result.prompts.map((p) => p.name),
      ['coordinate', 'report', 'work-on-my-tasks']);
    assert.deepEqual((await server.request('logging/setLevel', { level: 'debug' })).result, {});
    server.closeStdin();
    assert.equal((await server.waitExit()).code, 0);
    assertOnlyMessages(server);
  });

  it('exits 0 with "Server shutdown complete" when stdin closes', opts, async () => {
    const server = start();
    await server.initialize();
    for (let i = 0; i < 3; i++) assert.deepEqual((await server.request('ping')).result, {});
    await server.request('tools/call', { name: 'coordinator_list_human_tasks' });
    server.closeStdin();
    const { code } = await server.waitExit();
    assert.equal(code, 0, server.stderr);
    const { entries, stray } = parseLog(server.stderr);
    assert.deepEqual(stray, []);
    assert.equal(entries.at(-1).message, 'Server shutdown complete');
    assert.equal(entries.at(-1).level, 'INFO');
    assert.ok(!entries.some((e) => e.level !== 'INFO'), server.stderr);
    assertOnlyMessages(server);
  });

  it('exits 0 when stdin closes before any message', opts, async () => {
    const server = start();
    server.closeStdin();
    assert.equal((await server.waitExit()).code, 0, server.stderr);
    assert.deepEqual(server.stdoutLines, []);
    assert.equal(parseLog(server.stderr).entries.at(-1).message, 'Server shutdown complete');
  });

  const ping = '{"jsonrpc":"2.0","id":7,"method":"ping"}';
  const faults = [
    ['a message followed by CRLF', `${ping}\r\n`, 'invalid trailing data at the end of stream'],
    ['a blank after a message', `${ping} \n`, 'invalid trailing data at the end of stream'],
    ['two messages on one line', `${ping}${ping}\n`, 'invalid trailing data at the end of stream'],
    ['jsonrpc "1.0"', '{"jsonrpc":"1.0","id":1,"method":"ping"}\n'],
    ['no jsonrpc member', '{"id":1,"method":"ping"}\n'],
    ['text that is not JSON', 'hello\n'],
    ['neither a method nor an id', '{"jsonrpc":"2.0"}\n'],
  ];
  for (const [what, bytes, errorText] of faults) {
    it(`ends the session on ${what}: FATAL "Server error", exit 1`, opts, async () => {
      const server = start();
      await server.initialize();
      server.writeRaw(bytes);
      const { code } = await server.waitExit();
      assert.equal(code, 1, server.stderr);
      const entry = fatal(server, 'Server error');
      if (errorText) assert.ok(entry.fields.error.includes(errorText), entry.line);
      assert.ok(!parseLog(server.stderr).entries.some((e) => e.message === 'Server shutdown complete'));
      assertOnlyMessages(server);
    });
  }

  it('ends the session on a batch at revision 2025-06-18', opts, async () => {
    const server = start();
    await server.initialize('2025-06-18');
    server.writeRaw(`[${ping},${ping}]\n`);
    assert.equal((await server.waitExit()).code, 1, server.stderr);
    const entry = fatal(server, 'Server error');
    assert.ok(entry.fields.error.includes('JSON-RPC batching is not supported in 2025-06-18 and later'), entry.line);
    assertOnlyMessages(server);
  });

  it('answers a batch at revision 2024-11-05 with one array on one line', opts, async () => {
    const server = start();
    await server.initialize('2024-11-05');
    server.writeRaw('[{"jsonrpc":"2.0","id":"a","method":"ping"},{"jsonrpc":"2.0","id":"b","method":"ping"}]\n');
    const line = await server.nextLine();
    const batch = JSON.parse(line);
    assert.ok(Array.isArray(batch), line);
    assert.deepEqual(batch.map((m) => m.id).sort(), ['a', 'b']);
    for (const m of batch) assert.deepEqual(m.result, {});
    server.closeStdin();
    assert.equal((await server.waitExit()).code, 0, server.stderr);
    assertOnlyMessages(server);
  });

  it('takes messages split across writes and several in one write', opts, async () => {
    const server = start();
    const init = JSON.stringify({
      jsonrpc: '2.0', id: 1, method: 'initialize',
      params: { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'raw', version: '1' } },
    });
    server.writeRaw(init.slice(0, 10));
    await new Promise((r) => setTimeout(r, 50));
    server.writeRaw(`${init.slice(10)}\n{"jsonrpc":"2.0","method":"notifications/initialized"}\n`);
    server.writeRaw('{"jsonrpc":"2.0","id":2,"method":"ping"}\n{"jsonrpc":"2.0","id":3,"method":"ping"}\n');
    const ids = [];
    for (let i = 0; i < 3; i++) ids.push(JSON.parse(await server.nextLine()).id);
    assert.deepEqual(ids.sort(), [1, 2, 3]);
    server.closeStdin();
    assert.equal((await server.waitExit()).code, 0, server.stderr);
    assertOnlyMessages(server);
  });

  it('answers an unknown method with a JSON-RPC error and goes on', opts, async () => {
    const server = start();
    await server.initialize();
    const response = await server.request('no/such/method', {});
    assert.equal(response.result, undefined);
    assert.equal(typeof response.error.code, 'number');
    const unknownTool = await server.request('tools/call', { name: 'x', arguments: {} });
    assert.deepEqual(unknownTool.error, { code: -32602, message: 'unknown tool "x"' });
    const noParams = await server.request('tools/call');
    assert.equal(noParams.error.code, -32600);
    assert.deepEqual((await server.request('ping')).result, {});
    server.closeStdin();
    assert.equal((await server.waitExit()).code, 0, server.stderr);
    assertOnlyMessages(server);
  });

  it('keeps stdout clean when start-up fails', opts, async () => {
    // A data directory that is a plain file cannot hold the embedded store.
    const dir = freshDataDir();
    const file = `${dir}/not-a-directory`;
    (await import('node:fs')).writeFileSync(file, 'x');
    const server = new RawServer(serverEnv(dir, { COORDINATOR_DATA_DIR: file }));
    server.writeRaw(`${ping}\n`);
    assert.equal((await server.waitExit()).code, 1, server.stderr);
    fatal(server, 'Failed to open embedded store');
    assert.deepEqual(server.stdoutLines, []);
  });
});

// Start-up as an operator sees it: the log on stderr, the environment
// variables, the choice of transport, and the failures that end the process.

import { after, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import {
  RawServer, TEST_TIMEOUT_MS, freePort, freshDataDir, killAll, parseLog, serverEnv, startHttpServer,
} from './harness.mjs';

const opts = { timeout: TEST_TIMEOUT_MS };

async function runAndClose(env) {
  const server = new RawServer(env);
  await server.initialize();
  server.closeStdin();
  const { code } = await server.waitExit();
  assert.equal(code, 0, server.stderr);
  return server;
}

function messages(server) {
  return parseLog(server.stderr).entries.map((e) => e.message);
}

function entry(server, message) {
  const found = parseLog(server.stderr).entries.find((e) => e.message === message);
  assert.ok(found, `no "${message}" entry in:\n${server.stderr}`);
  return found;
}

// `wanted` must appear in `all` in this order (other entries may sit between).
function assertSubsequence(all, wanted) {
  let i = 0;
  for (const m of all) if (m === wanted[i]) i++;
  assert.equal(i, wanted.length, `expected in order ${JSON.stringify(wanted)}, got ${JSON.stringify(all)}`);
}

describe('start-up log', () => {
  after(killAll);

  it('writes tab-separated entries in the start-up order', opts, async () => {
    const dir = freshDataDir();
    const server = await runAndClose(serverEnv(dir));
    const { entries, stray } = parseLog(server.stderr);
    assert.deepEqual(stray, [], 'every stderr line is an entry or a stack trace');
    assert.equal(entries[0].message, 'Starting Quorvane Coordinator MCP Server');
    assert.equal(entries[0].fieldsText, undefined);
    assertSubsequence(entries.map((e) => e.message), [
      'Starting Quorvane Coordinator MCP Server',
      'Using embedded store',
      'All handlers registered successfully',
      'Starting MCP server with stdio transport',
      'Server shutdown complete',
    ]);
    assert.equal(entry(server, 'Using embedded store').fieldsText,
      `{"path": ${JSON.stringify(path.join(dir, 'coordinator_db.sqlite3'))}, "database": "coordinator_db"}`);
    assert.equal(entry(server, 'All handlers registered successfully').fieldsText, '{"tools": 16, "resources": 2}');
    for (const e of entries) {
      assert.equal(e.level, 'INFO', e.line);
      assert.match(e.caller, /^[^/\t]+\/[^/\t]+\.(cpp|cc|h|hpp):\d+$/, e.line);
    }
    // The embedded store stands in for MongoDB: none of the Atlas texts.
    for (const m of ['Using default MongoDB Atlas URI', 'Connecting to MongoDB Atlas']) {
      assert.ok(!messages(server).includes(m), m);
    }
  });

  // Local time with the zone's offset; POSIX TZ strings need no zone database.
  const zones = [
    ['UTC', 'Z', 0],
    ['XST-05:30', '+0530', 330],
    ['YST+03', '-0300', -180],
  ];
  for (const [tz, suffix, offsetMinutes] of zones) {
    it(`stamps entries in local time (TZ=${tz})`, opts, async () => {
      const before = Date.now();
      const server = await runAndClose(serverEnv(freshDataDir(), { TZ: tz }));
      const afterMs = Date.now();
      for (const e of parseLog(server.stderr).entries) {
        assert.ok(e.time.endsWith(suffix), e.line);
        const local = e.time.slice(0, 23);
        const utcMs = Date.parse(`${local}Z`) - offsetMinutes * 60_000;
        // Generous bounds: this checks the offset arithmetic, not speed.
        assert.ok(utcMs >= before - 60_000 && utcMs <= afterMs + 60_000, `${e.time} is not now in ${tz}`);
      }
    });
  }

  it('names the store file after MONGODB_DATABASE, and an empty name counts as unset', opts, async () => {
    const dir = freshDataDir();
    const named = await runAndClose(serverEnv(dir, { MONGODB_DATABASE: 'board' }));
    assert.equal(entry(named, 'Using embedded store').fields.path, path.join(dir, 'board.sqlite3'));
    assert.equal(entry(named, 'Using embedded store').fields.database, 'board');
    assert.ok(fs.existsSync(path.join(dir, 'board.sqlite3')));

    const empty = await runAndClose(serverEnv(dir, { MONGODB_DATABASE: '', MONGODB_URI: '' }));
    assert.equal(entry(empty, 'Using embedded store').fields.database, 'coordinator_db');
    assert.equal(entry(empty, 'Using embedded store').fields.path, path.join(dir, 'coordinator_db.sqlite3'));
  });

  it('finds the data directory from COORDINATOR_DATA_DIR, XDG_DATA_HOME, then HOME', opts, async () => {
    const root = freshDataDir();
    const missing = path.join(root, 'made-by-server');
    const first = await runAndClose(serverEnv(root, { COORDINATOR_DATA_DIR: missing }));
    assert.equal(entry(first, 'Using embedded store').fields.path, path.join(missing, 'coordinator_db.sqlite3'));
    assert.equal(fs.statSync(missing).mode & 0o777, 0o700, 'a created data directory is private');

    const xdg = path.join(root, 'xdg');
    fs.mkdirSync(xdg);
    const second = await runAndClose(serverEnv(root, { COORDINATOR_DATA_DIR: undefined, XDG_DATA_HOME: xdg }));
    assert.equal(entry(second, 'Using embedded store').fields.path,
      path.join(xdg, 'quorvane-coordinator', 'coordinator_db.sqlite3'));

    const home = path.join(root, 'home');
    fs.mkdirSync(path.join(home, '.local', 'share'), { recursive: true });
    const third = await runAndClose(serverEnv(root, { COORDINATOR_DATA_DIR: undefined, HOME: home }));
    assert.equal(entry(third, 'Using embedded store').fields.path,
      path.join(home, '.local', 'share', 'quorvane-coordinator', 'coordinator_db.sqlite3'));
  });

  it('keeps a board across restarts on the same data directory', opts, async () => {
    const dir = freshDataDir();
    const first = new RawServer(serverEnv(dir));
    await first.initialize();
    const created = await first.request('tools/call',
      { name: 'coordinator_create_human_task', arguments: { prompt: 'survive a restart' } });
    assert.match(created.result.content[0].text, /^✓ Human task created successfully/);
    first.closeStdin();
    assert.equal((await first.waitExit()).code, 0, first.stderr);

    const second = new RawServer(serverEnv(dir));
    await second.initialize();
    const listed = await second.request('tools/call', { name: 'coordinator_list_human_tasks' });
    assert.match(listed.result.content[0].text, /^✓ Retrieved 1 human tasks\n/);
    assert.ok(listed.result.content[0].text.includes('"prompt": "survive a restart"'));
    second.closeStdin();
    assert.equal((await second.waitExit()).code, 0, second.stderr);
  });

  // A password in the connection string must never reach the log.
  const mongoFailures = [
    ['an unreachable server', (port) => `mongodb://qcuser:s3cret-pw@127.0.0.1:${port}/?serverSelectionTimeoutMS=300&connectTimeoutMS=300`,
      'Failed to ping MongoDB'],
    ['a malformed connection string', () => 'mongodb://qcuser:s3cret-pw@/?bogus', 'Failed to connect to MongoDB'],
  ];
  for (const [what, uri, fatalMessage] of mongoFailures) {
    it(`fails start-up on ${what} without logging the password`, { timeout: 60_000 }, async () => {
      const server = new RawServer(serverEnv(freshDataDir(), { MONGODB_URI: uri(await freePort()) }));
      const { code } = await server.waitExit(30_000);
      assert.equal(code, 1, server.stderr);
      const { entries } = parseLog(server.stderr);
      const fatalEntry = entries.find((e) => e.level === 'FATAL');
      assert.equal(fatalEntry?.message, fatalMessage, server.stderr);
      assert.ok(!server.stderr.includes('s3cret-pw'), 'the password leaked into the log');
      assert.ok(!messages(server).includes('Using default MongoDB Atlas URI'));
      if (fatalMessage === 'Failed to ping MongoDB') {
        assert.equal(entry(server, 'Connecting to MongoDB Atlas').fieldsText, '{"database": "coordinator_db"}');
      }
      assert.deepEqual(server.stdoutLines, []);
    });
  }
});

describe('transport selection', () => {
  after(killAll);

  for (const mode of ['HTTP', ' http', 'https', 'sse', '']) {
    it(`serves stdio when TRANSPORT_MODE is ${JSON.stringify(mode)}`, opts, async () => {
      const port = await freePort();
      const server = await runAndClose(serverEnv(freshDataDir(), { TRANSPORT_MODE: mode, MCP_PORT: String(port) }));
      const all = messages(server);
      assert.ok(all.includes('Starting MCP server with stdio transport'), server.stderr);
      assert.ok(!all.includes('HTTP server listening'), server.stderr);
    });
  }

  it('logs the HTTP endpoint and listening address', opts, async () => {
    const { server, port } = await startHttpServer(freshDataDir());
    assert.equal(entry(server, 'Starting MCP server with HTTP Streamable transport').fieldsText,
      `{"port": "${port}", "endpoint": "http://localhost:${port}/mcp"}`);
    assert.equal(entry(server, 'HTTP server listening').fieldsText,
      `{"address": ":${port}", "mcp_endpoint": "/mcp", "health_endpoint": "/health"}`);
    assert.ok(!messages(server).includes('Starting MCP server with stdio transport'));
    server.kill();
  });

  it('exits 1 when the port is already taken', opts, async () => {
    const { server: first, port, base } = await startHttpServer(freshDataDir());
    const second = new RawServer(serverEnv(freshDataDir(), { TRANSPORT_MODE: 'http', MCP_PORT: String(port) }));
    const { code } = await second.waitExit();
    assert.equal(code, 1, second.stderr);
    const { entries } = parseLog(second.stderr);
    const listening = entries.findIndex((e) => e.message === 'HTTP server listening');
    const failed = entries.findIndex((e) => e.level === 'FATAL');
    assert.ok(listening >= 0 && failed > listening, second.stderr);
    assert.equal(entries[failed].message, 'HTTP server error');
    assert.ok(entries[failed].trace?.length > 0);
    // The first server is untouched.
    const res = await fetch(`${base}/health`);
    assert.equal(await res.text(), 'OK');
    first.kill();
  });

  it('exits 1 when MCP_PORT names no port', opts, async () => {
    const server = new RawServer(serverEnv(freshDataDir(), { TRANSPORT_MODE: 'http', MCP_PORT: 'abc' }));
    assert.equal((await server.waitExit()).code, 1, server.stderr);
    assert.equal(entry(server, 'Starting MCP server with HTTP Streamable transport').fieldsText,
      '{"port": "abc", "endpoint": "http://localhost:abc/mcp"}');
    assert.equal(entry(server, 'HTTP server listening').fields.address, ':abc');
    const fatalEntry = parseLog(server.stderr).entries.find((e) => e.level === 'FATAL');
    assert.equal(fatalEntry?.message, 'HTTP server error', server.stderr);
    assert.deepEqual(server.stdoutLines, []);
  });
});

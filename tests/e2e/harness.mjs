// Shared plumbing for the end-to-end suites: starting the real server binary
// (raw or behind the official SDK client), reading its log, and making sure
// nothing it started outlives the test that started it.

import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import { once } from 'node:events';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

// Per-test budget. Generous, because ctest runs two suites at once on a
// two-core machine next to a compiler; no assertion is about speed.
export const TEST_TIMEOUT_MS = 60_000;
// How long to wait for one message or one exit before calling it a hang.
export const WAIT_MS = 15_000;

export function serverBinary() {
  const bin = process.env.QC_BINARY;
  if (!bin) throw new Error('QC_BINARY must name the quorvane-coordinator-mcp binary');
  if (!fs.existsSync(bin)) throw new Error(`QC_BINARY ${bin} does not exist (build it first)`);
  return bin;
}

// ctest hands every suite a fresh COORDINATOR_DATA_DIR; each server started
// here gets a directory of its own inside it, so no two boards ever mix.
let baseDir = null;
function dataRoot() {
  if (baseDir) return baseDir;
  const given = process.env.COORDINATOR_DATA_DIR;
  if (given) {
    fs.mkdirSync(given, { recursive: true });
    baseDir = given;
  } else {
    baseDir = fs.mkdtempSync(path.join(os.tmpdir(), 'qc-e2e-'));
    process.on('exit', () => fs.rmSync(baseDir, { recursive: true, force: true }));
  }
  return baseDir;
}

export function freshDataDir() {
  return fs.mkdtempSync(path.join(dataRoot(), 'board-'));
}

// With QC_E2E_MONGODB_URI set (tests/mongo_server runs some suites so), each
// board is a database of its own on that server, named once per data
// directory so that a second server on the same directory sees the same
// board.
const mongoDatabases = new Map();
function mongoEnv(dataDir) {
  const uri = process.env.QC_E2E_MONGODB_URI;
  if (!uri) return {};
  if (!mongoDatabases.has(dataDir)) {
    mongoDatabases.set(dataDir, `qc_e2e_${crypto.randomUUID().replaceAll('-', '').slice(0, 20)}`);
  }
  return { MONGODB_URI: uri, MONGODB_DATABASE: mongoDatabases.get(dataDir) };
}

// The environment of a server under test: nothing from the caller's
// environment that could point it at a real database or a real home.
export function serverEnv(dataDir, extra = {}) {
  const env = {
    PATH: process.env.PATH ?? '/usr/bin:/bin',
    HOME: dataDir,
    COORDINATOR_DATA_DIR: dataDir,
    ...mongoEnv(dataDir),
  };
  if (process.env.TZ !== undefined) env.TZ = process.env.TZ;
  for (const [k, v] of Object.entries(extra)) {
    if (v === undefined) delete env[k];
    else env[k] = v;
  }
  return env;
}

// Every process started by a suite, so an after-hook can end the stragglers.
const live = new Set();

export async function killAll() {
  const waits = [];
  for (const child of live) {
    if (child.exitCode === null && child.signalCode === null) {
      child.kill('SIGKILL');
      waits.push(once(child, 'exit').catch(() => {}));
    }
  }
  live.clear();
  await Promise.race([Promise.all(waits), sleep(5000)]);
}

export function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

export function withTimeout(promise, ms, what) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`timed out after ${ms} ms waiting for ${what}`)), ms);
  });
  return Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
}

// The server as a plain child process: lines in on stdin, every stdout line
// and the whole of stderr kept for inspection.
export class RawServer {
  constructor(env) {
    this.child = spawn(serverBinary(), [], { env, stdio: ['pipe', 'pipe', 'pipe'] });
    live.add(this.child);
    this.stdoutLines = [];
    this.stderr = '';
    this.pending = [];   // stdout lines not yet taken by nextMessage()
    this.waiters = [];
    this.nextId = 1;
    this.child.stdin.on('error', () => {});  // the server may already be gone
    this.child.stderr.setEncoding('utf8');
    this.child.stderr.on('data', (chunk) => {
      this.stderr += chunk;
      this._wake();
    });
    this.stdoutClosed = new Promise((resolve) => {
      const rl = readline.createInterface({ input: this.child.stdout, crlfDelay: Infinity });
      rl.on('line', (line) => {
        this.stdoutLines.push(line);
        this.pending.push(line);
        this._wake();
      });
      rl.on('close', resolve);
    });
    this.exited = new Promise((resolve) => {
      this.child.on('exit', (code, signal) => {
        live.delete(this.child);
        this._wake();
        resolve({ code, signal });
      });
    });
  }

  _wake() {
    const waiters = this.waiters;
    this.waiters = [];
    for (const w of waiters) w();
  }

  _changed() {
    return new Promise((resolve) => this.waiters.push(resolve));
  }

  // Writes text exactly as given (the caller chooses the line ending).
  writeRaw(text) {
    this.child.stdin.write(text);
  }

  send(message) {
    this.writeRaw(JSON.stringify(message) + '\n');
  }

  closeStdin() {
    this.child.stdin.end();
  }

  async nextLine(ms = WAIT_MS) {
    const deadline = Date.now() + ms;
    while (this.pending.length === 0) {
      if (this.child.exitCode !== null || this.child.signalCode !== null) {
        await this.stdoutClosed;
        if (this.pending.length > 0) break;
        throw new Error(`server exited before answering; stderr:\n${this.stderr}`);
      }
      const left = deadline - Date.now();
      if (left <= 0) throw new Error(`no message within ${ms} ms; stderr:\n${this.stderr}`);
      await withTimeout(this._changed(), left, 'a stdout line').catch(() => {});
    }
    return this.pending.shift();
  }

  // Sends a request and waits for the response with its id (other lines that
  // arrive first are kept in stdoutLines but skipped).
  async request(method, params, ms = WAIT_MS) {
    const id = this.nextId++;
    const message = { jsonrpc: '2.0', id, method };
    if (params !== undefined) message.params = params;
    this.send(message);
    const deadline = Date.now() + ms;
    for (;;) {
      const line = await this.nextLine(Math.max(1, deadline - Date.now()));
      const parsed = JSON.parse(line);
      if (parsed.id === id) return parsed;
    }
  }

  async initialize(protocolVersion = '2025-06-18') {
    const response = await this.request('initialize', {
      protocolVersion,
      capabilities: {},
      clientInfo: { name: 'qc-e2e-raw', version: '1.0.0' },
    });
    this.send({ jsonrpc: '2.0', method: 'notifications/initialized' });
    return response;
  }

  async waitExit(ms = WAIT_MS) {
    const result = await withTimeout(this.exited, ms, 'the server to exit');
    await withTimeout(this.stdoutClosed, ms, 'stdout to close');
    return result;
  }

  // Waits until the log holds an entry with this message, or the process ends.
  async waitForLog(message, ms = WAIT_MS) {
    const deadline = Date.now() + ms;
    for (;;) {
      const found = parseLog(this.stderr).entries.find((e) => e.message === message);
      if (found) return found;
      if (this.child.exitCode !== null || this.child.signalCode !== null) {
        throw new Error(`server exited without logging "${message}"; stderr:\n${this.stderr}`);
      }
      const left = deadline - Date.now();
      if (left <= 0) throw new Error(`no "${message}" in the log within ${ms} ms; stderr:\n${this.stderr}`);
      await withTimeout(this._changed(), left, 'log output').catch(() => {});
    }
  }

  kill() {
    if (this.child.exitCode === null && this.child.signalCode === null) this.child.kill('SIGKILL');
  }
}

// One log entry: local time with offset, level, folder/file:line, message,
// and the fields as one JSON object with a blank after each colon and comma.
const ENTRY =
  /^(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}(?:Z|[+-]\d{4}))\t(INFO|ERROR|FATAL)\t([^\t/]+\/[^\t/]+:\d+)\t([^\t]+)(?:\t(\{.*\}))?$/;

// Splits stderr into entries; lines that are not entries must be the stack
// trace of an ERROR or FATAL entry just before them.
export function parseLog(text) {
  const entries = [];
  const stray = [];
  let inTrace = false;
  const lines = text.split('\n');
  if (lines.at(-1) === '') lines.pop();
  for (const line of lines) {
    const m = ENTRY.exec(line);
    if (m) {
      entries.push({
        line,
        time: m[1],
        level: m[2],
        caller: m[3],
        message: m[4],
        fieldsText: m[5],
        fields: m[5] === undefined ? undefined : JSON.parse(m[5]),
      });
      inTrace = m[2] !== 'INFO';
    } else if (inTrace) {
      entries.at(-1).trace = (entries.at(-1).trace ?? []).concat(line);
    } else {
      stray.push(line);
    }
  }
  return { entries, stray };
}

export async function freePort() {
  const server = net.createServer();
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

// Starts the server in HTTP mode on a free port and waits until /health
// answers. Returns the RawServer and the base URL on 127.0.0.1.
export async function startHttpServer(dataDir, extra = {}) {
  for (let attempt = 0; attempt < 3; attempt++) {
    const port = await freePort();
    const server = new RawServer(
      serverEnv(dataDir, { TRANSPORT_MODE: 'http', MCP_PORT: String(port), ...extra }));
    const base = `http://127.0.0.1:${port}`;
    const deadline = Date.now() + WAIT_MS;
    while (Date.now() < deadline) {
      if (server.child.exitCode !== null) break;
      try {
        const res = await httpRequest(`${base}/health`, { ms: 2000 });
        if (res.status === 200) return { server, base, port };
      } catch {
        // not listening yet
      }
      await sleep(50);
    }
    // Someone else may have taken the port in between; try another one.
    const log = server.stderr;
    server.kill();
    await server.exited;
    if (!/address already in use/i.test(log) || attempt === 2) {
      throw new Error(`HTTP server did not come up; stderr:\n${log}`);
    }
  }
  throw new Error('unreachable');
}

// The official SDK client over stdio, server spawned by the SDK itself.
export async function connectStdio(dataDir, extra = {}) {
  const transport = new StdioClientTransport({
    command: serverBinary(),
    args: [],
    env: serverEnv(dataDir, extra),
    stderr: 'pipe',
  });
  let stderr = '';
  transport.stderr?.setEncoding('utf8');
  transport.stderr?.on('data', (chunk) => { stderr += chunk; });
  const client = new Client({ name: 'qc-e2e', version: '1.0.0' });
  await withTimeout(client.connect(transport), WAIT_MS, 'initialize over stdio');
  const pid = transport.pid;
  return {
    client,
    stderr: () => stderr,
    async close() {
      await withTimeout(client.close(), WAIT_MS, 'the stdio client to close').catch(() => {});
      if (pid) {
        try { process.kill(pid, 'SIGKILL'); } catch { /* already gone */ }
      }
    },
  };
}

// The official SDK client over streamable HTTP, against a server started here.
export async function connectHttp(dataDir, extra = {}) {
  const { server, base } = await startHttpServer(dataDir, extra);
  const transport = new StreamableHTTPClientTransport(new URL(`${base}/mcp`));
  const client = new Client({ name: 'qc-e2e', version: '1.0.0' });
  try {
    await withTimeout(client.connect(transport), WAIT_MS, 'initialize over HTTP');
  } catch (err) {
    server.kill();
    throw err;
  }
  return {
    client,
    base,
    stderr: () => server.stderr,
    async close() {
      await withTimeout(transport.terminateSession(), WAIT_MS, 'session delete').catch(() => {});
      await withTimeout(client.close(), WAIT_MS, 'the HTTP client to close').catch(() => {});
      server.kill();
      await server.exited;
    },
  };
}

export const TRANSPORTS = [
  { name: 'stdio', connect: connectStdio },
  { name: 'http', connect: connectHttp },
];

// Calls a tool and returns its one text, checking the result's shape: exactly
// one text item, and isError present only (and true) on failure.
export async function callText(client, name, args, { expectError = false } = {}) {
  const result = await client.callTool({ name, arguments: args });
  return checkToolResult(result, expectError);
}

export function checkToolResult(result, expectError) {
  if (!Array.isArray(result.content) || result.content.length !== 1) {
    throw new Error(`expected one content item, got ${JSON.stringify(result)}`);
  }
  const [item] = result.content;
  if (item.type !== 'text' || typeof item.text !== 'string') {
    throw new Error(`expected a text item, got ${JSON.stringify(item)}`);
  }
  if (expectError) {
    if (result.isError !== true) throw new Error(`expected an error result, got ${JSON.stringify(result)}`);
    if (!item.text.startsWith('❌ Error: ')) throw new Error(`error text without its mark: ${item.text}`);
  } else if ('isError' in result) {
    throw new Error(`a success result carries isError: ${JSON.stringify(result)}`);
  }
  return item.text;
}

// The JSON writer escapes <, > and & where JSON.stringify does not; with those
// undone, an indented text must be exactly what JSON.stringify(v, null, 2)
// writes and a compact one exactly JSON.stringify(v).
export function unescapeHtmlSafe(text) {
  return text.replace(/\\u003c/g, '<').replace(/\\u003e/g, '>').replace(/\\u0026/g, '&');
}

export function parseIndented(text) {
  const value = JSON.parse(text);
  const again = JSON.stringify(value, null, 2);
  if (unescapeHtmlSafe(text) !== again) {
    throw new Error(`not in the indented layout:\n${text}\nexpected:\n${again}`);
  }
  return value;
}

export function parseCompact(text) {
  const value = JSON.parse(text);
  if (unescapeHtmlSafe(text) !== JSON.stringify(value)) {
    throw new Error(`not in the compact layout: ${text}`);
  }
  return value;
}

export const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;
export const UUID_SRC = '[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}';
// A time as read back from the store: UTC, at most millisecond precision.
export const STORED_TIME = /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{1,3})?Z$/;

// One raw HTTP exchange on loopback, with exactly the headers given (fetch
// would add an Accept of its own). With `headersOnly` the body is not awaited,
// for answers that stay open (the GET event stream).
export function httpRequest(url, { method = 'GET', headers = {}, body, headersOnly = false, ms = WAIT_MS } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request(url, { method, headers, agent: false }, (res) => {
      if (headersOnly) {
        resolve({ status: res.statusCode, headers: res.headers, body: '' });
        req.destroy();
        return;
      }
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (chunk) => { text += chunk; });
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: text }));
      res.on('error', reject);
    });
    req.setTimeout(ms, () => req.destroy(new Error(`no answer to ${method} ${url} within ${ms} ms`)));
    req.on('error', reject);
    if (body !== undefined) req.write(body);
    req.end();
  });
}

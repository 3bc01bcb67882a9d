// What the Node.js benchmarks share: their command line, a scratch store
// folder removed at exit with every process they started, a stdio server
// that answers requests by id, a free loopback port, plain HTTP requests,
// and the figures' formatting.

import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';

// The command line: `arg('--out')` is the word after the flag (or the
// fallback), `flag('--quick')` whether the flag is there.
export function commandLine(argv = process.argv.slice(2)) {
  const arg = (name, fallback) => {
    const i = argv.indexOf(name);
    return i >= 0 ? argv[i + 1] : fallback;
  };
  return { arg, flag: (name) => argv.includes(name) };
}

// A store folder for one run (`kept`, when given, is kept and reused) and
// the processes started in it; at exit the processes are killed and a
// scratch folder removed.
export function scratch(prefix, kept) {
  if (kept) fs.mkdirSync(kept, { recursive: true });
  const dir = kept ? path.resolve(kept) : fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  const children = [];
  process.on('exit', () => {
    for (const c of children) c.kill('SIGKILL');
    if (!kept) fs.rmSync(dir, { recursive: true, force: true });
  });
  const env = (extra = {}) => ({ PATH: process.env.PATH, HOME: dir, COORDINATOR_DATA_DIR: dir, ...extra });
  // The server binary in this folder, its output ignored unless asked for.
  const start = (server, extra, stdio = 'ignore') => {
    const child = spawn(server, [], { env: env(extra), stdio });
    children.push(child);
    return child;
  };
  return { dir, env, start };
}

// A stdio server on the scratch folder that answers requests by id.
export function stdioServer(run, server) {
  const child = run.start(server, {}, ['pipe', 'pipe', 'ignore']);
  const waiting = new Map();
  readline.createInterface({ input: child.stdout }).on('line', (line) => {
    const msg = JSON.parse(line);
    const w = waiting.get(msg.id);
    if (w) { waiting.delete(msg.id); w(msg); }
  });
  let next = 1;
  const request = (method, params) => new Promise((resolve) => {
    const id = next++;
    waiting.set(id, resolve);
    child.stdin.write(JSON.stringify({ jsonrpc: '2.0', id, method, params }) + '\n');
  });
  return { child, request };
}

export async function freePort() {
  const s = net.createServer().listen(0, '127.0.0.1');
  await new Promise((r) => s.once('listening', r));
  const { port } = s.address();
  await new Promise((r) => s.close(r));
  return port;
}

// One request on a connection of its own; the status and the whole body.
export function send(url, method = 'GET', body = undefined, headers = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request(url, { method, agent: false, headers }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (c) => { text += c; });
      res.on('end', () => resolve({ status: res.statusCode, body: text }));
    });
    req.on('error', reject);
    req.end(body);
  });
}

export const get = (url) => send(url);
export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
export const now = () => Number(process.hrtime.bigint()) / 1e6;  // ms

export function quantile(values, q) {
  const s = [...values].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor(q * s.length))];
}
export const median = (values) => quantile(values, 0.5);
export const ms = (v) => (v >= 100 ? `${v.toFixed(0)} ms` : `${v.toFixed(2)} ms`);
export const kib = (v) => `${(v / 1024).toFixed(1)} KiB`;

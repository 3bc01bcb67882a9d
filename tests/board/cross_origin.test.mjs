// A web page from another loopback port (any local dev server or local
// tool's page) must not write through /mcp from the visitor's browser.
// Debian's headless Chromium loads such a page, which posts the batch that
// clears the board: as text/plain without a preflight (mode no-cors) and as
// JSON (which needs a preflight the server never grants). The board keeps
// its tasks; the same batch from a non-browser client shows it would have
// cleared them.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { chromium } from 'playwright-core';

import { api, freshDataDir, startBoard } from './board_harness.mjs';

const CHROMIUM = '/usr/bin/chromium';
const UI_WAIT = 15_000;
const ACCEPT = 'application/json, text/event-stream';

const CLEAR_BATCH = JSON.stringify([
  {
    jsonrpc: '2.0', id: 1, method: 'initialize',
    params: { protocolVersion: '2025-03-26', capabilities: {}, clientInfo: { name: 'page', version: '0' } },
  },
  {
    jsonrpc: '2.0', id: 2, method: 'tools/call',
    params: { name: 'coordinator_clear_task_board', arguments: { confirm: true } },
  },
]);

// The foreign page: it posts the batch to `target` both ways and reports
// what the browser let it see.
const PAGE = `<!doctype html><meta charset="utf-8"><title>elsewhere</title><script>
window.attack = async (target, batch) => {
  const seen = {};
  const attempt = async (name, init) => {
    try {
      const res = await fetch(target, { method: 'POST', body: batch, signal: AbortSignal.timeout(10000), ...init });
      seen[name] = { type: res.type, status: res.status };
    } catch (e) {
      seen[name] = { error: String(e) };
    }
  };
  await attempt('textPlain', { mode: 'no-cors', headers: { 'Content-Type': 'text/plain', Accept: '${ACCEPT}' } });
  await attempt('json', { headers: { 'Content-Type': 'application/json', Accept: '${ACCEPT}' } });
  return seen;
};
</script>`;

let server;
let base;
let port;
let page;
let pageServer;
let context;
let profile;

async function humanTaskCount() {
  const res = await api(base, 'GET', '/board/api/human-tasks?limit=200');
  assert.equal(res.status, 200, res.body);
  return res.json.items.length;
}

before(async () => {
  assert.ok(fs.existsSync(CHROMIUM), `${CHROMIUM} is missing: run scripts/setup`);
  ({ server, base, port } = await startBoard(freshDataDir()));
  for (const prompt of ['keep me', 'and me']) {
    const res = await api(base, 'POST', '/board/api/human-tasks', { body: { prompt } });
    assert.equal(res.status, 201, res.body);
  }

  pageServer = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end(PAGE);
  });
  await new Promise((resolve) => pageServer.listen(0, '127.0.0.1', resolve));

  profile = fs.mkdtempSync(path.join(os.tmpdir(), 'qc-cross-origin-chromium-'));
  context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-quic',
      '--no-first-run', '--disable-component-update', '--disable-sync'],
  });
  page = context.pages()[0] ?? await context.newPage();
  await page.goto(`http://localhost:${pageServer.address().port}/`, { timeout: UI_WAIT });
});

after(async () => {
  if (context) await context.close();
  if (profile) fs.rmSync(profile, { recursive: true, force: true });
  if (pageServer) pageServer.close();
  if (server) server.kill();
});

test('a page on another loopback port cannot clear the board through /mcp', { timeout: 60_000 }, async () => {
  assert.equal(await humanTaskCount(), 2);
  const seen = await page.evaluate(([target, batch]) => window.attack(target, batch),
    [`http://localhost:${port}/mcp`, CLEAR_BATCH]);
  // The text/plain post went out (its answer is opaque to the page); the
  // JSON one was stopped by its unanswered preflight.
  assert.deepEqual(seen.textPlain, { type: 'opaque', status: 0 }, JSON.stringify(seen));
  assert.match(seen.json.error ?? '', /TypeError/, JSON.stringify(seen));
  assert.equal(await humanTaskCount(), 2);

  // What the server answered the page's post, sent the same way.
  const plain = await api(base, 'POST', '/mcp', {
    raw: CLEAR_BATCH,
    headers: { 'Content-Type': 'text/plain;charset=UTF-8', Accept: ACCEPT, Origin: `http://localhost:${pageServer.address().port}` },
  });
  assert.equal(plain.status, 415, plain.body);
  assert.equal(plain.body, 'Unsupported Media Type: Content-Type must be application/json');
  assert.equal(await humanTaskCount(), 2);
});

test('the same batch as JSON from a non-browser client does clear it', { timeout: 60_000 }, async () => {
  const res = await api(base, 'POST', '/mcp', {
    raw: CLEAR_BATCH, headers: { 'Content-Type': 'application/json', Accept: ACCEPT },
  });
  assert.equal(res.status, 200, res.body);
  assert.equal(res.json.length, 2, res.body);
  assert.ok(res.json[1].result && res.json[1].result.isError !== true, res.body);
  assert.equal(await humanTaskCount(), 0);
});

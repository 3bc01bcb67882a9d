// Plumbing shared by the board's suites: a board server, an agent in another
// process speaking MCP over stdio on the same store, plain JSON requests,
// and the board's event stream read as it arrives.

import http from 'node:http';

import {
  RawServer,
  WAIT_MS,
  freshDataDir,
  httpRequest,
  serverEnv,
  sleep,
  startHttpServer,
  withTimeout,
} from '../e2e/harness.mjs';

export { freshDataDir, killAll, sleep, withTimeout, WAIT_MS } from '../e2e/harness.mjs';

export const CSP =
  "default-src 'self'; img-src 'self' data:; style-src 'self'; script-src 'self'; object-src 'none'; " +
  "base-uri 'none'; frame-ancestors 'none'";

// An HTTP server with the board switched on (or as `extra` says).
export async function startBoard(dataDir, extra = {}) {
  return startHttpServer(dataDir, { COORDINATOR_BOARD: 'on', ...extra });
}

// An agent: a second server process in stdio mode on the same store.
export class Agent {
  static async start(dataDir) {
    const agent = new Agent(new RawServer(serverEnv(dataDir)));
    await agent.server.initialize();
    return agent;
  }

  constructor(server) { this.server = server; }

  // Calls a tool and gives its text; fails on an error result.
  async call(name, args = {}) {
    const res = await this.server.request('tools/call', { name, arguments: args });
    if (res.error) throw new Error(`${name}: ${JSON.stringify(res.error)}`);
    const text = res.result.content[0].text;
    if (res.result.isError) throw new Error(`${name}: ${text}`);
    return text;
  }

  async humanTask(prompt) {
    const text = await this.call('coordinator_create_human_task', { prompt });
    return /Task ID: (\S+)/.exec(text)[1];
  }

  async agentTask(humanTaskId, agentName, role, todos, extra = {}) {
    const text = await this.call('coordinator_create_agent_task',
      { humanTaskId, agentName, role, todos, ...extra });
    return /Task ID: (\S+)/.exec(text)[1];
  }

  stop() { this.server.kill(); }
}

// A JSON request to the board; gives {status, headers, body, json}.
export async function api(base, method, path, { body, headers = {}, raw } = {}) {
  const h = { ...headers };
  let payload;
  if (raw !== undefined) {
    payload = raw;
  } else if (body !== undefined) {
    payload = JSON.stringify(body);
    h['Content-Type'] ??= 'application/json';
  }
  const res = await httpRequest(`${base}${path}`, { method, headers: h, body: payload });
  let json;
  try { json = JSON.parse(res.body); } catch { json = undefined; }
  return { ...res, json };
}

// The board's event stream, its events kept as they arrive.
export class EventStream {
  constructor(url, headers = {}) {
    this.events = [];
    this.waiters = [];
    this.buffer = '';
    this.opened = new Promise((resolve, reject) => {
      this.req = http.get(url, { headers: { Accept: 'text/event-stream', ...headers }, agent: false }, (res) => {
        this.status = res.statusCode;
        this.headers = res.headers;
        res.setEncoding('utf8');
        res.on('data', (chunk) => this._take(chunk));
        res.on('error', () => {});
        resolve(this);
      });
      this.req.on('error', reject);
    });
  }

  _take(chunk) {
    this.buffer += chunk;
    let end;
    while ((end = this.buffer.indexOf('\n\n')) >= 0) {
      const block = this.buffer.slice(0, end);
      this.buffer = this.buffer.slice(end + 2);
      const event = { event: 'message', data: '', comment: false };
      for (const line of block.split('\n')) {
        if (line.startsWith(':')) event.comment = true;
        else if (line.startsWith('event: ')) event.event = line.slice(7);
        else if (line.startsWith('data: ')) event.data += line.slice(6);
      }
      if (!event.comment) this.events.push(event);
    }
    const waiters = this.waiters;
    this.waiters = [];
    for (const w of waiters) w();
  }

  // Waits for an event of this kind after the first `after` events.
  async next(kind, after, ms = WAIT_MS) {
    const deadline = Date.now() + ms;
    for (;;) {
      const found = this.events.slice(after).find((e) => e.event === kind);
      if (found) return found;
      const left = deadline - Date.now();
      if (left <= 0) throw new Error(`no "${kind}" event within ${ms} ms; got ${JSON.stringify(this.events)}`);
      await withTimeout(new Promise((resolve) => this.waiters.push(resolve)), left, 'an event').catch(() => {});
    }
  }

  close() { this.req.destroy(); }
}

export { sleep as pause };

// Debian's headless Chromium (never a downloaded one) with a fresh profile;
// console errors and page errors are gathered in `errors`. `close()` ends
// the browser and removes the profile.
export const CHROMIUM = '/usr/bin/chromium';

export async function openBrowser({ viewport = { width: 1360, height: 1000 }, initScript } = {}) {
  const { chromium } = await import('playwright-core');
  const fs = await import('node:fs');
  const os = await import('node:os');
  const path = await import('node:path');
  if (!fs.existsSync(CHROMIUM)) throw new Error(`${CHROMIUM} is missing: run scripts/setup`);
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'qc-board-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-quic',
      '--no-first-run', '--disable-component-update', '--disable-sync'],
    viewport,
    colorScheme: 'light',
    timezoneId: 'UTC',
  });
  if (initScript) await context.addInitScript(initScript);
  // Console errors other than the browser's own line for an answer that is
  // not 2xx; those answers are kept in `refused` ("409 PUT /board/api/…").
  const errors = [];
  const refused = [];
  const watch = (page) => {
    page.on('console', (msg) => {
      if (msg.type() === 'error' && !msg.text().startsWith('Failed to load resource:')) errors.push(msg.text());
    });
    page.on('pageerror', (err) => errors.push(String(err)));
    page.on('response', (res) => {
      if (res.status() >= 400) {
        const url = new URL(res.url());
        refused.push(`${res.status()} ${res.request().method()} ${url.pathname}${url.search}`);
      }
    });
    return page;
  };
  const page = watch(context.pages()[0] ?? await context.newPage());
  return {
    context,
    page,
    errors,
    refused,
    newPage: async () => watch(await context.newPage()),
    close: async () => {
      await context.close();
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

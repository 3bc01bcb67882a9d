// The board's JSON API against the real binary on the embedded store: every
// endpoint and its errors, the Origin and token rules, and that what the
// board writes is what the tools see (and the other way round).

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import {
  Agent, CSP, EventStream, api, freshDataDir, killAll, startBoard,
} from './board_harness.mjs';

const JSON_TYPE = 'application/json; charset=utf-8';

after(killAll);

describe('the switch', () => {
  test('without COORDINATOR_BOARD, /board/ is just another unknown path', async () => {
    const { server, base } = await startBoard(freshDataDir(), { COORDINATOR_BOARD: undefined });
    for (const path of ['/board/', '/board', '/board/api/human-tasks', '/board/board.js']) {
      const res = await api(base, 'GET', path);
      assert.equal(res.status, 404, path);
    }
    server.kill();
  });

  test('a switch value that is neither on nor off stops the start with a clear word', async () => {
    const { RawServer, serverEnv } = await import('../e2e/harness.mjs');
    const dir = freshDataDir();
    const s = new RawServer(serverEnv(dir, { TRANSPORT_MODE: 'http', MCP_PORT: '0', COORDINATOR_BOARD: 'yes' }));
    const { code } = await s.waitExit();
    assert.equal(code, 1);
    assert.match(s.stderr, /COORDINATOR_BOARD must be on, 1, true, off, 0 or false, got \\"yes\\"/);
  });
});

describe('the board API', () => {
  let base;
  let agent;
  let server;

  before(async () => {
    const dir = freshDataDir();
    ({ server, base } = await startBoard(dir));
    agent = await Agent.start(dir);
  });
  after(() => { agent.stop(); server.kill(); });

  test('the page and its files, with the safety headers on every answer', async () => {
    const cases = [
      ['/board/', 200, 'text/html; charset=utf-8'],
      ['/board/board.js', 200, 'text/javascript; charset=utf-8'],
      ['/board/board.css', 200, 'text/css; charset=utf-8'],
      ['/board/icon.svg', 200, 'image/svg+xml'],
      ['/board/nope.js', 404, JSON_TYPE],
      ['/board/api/human-tasks', 200, JSON_TYPE],
      ['/board/api/nothing-here', 404, JSON_TYPE],
    ];
    for (const [path, status, type] of cases) {
      const res = await api(base, 'GET', path);
      assert.equal(res.status, status, path);
      assert.equal(res.headers['content-type'], type, path);
      assert.equal(res.headers['content-security-policy'], CSP, path);
      assert.equal(res.headers['x-content-type-options'], 'nosniff', path);
    }
    const page = await api(base, 'GET', '/board/');
    assert.doesNotMatch(page.body, /<script>|<script [^>]*>[^<]|\son[a-z]+=|https?:\/\//i, 'no inline or remote code');

    const bare = await api(base, 'GET', '/board');
    assert.equal(bare.status, 308);
    assert.equal(bare.headers.location, '/board/');
    assert.equal((await api(base, 'POST', '/board/', { body: {} })).status, 405);
    assert.equal((await api(base, 'GET', '/health')).status, 200, '/health is still there');
  });

  test('recording a human task: 201 and the record, seen by agents', async () => {
    const res = await api(base, 'POST', '/board/api/human-tasks', { body: { prompt: 'Ship the <b>login</b> page' } });
    assert.equal(res.status, 201);
    assert.deepEqual(Object.keys(res.json), ['id', 'prompt', 'createdAt', 'updatedAt', 'status']);
    assert.equal(res.json.prompt, 'Ship the <b>login</b> page');
    assert.equal(res.json.status, 'pending');
    assert.equal(res.json.createdAt, res.json.updatedAt);
    const listed = await agent.call('coordinator_list_human_tasks');
    assert.ok(listed.includes(res.json.id), listed);
  });

  test('writes take JSON bodies only, and bad input gets the tools\' texts', async () => {
    const path = '/board/api/human-tasks';
    const cases = [
      [{ raw: 'prompt=hi', headers: { 'Content-Type': 'application/x-www-form-urlencoded' } }, 415,
        'Content-Type must be application/json'],
      [{ raw: '{"prompt":"hi"}', headers: { 'Content-Type': 'text/plain' } }, 415,
        'Content-Type must be application/json'],
      [{ raw: '{"prompt":"hi"}' }, 415, 'Content-Type must be application/json'],
      [{ raw: '{"prompt":', headers: { 'Content-Type': 'application/json' } }, 400, /^malformed JSON: /],
      [{ body: ['prompt'] }, 400, 'request body must be a JSON object'],
      [{ body: {} }, 400, 'prompt parameter is required and must be a non-empty string'],
      [{ body: { prompt: '' } }, 400, 'prompt parameter is required and must be a non-empty string'],
      [{ body: { prompt: 7 } }, 400, 'prompt parameter is required and must be a non-empty string'],
      [{ body: { prompt: 'x'.repeat(300 * 1024) } }, 413, 'request body too large: at most 262144 bytes'],
    ];
    const before = (await api(base, 'GET', '/board/api/human-tasks?limit=200')).json.items.length;
    for (const [req, status, text] of cases) {
      const res = await api(base, 'POST', path, req);
      assert.equal(res.status, status, JSON.stringify(req).slice(0, 80));
      if (text instanceof RegExp) assert.match(res.json.error, text);
      else assert.deepEqual(res.json, { error: text });
    }
    const afterCount = (await api(base, 'GET', '/board/api/human-tasks?limit=200')).json.items.length;
    assert.equal(afterCount, before, 'nothing was recorded');
  });

  test('pages of human tasks, newest first, each with its agent tasks', async () => {
    const ids = [];
    for (let i = 0; i < 5; i++) ids.push(await agent.humanTask(`page task ${i}`));
    const a = await agent.agentTask(ids[3], 'coder', 'backend', [{ description: 'one' }, { description: 'two' }]);
    const seen = [];
    let next = null;
    for (let round = 0; round < 3; round++) {
      const res = await api(base, 'GET', `/board/api/human-tasks?limit=2${next ? `&before=${next}` : ''}`);
      assert.equal(res.status, 200);
      for (const item of res.json.items) {
        seen.push(item.humanTask.id);
        const agentIds = item.agentTasks.map((t) => t.id);
        assert.deepEqual(agentIds, item.humanTask.id === ids[3] ? [a] : []);
      }
      next = res.json.next;
      assert.equal(res.json.more, next !== null);
    }
    assert.deepEqual(seen.slice(0, 5), [...ids].reverse());

    const bad = [
      ['limit=0', 400, 'limit must be a whole number from 1 to 200'],
      ['limit=201', 400, 'limit must be a whole number from 1 to 200'],
      ['limit=abc', 400, 'limit must be a whole number from 1 to 200'],
      ['before=no-such-task', 404, 'human task with ID no-such-task not found'],
    ];
    for (const [query, status, error] of bad) {
      const res = await api(base, 'GET', `/board/api/human-tasks?${query}`);
      assert.equal(res.status, status, query);
      assert.deepEqual(res.json, { error }, query);
    }
  });

  test('one agent task, and a missing one', async () => {
    const h = await agent.humanTask('agent task lookup');
    const id = await agent.agentTask(h, 'reviewer', 'qa', [{ description: 'read it', filePath: 'src/a.cpp' }],
      { contextSummary: 'why', filesModified: ['src/a.cpp'] });
    const res = await api(base, 'GET', `/board/api/agent-tasks/${id}`);
    assert.equal(res.status, 200);
    assert.equal(res.json.id, id);
    assert.equal(res.json.humanTaskId, h);
    assert.equal(res.json.contextSummary, 'why');
    assert.deepEqual(res.json.filesModified, ['src/a.cpp']);
    assert.equal(res.json.todos[0].filePath, 'src/a.cpp');
    const missing = await api(base, 'GET', '/board/api/agent-tasks/nope');
    assert.equal(missing.status, 404);
    assert.deepEqual(missing.json, { error: 'agent task with ID nope not found' });
    assert.equal((await api(base, 'POST', `/board/api/agent-tasks/${id}`, { body: {} })).status, 405);
  });

  test('prompt notes on a task and on a TODO follow the tools\' rules and reach the agents', async () => {
    const h = await agent.humanTask('notes');
    const id = await agent.agentTask(h, 'notes-agent', 'backend', [{ description: 'a' }, { description: 'b' }]);
    const task = (await api(base, 'GET', `/board/api/agent-tasks/${id}`)).json;
    const todo = task.todos[1].id;
    const taskPath = `/board/api/agent-tasks/${id}/notes`;
    const todoPath = `/board/api/agent-tasks/${id}/todos/${todo}/notes`;

    // First save adds (both times), the next one updates (added time stays).
    const first = await api(base, 'PUT', taskPath, { body: { notes: "Use <b>bold</b>, don't press <Enter>" } });
    assert.equal(first.status, 200);
    assert.equal(first.json.storedNotes, 'Use <b>bold</b>, don&#39;t press ');
    assert.equal(first.json.agentTask.humanPromptNotes, first.json.storedNotes);
    assert.ok(first.json.agentTask.humanPromptNotesAddedAt);
    const second = await api(base, 'PUT', taskPath, { body: { notes: 'plain' } });
    assert.equal(second.status, 200);
    assert.equal(second.json.agentTask.humanPromptNotes, 'plain');
    assert.equal(second.json.agentTask.humanPromptNotesAddedAt, first.json.agentTask.humanPromptNotesAddedAt);

    const onTodo = await api(base, 'PUT', todoPath, { body: { notes: 'only *this* step' } });
    assert.equal(onTodo.status, 200);
    assert.equal(onTodo.json.agentTask.todos[1].humanPromptNotes, 'only *this* step');
    assert.equal(onTodo.json.agentTask.todos[0].humanPromptNotes, undefined);

    const listed = await agent.call('coordinator_list_agent_tasks', { agentName: 'notes-agent' });
    assert.ok(listed.includes('"humanPromptNotes": "plain"'), listed);
    assert.ok(listed.includes('"humanPromptNotes": "only *this* step"'), listed);

    // The bound, counted in characters before cleaning.
    const long = await api(base, 'PUT', taskPath, { body: { notes: 'é'.repeat(5001) } });
    assert.equal(long.status, 400);
    assert.deepEqual(long.json, { error: 'Validation error: prompt notes exceed maximum length of 5000 characters' });
    const longTodo = await api(base, 'PUT', todoPath, { body: { notes: 'x'.repeat(5001) } });
    assert.equal(longTodo.status, 400);
    assert.deepEqual(longTodo.json, {
      error: 'Validation error: prompt notes exceed maximum length of 5000 characters' });
    const unchanged = (await api(base, 'GET', `/board/api/agent-tasks/${id}`)).json;
    assert.equal(unchanged.humanPromptNotes, 'plain');
    assert.equal(unchanged.todos[1].humanPromptNotes, 'only *this* step');
    const exact = await api(base, 'PUT', taskPath, { body: { notes: 'é'.repeat(5000) } });
    assert.equal(exact.status, 200);

    const errors = [
      ['PUT', '/board/api/agent-tasks/nope/notes', { notes: 'x' }, 404,
        'Failed to add prompt notes: agent task with ID nope not found'],
      ['PUT', `/board/api/agent-tasks/${id}/todos/nope/notes`, { notes: 'x' }, 404,
        `Failed to add TODO prompt notes: todo item with ID nope not found in agent task ${id}`],
      ['PUT', `/board/api/agent-tasks/${h}/notes`, { notes: 'x' }, 404,
        `Failed to add prompt notes: agent task with ID ${h} not found`],
      ['DELETE', '/board/api/agent-tasks/nope/notes', undefined, 404,
        'Failed to clear prompt notes: agent task with ID nope not found'],
      ['DELETE', `/board/api/agent-tasks/${id}/todos/nope/notes`, undefined, 404,
        `Failed to clear TODO prompt notes: todo item with ID nope not found in agent task ${id}`],
      ['PUT', taskPath, {}, 400, 'notes parameter is required and must be a non-empty string'],
      ['PUT', taskPath, { notes: '' }, 400, 'notes parameter is required and must be a non-empty string'],
      ['POST', taskPath, { notes: 'x' }, 405, 'method not allowed'],
    ];
    for (const [method, path, body, status, error] of errors) {
      const res = await api(base, method, path, body === undefined ? {} : { body });
      assert.equal(res.status, status, `${method} ${path}`);
      assert.deepEqual(res.json, { error }, `${method} ${path}`);
    }
    const form = await api(base, 'PUT', taskPath,
      { raw: 'notes=x', headers: { 'Content-Type': 'application/x-www-form-urlencoded' } });
    assert.equal(form.status, 415);

    // Clearing removes the text and both times, on the task and the item.
    const cleared = await api(base, 'DELETE', taskPath);
    assert.equal(cleared.status, 200);
    assert.equal(cleared.json.agentTask.humanPromptNotes, undefined);
    assert.equal(cleared.json.agentTask.humanPromptNotesAddedAt, undefined);
    const clearedTodo = await api(base, 'DELETE', todoPath);
    assert.equal(clearedTodo.status, 200);
    assert.equal(clearedTodo.json.agentTask.todos[1].humanPromptNotes, undefined);
    assert.equal(clearedTodo.json.agentTask.todos[1].humanPromptNotesUpdatedAt, undefined);
  });

  test('knowledge: collections largest first, entries, and the tools\' search', async () => {
    for (const text of ['cache layer design', 'cache eviction notes', 'login flow']) {
      await agent.call('coordinator_upsert_knowledge', { collection: 'adr', text });
    }
    await agent.call('coordinator_upsert_knowledge', { collection: 'api', text: 'endpoints' });
    const colls = await api(base, 'GET', '/board/api/knowledge/collections');
    assert.equal(colls.status, 200);
    assert.deepEqual(colls.json.collections.slice(0, 2), [{ collection: 'adr', count: 3 }, { collection: 'api', count: 1 }]);

    const hits = await api(base, 'GET', '/board/api/knowledge/search?collection=adr&query=cache&limit=5');
    assert.equal(hits.status, 200);
    const texts = hits.json.results.map((r) => r.entry.text).sort();
    assert.deepEqual(texts, ['cache eviction notes', 'cache layer design']);
    for (const r of hits.json.results) assert.equal(r.score, 0.7);
    const viaTool = JSON.parse(await agent.call('coordinator_query_knowledge',
      { collection: 'adr', query: 'cache', limit: 5 }));
    assert.deepEqual(hits.json.results.map((r) => r.entry.id), viaTool.map((r) => r.id));

    const all = await api(base, 'GET', '/board/api/knowledge/search?collection=adr&query=');
    assert.equal(all.json.results.length, 3);

    const bad = [
      ['', 400, 'query parameter is required when no collection is named (name a collection to list it)'],
      ['collection=adr&limit=0', 400, 'limit must be a whole number from 1 to 200'],
    ];
    for (const [query, status, error] of bad) {
      const res = await api(base, 'GET', `/board/api/knowledge/search?${query}`);
      assert.equal(res.status, status, query);
      assert.deepEqual(res.json, { error }, query);
    }
  });

  test('the event stream tells of writes from this process and from another one', async () => {
    const stream = await new EventStream(`${base}/board/api/events`).opened;
    try {
      assert.equal(stream.status, 200);
      assert.equal(stream.headers['content-type'], 'text/event-stream; charset=utf-8');
      assert.equal(stream.headers['content-security-policy'], CSP);
      await stream.next('ready', 0);

      let seen = stream.events.length;
      await agent.humanTask('from another process');
      const fromAgent = await stream.next('change', seen);
      assert.match(fromAgent.data, /^\{"version":\d+,"tasks":(\["[0-9a-f-]+"\]|null)\}$/);

      seen = stream.events.length;
      await api(base, 'POST', '/board/api/human-tasks', { body: { prompt: 'from the board' } });
      await stream.next('change', seen);
    } finally {
      stream.close();
    }
  });
});

describe('who may use the board', () => {
  test('a foreign Origin is refused; loopback and listed Origins are served', async () => {
    const { server, base, port } = await startBoard(freshDataDir(), { MCP_ALLOWED_ORIGINS: 'https://ops.example' });
    try {
      const cases = [
        ['https://evil.example', 403],
        ['null', 403],
        [`http://localhost:${port}`, 200],
        [`http://127.0.0.1:${port}`, 200],
        ['https://ops.example', 200],
      ];
      for (const [origin, status] of cases) {
        for (const path of ['/board/', '/board/api/human-tasks']) {
          const res = await api(base, 'GET', path, { headers: { Origin: origin } });
          assert.equal(res.status, status, `${origin} ${path}`);
          assert.equal(res.headers['content-security-policy'], CSP);
          if (status === 403) assert.deepEqual(res.json, { error: 'Forbidden: origin not allowed' });
        }
      }
      const post = await api(base, 'POST', '/board/api/human-tasks',
        { body: { prompt: 'x' }, headers: { Origin: 'https://evil.example' } });
      assert.equal(post.status, 403);
      assert.equal((await api(base, 'GET', '/board/api/human-tasks')).json.items.length, 0);
    } finally {
      server.kill();
    }
  });

  test('with MCP_AUTH_TOKEN, the API wants the token, by header or by the board\'s cookie', async () => {
    const { server, base } = await startBoard(freshDataDir(), { MCP_AUTH_TOKEN: 's3cret token' });
    try {
      // The page itself holds no data and asks for the token.
      assert.equal((await api(base, 'GET', '/board/')).status, 200);

      const refused = await api(base, 'GET', '/board/api/human-tasks');
      assert.equal(refused.status, 401);
      assert.deepEqual(refused.json, { error: 'Unauthorized' });
      assert.equal(refused.headers['www-authenticate'], 'Bearer');
      assert.equal((await api(base, 'GET', '/board/api/human-tasks',
        { headers: { Authorization: 'Bearer wrong' } })).status, 401);
      assert.equal((await api(base, 'GET', '/board/api/events')).status, 401);
      assert.equal((await api(base, 'POST', '/board/api/human-tasks', { body: { prompt: 'x' } })).status, 401);

      const bearer = await api(base, 'GET', '/board/api/human-tasks',
        { headers: { Authorization: 'Bearer s3cret token' } });
      assert.equal(bearer.status, 200);

      const wrong = await api(base, 'POST', '/board/api/login', { body: { token: 'nope' } });
      assert.equal(wrong.status, 401);
      assert.equal(wrong.headers['set-cookie'], undefined);
      const login = await api(base, 'POST', '/board/api/login', { body: { token: 's3cret token' } });
      assert.equal(login.status, 204);
      const cookie = login.headers['set-cookie'][0];
      assert.match(cookie, /^qc_board_token=[^;\s]+; Path=\/board\/; HttpOnly; SameSite=Strict$/);
      const formLogin = await api(base, 'POST', '/board/api/login',
        { raw: 'token=s3cret', headers: { 'Content-Type': 'application/x-www-form-urlencoded' } });
      assert.equal(formLogin.status, 415);

      const withCookie = await api(base, 'POST', '/board/api/human-tasks',
        { body: { prompt: 'by cookie' }, headers: { Cookie: cookie.split(';')[0] } });
      assert.equal(withCookie.status, 201);
      // /mcp keeps its own rule: the header, not the board's cookie.
      const mcp = await api(base, 'POST', '/mcp', { raw: '{}', headers: {
        Cookie: cookie.split(';')[0], 'Content-Type': 'application/json', Accept: 'application/json, text/event-stream' } });
      assert.equal(mcp.status, 401);
    } finally {
      server.kill();
    }
  });
});

// The board's cockpit endpoints against the real binary on the embedded
// store: one request with its agent tasks, notes rendered as CommonMark and
// sanitised, note saves that name the version they replace (409 over newer
// notes), status changes from the board recorded as the board's, change
// events that name the requests that changed, the roster, and the knowledge
// search across collections. An agent in another process makes the tools'
// changes, as on a real board.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import {
  Agent, EventStream, api, freshDataDir, killAll, startBoard,
} from './board_harness.mjs';

after(killAll);

const put = (base, path, body) => api(base, 'PUT', path, { body });

describe('the cockpit API', () => {
  let base;
  let agent;
  let server;
  let human;
  let task;
  let todos;

  before(async () => {
    const dir = freshDataDir();
    ({ server, base } = await startBoard(dir));
    agent = await Agent.start(dir);
    human = await agent.humanTask('Ship ticket QC-4521');
    task = await agent.agentTask(human, 'ada', 'backend', [
      { description: 'Write the migration' }, { description: 'Stream rows' },
    ]);
    todos = (await api(base, 'GET', `/board/api/agent-tasks/${task}`)).json.todos.map((t) => t.id);
  });
  after(() => { agent.stop(); server.kill(); });

  test('one request with its agent tasks, as an item of a page; 404 for an unknown one', async () => {
    const other = await agent.humanTask('Another request');
    await agent.agentTask(other, 'bob', 'frontend', [{ description: 'Draw it' }]);
    const res = await api(base, 'GET', `/board/api/human-tasks/${human}`);
    assert.equal(res.status, 200);
    assert.deepEqual(Object.keys(res.json), ['humanTask', 'agentTasks', 'html']);
    assert.equal(res.json.humanTask.id, human);
    assert.deepEqual(res.json.agentTasks.map((a) => a.id), [task], 'only its own agent tasks');
    const page = (await api(base, 'GET', '/board/api/human-tasks?limit=20')).json.items.find((i) => i.humanTask.id === human);
    assert.deepEqual(res.json, page, 'the same item the page listing gives');

    const missing = await api(base, 'GET', '/board/api/human-tasks/nope');
    assert.equal(missing.status, 404);
    assert.equal(missing.json.error, 'human task with ID nope not found');
    assert.equal((await api(base, 'DELETE', `/board/api/human-tasks/${human}`)).status, 405);
  });

  test('notes are rendered as CommonMark and sanitised; the records keep their texts', async () => {
    await agent.call('coordinator_update_todo_status',
      { agentTaskId: task, todoId: todos[0], status: 'in_progress', notes: 'Use **batches** of `500`' });
    await agent.call('coordinator_update_task_status',
      { taskId: task, status: 'in_progress', notes: '- one\n- two\n\n[x](javascript:alert(1)) <script>alert(1)</script>' });
    const saved = await put(base, `/board/api/agent-tasks/${task}/notes`, { notes: 'Keep the <b>order</b> and *this*' });
    assert.equal(saved.status, 200);
    assert.deepEqual(Object.keys(saved.json), ['agentTask', 'html', 'storedNotes']);

    const item = (await api(base, 'GET', `/board/api/human-tasks/${human}`)).json;
    const a = item.agentTasks[0];
    assert.equal(a.notes, '- one\n- two\n\n[x](javascript:alert(1)) <script>alert(1)</script>', 'record unchanged');
    const html = item.html[task];
    assert.match(html.notes, /<ul>\s*<li>one<\/li>\s*<li>two<\/li>\s*<\/ul>/);
    assert.doesNotMatch(html.notes, /<script|javascript:/i);
    assert.match(html.promptNotes, /<b>order<\/b>/, 'the markup the sanitiser kept still shows');
    assert.match(html.promptNotes, /<em>this<\/em>/);
    assert.match(html.todos[todos[0]].notes, /<strong>batches<\/strong>.*<code>500<\/code>/);
    assert.equal(html.todos[todos[1]], undefined, 'items with nothing to show are left out');
    assert.deepEqual(saved.json.html, { [task]: html }, 'a single answer renders the same way');
    const single = await api(base, 'GET', `/board/api/agent-tasks/${task}?html=1`);
    assert.deepEqual(Object.keys(single.json), ['agentTask', 'html']);
    assert.equal((await api(base, 'GET', `/board/api/agent-tasks/${task}`)).json.id, task, 'the bare record stays');
  });

  test('hostile notes come out of the renderer harmless', async () => {
    const hostile = [
      '<img src=x onerror=alert(1)>',
      '[click](javascript:alert(1))',
      '[data](data:text/html;base64,PHNjcmlwdD4=)',
      '<a href="jav&#x09;ascript:alert(1)">tab</a>',
      '<scr<script>ipt>alert(1)</script>',
      '<svg><script>alert(1)</script></svg>',
      '<iframe src="https://example.org"></iframe>',
      '<div style="background:url(javascript:alert(1))">s</div>',
      '![i](javascript:alert(1))',
      '<a href="https://ok.example" onclick="alert(1)">ok</a>',
      '```\n<script>alert(1)</script>\n```',
    ];
    const h = await agent.humanTask('Hostile notes');
    const t = await agent.agentTask(h, 'eve', 'tester', [{ description: 'poke' }]);
    const todo = (await api(base, 'GET', `/board/api/agent-tasks/${t}`)).json.todos[0].id;
    for (const text of hostile) {
      await agent.call('coordinator_update_task_status', { taskId: t, status: 'blocked', notes: text });
      await put(base, `/board/api/agent-tasks/${t}/notes`, { notes: text });
      await put(base, `/board/api/agent-tasks/${t}/todos/${todo}/notes`, { notes: text });
      const { html } = (await api(base, 'GET', `/board/api/human-tasks/${h}`)).json;
      const all = JSON.stringify(html);
      assert.doesNotMatch(all, /<script|<iframe|<svg|\son[a-z]+=|javascript:|data:text|style=/i, text);
    }
  });

  test('a save that names the version it replaces: written when current, 409 and nothing written when not', async () => {
    const path = `/board/api/agent-tasks/${task}/todos/${todos[1]}/notes`;
    const first = await put(base, path, { notes: 'first', replaces: null });
    assert.equal(first.status, 200);
    const v1 = first.json.agentTask.todos[1].humanPromptNotesUpdatedAt;
    assert.ok(v1);

    // Another person saves meanwhile.
    const second = await put(base, path, { notes: 'second by *Bo*', replaces: v1 });
    assert.equal(second.status, 200);
    const v2 = second.json.agentTask.todos[1].humanPromptNotesUpdatedAt;

    const stale = await put(base, path, { notes: 'late', replaces: v1 });
    assert.equal(stale.status, 409);
    assert.match(stale.json.error, /changed since they were read; nothing was saved/);
    assert.deepEqual(stale.json.current, { notes: 'second by *Bo*', version: v2, html: '<p>second by <em>Bo</em></p>\n' });
    const addOverExisting = await put(base, path, { notes: 'late', replaces: null });
    assert.equal(addOverExisting.status, 409, 'null means "there was none"');
    const stored = (await api(base, 'GET', `/board/api/agent-tasks/${task}`)).json.todos[1];
    assert.equal(stored.humanPromptNotes, 'second by *Bo*', 'nothing written');

    // A clear names the version too; an empty value means there was none.
    const staleClear = await api(base, 'DELETE', `${path}?replaces=${encodeURIComponent(v1)}`);
    assert.equal(staleClear.status, 409);
    const cleared = await api(base, 'DELETE', `${path}?replaces=${encodeURIComponent(v2)}`);
    assert.equal(cleared.status, 200);
    const clearAgain = await api(base, 'DELETE', `${path}?replaces=${encodeURIComponent(v2)}`);
    assert.equal(clearAgain.status, 409);
    assert.deepEqual(clearAgain.json.current, { notes: null, version: null, html: null });
    assert.match(clearAgain.json.error, /cleared since they were read/);
    assert.equal((await api(base, 'DELETE', `${path}?replaces=`)).status, 200, 'none to none');

    // Without `replaces` scripts keep saving unconditionally.
    assert.equal((await put(base, path, { notes: 'script' })).status, 200);
    assert.equal((await put(base, path, { notes: 'script again' })).status, 200);
  });

  test('what a notes change refuses, with a clear text, losing nothing', async () => {
    const path = `/board/api/agent-tasks/${task}/notes`;
    const before = (await api(base, 'GET', `/board/api/agent-tasks/${task}`)).json;
    const cases = [
      [{ notes: ' \n\t\u00a0 ' }, 400, /more than white space/],
      [{ notes: 'x', replaces: 'yesterday' }, 400, /replaces must be the notes' version/],
      [{ notes: 'x', replaces: 17 }, 400, /replaces must be the notes' version/],
      [{ notes: 'x', replaces: '2025-01-01T00:00:00.000Z' }, 400, /replaces must be/],
      [{ notes: 'x', replaces: '2025-01-01T00:00:00Z' }, 409, /changed since they were read/],
    ];
    for (const [body, status, text] of cases) {
      const res = await put(base, path, body);
      assert.equal(res.status, status, JSON.stringify(body));
      assert.match(res.json.error, text, JSON.stringify(body));
    }
    const missing = await put(base, '/board/api/agent-tasks/nope/notes', { notes: 'x', replaces: null });
    assert.equal(missing.status, 404);
    assert.equal(missing.json.error, 'Failed to add prompt notes: agent task with ID nope not found');
    const missingTodo = await api(base, 'DELETE', `/board/api/agent-tasks/${task}/todos/nope/notes?replaces=`);
    assert.equal(missingTodo.status, 404);
    assert.equal(missingTodo.json.error,
      `Failed to clear TODO prompt notes: todo item with ID nope not found in agent task ${task}`);
    const blank = await api(base, 'POST', '/board/api/human-tasks', { body: { prompt: '   ' } });
    assert.equal(blank.status, 400);
    assert.equal(blank.json.error, 'prompt must hold more than white space');
    assert.deepEqual((await api(base, 'GET', `/board/api/agent-tasks/${task}`)).json, before, 'nothing changed');
  });

  test('status changes from a card: the tools\' rules and texts, recorded as the board\'s', async () => {
    const h = await agent.humanTask('Actions');
    const t = await agent.agentTask(h, 'cy', 'ops', [{ description: 'a' }, { description: 'b' }]);
    const ids = (await api(base, 'GET', `/board/api/agent-tasks/${t}`)).json.todos.map((x) => x.id);

    const blocked = await put(base, `/board/api/agent-tasks/${t}/status`, { status: 'blocked' });
    assert.equal(blocked.status, 200);
    assert.deepEqual(Object.keys(blocked.json), ['agentTask', 'html']);
    assert.equal(blocked.json.agentTask.status, 'blocked');
    const unblocked = await put(base, `/board/api/agent-tasks/${t}/status`, { status: 'in_progress' });
    assert.equal(unblocked.json.agentTask.status, 'in_progress');

    // The last TODO completed completes the task, as through the tool.
    await put(base, `/board/api/agent-tasks/${t}/todos/${ids[0]}/status`, { status: 'completed' });
    const done = await put(base, `/board/api/agent-tasks/${t}/todos/${ids[1]}/status`, { status: 'completed' });
    assert.equal(done.status, 200);
    assert.equal(done.json.agentTask.status, 'completed');
    assert.equal(done.json.agentTask.notes, 'All TODO items completed');
    const reopened = await put(base, `/board/api/agent-tasks/${t}/todos/${ids[1]}/status`, { status: 'pending' });
    assert.equal(reopened.json.agentTask.todos[1].status, 'pending');

    const history = (await api(base, 'GET', `/board/api/tasks/${t}/history?limit=50`)).json.events;
    const mine = history.filter((e) => e.kind !== 'created');
    assert.deepEqual(mine.map((e) => [e.kind, e.newValue, e.origin]).reverse(), [
      ['status', 'blocked', 'board'],
      ['status', 'in_progress', 'board'],
      ['todo_status', 'completed', 'board'],
      ['todo_status', 'completed', 'board'],
      ['auto_completed', 'completed', 'board'],
      ['todo_status', 'pending', 'board'],
    ]);

    const refusals = [
      [`/board/api/agent-tasks/${t}/status`, { status: 'done' }, 400,
        'status parameter is required and must be one of: pending, in_progress, completed, blocked'],
      [`/board/api/agent-tasks/${t}/todos/${ids[0]}/status`, { status: 'blocked' }, 400,
        'status parameter is required and must be one of: pending, in_progress, completed'],
      [`/board/api/agent-tasks/${t}/status`, {}, 400,
        'status parameter is required and must be one of: pending, in_progress, completed, blocked'],
      ['/board/api/agent-tasks/nope/status', { status: 'pending' }, 404,
        'failed to update task status: agent task with ID nope not found'],
      [`/board/api/agent-tasks/${h}/status`, { status: 'pending' }, 404,
        `failed to update task status: agent task with ID ${h} not found`],
      [`/board/api/agent-tasks/${t}/todos/nope/status`, { status: 'pending' }, 404,
        `failed to update TODO status: todo item with ID nope not found in agent task ${t}`],
    ];
    for (const [path, body, status, text] of refusals) {
      const res = await put(base, path, body);
      assert.equal(res.status, status, path);
      assert.equal(res.json.error, text, path);
    }
    assert.equal((await api(base, 'GET', `/board/api/agent-tasks/${t}/status`)).status, 405);
    assert.equal((await api(base, 'GET', `/board/api/human-tasks/${h}`)).json.humanTask.status, 'pending',
      'the request itself is untouched');
  });
});

describe('change events name the requests that changed', () => {
  test('a tool write elsewhere, a board write, and a clear', async () => {
    const dir = freshDataDir();
    const { server, base } = await startBoard(dir);
    const agent = await Agent.start(dir);
    try {
      const h1 = await agent.humanTask('one');
      const t1 = await agent.agentTask(h1, 'ada', 'a', [{ description: 'x' }]);
      const h2 = await agent.humanTask('two');
      const stream = new EventStream(`${base}/board/api/events`);
      await stream.opened;
      await stream.next('ready', 0);

      // An agent in another process: found by the probe, explained by history.
      let seen = stream.events.length;
      await agent.call('coordinator_update_task_status', { taskId: t1, status: 'in_progress' });
      let change = JSON.parse((await stream.next('change', seen)).data);
      assert.ok(Number.isInteger(change.version));
      assert.deepEqual(change.tasks, [h1]);

      // This process's own write (the board's), and a human task's own change.
      seen = stream.events.length;
      await put(base, `/board/api/agent-tasks/${t1}/notes`, { notes: 'n' });
      change = JSON.parse((await stream.next('change', seen)).data);
      assert.deepEqual(change.tasks, [h1]);
      seen = stream.events.length;
      await agent.call('coordinator_update_task_status', { taskId: h2, status: 'in_progress' });
      change = JSON.parse((await stream.next('change', seen)).data);
      assert.deepEqual(change.tasks, [h2]);

      // A clear: the page must reload what it shows.
      seen = stream.events.length;
      await agent.call('coordinator_clear_task_board', { confirm: true });
      change = JSON.parse((await stream.next('change', seen)).data);
      assert.equal(change.tasks, null);

      // And after it, events explain changes again.
      seen = stream.events.length;
      const h3 = await agent.humanTask('three');
      change = JSON.parse((await stream.next('change', seen)).data);
      assert.deepEqual(change.tasks, [h3]);
      stream.close();
    } finally {
      agent.stop();
      server.kill();
    }
  });
});

describe('the roster', () => {
  test('agents, blocked work with its reason, untouched tasks and requests\' roll-ups', async () => {
    const dir = freshDataDir();
    const { server, base } = await startBoard(dir);
    const agent = await Agent.start(dir);
    try {
      const h1 = await agent.humanTask('Roster one');
      const h2 = await agent.humanTask('Roster two');
      const working = await agent.agentTask(h1, 'ada', 'backend', [{ description: 'Done already' }, { description: 'Stream rows' }]);
      const stuck = await agent.agentTask(h1, 'bob', 'frontend', [{ description: 'Draw' }]);
      const idle = await agent.agentTask(h2, 'cy', 'ops', [{ description: 'Deploy' }]);
      const finished = await agent.agentTask(h2, 'ada', 'backend', [{ description: 'Old work' }]);
      const ids = (await api(base, 'GET', `/board/api/agent-tasks/${working}`)).json.todos.map((t) => t.id);
      await agent.call('coordinator_update_todo_status', { agentTaskId: working, todoId: ids[0], status: 'completed' });
      await agent.call('coordinator_update_task_status', { taskId: working, status: 'in_progress' });
      await agent.call('coordinator_update_task_status', { taskId: stuck, status: 'blocked', notes: 'Waiting for the API key' });
      await agent.call('coordinator_update_task_status', { taskId: finished, status: 'completed' });
      // A person's note does not make an untouched task touched.
      await put(base, `/board/api/agent-tasks/${idle}/notes`, { notes: 'please start' });

      const res = await api(base, 'GET', `/board/api/roster?humanTasks=${h1},${h2},nope,${h1}`);
      assert.equal(res.status, 200);
      const { agents, blocked, untouched, requests } = res.json;
      assert.deepEqual(agents.map((a) => a.agentName), ['ada', 'bob', 'cy']);
      const [ada, bob, cy] = agents;
      assert.deepEqual(ada.currentTask, { agentTaskId: working, humanTaskId: h1, status: 'in_progress', todo: 'Stream rows' });
      assert.deepEqual(ada.counts, { pending: 0, in_progress: 1, completed: 1, blocked: 0 });
      assert.equal(bob.currentTask, null);
      assert.ok(Date.parse(ada.lastAgentWrite) > 0);
      assert.ok(Date.parse(bob.lastAgentWrite) > 0);
      assert.equal(cy.lastAgentWrite, null, 'creating a task is not the agent\'s write... nor is a person\'s note');
      assert.equal(blocked.length, 1);
      assert.equal(blocked[0].agentTaskId, stuck);
      assert.equal(blocked[0].reason, 'Waiting for the API key');
      assert.equal(blocked[0].agentName, 'bob');
      assert.ok(Date.parse(blocked[0].since) > 0);
      assert.deepEqual(untouched.map((u) => [u.agentTaskId, u.humanTaskId, u.agentName]), [[idle, h2, 'cy']]);
      assert.deepEqual(requests, [
        { humanTaskId: h1, agentTasks: 2, completed: 0, blocked: 1 },
        { humanTaskId: h2, agentTasks: 2, completed: 1, blocked: 0 },
      ]);
      assert.deepEqual((await api(base, 'GET', '/board/api/roster')).json.requests, [], 'none asked for, none given');
      const tooMany = Array.from({ length: 201 }, (_, i) => `id${i}`).join(',');
      assert.equal((await api(base, 'GET', `/board/api/roster?humanTasks=${tooMany}`)).status, 400);
    } finally {
      agent.stop();
      server.kill();
    }
  });
});

describe('knowledge across collections', () => {
  test('no collection searches them all; each hit names its collection and keeps its metadata', async () => {
    const dir = freshDataDir();
    const { server, base } = await startBoard(dir);
    const agent = await Agent.start(dir);
    try {
      await agent.call('coordinator_upsert_knowledge',
        { collection: 'adr', text: 'We stream rows in batches', metadata: { author: 'ada', tags: ['db', 'perf'] } });
      await agent.call('coordinator_upsert_knowledge', { collection: 'runbooks', text: 'Restart streams with care' });
      await agent.call('coordinator_upsert_knowledge', { collection: 'adr', text: 'Unrelated decision' });
      for (const path of ['/board/api/knowledge/search?query=stream', '/board/api/knowledge/search?collection=&query=stream']) {
        const res = await api(base, 'GET', path);
        assert.equal(res.status, 200, path);
        const hits = res.json.results;
        assert.deepEqual(hits.map((r) => r.entry.collection).sort(), ['adr', 'runbooks'], path);
        const adr = hits.find((r) => r.entry.collection === 'adr');
        assert.deepEqual(adr.entry.metadata, { author: 'ada', tags: ['db', 'perf'] });
      }
      const one = await api(base, 'GET', '/board/api/knowledge/search?collection=runbooks&query=stream');
      assert.deepEqual(one.json.results.map((r) => r.entry.collection), ['runbooks']);
      const limited = await api(base, 'GET', '/board/api/knowledge/search?query=stream&limit=1');
      assert.equal(limited.json.results.length, 1);
      const bare = await api(base, 'GET', '/board/api/knowledge/search');
      assert.equal(bare.status, 400);
      assert.match(bare.json.error, /query parameter is required when no collection is named/);
    } finally {
      agent.stop();
      server.kill();
    }
  });
});

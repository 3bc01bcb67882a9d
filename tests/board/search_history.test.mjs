// The board's whole-board search and a task's history, against the real
// binary on the embedded store: agents write through the tools in another
// process, people through the board, and both show in the answers.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { Agent, api, freshDataDir, killAll, startBoard } from './board_harness.mjs';

after(killAll);

describe('searching the whole board', () => {
  let base;
  let agent;
  let server;
  const ids = {};

  before(async () => {
    const dir = freshDataDir();
    ({ server, base } = await startBoard(dir));
    agent = await Agent.start(dir);
    ids.ticket = await agent.humanTask('Fix ticket QC-4711: 50% of logins fail');
    ids.alice = await agent.agentTask(ids.ticket, 'alice', 'backend', [{ description: 'trace the session_id' }]);
    ids.bob = await agent.agentTask(ids.ticket, 'bob', 'frontend', [{ description: 'retry the form' }]);
    ids.docs = await agent.humanTask('Write the docs');
    ids.carol = await agent.agentTask(ids.docs, 'carol', 'tech writer', [{ description: 'outline' }]);
    ids.bare = await agent.humanTask('Nobody took this yet');
    await agent.call('coordinator_update_task_status', { taskId: ids.alice, status: 'blocked', notes: 'needs C:\\logs' });
    // Many more requests than one page holds, all pending, none matching.
    for (let i = 0; i < 25; i++) await agent.humanTask(`filler ${i}`);
  });
  after(() => { agent.stop(); server.kill(); });

  const search = async (query) => {
    const res = await api(base, 'GET', `/board/api/board?${query}`);
    assert.equal(res.status, 200, `${query}: ${res.body}`);
    return res.json;
  };
  const shown = (answer) => answer.items.map((item) => [item.humanTask.id, item.agentTasks.map((t) => t.id)]);

  test('filters find tasks beyond the first page, with totals over the whole board', async () => {
    const cases = [
      ['status=blocked', [[ids.ticket, [ids.alice]]]],
      ['agent=carol', [[ids.docs, [ids.carol]]]],
      [`q=${encodeURIComponent('qc-4711')}`, [[ids.ticket, [ids.alice, ids.bob]]]],
      [`q=${encodeURIComponent('TECH WR')}`, [[ids.docs, [ids.carol]]]],
      [`q=${encodeURIComponent('c:\\logs')}`, [[ids.ticket, [ids.alice]]]],
      [`q=${encodeURIComponent('nobody')}`, [[ids.bare, []]]],
      [`q=${encodeURIComponent('50%')}`, [[ids.ticket, [ids.alice, ids.bob]]]],
      [`q=${encodeURIComponent('session_id')}`, [[ids.ticket, [ids.alice]]]],
      [`q=${encodeURIComponent('session%id')}`, []],
      [`q=${encodeURIComponent('.*')}`, []],
      ['agent=bob&status=blocked', []],
    ];
    for (const [query, want] of cases) {
      const answer = await search(query);
      assert.deepEqual(shown(answer), want, query);
      assert.equal(answer.totals.humanTasks, want.length, query);
      assert.equal(answer.totals.agentTasks, want.reduce((n, [, agents]) => n + agents.length, 0), query);
      assert.equal(answer.more, false, query);
      assert.equal(answer.next, null, query);
    }

    const whole = await search('limit=5');
    assert.equal(whole.items.length, 5);
    assert.equal(whole.more, true);
    assert.equal(whole.totals.humanTasks, 28);
    assert.equal(whole.totals.agentTasks, 3);
    assert.deepEqual(whole.totals.statuses, [{ status: 'blocked', agentTasks: 1 }, { status: 'pending', agentTasks: 2 }]);
    assert.deepEqual(whole.totals.agents,
      [{ agentName: 'alice', agentTasks: 1 }, { agentName: 'bob', agentTasks: 1 }, { agentName: 'carol', agentTasks: 1 }]);
    // Each agent's latest own write: alice's status change, the others' creation.
    assert.deepEqual(whole.lastToolChanges.map((c) => [c.agentName, c.taskId]),
      [['alice', ids.alice], ['bob', ids.bob], ['carol', ids.carol]]);

    // The cursor walks every request once.
    const seen = [];
    let next = null;
    for (let round = 0; round < 10; round++) {
      const page = await search(`limit=7${next ? `&cursor=${next}` : ''}`);
      seen.push(...page.items.map((item) => item.humanTask.id));
      next = page.next;
      if (!page.more) break;
    }
    assert.equal(seen.length, 28);
    assert.equal(new Set(seen).size, 28);
    assert.deepEqual(seen.slice(-3), [ids.bare, ids.docs, ids.ticket]);
  });

  test('bad queries get clear errors', async () => {
    const cases = [
      ['limit=0', 400, 'limit must be a whole number from 1 to 200'],
      ['cursor=no-such-task', 404, 'human task with ID no-such-task not found'],
      ['q=a%00b', 400, 'search text must not contain NUL characters'],
      ['q=%FF', 400, 'search filters must be valid UTF-8'],
      [`q=${'x'.repeat(1025)}`, 400, 'search text must be at most 1024 bytes'],
    ];
    for (const [query, status, error] of cases) {
      const res = await api(base, 'GET', `/board/api/board?${query}`);
      assert.equal(res.status, status, query);
      assert.deepEqual(res.json, { error }, query);
    }
    const post = await api(base, 'POST', '/board/api/board', { body: {} });
    assert.equal(post.status, 405);
    assert.equal(post.headers.allow, 'GET');
  });
});

describe('a task\'s history', () => {
  test('tool and board changes, newest first, in pages; unknown tasks are 404', async () => {
    const dir = freshDataDir();
    const { server, base } = await startBoard(dir);
    const agent = await Agent.start(dir);
    try {
      const human = await agent.humanTask('history');
      const id = await agent.agentTask(human, 'dora', 'backend', [{ description: 'a' }, { description: 'b' }]);
      const task = (await api(base, 'GET', `/board/api/agent-tasks/${id}`)).json;
      await agent.call('coordinator_update_todo_status', { agentTaskId: id, todoId: task.todos[0].id, status: 'completed' });
      assert.equal((await api(base, 'PUT', `/board/api/agent-tasks/${id}/notes`, { body: { notes: 'look here' } })).status, 200);
      assert.equal((await api(base, 'PUT', `/board/api/agent-tasks/${id}/notes`, { body: { notes: 'and here' } })).status, 200);
      assert.equal((await api(base, 'DELETE', `/board/api/agent-tasks/${id}/todos/${task.todos[1].id}/notes`)).status, 200);

      const events = [];
      let next = null;
      for (let round = 0; round < 10; round++) {
        const res = await api(base, 'GET', `/board/api/tasks/${id}/history?limit=2${next ? `&cursor=${next}` : ''}`);
        assert.equal(res.status, 200, res.body);
        assert.ok(res.json.events.length <= 2);
        events.push(...res.json.events);
        next = res.json.next;
        if (!res.json.more) break;
      }
      assert.deepEqual(events.map((e) => [e.kind, e.origin, e.todoId ?? null, e.oldValue ?? null, e.newValue ?? null]), [
        ['prompt_notes_cleared', 'board', task.todos[1].id, null, null],
        ['prompt_notes_updated', 'board', null, null, null],
        ['prompt_notes_added', 'board', null, null, null],
        ['todo_status', 'tool', task.todos[0].id, 'pending', 'completed'],
        ['created', 'tool', null, null, 'pending'],
      ]);
      for (const e of events) {
        assert.equal(e.taskId, id);
        assert.equal(e.agentName, 'dora');
      }

      // The roster's latest own write is the agent's, not the board's.
      const board = (await api(base, 'GET', '/board/api/board')).json;
      assert.deepEqual(board.lastToolChanges.map((c) => [c.agentName, c.taskId, c.at]),
        [['dora', id, events[3].at]]);

      const human1 = await api(base, 'GET', `/board/api/tasks/${human}/history`);
      assert.deepEqual(human1.json.events.map((e) => e.kind), ['created']);
      const missing = await api(base, 'GET', '/board/api/tasks/no-such-task/history');
      assert.equal(missing.status, 404);
      assert.deepEqual(missing.json, { error: 'task with ID no-such-task not found' });
      const badCursor = await api(base, 'GET', `/board/api/tasks/${id}/history?cursor=abc`);
      assert.equal(badCursor.status, 400);
      assert.deepEqual(badCursor.json, { error: 'unknown history cursor: abc' });

      // The board clear takes the history with the tasks.
      await agent.call('coordinator_clear_task_board', { confirm: true });
      assert.equal((await api(base, 'GET', `/board/api/tasks/${id}/history`)).status, 404);
      assert.deepEqual((await api(base, 'GET', '/board/api/board')).json.lastToolChanges, []);
    } finally {
      agent.stop();
      server.kill();
    }
  });
});

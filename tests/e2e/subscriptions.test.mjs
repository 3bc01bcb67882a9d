// Resource subscriptions of the session era through the official SDK client:
// an agent subscribed to its task hears of a note the human writes on the
// board, and of a change another process makes on the same store, and
// stops hearing once it unsubscribes.

import { after, describe, it } from 'node:test';
import assert from 'node:assert/strict';

import { ResourceUpdatedNotificationSchema } from '@modelcontextprotocol/sdk/types.js';

import {
  TEST_TIMEOUT_MS, UUID_SRC, WAIT_MS,
  callText, connectHttp, connectStdio, freshDataDir, httpRequest, killAll, sleep,
} from './harness.mjs';

const opts = { timeout: TEST_TIMEOUT_MS };
// How long a change that must not be announced is given to show up anyway.
const QUIET_MS = 2500;

function taskId(text) {
  const m = new RegExp(`^Task ID: (${UUID_SRC})$`, 'm').exec(text);
  assert.ok(m, text);
  return m[1];
}

// A human task and one agent task, made in a server run of their own, so
// the next run lists them as resources.
async function seedTask(dataDir) {
  const conn = await connectStdio(dataDir);
  try {
    const human = taskId(await callText(conn.client, 'coordinator_create_human_task', { prompt: 'Ship it' }));
    const agent = taskId(await callText(conn.client, 'coordinator_create_agent_task', {
      humanTaskId: human, agentName: 'alpha', role: 'Build', todos: ['Do it'],
    }));
    return { human, agent, uri: `quorvane://task/agent/alpha/${agent}` };
  } finally {
    await conn.close();
  }
}

// The URIs announced to `client`, in order, as they come.
function recordUpdates(client) {
  const uris = [];
  client.setNotificationHandler(ResourceUpdatedNotificationSchema, (n) => { uris.push(n.params.uri); });
  return {
    uris,
    async next(count, what) {
      const deadline = Date.now() + WAIT_MS;
      while (uris.length < count && Date.now() < deadline) await sleep(20);
      assert.ok(uris.length >= count, `no announcement of ${what} within ${WAIT_MS} ms (heard ${JSON.stringify(uris)})`);
    },
  };
}

// Another server process on the same store changes the task.
async function changeFromAnotherProcess(dataDir, agentTaskId, status) {
  const other = await connectStdio(dataDir);
  try {
    await callText(other.client, 'coordinator_update_task_status', { taskId: agentTaskId, status });
  } finally {
    await other.close();
  }
}

describe('resource subscriptions (session era)', () => {
  after(killAll);

  it('over HTTP: a note written on the board, then another process\'s change, reach the subscriber', opts, async () => {
    const dataDir = freshDataDir();
    const task = await seedTask(dataDir);
    const conn = await connectHttp(dataDir, { COORDINATOR_BOARD: 'on' });
    try {
      const { client } = conn;
      assert.equal(client.getServerCapabilities().resources.subscribe, true);
      const updates = recordUpdates(client);
      // The SDK opens the session's event stream after initialize; give it a moment.
      await sleep(300);
      assert.deepEqual(await client.subscribeResource({ uri: task.uri }), {});

      const base = conn.base;
      const put = await httpRequest(`${base}/board/api/agent-tasks/${task.agent}/notes`, {
        method: 'PUT', headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ notes: 'Use the staging database' }),
      });
      assert.equal(put.status, 200, put.body);
      await updates.next(1, 'the board note');
      assert.equal(updates.uris[0], task.uri);
      const read = await client.readResource({ uri: task.uri });
      assert.match(read.contents[0].text, /Use the staging database/);

      await changeFromAnotherProcess(dataDir, task.agent, 'in_progress');
      await updates.next(2, 'another process\'s status change');
      assert.equal(updates.uris[1], task.uri);

      assert.deepEqual(await client.unsubscribeResource({ uri: task.uri }), {});
      await changeFromAnotherProcess(dataDir, task.agent, 'blocked');
      await sleep(QUIET_MS);
      assert.equal(updates.uris.length, 2, JSON.stringify(updates.uris));
    } finally {
      await conn.close();
    }
  });

  it('over stdio: another process\'s change reaches the subscriber, and unsubscribing stops it', opts, async () => {
    const dataDir = freshDataDir();
    const task = await seedTask(dataDir);
    const conn = await connectStdio(dataDir);
    try {
      const { client } = conn;
      const updates = recordUpdates(client);
      assert.deepEqual(await client.subscribeResource({ uri: task.uri }), {});
      // A note through this very session's tool is announced too.
      await callText(client, 'coordinator_add_task_prompt_notes', { agentTaskId: task.agent, promptNotes: 'Mind the cache' });
      await updates.next(1, 'this process\'s note');
      await changeFromAnotherProcess(dataDir, task.agent, 'completed');
      await updates.next(2, 'another process\'s status change');
      assert.deepEqual(updates.uris, [task.uri, task.uri]);

      // Subscribing to something that is no URI at all is a clear error.
      await assert.rejects(client.subscribeResource({ uri: 'no uri' }), (err) => err.code === -32602);

      assert.deepEqual(await client.unsubscribeResource({ uri: task.uri }), {});
      await changeFromAnotherProcess(dataDir, task.agent, 'pending');
      await sleep(QUIET_MS);
      assert.equal(updates.uris.length, 2, JSON.stringify(updates.uris));

      // A task made after start (not in the start-up listing) is followed too.
      const fresh = taskId(await callText(client, 'coordinator_create_agent_task', {
        humanTaskId: task.human, agentName: 'beta', role: 'Review', todos: ['Look'],
      }));
      const freshUri = `quorvane://task/agent/beta/${fresh}`;
      assert.deepEqual(await client.subscribeResource({ uri: freshUri }), {});
      await changeFromAnotherProcess(dataDir, fresh, 'in_progress');
      await updates.next(3, 'a change to a task made after start');
      assert.equal(updates.uris[2], freshUri);
    } finally {
      await conn.close();
    }
  });
});

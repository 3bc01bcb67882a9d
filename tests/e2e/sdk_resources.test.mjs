// Task resources through the official SDK client: a board is filled in one
// server run, and the next run on the same data offers its tasks as a
// snapshot that reads always refresh.

import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';

import { McpError } from '@modelcontextprotocol/sdk/types.js';

import {
  TEST_TIMEOUT_MS, TRANSPORTS, UUID_SRC,
  callText, connectStdio, freshDataDir, killAll, parseIndented,
} from './harness.mjs';

const opts = { timeout: TEST_TIMEOUT_MS };

function taskId(text) {
  const m = new RegExp(`^Task ID: (${UUID_SRC})$`, 'm').exec(text);
  assert.ok(m, text);
  return m[1];
}

// Three human tasks and two agent tasks, made in a first server run.
async function seedBoard(dataDir) {
  const conn = await connectStdio(dataDir);
  try {
    const { client } = conn;
    const prompts = ['Plan the release', 'A'.repeat(60), 'Write the changelog'];
    const humans = [];
    for (const prompt of prompts) {
      humans.push({ id: taskId(await callText(client, 'coordinator_create_human_task', { prompt })), prompt });
    }
    const agents = [];
    for (const [agentName, role] of [['alpha', 'Write the API'], ['beta', 'Review the API']]) {
      const id = taskId(await callText(client, 'coordinator_create_agent_task', {
        humanTaskId: humans[0].id, agentName, role, todos: ['Do it'],
      }));
      agents.push({ id, agentName, role });
    }
    return { humans, agents };
  } finally {
    await conn.close();
  }
}

// "2025-03-07T14:05:09.12Z" -> "2025-03-07 14:05:09"
const descriptionTime = (rfc3339) => rfc3339.slice(0, 19).replace('T', ' ');

for (const transport of TRANSPORTS) {
  describe(`task resources over ${transport.name}`, () => {
    let board;
    let conn;
    let client;

    before(async () => {
      const dataDir = freshDataDir();
      board = await seedBoard(dataDir);
      conn = await transport.connect(dataDir);
      client = conn.client;
    }, opts);

    after(async () => {
      await conn?.close();
      await killAll();
    });

    it('lists one resource per task, agent tasks first, in byte order of URI', opts, async () => {
      const { resources, nextCursor } = await client.listResources();
      assert.equal(nextCursor, undefined);
      const uris = resources.map((r) => r.uri);
      assert.equal(resources.length, 5);
      assert.deepEqual(uris, [...uris].sort());
      assert.deepEqual(uris.slice(0, 2), board.agents.map((a) => `quorvane://task/agent/${a.agentName}/${a.id}`));
      assert.deepEqual(new Set(uris.slice(2)), new Set(board.humans.map((h) => `quorvane://task/human/${h.id}`)));
      for (const r of resources) {
        assert.deepEqual(Object.keys(r).sort(), ['description', 'mimeType', 'name', 'uri']);
        assert.equal(r.mimeType, 'application/json');
      }
    });

    it('names and describes each task and reads its current record', opts, async () => {
      const { resources } = await client.listResources();
      const byUri = new Map(resources.map((r) => [r.uri, r]));
      for (const h of board.humans) {
        const uri = `quorvane://task/human/${h.id}`;
        const { contents } = await client.readResource({ uri });
        assert.equal(contents.length, 1);
        assert.deepEqual(Object.keys(contents[0]).sort(), ['mimeType', 'text', 'uri']);
        assert.equal(contents[0].uri, uri);
        assert.equal(contents[0].mimeType, 'application/json');
        const record = parseIndented(contents[0].text);
        assert.deepEqual(Object.keys(record), ['id', 'prompt', 'createdAt', 'updatedAt', 'status']);
        assert.deepEqual([record.id, record.prompt, record.status], [h.id, h.prompt, 'pending']);

        const shown = h.prompt.length > 50 ? `${h.prompt.slice(0, 50)}...` : h.prompt;
        assert.equal(byUri.get(uri).name, `Human Task: ${shown}`);
        assert.equal(byUri.get(uri).description,
          `Human task created at ${descriptionTime(record.createdAt)} with status: pending`);
      }
      for (const a of board.agents) {
        const uri = `quorvane://task/agent/${a.agentName}/${a.id}`;
        const { contents } = await client.readResource({ uri });
        assert.equal(contents.length, 1);
        assert.equal(contents[0].uri, uri);
        assert.equal(contents[0].mimeType, 'application/json');
        const record = parseIndented(contents[0].text);
        assert.deepEqual([record.id, record.agentName, record.role, record.humanTaskId],
          [a.id, a.agentName, a.role, board.humans[0].id]);
        assert.equal(record.todos.length, 1);
        assert.equal(byUri.get(uri).name, `Agent Task: ${a.agentName} - ${a.role}`);
        assert.equal(byUri.get(uri).description,
          `Agent task for ${a.agentName} (parent: ${board.humans[0].id}) with status: pending`);
      }
    });

    it('keeps the start-up description while a read shows a later status', opts, async () => {
      const h = board.humans[2];
      const uri = `quorvane://task/human/${h.id}`;
      await callText(client, 'coordinator_update_task_status', { taskId: h.id, status: 'in_progress' });
      const { contents } = await client.readResource({ uri });
      assert.equal(parseIndented(contents[0].text).status, 'in_progress');
      const listed = (await client.listResources()).resources.find((r) => r.uri === uri);
      assert.match(listed.description, / with status: pending$/);
    });

    it('lists no task created after start-up, yet reads it, and answers a missing one', opts, async () => {
      const id = taskId(await callText(client, 'coordinator_create_human_task', { prompt: 'Late arrival' }));
      const late = `quorvane://task/human/${id}`;
      const { resources } = await client.listResources();
      assert.equal(resources.length, 5);
      assert.ok(!resources.some((r) => r.uri === late));
      const { contents } = await client.readResource({ uri: late });
      assert.deepEqual([contents[0].uri, parseIndented(contents[0].text).prompt], [late, 'Late arrival']);

      const uri = 'quorvane://task/human/00000000-0000-4000-8000-000000000000';
      await assert.rejects(client.readResource({ uri }), (err) => {
        assert.ok(err instanceof McpError, String(err));
        assert.equal(err.code, -32002);
        assert.equal(err.message, 'MCP error -32002: Resource not found');
        assert.deepEqual(err.data, { uri });
        return true;
      });
      // Lookups are exact: a registered URI in other letter case is unknown too.
      const upper = `quorvane://task/human/${board.humans[0].id.toUpperCase()}`;
      await assert.rejects(client.readResource({ uri: upper }), (err) => err.code === -32002);
    });

    it('lists the task templates and takes subscriptions', opts, async () => {
      assert.deepEqual((await client.listResourceTemplates()).resourceTemplates.map((t) => t.uriTemplate),
        ['quorvane://task/agent/{agentName}/{id}', 'quorvane://task/human/{id}']);
      const uri = `quorvane://task/human/${board.humans[0].id}`;
      assert.deepEqual(await client.subscribeResource({ uri }), {});
      assert.deepEqual(await client.unsubscribeResource({ uri }), {});
      assert.deepEqual(await client.ping(), {});
    });
  });
}

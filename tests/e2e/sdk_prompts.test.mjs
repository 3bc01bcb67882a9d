// Resource templates and prompts through the official SDK client, over both
// transports: a task created in this very session reads through its
// template, and the three workflow prompts list and fill in as a client
// that offers them as slash commands would ask for them.

import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';

import { McpError } from '@modelcontextprotocol/sdk/types.js';

import {
  TEST_TIMEOUT_MS, TRANSPORTS, UUID_SRC,
  callText, freshDataDir, killAll, parseIndented,
} from './harness.mjs';

const opts = { timeout: TEST_TIMEOUT_MS };

function taskId(text) {
  const m = new RegExp(`^Task ID: (${UUID_SRC})$`, 'm').exec(text);
  assert.ok(m, text);
  return m[1];
}

function rejectsWith(code, message) {
  return (err) => {
    assert.ok(err instanceof McpError, String(err));
    assert.equal(err.code, code);
    assert.equal(err.message, `MCP error ${code}: ${message}`);
    return true;
  };
}

for (const transport of TRANSPORTS) {
  describe(`templates and prompts over ${transport.name}`, () => {
    let conn;
    let client;

    before(async () => {
      conn = await transport.connect(freshDataDir());
      client = conn.client;
    }, opts);

    after(async () => {
      await conn?.close();
      await killAll();
    });

    it('lists the two task templates', opts, async () => {
      const { resourceTemplates, nextCursor } = await client.listResourceTemplates();
      assert.equal(nextCursor, undefined);
      assert.deepEqual(resourceTemplates.map((t) => [t.uriTemplate, t.name, t.mimeType]), [
        ['quorvane://task/agent/{agentName}/{id}', 'Agent Task', 'application/json'],
        ['quorvane://task/human/{id}', 'Human Task', 'application/json'],
      ]);
      for (const t of resourceTemplates) assert.ok(t.description.length > 0, t.uriTemplate);
    });

    it('reads tasks created in this session through the templates', opts, async () => {
      const humanId = taskId(await callText(client, 'coordinator_create_human_task', { prompt: 'Ship the beta' }));
      const agentId = taskId(await callText(client, 'coordinator_create_agent_task', {
        humanTaskId: humanId, agentName: 'release bot', role: 'Tag and publish', todos: ['Tag', 'Publish'],
      }));
      // Not in the start-up snapshot, yet readable.
      assert.deepEqual((await client.listResources()).resources, []);

      const human = (await client.readResource({ uri: `quorvane://task/human/${humanId}` })).contents;
      assert.equal(human.length, 1);
      assert.equal(human[0].uri, `quorvane://task/human/${humanId}`);
      assert.equal(human[0].mimeType, 'application/json');
      assert.deepEqual(parseIndented(human[0].text).prompt, 'Ship the beta');

      // The agent's name as the SDK's template expansion writes it, and as stored.
      for (const name of [encodeURIComponent('release bot'), 'release bot']) {
        const { contents } = await client.readResource({ uri: `quorvane://task/agent/${name}/${agentId}` });
        assert.equal(contents[0].uri, `quorvane://task/agent/release bot/${agentId}`);
        const record = parseIndented(contents[0].text);
        assert.deepEqual([record.id, record.agentName, record.todos.length], [agentId, 'release bot', 2]);
      }

      // Another agent's name does not name this task; neither does a made-up id.
      for (const uri of [`quorvane://task/agent/someone-else/${agentId}`, `quorvane://task/human/${agentId}`]) {
        await assert.rejects(client.readResource({ uri }), (err) => {
          rejectsWith(-32002, 'Resource not found')(err);
          assert.deepEqual(err.data, { uri });
          return true;
        });
      }
    });

    it('lists the three prompts with their arguments', opts, async () => {
      const { prompts, nextCursor } = await client.listPrompts();
      assert.equal(nextCursor, undefined);
      assert.deepEqual(prompts.map((p) => [p.name, p.title, p.arguments.map((a) => [a.name, a.required])]), [
        ['coordinate', 'Coordinate a request', [['request', true]]],
        ['report', 'Report progress', [['humanTaskId', false]]],
        ['work-on-my-tasks', 'Work on my tasks', [['agentName', true]]],
      ]);
      for (const p of prompts) {
        assert.ok(p.description.length > 0, p.name);
        assert.ok(p.arguments[0].description.length > 0, p.name);
      }
    });

    it('fills each prompt in from its arguments', opts, async () => {
      const cases = [
        ['coordinate', { request: 'Move the docs to the new site' },
          ['Move the docs to the new site', 'coordinator_create_human_task', 'coordinator_query_knowledge',
            'coordinator_create_agent_task']],
        ['work-on-my-tasks', { agentName: 'docs-writer' },
          ['`agentName` "docs-writer"', 'humanPromptNotes', 'quorvane://task/agent/docs-writer/',
            'resources/subscribe', 'coordinator_update_todo_status', 'coordinator_upsert_knowledge']],
        ['report', { humanTaskId: 'abc-123' }, ['`humanTaskId` "abc-123"', 'coordinator_list_agent_tasks']],
        ['report', {}, ['coordinator_list_human_tasks', 'coordinator_list_agent_tasks']],
      ];
      for (const [name, args, expected] of cases) {
        const result = await client.getPrompt({ name, arguments: args });
        assert.equal(result.messages.length, 1, name);
        assert.equal(result.messages[0].role, 'user');
        assert.equal(result.messages[0].content.type, 'text');
        for (const text of expected) assert.ok(result.messages[0].content.text.includes(text), `${name}: ${text}`);
      }
    });

    it('refuses a prompt without its required argument, or unknown, and goes on', opts, async () => {
      await assert.rejects(client.getPrompt({ name: 'coordinate', arguments: {} }),
        rejectsWith(-32602, 'missing required argument "request" for prompt "coordinate"'));
      await assert.rejects(client.getPrompt({ name: 'work-on-my-tasks' }),
        rejectsWith(-32602, 'missing required argument "agentName" for prompt "work-on-my-tasks"'));
      await assert.rejects(client.getPrompt({ name: 'standup', arguments: {} }),
        rejectsWith(-32602, 'unknown prompt "standup"'));
      assert.deepEqual(await client.ping(), {});
    });
  });
}

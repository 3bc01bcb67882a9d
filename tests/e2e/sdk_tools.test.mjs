// The official MCP TypeScript SDK client drives the real server over stdio
// and over streamable HTTP: the handshake, the tool list, and the board and
// knowledge base used the way a coordinating agent uses them.

import { after, describe, it } from 'node:test';
import assert from 'node:assert/strict';

import { CallToolResultSchema, McpError } from '@modelcontextprotocol/sdk/types.js';

import { EXPECTED_TOOLS } from './expected_tools.mjs';
import {
  STORED_TIME, TEST_TIMEOUT_MS, TRANSPORTS, UUID, UUID_SRC,
  callText, checkToolResult, freshDataDir, killAll, parseCompact, parseIndented,
} from './harness.mjs';

const opts = { timeout: TEST_TIMEOUT_MS };
// Off on a MongoDB test server without text search (tests/mongo_server): the
// knowledge search is then left out, and storing and counting still run.
const TEXT_SEARCH = !process.env.QC_E2E_NO_TEXT_SEARCH;

// Replaces the parts of a result text that change from run to run, so the
// rest can be compared whole.
function normalize(text) {
  return text
    .replace(new RegExp(UUID_SRC, 'g'), '<uuid>')
    .replace(/\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} UTC/g, '<time> UTC');
}

function idAfter(label, text) {
  const m = new RegExp(`^${label}: (${UUID_SRC})$`, 'm').exec(text);
  assert.ok(m, `no "${label}" line in:\n${text}`);
  return m[1];
}

// The JSON that follows the heading of a listing, checked for its layout.
function listing(text, heading) {
  const prefix = `${heading}\n\nTasks:\n`;
  assert.ok(text.startsWith(prefix), `expected "${heading}", got:\n${text}`);
  return parseIndented(text.slice(prefix.length));
}

async function listAgentTasks(client, args) {
  return callText(client, 'coordinator_list_agent_tasks', args);
}

async function withServer(transport, fn) {
  const conn = await transport.connect(freshDataDir());
  try {
    return await fn(conn.client);
  } finally {
    await conn.close();
  }
}

for (const transport of TRANSPORTS) {
  describe(`SDK client over ${transport.name}`, () => {
    after(killAll);

    it('initializes, pings and lists tools and resources', opts, () => withServer(transport, async (client) => {
      assert.deepEqual(client.getServerVersion(), { name: 'quorvane-coordinator-mcp', version: '1.0.0' });
      assert.deepEqual(client.getServerCapabilities(), {
        logging: {},
        prompts: {},
        resources: { listChanged: true, subscribe: true },
        tools: { listChanged: true },
      });
      // How the tools fit together: record the request, split it, report, read the notes.
      const instructions = client.getInstructions();
      for (const step of [/coordinator_create_human_task/, /coordinator_create_agent_task/, /ordered TODOs/,
        /coordinator_update_todo_status/, /prompt notes/]) {
        assert.match(instructions, step);
      }
      assert.deepEqual(await client.ping(), {});

      const tools = await client.listTools();
      assert.equal(tools.nextCursor, undefined);
      assert.deepEqual(tools.tools.map((t) => t.name), EXPECTED_TOOLS.map((t) => t.name));
      for (const [i, tool] of tools.tools.entries()) {
        assert.deepEqual(Object.keys(tool).sort(), ['annotations', 'description', 'inputSchema', 'name', 'title'], tool.name);
        assert.deepEqual(tool, EXPECTED_TOOLS[i]);
      }

      assert.deepEqual(await client.listResources(), { resources: [] });
      assert.deepEqual((await client.listResourceTemplates()).resourceTemplates.map((t) => t.uriTemplate),
        ['quorvane://task/agent/{agentName}/{id}', 'quorvane://task/human/{id}']);
    }));

    it('answers an unknown tool with JSON-RPC error -32602', opts, () => withServer(transport, async (client) => {
      await assert.rejects(client.callTool({ name: 'x', arguments: {} }), (err) => {
        assert.ok(err instanceof McpError, String(err));
        assert.equal(err.code, -32602);
        assert.equal(err.message, 'MCP error -32602: unknown tool "x"');
        return true;
      });
      // The session goes on.
      assert.deepEqual(await client.ping(), {});
    }));

    it('refuses arguments given as a list, except for the human-task listing', opts,
      () => withServer(transport, async (client) => {
        for (const { name } of EXPECTED_TOOLS) {
          const result = await client.request(
            { method: 'tools/call', params: { name, arguments: [1] } }, CallToolResultSchema);
          if (name === 'coordinator_list_human_tasks') {
            assert.equal(checkToolResult(result, false), '✓ Retrieved 0 human tasks\n\nTasks:\nnull');
          } else {
            const text = checkToolResult(result, true);
            assert.match(text, /^❌ Error: failed to extract arguments: arguments must be a valid JSON object: ./, name);
          }
        }
        // Absent arguments reach the tool as an empty map.
        assert.equal(
          await callText(client, 'coordinator_create_human_task', undefined, { expectError: true }),
          '❌ Error: prompt parameter is required and must be a non-empty string');
      }));

    it('runs a board from human task to completed agent task, then clears it', opts,
      () => withServer(transport, async (client) => {
        const prompt = 'Add a login page with SSO <and> MFA & audit';
        const created = await callText(client, 'coordinator_create_human_task', { prompt });
        assert.equal(normalize(created),
          '✓ Human task created successfully\n\nTask ID: <uuid>\nCreated: <time> UTC\nStatus: pending\n\n' +
          `Prompt: ${prompt}`);
        const humanId = idAfter('Task ID', created);

        const agentText = await callText(client, 'coordinator_create_agent_task', {
          humanTaskId: humanId,
          agentName: 'api-dev',
          role: 'Build the endpoint',
          contextSummary: 'Reuse the existing router.',
          filesModified: ['api/routes.go', 7, 'api/routes_test.go'],
          todos: [
            'Write the handler',
            {
              description: 'Add the test',
              filePath: 'api/routes_test.go',
              functionName: 'TestLogin',
              contextHint: 'One case per status code.',
              notes: 'kept, never shown',
            },
            'Wire the route',
          ],
        });
        assert.equal(normalize(agentText),
          '✓ Agent task created successfully\n\n' +
          'Task ID: <uuid>\nAgent: api-dev\nRole: Build the endpoint\nParent Task: <uuid>\n' +
          'Created: <time> UTC\nStatus: pending\n' +
          '\nContext Summary: Reuse the existing router.\n' +
          '\nFiles to Modify: [api/routes.go  api/routes_test.go]\n' +
          '\nTODOs:\n' +
          '  1. Write the handler\n' +
          '  2. Add the test (File: api/routes_test.go) (Function: TestLogin)\n' +
          '     Hint: One case per status code.\n' +
          '  3. Wire the route\n');
        const agentId = idAfter('Task ID', agentText);
        assert.equal(idAfter('Parent Task', agentText), humanId);

        // The TODO ids are only to be had from a listing.
        const [task] = listing(await listAgentTasks(client, { humanTaskId: humanId }),
          `✓ Retrieved 1 agent tasks (filtered by humanTaskId: ${humanId})`);
        assert.deepEqual(Object.keys(task), [
          'id', 'humanTaskId', 'agentName', 'role', 'todos', 'createdAt', 'updatedAt', 'status',
          'contextSummary', 'filesModified']);
        assert.equal(task.id, agentId);
        assert.equal(task.status, 'pending');
        assert.deepEqual(task.filesModified, ['api/routes.go', '', 'api/routes_test.go']);
        assert.match(task.createdAt, STORED_TIME);
        assert.equal(task.updatedAt, task.createdAt);
        assert.deepEqual(task.todos.map((t) => Object.keys(t)), [
          ['id', 'description', 'status', 'createdAt'],
          ['id', 'description', 'status', 'createdAt', 'notes', 'filePath', 'functionName', 'contextHint'],
          ['id', 'description', 'status', 'createdAt'],
        ]);
        for (const todo of task.todos) {
          assert.match(todo.id, UUID);
          assert.equal(todo.status, 'pending');
          assert.equal(todo.createdAt, task.createdAt);
        }

        for (const [i, todo] of task.todos.entries()) {
          const notes = i === 0 ? { notes: 'handler done' } : {};
          const text = await callText(client, 'coordinator_update_todo_status',
            { agentTaskId: agentId, todoId: todo.id, status: 'completed', ...notes });
          assert.equal(text,
            `✓ TODO status updated successfully\n\nAgent Task ID: ${agentId}\nTODO ID: ${todo.id}\n` +
            `New Status: completed${i === 0 ? '\nNotes: handler done' : ''}`);
          if (i < task.todos.length - 1) {
            const [now] = listing(await listAgentTasks(client, { agentName: 'api-dev' }),
              '✓ Retrieved 1 agent tasks (filtered by agentName: api-dev)');
            assert.equal(now.status, 'pending', `after TODO ${i + 1}`);
          }
        }

        const [done] = listing(await listAgentTasks(client, {}), '✓ Retrieved 1 agent tasks');
        assert.equal(done.status, 'completed');
        assert.equal(done.notes, 'All TODO items completed');
        assert.deepEqual(done.todos.map((t) => t.status), ['completed', 'completed', 'completed']);
        assert.equal(done.todos[0].notes, 'handler done');
        for (const todo of done.todos) assert.match(todo.completedAt, STORED_TIME);

        const humans = await callText(client, 'coordinator_list_human_tasks', {});
        assert.ok(humans.includes('SSO \\u003cand\\u003e MFA \\u0026 audit'), humans);
        const [human] = listing(humans, '✓ Retrieved 1 human tasks');
        assert.deepEqual(Object.keys(human), ['id', 'prompt', 'createdAt', 'updatedAt', 'status']);
        assert.deepEqual([human.id, human.prompt, human.status], [humanId, prompt, 'pending']);

        assert.equal(
          await callText(client, 'coordinator_clear_task_board', { confirm: 'true' }, { expectError: true }),
          '❌ Error: Confirmation required: set confirm=true to clear all tasks');
        const cleared = await callText(client, 'coordinator_clear_task_board', { confirm: true });
        const head = '✓ Task board cleared successfully\n\n';
        assert.ok(cleared.startsWith(head), cleared);
        const result = parseIndented(cleared.slice(head.length));
        assert.deepEqual(Object.keys(result), ['humanTasksDeleted', 'agentTasksDeleted', 'clearedAt']);
        assert.deepEqual([result.humanTasksDeleted, result.agentTasksDeleted], [1, 1]);
        assert.match(result.clearedAt, /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{1,9})?(Z|[+-]\d{2}:\d{2})$/);

        assert.equal(await callText(client, 'coordinator_list_human_tasks', {}),
          '✓ Retrieved 0 human tasks\n\nTasks:\nnull');
        assert.equal(await listAgentTasks(client, {}), '✓ Retrieved 0 agent tasks\n\nTasks:\nnull');
      }));

    it('stores, finds and ranks knowledge', opts, (t) => withServer(transport, async (client) => {
      assert.equal(await callText(client, 'coordinator_get_popular_collections', {}), 'null');
      if (TEXT_SEARCH) {
        assert.equal(await callText(client, 'coordinator_query_knowledge', { collection: 'adr', query: 'PostgreSQL' }),
          '[]');
      }

      const stored = [];
      for (const [collection, text, metadata] of [
        ['adr', 'Use PostgreSQL 15 & pgbouncer for <billing>', { taskId: 'T-1', agentName: 'api-dev' }],
        ['adr', 'Prefer REST over gRPC for public APIs', undefined],
        ['notes', 'The staging cluster restarts nightly', undefined],
      ]) {
        const answer = await callText(client, 'coordinator_upsert_knowledge', { collection, text, metadata });
        assert.equal(normalize(answer),
          `✓ Knowledge stored successfully\n\nID: <uuid>\nCollection: ${collection}\nCreated: <time> UTC`);
        stored.push(idAfter('ID', answer));
      }

      if (TEXT_SEARCH) {
        const raw = await callText(client, 'coordinator_query_knowledge',
          { collection: 'adr', query: 'PostgreSQL', limit: 5 });
        assert.ok(raw.includes('"text":"Use PostgreSQL 15 \\u0026 pgbouncer for \\u003cbilling\\u003e"'), raw);
        assert.ok(raw.includes('"metadata":{"agentName":"api-dev","taskId":"T-1"}'), raw);
        const hits = parseCompact(raw);
        assert.ok(hits.length >= 1, raw);
        const [best] = hits;
        assert.deepEqual(Object.keys(best), ['id', 'collection', 'text', 'metadata', 'createdAt', 'score']);
        assert.equal(best.id, stored[0]);
        assert.match(best.createdAt, /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z$/);
        assert.ok(typeof best.score === 'number' && best.score > 0, raw);
        for (const hit of hits) assert.equal(hit.collection, 'adr');
      } else {
        t.diagnostic('knowledge search left out: the MongoDB test server has no text search');
      }

      assert.equal(await callText(client, 'coordinator_get_popular_collections', {}),
        '[{"collection":"adr","count":2},{"collection":"notes","count":1}]');
      assert.equal(await callText(client, 'coordinator_get_popular_collections', { limit: 1 }),
        '[{"collection":"adr","count":2}]');
    }));

    it('adds, updates and clears prompt notes on a task and on a TODO', opts,
      () => withServer(transport, async (client) => {
        const humanId = idAfter('Task ID',
          await callText(client, 'coordinator_create_human_task', { prompt: 'Harden the login' }));
        const agentId = idAfter('Task ID', await callText(client, 'coordinator_create_agent_task', {
          humanTaskId: humanId, agentName: 'sec', role: 'Review', todos: ['Read the code', 'Write findings'],
        }));
        const read = async () => {
          const [task] = listing(await listAgentTasks(client, { agentName: 'sec' }),
            '✓ Retrieved 1 agent tasks (filtered by agentName: sec)');
          return task;
        };
        const noteKeys = (o) => Object.keys(o).filter((k) => k.startsWith('humanPromptNotes'));
        const [todoA, todoB] = (await read()).todos.map((t) => t.id);

        // Task level.
        assert.equal(await callText(client, 'coordinator_add_task_prompt_notes', {
          agentTaskId: agentId, promptNotes: "Don't touch <script>alert(1)</script>**auth**",
        }), `✓ Added prompt notes to task ${agentId}`);
        let task = await read();
        assert.equal(task.humanPromptNotes, 'Don&#39;t touch **auth**');
        assert.match(task.humanPromptNotesAddedAt, STORED_TIME);
        assert.equal(task.humanPromptNotesUpdatedAt, task.humanPromptNotesAddedAt);
        const addedAt = task.humanPromptNotesAddedAt;

        assert.equal(await callText(client, 'coordinator_update_task_prompt_notes', {
          agentTaskId: agentId, promptNotes: 'Use <b class="x">bold</b> & <i>care</i>',
        }), `✓ Updated prompt notes for task ${agentId}`);
        task = await read();
        assert.equal(task.humanPromptNotes, 'Use <b>bold</b> &amp; <i>care</i>');
        assert.equal(task.humanPromptNotesAddedAt, addedAt);
        assert.ok(Date.parse(task.humanPromptNotesUpdatedAt) >= Date.parse(addedAt));
        assert.deepEqual(task.todos.map(noteKeys), [[], []]);

        assert.equal(await callText(client, 'coordinator_clear_task_prompt_notes', {
          agentTaskId: agentId, promptNotes: 'disregarded',
        }), `✓ Cleared prompt notes from task ${agentId}`);
        assert.deepEqual(noteKeys(await read()), []);

        // TODO level, on the second item; the first is left alone.
        assert.equal(await callText(client, 'coordinator_add_todo_prompt_notes', {
          agentTaskId: agentId, todoId: todoB, promptNotes: 'Cite the CVE',
        }), `✓ Added prompt notes to TODO ${todoB} in task ${agentId}`);
        task = await read();
        assert.equal(task.todos[1].humanPromptNotes, 'Cite the CVE');
        assert.equal(task.todos[1].humanPromptNotesUpdatedAt, task.todos[1].humanPromptNotesAddedAt);
        assert.deepEqual(noteKeys(task.todos[0]), []);
        assert.deepEqual(noteKeys(task), []);

        assert.equal(await callText(client, 'coordinator_update_todo_prompt_notes', {
          agentTaskId: agentId, todoId: todoB, promptNotes: 'Cite the CVE and the fix',
        }), `✓ Updated prompt notes for TODO ${todoB} in task ${agentId}`);
        task = await read();
        assert.equal(task.todos[1].humanPromptNotes, 'Cite the CVE and the fix');
        assert.match(task.todos[1].humanPromptNotesAddedAt, STORED_TIME);

        assert.equal(await callText(client, 'coordinator_clear_todo_prompt_notes', {
          agentTaskId: agentId, todoId: todoB,
        }), `✓ Cleared prompt notes from TODO ${todoB} in task ${agentId}`);
        assert.deepEqual(noteKeys((await read()).todos[1]), []);

        // Updating notes that were never added leaves no added time.
        assert.equal(await callText(client, 'coordinator_update_todo_prompt_notes', {
          agentTaskId: agentId, todoId: todoA, promptNotes: 'Start with the session code',
        }), `✓ Updated prompt notes for TODO ${todoA} in task ${agentId}`);
        assert.deepEqual(noteKeys((await read()).todos[0]), ['humanPromptNotes', 'humanPromptNotesUpdatedAt']);

        // Failures name their cause.
        assert.equal(await callText(client, 'coordinator_add_task_prompt_notes',
          { agentTaskId: humanId, promptNotes: 'x' }, { expectError: true }),
        `❌ Error: Failed to add prompt notes: agent task with ID ${humanId} not found`);
        assert.equal(await callText(client, 'coordinator_add_todo_prompt_notes',
          { agentTaskId: agentId, todoId: 'nope', promptNotes: 'x'.repeat(5001) }, { expectError: true }),
        '❌ Error: Validation error: prompt notes exceed maximum length of 5000 characters');
      }));
  });
}

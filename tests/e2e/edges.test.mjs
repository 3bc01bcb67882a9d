// Client input at the edges, against the real binary: strings a sender's
// encoder got wrong are read as U+FFFD and served, on stdio and over HTTP;
// stored names go into resource URIs as they are, and every URI listed reads
// back, from a fresh start of the binary.

import { after, describe, it } from 'node:test';
import assert from 'node:assert/strict';

import {
  TEST_TIMEOUT_MS, UUID_SRC, RawServer,
  callText, connectStdio, freshDataDir, httpRequest, killAll, parseIndented, serverEnv, startHttpServer,
} from './harness.mjs';

const opts = { timeout: TEST_TIMEOUT_MS };
const FFFD = '\uFFFD';

// The prompt of each call as it goes on the wire inside the JSON string
// (escapes as text, raw bytes as bytes), and as it must be stored.
const BAD_STRINGS = [
  { label: 'a lone high surrogate (an emoji cut by String.slice)', wire: 'cut emoji \\ud83d', stored: `cut emoji ${FFFD}` },
  { label: 'a lone low surrogate', wire: '\\ude00 low alone', stored: `${FFFD} low alone` },
  { label: 'a reversed pair', wire: 'reversed \\ude00\\ud83d', stored: `reversed ${FFFD}${FFFD}` },
  { label: 'a raw 0xff byte', wire: Buffer.from([0x72, 0x61, 0x77, 0x20, 0xff]), stored: `raw ${FFFD}` },
  { label: 'an overlong "/"', wire: Buffer.from([0x6f, 0x76, 0x65, 0x72, 0x20, 0xc0, 0xaf]), stored: `over ${FFFD}${FFFD}` },
  { label: 'a valid pair', wire: 'emoji \\ud83d\\ude00', stored: 'emoji \u{1F600}' },
];

function createCall(id, wire) {
  return Buffer.concat([
    Buffer.from(`{"jsonrpc":"2.0","id":${id},"method":"tools/call","params":{"name":"coordinator_create_human_task",`
      + '"arguments":{"prompt":"'),
    Buffer.isBuffer(wire) ? wire : Buffer.from(wire),
    Buffer.from('"}}}'),
  ]);
}

function storedPrompts(listText) {
  const marker = '\n\nTasks:\n';
  assert.ok(listText.includes(marker), listText);
  return parseIndented(listText.slice(listText.indexOf(marker) + marker.length)).map((t) => t.prompt);
}

function assertCreated(reply, label) {
  assert.equal(reply.error, undefined, `${label}: ${JSON.stringify(reply)}`);
  assert.equal(reply.result.isError, undefined, `${label}: ${JSON.stringify(reply)}`);
  assert.match(reply.result.content[0].text, /^✓ Human task created successfully/, label);
}

describe('strings a sender got wrong', () => {
  after(killAll);

  it('are stored with U+FFFD over stdio, and the session goes on', opts, async () => {
    const server = new RawServer(serverEnv(freshDataDir()));
    await server.initialize();
    let id = 100;
    for (const c of BAD_STRINGS) {
      const callId = ++id;
      server.child.stdin.write(Buffer.concat([createCall(callId, c.wire), Buffer.from('\n')]));
      let reply;
      do reply = JSON.parse(await server.nextLine()); while (reply.id !== callId);
      assertCreated(reply, c.label);
      assert.deepEqual((await server.request('ping')).result, {}, c.label);
    }
    const list = await server.request('tools/call', { name: 'coordinator_list_human_tasks', arguments: {} });
    assert.deepEqual(storedPrompts(list.result.content[0].text), BAD_STRINGS.map((c) => c.stored));
    server.closeStdin();
    assert.deepEqual(await server.waitExit(), { code: 0, signal: null });
  });

  it('are stored with U+FFFD over HTTP, and the session goes on', opts, async () => {
    const { base } = await startHttpServer(freshDataDir());
    const headers = { 'Content-Type': 'application/json', Accept: 'application/json, text/event-stream' };
    const init = await httpRequest(`${base}/mcp`, {
      method: 'POST',
      headers,
      body: JSON.stringify({
        jsonrpc: '2.0', id: 1, method: 'initialize',
        params: { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'edges', version: '1' } },
      }),
    });
    assert.equal(init.status, 200, init.body);
    const session = { ...headers, 'Mcp-Session-Id': init.headers['mcp-session-id'], 'Mcp-Protocol-Version': '2025-06-18' };
    const post = (body) => httpRequest(`${base}/mcp`, { method: 'POST', headers: session, body });
    assert.equal((await post('{"jsonrpc":"2.0","method":"notifications/initialized"}')).status, 202);

    let id = 100;
    for (const c of BAD_STRINGS) {
      const res = await post(createCall(++id, c.wire));
      assert.equal(res.status, 200, `${c.label}: ${res.status} ${res.body}`);
      assertCreated(JSON.parse(res.body), c.label);
    }
    const list = await post(JSON.stringify({
      jsonrpc: '2.0', id: 2, method: 'tools/call', params: { name: 'coordinator_list_human_tasks', arguments: {} },
    }));
    assert.equal(list.status, 200, list.body);
    assert.deepEqual(storedPrompts(JSON.parse(list.body).result.content[0].text), BAD_STRINGS.map((c) => c.stored));
  });
});

// Every name the tools accept, each a character the old URI check refused or
// one a URI parser treats specially. (An empty name cannot be created through
// the tools; the resource tests in C++ cover it.)
const AGENT_NAMES = [
  { name: 'Backend Dev', segment: 'Backend Dev' },
  { name: 'team/lead', segment: 'team/lead' },
  { name: 'who?', segment: 'who?' },
  { name: 'c#', segment: 'c#' },
  { name: 'café 日本', segment: 'café 日本' },
  { name: '%41', segment: '%41' },
  { name: '%zz', segment: '%25zz' },
  { name: 'tab\there', segment: 'tab%09here' },
];

describe('resource URIs from stored names', () => {
  after(killAll);

  it('are listed as stored (escaped only where they would not parse) and read back byte for byte', opts, async () => {
    const dataDir = freshDataDir();
    const seeded = [];
    {
      const conn = await connectStdio(dataDir);
      try {
        const human = await callText(conn.client, 'coordinator_create_human_task', { prompt: 'names' });
        const humanTaskId = new RegExp(`^Task ID: (${UUID_SRC})$`, 'm').exec(human)[1];
        for (const { name, segment } of AGENT_NAMES) {
          const text = await callText(conn.client, 'coordinator_create_agent_task', {
            humanTaskId, agentName: name, role: 'r', todos: ['t'],
          });
          const id = new RegExp(`^Task ID: (${UUID_SRC})$`, 'm').exec(text)[1];
          seeded.push({ name, uri: `quorvane://task/agent/${segment}/${id}` });
        }
      } finally {
        await conn.close();
      }
    }

    // A fresh start registers the board as it is now.
    const conn = await connectStdio(dataDir);
    try {
      const { resources } = await conn.client.listResources();
      const listed = resources.map((r) => r.uri).filter((u) => u.startsWith('quorvane://task/agent/'));
      assert.deepEqual(new Set(listed), new Set(seeded.map((s) => s.uri)));
      for (const { name, uri } of seeded) {
        const { contents } = await conn.client.readResource({ uri });
        assert.equal(contents.length, 1, uri);
        assert.equal(contents[0].uri, uri);
        assert.equal(parseIndented(contents[0].text).agentName, name, uri);
      }
    } finally {
      await conn.close();
    }
  });
});

describe('prompt notes with a "<" that no ">" ends', () => {
  after(killAll);

  it('are stored whole, escaped, and read back through the agent task listing', opts, async () => {
    const conn = await connectStdio(freshDataDir());
    try {
      const { client } = conn;
      const human = await callText(client, 'coordinator_create_human_task', { prompt: 'notes' });
      const humanTaskId = new RegExp(`^Task ID: (${UUID_SRC})$`, 'm').exec(human)[1];
      const agent = await callText(client, 'coordinator_create_agent_task', {
        humanTaskId, agentName: 'sorter', role: 'r', todos: ['t'],
      });
      const agentTaskId = new RegExp(`^Task ID: (${UUID_SRC})$`, 'm').exec(agent)[1];
      const notes = 'Loop while i<n.\n\nThen sort what is left.\n\nReturn the sorted list.';
      await callText(client, 'coordinator_add_task_prompt_notes', { agentTaskId, promptNotes: notes });
      const listed = await callText(client, 'coordinator_list_agent_tasks', { agentName: 'sorter' });
      const [task] = parseIndented(listed.slice(listed.indexOf('\n\nTasks:\n') + 9));
      assert.equal(task.humanPromptNotes, notes.replace('<', '&lt;'));
    } finally {
      await conn.close();
    }
  });
});

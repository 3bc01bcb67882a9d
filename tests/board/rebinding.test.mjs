// A page that a name of its own led to this server (DNS rebinding: the
// name first resolved to the attacker, then to 127.0.0.1) talks to the
// board from a loopback address, and its same-origin reads carry no
// Origin. What gives it away is the Host it sends; without a token the
// board answers such a request with 403 and reads nothing.

import assert from 'node:assert/strict';
import { after, describe, test } from 'node:test';

import { CSP, EventStream, api, freshDataDir, killAll, startBoard } from './board_harness.mjs';

after(killAll);

const SECRET = 'the launch plan nobody outside may read';

// Every kind of thing the board serves: its files, the redirect to them,
// each read of the API, and the event stream.
const READS = [
  '/board', '/board/', '/board/index.html', '/board/board.js', '/board/board.css', '/board/icon.svg',
  '/board/api/human-tasks', '/board/api/human-tasks?limit=200', '/board/api/agent-tasks/x',
  '/board/api/board', '/board/api/board?q=launch', '/board/api/tasks/x/history',
  '/board/api/knowledge/collections', '/board/api/knowledge/search?collection=plans&query=',
  '/board/api/events',
];

describe('a foreign Host', () => {
  test('without a token, reads nothing of the board: API, event stream and files', async () => {
    const { server, base, port } = await startBoard(freshDataDir(), { MCP_ALLOWED_ORIGINS: 'https://ops.example' });
    try {
      assert.equal((await api(base, 'POST', '/board/api/human-tasks', { body: { prompt: SECRET } })).status, 201);

      for (const host of [`evil.example:${port}`, 'evil.example', `localhost.evil.example:${port}`]) {
        for (const path of READS) {
          const res = await api(base, 'GET', path, { headers: { Host: host } });
          assert.equal(res.status, 403, `${host} ${path}`);
          assert.deepEqual(res.json, { error: 'Forbidden: host not allowed' }, `${host} ${path}`);
          assert.equal(res.headers['content-security-policy'], CSP);
          assert.equal(res.headers.location, undefined);
        }
        const write = await api(base, 'POST', '/board/api/human-tasks',
          { body: { prompt: 'planted' }, headers: { Host: host } });
        assert.equal(write.status, 403);
      }

      // The stream, read as a browser's EventSource would: refused at once.
      const stream = await new EventStream(`${base}/board/api/events`, { Host: `evil.example:${port}` }).opened;
      assert.equal(stream.status, 403);
      stream.close();
      assert.deepEqual(stream.events, []);

      // This machine's names and a listed origin's host are served; nothing
      // was planted.
      for (const host of [`localhost:${port}`, `127.0.0.1:${port}`, `[::1]:${port}`, 'ops.example']) {
        const res = await api(base, 'GET', '/board/api/human-tasks', { headers: { Host: host } });
        assert.equal(res.status, 200, host);
        assert.deepEqual(res.json.items.map((i) => i.humanTask.prompt), [SECRET], host);
      }
      // Only the board has this rule: /health answers any name.
      assert.equal((await api(base, 'GET', '/health', { headers: { Host: `evil.example:${port}` } })).status, 200);
    } finally {
      server.kill();
    }
  });

  test('with a token, the token decides whatever the name (a rebinding page has neither it nor the cookie)', async () => {
    const { server, base, port } = await startBoard(freshDataDir(), { MCP_AUTH_TOKEN: 's3cret' });
    try {
      const host = `board.example:${port}`;
      assert.equal((await api(base, 'GET', '/board/api/human-tasks', { headers: { Host: host } })).status, 401);
      const served = await api(base, 'GET', '/board/api/human-tasks',
        { headers: { Host: host, Authorization: 'Bearer s3cret' } });
      assert.equal(served.status, 200);
    } finally {
      server.kill();
    }
  });
});

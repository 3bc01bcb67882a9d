// The MCP Inspector CLI, a client people use to try a server, against the
// real binary over stdio and HTTP: tools/list, a tool call, resources/list and
// resources/read. Each CLI run is one whole client session (connect,
// initialize, one request, close), so the board lives on in the data folder
// between runs and the task created by the call is a resource of the next
// server. The Inspector needs Node 22; it runs on the node package's binary,
// while this suite runs on the system's Node.

import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { EXPECTED_TOOLS } from '../e2e/expected_tools.mjs';
import {
  TEST_TIMEOUT_MS, UUID_SRC, WAIT_MS, freshDataDir, killAll, parseIndented, serverBinary, startHttpServer,
} from '../e2e/harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const NODE22 = path.join(here, 'node_modules/node/bin/node');
const INSPECTOR = path.join(here, 'node_modules/@modelcontextprotocol/inspector/clients/launcher/build/index.js');
const TOKEN = 'inspector-test-token';

after(killAll);

// One Inspector CLI run; its standard output parsed as JSON. The Inspector
// keeps a catalog under HOME, so it gets a home of its own.
function inspector(home, args) {
  return new Promise((resolve, reject) => {
    execFile(NODE22, [INSPECTOR, '--cli', ...args], {
      env: { PATH: process.env.PATH ?? '/usr/bin:/bin', HOME: home },
      timeout: WAIT_MS * 4,
      maxBuffer: 16 << 20,
    }, (err, stdout, stderr) => {
      if (err) {
        reject(new Error(`inspector ${args.join(' ')} failed (${err.code ?? err.signal}):\n${stdout}\n${stderr}`));
        return;
      }
      try {
        resolve(JSON.parse(stdout));
      } catch {
        reject(new Error(`inspector ${args.join(' ')} printed no JSON:\n${stdout}\n${stderr}`));
      }
    });
  });
}

// The same four steps through whichever way the Inspector reaches a server:
// `connect()` starts one if need be and gives the CLI `options` and the
// `target` (last, after the method's own options: the command or URL).
// Resources are the tasks that exist when a server starts, so the resource
// steps go to a server started after the tool call.
async function exercise(home, connect) {
  let server = await connect();
  const run = (method) => inspector(home, [...server.options, ...method, ...server.target]);
  const listed = await run(['--method', 'tools/list']);
  assert.deepEqual(listed.tools.map((t) => t.name), EXPECTED_TOOLS.map((t) => t.name));
  const create = listed.tools.find((t) => t.name === 'coordinator_create_human_task');
  assert.deepEqual(create.inputSchema, EXPECTED_TOOLS.find((t) => t.name === create.name).inputSchema);

  const prompt = 'Ship the installer';
  const called = await run([
    '--method', 'tools/call', '--tool-name', 'coordinator_create_human_task', '--tool-arg', `prompt=${prompt}`,
  ]);
  assert.equal(called.isError, undefined, JSON.stringify(called));
  const m = new RegExp(`^Task ID: (${UUID_SRC})$`, 'm').exec(called.content[0].text);
  assert.ok(m, called.content[0].text);
  const uri = `quorvane://task/human/${m[1]}`;

  await server.close();
  server = await connect();
  const resources = await run(['--method', 'resources/list']);
  assert.ok(resources.resources.some((r) => r.uri === uri), JSON.stringify(resources));

  const read = await run(['--method', 'resources/read', '--uri', uri]);
  assert.equal(read.contents.length, 1);
  assert.equal(read.contents[0].uri, uri);
  assert.equal(read.contents[0].mimeType, 'application/json');
  const record = parseIndented(read.contents[0].text);
  assert.equal(record.id, m[1]);
  assert.equal(record.prompt, prompt);
  await server.close();
}

test('the Inspector CLI over stdio', { timeout: TEST_TIMEOUT_MS * 4 }, async () => {
  assert.ok(fs.existsSync(NODE22), 'tests/clients/node_modules is missing: run scripts/setup');
  const dataDir = freshDataDir();
  // The Inspector starts a server for each run. As a client configuration
  // copied from another server would, it passes --stdio; the server ignores it.
  await exercise(dataDir, async () => ({
    options: ['-e', `COORDINATOR_DATA_DIR=${dataDir}`, '--transport', 'stdio'],
    target: ['--', serverBinary(), '--stdio'],
    close: async () => {},
  }));
});

test('the Inspector CLI over HTTP with a bearer token', { timeout: TEST_TIMEOUT_MS * 4 }, async () => {
  const dataDir = freshDataDir();
  await exercise(dataDir, async () => {
    const { server, base } = await startHttpServer(dataDir, { MCP_AUTH_TOKEN: TOKEN });
    return {
      options: ['--transport', 'http', '--header', `Authorization: Bearer ${TOKEN}`],
      target: ['--', `${base}/mcp`],
      close: async () => {
        server.kill();
        await server.exited;
      },
    };
  });
});

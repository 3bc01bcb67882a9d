// Six heavy reads at once over a board of multi-MiB records: three pages of
// 200 human tasks and three knowledge searches. Each answer stays within
// the board's 4 MiB bound and the server's peak memory (VmHWM, from
// /proc) stays under a stated bound, far below the hundreds of MiB that
// answers holding every record would take. A bounded run, no timing.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import { after, test } from 'node:test';

import { Agent, api, freshDataDir, killAll, startBoard } from './board_harness.mjs';

after(killAll);

const MiB = 1024 * 1024;
const RECORD_BYTES = 2 * MiB;
const RECORDS = 16;           // of each kind: 32 MiB of human tasks, 32 MiB of knowledge
const ANSWER_BOUND = 4 * MiB; // README, "The board"
const ROUNDS = 3;
// What six concurrent reads may add to the server's memory: a few records
// and a few answers each, with room for the allocator and SQLite's caches.
const PEAK_GROWTH_BOUND = 160 * MiB;

function statusKiB(pid, field) {
  const m = new RegExp(`^${field}:\\s+(\\d+) kB$`, 'm').exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));
  assert.ok(m, `${field} in /proc/${pid}/status`);
  return Number(m[1]) * 1024;
}

function bigText(tag) {
  const words = `${tag} lorem ipsum dolor sit amet consectetur `;
  return words.repeat(Math.ceil(RECORD_BYTES / words.length)).slice(0, RECORD_BYTES);
}

test('six concurrent heavy reads keep answers and memory bounded', async () => {
  const dir = freshDataDir();
  const { server, base } = await startBoard(dir);
  // The records are written by another process on the same store, so the
  // board's own memory is touched by the reads alone.
  const agent = await Agent.start(dir);
  try {
    for (let i = 0; i < RECORDS; i++) {
      await agent.humanTask(bigText(`task${i}`));
      await agent.call('coordinator_upsert_knowledge', { collection: 'big', text: bigText(`entry${i}`) });
    }
    agent.stop();

    const pid = server.child.pid;
    const before = statusKiB(pid, 'VmRSS');
    const reads = [
      '/board/api/human-tasks?limit=200',
      '/board/api/human-tasks?limit=200',
      '/board/api/human-tasks?limit=200',
      '/board/api/knowledge/search?collection=big&query=lorem&limit=200',
      '/board/api/knowledge/search?collection=big&query=ipsum&limit=200',
      '/board/api/knowledge/search?collection=big&query=&limit=200',
    ];
    for (let round = 0; round < ROUNDS; round++) {
      const answers = await Promise.all(reads.map((path) => api(base, 'GET', path)));
      for (const [i, res] of answers.entries()) {
        assert.equal(res.status, 200, reads[i]);
        assert.ok(Buffer.byteLength(res.body) <= ANSWER_BOUND, `${reads[i]}: ${res.body.length} bytes`);
        const list = res.json.items ?? res.json.results;
        assert.ok(list.length >= 1 && list.length < RECORDS, `${reads[i]}: ${list.length} records`);
      }
      // A page that stopped early says where to go on.
      assert.equal(answers[0].json.more, true);
      assert.equal(answers[0].json.next, answers[0].json.items.at(-1).humanTask.id);
    }
    const peak = statusKiB(pid, 'VmHWM');
    const growth = peak - before;
    console.log(`board RSS before ${(before / MiB).toFixed(1)} MiB, peak ${(peak / MiB).toFixed(1)} MiB`);
    assert.ok(growth < PEAK_GROWTH_BOUND,
      `peak grew by ${(growth / MiB).toFixed(1)} MiB, more than ${PEAK_GROWTH_BOUND / MiB} MiB`);
  } finally {
    agent.stop();
    server.kill();
  }
});

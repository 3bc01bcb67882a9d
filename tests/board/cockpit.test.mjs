// The board as the human's cockpit, in Debian's headless Chromium against the
// real binary, with agents writing from another process: who is stuck is
// on the first screen, the whole board is searchable, notes are edited
// safely, cards act through the same store calls as the tools, live
// changes keep focus, and the accessibility tree names everything.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { Agent, api, freshDataDir, killAll, openBrowser, startBoard } from './board_harness.mjs';

const UI_WAIT = 15_000;

let browser;
let page;
let base;
let agent;
let server;
const ids = {};
const dialogs = [];

// Stands in for the browser's notifications, which a headless browser
// cannot show: every notice is recorded, permission is granted.
function fakeNotifications() {
  window.shownNotices = [];
  class FakeNotification extends EventTarget {
    constructor(title, options) { super(); window.shownNotices.push({ title, body: options && options.body }); }
    static requestPermission() { return Promise.resolve('granted'); }
  }
  FakeNotification.permission = 'granted';
  window.Notification = FakeNotification;
}

const todosOf = async (id) => (await api(base, 'GET', `/board/api/agent-tasks/${id}`)).json.todos;

// A working morning: one request being worked on with one agent blocked
// and one that never started, a request its author marked completed too
// early, and an old ticket far below the first page.
async function seed() {
  ids.ticket = await agent.humanTask('Fix ticket QC-8812: the CSV export drops the last row');
  ids.dee = await agent.agentTask(ids.ticket, 'dee', 'backend', [{ description: 'Reproduce with a 3-row file' }]);
  for (let i = 0; i < 25; i++) await agent.humanTask(`Routine request ${i}`);
  ids.billing = await agent.humanTask('Migrate the billing tables');
  ids.eve = await agent.agentTask(ids.billing, 'eve', 'dba', [{ description: 'Write the migration' }]);
  ids.fay = await agent.agentTask(ids.billing, 'fay', 'qa', [{ description: 'Check the totals' }]);
  await agent.call('coordinator_update_task_status', { taskId: ids.billing, status: 'completed' });

  ids.exportReq = await agent.humanTask('Stream rows from the export endpoint instead of building the file in memory');
  ids.ada = await agent.agentTask(ids.exportReq, 'ada', 'backend', [
    { description: 'Stream rows to the client' },
    { description: 'Add paging to the query' },
    { description: 'Load test with 1M rows' },
  ], { contextSummary: 'Use the cursor API of the driver.' });
  ids.bo = await agent.agentTask(ids.exportReq, 'bo', 'frontend', [{ description: 'Progress bar for downloads' }]);
  ids.cy = await agent.agentTask(ids.exportReq, 'cy', 'docs', [{ description: 'Document the streaming format' }]);
  const t = await todosOf(ids.ada);
  ids.adaTodos = t.map((x) => x.id);
  await agent.call('coordinator_update_task_status', { taskId: ids.ada, status: 'in_progress' });
  await agent.call('coordinator_update_todo_status', { agentTaskId: ids.ada, todoId: t[0].id, status: 'in_progress' });
  await agent.call('coordinator_update_task_status', { taskId: ids.bo, status: 'blocked',
    notes: 'Waiting for **staging** credentials' });
}

before(async () => {
  const dir = freshDataDir();
  ({ server, base } = await startBoard(dir));
  agent = await Agent.start(dir);
  await seed();
  browser = await openBrowser({ initScript: fakeNotifications });
  page = browser.page;
  page.on('dialog', async (d) => { dialogs.push(d.message()); await d.dismiss(); });
  await page.goto(`${base}/board/`);
  await page.locator('#live.on').waitFor({ timeout: UI_WAIT });
  await page.locator('#roster tbody tr th').first().waitFor({ timeout: UI_WAIT });
});

after(async () => {
  if (browser) await browser.close();
  if (agent) agent.stop();
  if (server) server.kill();
  await killAll();
});

const card = (p, id) => p.locator(`[data-agent-id="${id}"]`);
const waitFor = (p, fn, arg) => p.waitForFunction(fn, arg, { timeout: UI_WAIT });
const storedNote = async (id) => (await api(base, 'GET', `/board/api/agent-tasks/${id}`)).json.humanPromptNotes;

describe('the cockpit', () => {
  test('a stuck agent is found from the first screen', async () => {
    const attention = page.getByRole('region', { name: 'Needs attention' });
    const box = await attention.boundingBox();
    assert.ok(box && box.y < 1000, 'the attention bar starts on the first screen');
    const blocked = page.locator('#blocked-list li', { hasText: 'bo' });
    await blocked.waitFor({ timeout: UI_WAIT });
    assert.match(await blocked.textContent(), /Waiting for \*\*staging\*\* credentials/);
    const blockedBox = await blocked.boundingBox();
    assert.ok(blockedBox.y + blockedBox.height <= 1000, 'the blocked agent shows without scrolling');
    await page.locator('#untouched-list li', { hasText: 'cy' }).waitFor({ timeout: UI_WAIT });
    assert.equal(await page.locator('#untouched-list li', { hasText: 'ada' }).count(), 0);

    // Ada's row: what she works on, and her own last write, which a note
    // from the human does not move.
    const row = page.locator('#roster tbody tr', { has: page.getByRole('rowheader', { name: 'ada', exact: true }) });
    assert.match(await row.textContent(), /Stream rows to the client/);
    const before = await row.locator('time').getAttribute('datetime');
    assert.ok(before);
    const res = await api(base, 'PUT', `/board/api/agent-tasks/${ids.ada}/notes`, { body: { notes: 'Mind the memory' } });
    assert.equal(res.status, 200, res.body);
    await card(page, ids.ada).locator('.notes-text').first().waitFor({ timeout: UI_WAIT });
    assert.equal(await row.locator('time').getAttribute('datetime'), before);
    assert.equal(await page.title(), '(1 blocked) Coordinator board');
  });

  test('a request shows how far its agent tasks are beside its stored status', async () => {
    const billing = page.locator(`[data-human-id="${ids.billing}"]`);
    await billing.waitFor({ timeout: UI_WAIT });
    const head = billing.locator('.human-head');
    assert.equal(await head.locator('.badge').textContent(), 'completed');
    assert.equal(await head.locator('.rollup').textContent(), '0 of 2 agent tasks done');
    assert.match(await head.locator('.rollup-note').textContent(), /Marked completed by its author, though 2/);
    const exportHead = page.locator(`[data-human-id="${ids.exportReq}"] .human-head`);
    assert.equal(await exportHead.locator('.rollup').textContent(), '0 of 3 agent tasks done, 1 blocked');
  });

  test('search covers requests that are not loaded, marks the match and clears in one step', async () => {
    assert.equal(await page.locator(`[data-human-id="${ids.ticket}"]`).count(), 0, 'the ticket is beyond the first page');
    await page.getByLabel('Search the whole board').fill('qc-8812');
    const hit = page.locator(`[data-human-id="${ids.ticket}"]`);
    await hit.waitFor({ timeout: UI_WAIT });
    assert.equal(await page.locator('li.human').count(), 1);
    assert.equal(await hit.locator('mark').first().textContent(), 'QC-8812');
    assert.ok(await hit.locator('mark').first().isVisible());
    assert.match(await page.locator('#counts').textContent(), /^1 of 28 human tasks match · 1 agent task/);

    // An agent's name finds its task too.
    await page.getByLabel('Search the whole board').fill('DEE');
    await waitFor(page, () => document.querySelector('.agent .agent-name mark')?.textContent === 'dee');

    await page.getByLabel('Search the whole board').fill('nothing-like-this');
    const empty = page.locator('#list-empty');
    await empty.waitFor({ state: 'visible', timeout: UI_WAIT });
    assert.match(await empty.textContent(), /Nothing on the board matches “nothing-like-this”/);
    await empty.getByRole('button', { name: 'Clear filters' }).click();
    await waitFor(page, () => document.querySelectorAll('li.human').length === 20);
    assert.equal(await page.getByLabel('Search the whole board').inputValue(), '');
  });

  test('two editors of one note: the later save is refused and the human chooses', async () => {
    await agent.call('coordinator_update_task_prompt_notes', { agentTaskId: ids.ada, promptNotes: 'first note' });
    const other = await browser.newPage();
    try {
      await other.goto(`${base}/board/`);
      await other.locator('#live.on').waitFor({ timeout: UI_WAIT });
      for (const p of [page, other]) {
        const edit = card(p, ids.ada).getByRole('button', { name: "Edit note on ada's task" });
        await waitFor(p, (id) => document.querySelector(`[data-agent-id="${id}"] .notes-text`)
          ?.shadowRoot?.textContent.includes('first note'), ids.ada);
        await edit.click();
        // The editor starts from the note as stored.
        assert.equal(await card(p, ids.ada).getByLabel("Prompt note for ada's task").inputValue(), 'first note');
      }
      await card(other, ids.ada).getByLabel("Prompt note for ada's task").fill('from the other window');
      await card(other, ids.ada).getByRole('button', { name: 'Save', exact: true }).click();
      await card(other, ids.ada).locator('.notes .result', { hasText: 'Note saved.' }).waitFor({ timeout: UI_WAIT });

      const mine = card(page, ids.ada).getByLabel("Prompt note for ada's task");
      await mine.fill('from **this** window');
      await card(page, ids.ada).getByRole('button', { name: 'Save', exact: true }).click();
      const conflict = card(page, ids.ada).locator('.conflict');
      await conflict.waitFor({ state: 'visible', timeout: UI_WAIT });
      assert.match(await conflict.textContent(), /Someone changed this note while you were editing\. Nothing was saved\./);
      assert.equal(await conflict.locator('.notes-text').evaluate((n) => n.shadowRoot.textContent.trim()),
        'from the other window');
      assert.equal(await conflict.locator('.mine').textContent(), 'from **this** window');
      assert.equal(await storedNote(ids.ada), 'from the other window');

      await conflict.getByRole('button', { name: 'Save mine over theirs' }).click();
      await card(page, ids.ada).locator('.notes .result', { hasText: 'Note saved over the other one.' })
        .waitFor({ timeout: UI_WAIT });
      assert.equal(await storedNote(ids.ada), 'from **this** window');
    } finally {
      await other.close();
    }
  });

  test('notes are rendered from markdown and sanitised', async () => {
    await agent.call('coordinator_add_todo_prompt_notes', { agentTaskId: ids.ada, todoId: ids.adaTodos[1],
      promptNotes: '**Use** the server clock\n\n- one\n- two\n\n<img src=x onerror="alert(1)"><script>alert(2)</script>' });
    const todo = card(page, ids.ada).locator(`[data-todo-id="${ids.adaTodos[1]}"] .notes-text`);
    await waitFor(page, ([a, t]) => document.querySelector(`[data-agent-id="${a}"] [data-todo-id="${t}"] .notes-text`)
      ?.shadowRoot?.querySelector('strong'), [ids.ada, ids.adaTodos[1]]);
    const drawn = await todo.evaluate((n) => ({
      strong: n.shadowRoot.querySelector('strong').textContent,
      items: [...n.shadowRoot.querySelectorAll('li')].map((li) => li.textContent),
      handlers: [...n.shadowRoot.querySelectorAll('*')].filter((e) => [...e.attributes].some((a) => a.name.startsWith('on'))).length,
      scripts: n.shadowRoot.querySelectorAll('script').length,
    }));
    assert.deepEqual(drawn, { strong: 'Use', items: ['one', 'two'], handlers: 0, scripts: 0 });
    // The blocked agent's reason is rendered on the card face.
    assert.equal(await card(page, ids.bo).locator('.blocked-reason .reason-text')
      .evaluate((n) => n.shadowRoot.querySelector('strong').textContent), 'staging');
    await page.waitForTimeout(200);
    assert.deepEqual(dialogs, []);
  });

  test('a prompt of blanks is refused before it is sent', async () => {
    const before = (await api(base, 'GET', '/board/api/board?limit=1')).json.totals.humanTasks;
    await page.getByLabel('Prompt for the agents').fill('   \n  ');
    await page.getByRole('button', { name: 'New human task' }).click();
    await page.locator('#new-task-result.error', { hasText: 'only blank space' }).waitFor({ timeout: UI_WAIT });
    assert.equal((await api(base, 'GET', '/board/api/board?limit=1')).json.totals.humanTasks, before);
    await page.getByLabel('Prompt for the agents').fill('');
  });

  test('clearing a note asks first and can be undone', async () => {
    const c = card(page, ids.ada);
    await c.getByRole('button', { name: "Clear note on ada's task" }).click();
    await c.getByRole('button', { name: 'Keep it' }).click();
    assert.equal(await storedNote(ids.ada), 'from **this** window');
    await c.getByRole('button', { name: "Clear note on ada's task" }).click();
    await c.getByRole('button', { name: 'Clear it' }).click();
    const undo = c.getByRole('button', { name: "Undo clearing the note on ada's task" });
    await undo.waitFor({ timeout: UI_WAIT });
    assert.equal(await storedNote(ids.ada), undefined);
    await undo.click();
    await c.locator('.result', { hasText: 'Note restored.' }).waitFor({ timeout: UI_WAIT });
    assert.equal(await storedNote(ids.ada), 'from **this** window');
  });

  test('Escape closes the editor and keeps what was typed', async () => {
    const c = card(page, ids.ada);
    await c.getByRole('button', { name: "Add note to TODO 'Load test with 1M rows'" }).click();
    const area = c.getByLabel('Prompt note for TODO “Load test with 1M rows”');
    await area.fill('half a thought');
    await page.keyboard.press('Escape');
    await area.waitFor({ state: 'detached', timeout: UI_WAIT });
    assert.equal(await page.evaluate(() => document.activeElement.getAttribute('aria-label')),
      "Add note to TODO 'Load test with 1M rows'");
    await page.keyboard.press('Enter');
    assert.equal(await area.inputValue(), 'half a thought');
    await c.getByRole('button', { name: 'Cancel' }).click();
  });

  test('an action from a card reaches the store and shows in its history as the board\'s', async () => {
    await card(page, ids.bo).getByRole('button', { name: "Unblock bo's task" }).click();
    await card(page, ids.bo).locator('.badge', { hasText: 'in progress' }).waitFor({ timeout: UI_WAIT });
    assert.equal((await api(base, 'GET', `/board/api/agent-tasks/${ids.bo}`)).json.status, 'in_progress');
    const events = (await api(base, 'GET', `/board/api/tasks/${ids.bo}/history`)).json.events;
    assert.deepEqual([events[0].kind, events[0].oldValue, events[0].newValue, events[0].origin],
      ['status', 'blocked', 'in_progress', 'board']);
    await page.locator('#blocked-list li.empty').waitFor({ timeout: UI_WAIT });
    assert.equal(await page.title(), 'Coordinator board');

    // A TODO's status from its menu.
    const todo = card(page, ids.ada).locator(`[data-todo-id="${ids.adaTodos[2]}"]`);
    await todo.getByRole('button', { name: "Change status of TODO 'Load test with 1M rows'" }).click();
    await todo.getByRole('button', { name: "Set TODO 'Load test with 1M rows' to in progress" }).click();
    await card(page, ids.ada).locator(`[data-todo-id="${ids.adaTodos[2]}"] .badge`, { hasText: 'in progress' })
      .waitFor({ timeout: UI_WAIT });

    await card(page, ids.bo).getByRole('button', { name: "History of bo's task" }).click();
    const dialog = page.getByRole('dialog');
    await dialog.locator('.history-entry').first().waitFor({ timeout: UI_WAIT });
    const first = await dialog.locator('.history-entry').first().textContent();
    assert.match(first, /status changed · blocked → in progress/);
    assert.match(first, /from the board/);
    assert.match(await dialog.locator('.history-entry').last().textContent(), /created.*by bo's tool call/);
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'hidden', timeout: UI_WAIT });
    assert.equal(await page.evaluate(() => document.activeElement.getAttribute('aria-label')), "History of bo's task");
  });

  test('focus and open boxes survive an agent\'s write to the same card', async () => {
    const c = card(page, ids.ada);
    await c.locator('details[data-open-key^="context:"] > summary').click();
    const history = c.getByRole('button', { name: "History of ada's task" });
    await history.focus();
    await agent.call('coordinator_update_todo_status', { agentTaskId: ids.ada, todoId: ids.adaTodos[0], status: 'completed' });
    await card(page, ids.ada).locator('progress[value="1"]').waitFor({ timeout: UI_WAIT });
    assert.equal(await page.evaluate(() => document.activeElement.getAttribute('aria-label')), "History of ada's task");
    assert.equal(await card(page, ids.ada).locator('details[data-open-key^="context:"]').evaluate((d) => d.open), true);
  });

  test('a live change fetches only the request it touched', async () => {
    const asked = [];
    const listen = (r) => asked.push(new URL(r.url()).pathname + new URL(r.url()).search);
    page.on('request', listen);
    await agent.call('coordinator_update_todo_status', { agentTaskId: ids.ada, todoId: ids.adaTodos[1], status: 'completed' });
    await card(page, ids.ada).locator('progress[value="2"]').waitFor({ timeout: UI_WAIT });
    await page.waitForTimeout(300);
    page.off('request', listen);
    assert.ok(asked.includes(`/board/api/human-tasks/${ids.exportReq}`), asked.join('\n'));
    assert.deepEqual(asked.filter((u) => /\/board\/api\/(board|human-tasks)\?/.test(u) && !/limit=1(&|$)/.test(u)), [],
      'no page of the list is read again');
  });

  test('a link opens a task that is not loaded, and a new block is notified', async () => {
    await page.getByLabel('Notify me of blocks and finished requests').check();
    await page.goto(`${base}/board/#task/${ids.dee}`);
    const dee = card(page, ids.dee);
    await dee.waitFor({ timeout: UI_WAIT });
    await waitFor(page, (id) => document.activeElement?.dataset.agentId === id, ids.dee);

    await page.locator('#live.on').waitFor({ timeout: UI_WAIT });
    await agent.call('coordinator_update_task_status', { taskId: ids.dee, status: 'blocked', notes: 'No sample file' });
    await waitFor(page, () => window.shownNotices.some((n) => n.title === 'dee is blocked'));
    assert.deepEqual(await page.evaluate(() => window.shownNotices.find((n) => n.title === 'dee is blocked')),
      { title: 'dee is blocked', body: 'No sample file' });
  });

  test('the accessibility tree names every control, landmark and region once', async () => {
    const tree = await page.locator('body').ariaSnapshot();
    for (const line of [
      'button "Add note to TODO \'Stream rows to the client\'"',
      'button "Unblock dee\'s task"',
      'link "Skip to what needs attention"',
      'complementary "Knowledge"',
      'region "Needs attention"',
    ]) assert.ok(tree.includes(line), `${line} in\n${tree}`);
    const landmarks = tree.split('\n').map((l) => /^\s*- (banner|main|navigation|complementary|region|search|form|contentinfo)(?: "([^"]*)")?(?=:|$)/.exec(l))
      .filter(Boolean).map((m) => `${m[1]} ${m[2] ?? ''}`);
    assert.deepEqual(landmarks.filter((l, i) => landmarks.indexOf(l) !== i), [], landmarks.join('\n'));
    const generic = await page.evaluate(() => [...document.querySelectorAll('button')]
      .filter((b) => b.offsetParent && /^(Add note|Edit note|Clear note|History|Link)$/.test(
        (b.getAttribute('aria-label') || b.textContent).trim())).length);
    assert.equal(generic, 0, 'no control is named only by what it does');

    // The counts are read only on request.
    assert.equal(await page.locator('#counts').getAttribute('aria-live'), null);
    await page.getByRole('button', { name: 'Read counts aloud' }).click();
    await waitFor(page, () => /human tasks/.test(document.querySelector('[aria-live]').textContent));

    // On a fresh page the first Tab reaches the skip links, which move the focus.
    const fresh = await browser.newPage();
    try {
      await fresh.goto(`${base}/board/`);
      await fresh.locator('#live.on').waitFor({ timeout: UI_WAIT });
      await fresh.keyboard.press('Tab');
      assert.equal(await fresh.evaluate(() => document.activeElement.textContent), 'Skip to what needs attention');
      await fresh.keyboard.press('Tab');
      await fresh.keyboard.press('Enter');
      assert.equal(await fresh.evaluate(() => document.activeElement.id), 'tasks');
    } finally {
      await fresh.close();
    }

    // Every target is at least 24 by 24 pixels.
    const small = await page.evaluate(() => [...document.querySelectorAll('button, a, select, input, textarea, summary')]
      .filter((n) => n.offsetParent && !n.closest('.skip-links'))
      .map((n) => [n, n.getBoundingClientRect()])
      .filter(([, r]) => r.width < 24 || r.height < 24)
      .map(([n, r]) => `${n.tagName} "${(n.getAttribute('aria-label') || n.textContent).trim().slice(0, 40)}" ${r.width}x${r.height}`));
    assert.deepEqual(small, []);
  });

  test('knowledge shows metadata, searches every collection and keeps the chosen collection', async () => {
    await agent.call('coordinator_upsert_knowledge', { collection: 'runbooks', text: 'Export jobs stream through the cursor API',
      metadata: { author: 'kim', tags: ['export', 'csv'] } });
    await agent.call('coordinator_upsert_knowledge', { collection: 'adr', text: 'ADR-3: exports are streamed' });
    await page.getByRole('button', { name: /^adr\s*1$/ }).waitFor({ timeout: UI_WAIT });
    await page.getByLabel('Collection', { exact: true }).selectOption('');
    await page.getByLabel('Search text', { exact: true }).fill('export');
    await page.getByRole('button', { name: 'Search', exact: true }).click();
    const results = page.locator('#search-results .entry');
    await waitFor(page, () => document.querySelectorAll('#search-results .entry').length === 2);
    const texts = await results.allTextContents();
    assert.ok(texts.some((t) => /runbooks/.test(t) && /author\s*kim/.test(t) && /tags\s*export, csv/.test(t)), texts.join('\n'));
    assert.ok(texts.some((t) => /^ADR-3/.test(t) && /adr/.test(t)), texts.join('\n'));
    assert.ok(!texts.some((t) => /score/i.test(t)));

    // The list re-sorts when another collection grows; the select stays on
    // the collection chosen, by name.
    await page.getByLabel('Collection', { exact: true }).selectOption('runbooks');
    for (let i = 0; i < 3; i++) await agent.call('coordinator_upsert_knowledge', { collection: 'zeta', text: `z ${i}` });
    await page.locator('#collections li').first().filter({ hasText: 'zeta' }).waitFor({ timeout: UI_WAIT });
    assert.equal(await page.getByLabel('Collection', { exact: true }).inputValue(), 'runbooks');
  });

  test('the console stays free of errors, and the server refused only what the tests provoked', async () => {
    assert.deepEqual(browser.errors, []);
    const unexpected = browser.refused.filter((r) => !(
      /^409 PUT \/board\/api\/agent-tasks\/[^/]+\/notes$/.test(r)               // the second editor
      || r === `404 GET /board/api/human-tasks/${ids.dee}`                      // a link to an agent task
      || r === '404 GET /board/x'));                                             // the image a note names
    assert.deepEqual(unexpected, []);
  });
});

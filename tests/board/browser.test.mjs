// The board in a real browser: Debian's headless Chromium driven by
// playwright-core (which never fetches a browser of its own), against the
// real binary, with agents writing from another process.
//
// QC_BOARD_SCREENSHOT=<file> also saves a picture of the seeded board there
// (docs/board.png is made this way).

import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { chromium } from 'playwright-core';

import { Agent, api, freshDataDir, killAll, startBoard } from './board_harness.mjs';

const CHROMIUM = '/usr/bin/chromium';
// Safety bounds for waiting on the page; the delay itself is a benchmark
// figure (scripts/bench), not something a test asserts.
const UI_WAIT = 15_000;

let context;
let page;
let base;
let agent;
let server;
let profile;
const consoleErrors = [];
const dialogs = [];

// A board that looks like a working day: several requests, agents in every
// state, notes from the human, knowledge. The busiest request comes last, so
// it is the newest and shows first.
async function seed() {
  const perf = await agent.humanTask('The dashboard takes 4 s to load for big teams; make it fast');
  const perfA = await agent.agentTask(perf, 'backend-ada', 'backend', [
    { description: 'Profile the dashboard query' },
    { description: 'Add an index on events(team_id, created_at)' },
    { description: 'Cache the team summary for 60 s' },
  ]);
  const docs = await agent.humanTask('Document the public API for the v2 release');
  const docsA = await agent.agentTask(docs, 'writer-kim', 'docs', [
    { description: 'List every endpoint with its errors' },
    { description: 'Examples for authentication' },
  ]);
  // Given a task and never started: the attention bar names it.
  await agent.agentTask(docs, 'reviewer-joe', 'review', [{ description: 'Review the endpoint list' }]);

  const login = await agent.humanTask('Add password reset to the login flow, with an email link valid for 30 minutes');
  const api1 = await agent.agentTask(login, 'backend-ada', 'backend', [
    { description: 'Add the reset token table and migration', filePath: 'db/migrations/0042_reset_tokens.sql' },
    { description: 'POST /auth/reset issues a token and sends the mail', filePath: 'src/auth/reset.cpp', functionName: 'IssueResetToken' },
    { description: 'Expire tokens after 30 minutes', filePath: 'src/auth/reset.cpp' },
    { description: 'Integration test for the whole flow' },
  ], { contextSummary: 'Tokens are single use; reuse the mailer from signup.', filesModified: ['src/auth/reset.cpp'],
    qdrantCollections: ['adr'], priorWorkSummary: 'Signup mails already go through src/mail/mailer.cpp' });
  const ui1 = await agent.agentTask(login, 'frontend-lin', 'frontend', [
    { description: 'Reset form on the login page' },
    { description: 'Success and expired-link screens' },
  ]);
  const qa1 = await agent.agentTask(login, 'qa-sam', 'qa', [
    { description: 'Write the test plan for password reset' },
  ]);

  const todos = async (id) => (await api(base, 'GET', `/board/api/agent-tasks/${id}`)).json.todos;
  const t1 = await todos(api1);
  await agent.call('coordinator_update_todo_status', { agentTaskId: api1, todoId: t1[0].id, status: 'completed' });
  await agent.call('coordinator_update_todo_status', { agentTaskId: api1, todoId: t1[1].id, status: 'completed' });
  await agent.call('coordinator_update_todo_status', { agentTaskId: api1, todoId: t1[2].id, status: 'in_progress' });
  await agent.call('coordinator_update_task_status', { taskId: api1, status: 'in_progress' });
  await agent.call('coordinator_add_todo_prompt_notes', { agentTaskId: api1, todoId: t1[2].id,
    promptNotes: 'Use the <b>server clock</b>, not the client\'s.' });
  const u1 = await todos(ui1);
  await agent.call('coordinator_update_todo_status', { agentTaskId: ui1, todoId: u1[0].id, status: 'in_progress' });
  await agent.call('coordinator_update_task_status', { taskId: ui1, status: 'in_progress' });
  await agent.call('coordinator_add_task_prompt_notes', { agentTaskId: ui1,
    promptNotes: 'Keep it accessible: <em>labels on every field</em>, errors announced.' });
  await agent.call('coordinator_update_task_status', { taskId: qa1, status: 'blocked',
    notes: 'Waiting for the staging mail server' });
  for (const t of await todos(perfA)) {
    await agent.call('coordinator_update_todo_status', { agentTaskId: perfA, todoId: t.id, status: 'completed' });
  }
  const d1 = await todos(docsA);
  await agent.call('coordinator_update_todo_status', { agentTaskId: docsA, todoId: d1[0].id, status: 'in_progress' });

  const entries = [
    ['adr', 'ADR-7: reset tokens are single use and expire after 30 minutes'],
    ['adr', 'ADR-9: the dashboard reads from the summary cache first'],
    ['adr', 'ADR-12: every endpoint documents its error texts'],
    ['api-contracts', 'POST /auth/reset answers 202 whether or not the address is known'],
    ['api-contracts', 'Errors are {"error": "<text>"} with the status code'],
    ['runbooks', 'Staging mail server: restart with systemctl restart mailhog'],
  ];
  for (const [collection, text] of entries) await agent.call('coordinator_upsert_knowledge', { collection, text });
  return { login, api1, ui1 };
}

async function agentCard(id) {
  const card = page.locator(`[data-agent-id="${id}"]`);
  await card.waitFor({ state: 'visible', timeout: UI_WAIT });
  return card;
}

let seeded;

before(async () => {
  assert.ok(fs.existsSync(CHROMIUM), `${CHROMIUM} is missing: run scripts/setup`);
  const dir = freshDataDir();
  ({ server, base } = await startBoard(dir));
  agent = await Agent.start(dir);
  seeded = await seed();

  profile = fs.mkdtempSync(path.join(os.tmpdir(), 'qc-board-chromium-'));
  context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-quic',
      '--no-first-run', '--disable-component-update', '--disable-sync'],
    viewport: { width: 1360, height: 1000 },
    colorScheme: 'light',
    timezoneId: 'UTC',
  });
  page = context.pages()[0] ?? await context.newPage();
  page.on('console', (msg) => {
    if (msg.type() === 'error') consoleErrors.push(msg.text());
  });
  page.on('pageerror', (err) => consoleErrors.push(String(err)));
  page.on('dialog', async (d) => {
    dialogs.push(d.message());
    await d.dismiss();
  });
  await page.goto(`${base}/board/`);
  await page.locator('#live.on').waitFor({ timeout: UI_WAIT });
  await page.evaluate(() => { window.boardNeverReloaded = true; });
});

after(async () => {
  if (context) await context.close();
  if (profile) fs.rmSync(profile, { recursive: true, force: true });
  if (agent) agent.stop();
  if (server) server.kill();
  await killAll();
});

describe('the board in a browser', () => {
  test('shows the seeded board (and saves its picture when asked)', async () => {
    await agentCard(seeded.api1);
    await page.getByRole('button', { name: /^adr\s*3$/ }).waitFor({ timeout: UI_WAIT });
    const shot = process.env.QC_BOARD_SCREENSHOT;
    if (shot) {
      await page.locator('#untouched-list li', { hasText: 'reviewer-joe' }).waitFor({ timeout: UI_WAIT });
      await page.getByRole('button', { name: /^adr\s*3$/ }).click();
      await page.locator('#search-results .entry').first().waitFor({ timeout: UI_WAIT });
      await page.locator(`[data-agent-id="${seeded.api1}"] details[data-open-key^="context:"]`).evaluate((d) => { d.open = true; });
      await page.evaluate(() => window.scrollTo(0, 0));
      await page.screenshot({ path: path.resolve(process.env.QC_SOURCE_DIR ?? '.', shot), fullPage: false });
    }
    const counts = await page.locator('#counts').textContent();
    assert.match(counts, /3 human tasks · 6 agent tasks/);
    const progress = page.locator(`[data-agent-id="${seeded.api1}"] progress`);
    assert.equal(await progress.getAttribute('value'), '2');
    assert.equal(await progress.getAttribute('max'), '4');
  });

  test('a task created over MCP by another process appears without a reload', async () => {
    await page.locator('#new-prompt').fill('half-typed request');
    await page.locator('#new-prompt').focus();
    const id = await agent.humanTask('Rotate the signing keys before Friday');
    await page.locator(`[data-human-id="${id}"]`).waitFor({ timeout: UI_WAIT });
    assert.equal(await page.locator('.human').first().getAttribute('data-human-id'), id, 'newest first');
    assert.equal(await page.evaluate(() => window.boardNeverReloaded), true);
    // What the human was typing is untouched, and still has the focus.
    assert.equal(await page.locator('#new-prompt').inputValue(), 'half-typed request');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'new-prompt');
    await page.locator('#new-prompt').fill('');
  });

  test('a TODO completed by an agent moves its progress bar', async () => {
    const card = await agentCard(seeded.api1);
    const todos = (await api(base, 'GET', `/board/api/agent-tasks/${seeded.api1}`)).json.todos;
    await agent.call('coordinator_update_todo_status', { agentTaskId: seeded.api1, todoId: todos[2].id, status: 'completed' });
    await card.locator('progress[value="3"]').waitFor({ timeout: UI_WAIT });
    assert.equal(await card.locator('.progress-text').textContent(), '3 of 4 done');
  });

  test('a note added through the page reaches coordinator_list_agent_tasks', async () => {
    const card = await agentCard(seeded.api1);
    await card.getByRole('button', { name: "Add note to backend-ada's task" }).click();
    const box = card.getByLabel('Prompt note for backend-ada');
    await box.fill("Please don't touch the mailer; press <Enter> to confirm");
    await card.getByRole('button', { name: 'Save' }).click();
    const status = card.locator(':scope > .notes .result');
    await status.filter({ hasText: 'Note saved' }).waitFor({ timeout: UI_WAIT });
    assert.match(await status.textContent(), /removed markup.*<enter>/i);
    // A note is drawn in a shadow root of its own.
    assert.equal(await card.locator(':scope > .notes .notes-text').evaluate((e) => e.shadowRoot.textContent.trim()),
      "Please don't touch the mailer; press  to confirm");
    const listed = await agent.call('coordinator_list_agent_tasks', { agentName: 'backend-ada' });
    const tasks = JSON.parse(listed.slice(listed.indexOf('Tasks:\n') + 7));
    assert.equal(tasks.find((t) => t.id === seeded.api1).humanPromptNotes,
      'Please don&#39;t touch the mailer; press  to confirm');

    // And cleared again from the page, once the human confirms.
    await card.getByRole('button', { name: "Clear note on backend-ada's task" }).click();
    await card.getByRole('button', { name: 'Clear it' }).click();
    await card.getByRole('button', { name: "Add note to backend-ada's task" }).waitFor({ timeout: UI_WAIT });
    const after = (await api(base, 'GET', `/board/api/agent-tasks/${seeded.api1}`)).json;
    assert.equal(after.humanPromptNotes, undefined);
  });

  test('a prompt that looks like markup is shown as text and runs nothing', async () => {
    const evil = '<img src=x onerror=alert(1)>';
    await page.getByLabel('Prompt for the agents').fill(evil);
    await page.getByRole('button', { name: 'New human task' }).click();
    await page.locator('#new-task-result.ok').waitFor({ timeout: UI_WAIT });
    const prompt = page.locator('.human .prompt', { hasText: evil });
    await prompt.waitFor({ timeout: UI_WAIT });
    assert.equal(await prompt.textContent(), evil);
    assert.equal(await page.locator('img[src="x"]').count(), 0);
    const listed = await agent.call('coordinator_list_human_tasks');
    assert.ok(listed.includes('\\u003cimg src=x onerror=alert(1)\\u003e'), listed);
    await page.waitForTimeout(300);
    assert.deepEqual(dialogs, []);
  });

  test('filters narrow the list by agent, status and text', async () => {
    await page.getByLabel('Agent', { exact: true }).selectOption('qa-sam');
    await page.waitForFunction(() => document.querySelectorAll('.agent').length === 1, null, { timeout: UI_WAIT });
    await page.getByRole('button', { name: 'Clear filters' }).click();
    await page.getByLabel('Status', { exact: true }).selectOption('completed');
    await page.waitForFunction(() => [...document.querySelectorAll('.agent .agent-name')].map((n) => n.textContent)
      .join() === 'backend-ada', null, { timeout: UI_WAIT });
    await page.getByLabel('Status', { exact: true }).selectOption('');
    await page.getByLabel('Search the whole board').fill('signing keys');
    await page.waitForFunction(() => document.querySelectorAll('.human').length === 1, null, { timeout: UI_WAIT });
    await page.getByRole('button', { name: 'Clear filters' }).click();
    await page.waitForFunction(() => document.querySelectorAll('.human').length > 1, null, { timeout: UI_WAIT });
  });

  test('knowledge search uses the tools\' search and shows hits in rank order without a score', async () => {
    await page.getByLabel('Collection', { exact: true }).selectOption('adr');
    await page.getByLabel('Search text', { exact: true }).fill('dashboard');
    await page.getByRole('button', { name: 'Search', exact: true }).click();
    const first = page.locator('#search-results .entry').first();
    await first.waitFor({ timeout: UI_WAIT });
    assert.match(await first.textContent(), /ADR-9/);
    assert.doesNotMatch(await page.locator('#search-results').textContent(), /score/i);
  });

  test('works with the keyboard alone, in a narrow window and in dark mode', async () => {
    await page.locator('#filter-status').focus();
    await page.keyboard.press('Shift+Tab');
    await page.keyboard.press('Shift+Tab');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'filter-text');
    await page.locator('#new-prompt').focus();
    await page.keyboard.type('typed with keys');
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement.textContent), 'New human task');
    await page.keyboard.press('Enter');
    await page.locator('.human .prompt', { hasText: 'typed with keys' }).waitFor({ timeout: UI_WAIT });

    await page.setViewportSize({ width: 380, height: 800 });
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
    assert.ok(overflow <= 0, `page is ${overflow}px wider than a narrow window`);
    await page.setViewportSize({ width: 1360, height: 1000 });

    const light = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    await page.emulateMedia({ colorScheme: 'dark' });
    const dark = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    assert.notEqual(dark, light);
    await page.emulateMedia({ colorScheme: 'light' });
  });

  test('every control has an accessible name', async () => {
    for (const name of ['New human task', /^Add note to /, /^History of /, 'Search']) {
      assert.ok(await page.getByRole('button', { name, exact: true }).count() > 0, String(name));
    }
    const unnamed = await page.evaluate(() => [...document.querySelectorAll('input, select, textarea')]
      .filter((e) => !e.labels || e.labels.length === 0).map((e) => e.id || e.outerHTML));
    assert.deepEqual(unnamed, []);
  });

  test('ids and names in a note reach none of the page\'s own elements', async () => {
    // Every id the page itself uses, read from the page as served.
    const html = (await api(base, 'GET', '/board/')).body;
    const pageIds = [...html.matchAll(/\sid="([^"]+)"/g)].map((m) => m[1]);
    assert.ok(pageIds.includes('load-more') && pageIds.includes('search-results'), pageIds.join(' '));
    // More tasks than one page, so the page offers older ones; the hostile
    // note sits on the newest, drawn before the page's own controls.
    for (let i = 0; i < 21; i++) await agent.humanTask(`older filler ${i}`);
    const h = await agent.humanTask('A request whose agent carries a hostile note');
    const a = await agent.agentTask(h, 'mallory', 'backend', [{ description: 'one step' }]);
    const todo = (await api(base, 'GET', `/board/api/agent-tasks/${a}`)).json.todos[0].id;
    const hostile = '<span id="load-more">x</span><ol id="search-results"></ol>' +
      '<map name="load-more"></map><map name="search-results"></map><span name="load-more">n</span>' +
      pageIds.map((id) => `<span id="${id}">${id}</span>`).join('');
    await agent.call('coordinator_add_task_prompt_notes', { agentTaskId: a, promptNotes: hostile });
    await agent.call('coordinator_add_todo_prompt_notes', { agentTaskId: a, todoId: todo,
      promptNotes: '<ol id="search-results"></ol><map name="search-results"></map><span id="load-more">y</span>' });
    // Stored and returned as the sanitiser leaves it, ids and names included.
    const stored = (await api(base, 'GET', `/board/api/agent-tasks/${a}`)).json;
    assert.match(stored.humanPromptNotes, /<span id="load-more">x<\/span><ol id="search-results"><\/ol>/);
    assert.match(stored.humanPromptNotes, /<map name="search-results">/);

    const fresh = await context.newPage();
    fresh.on('console', (msg) => {
      if (msg.type() === 'error') consoleErrors.push(msg.text());
    });
    fresh.on('pageerror', (err) => consoleErrors.push(String(err)));
    try {
      await fresh.goto(`${base}/board/`);
      await fresh.locator('#live.on').waitFor({ timeout: UI_WAIT });
      const card = fresh.locator(`[data-agent-id="${a}"]`);
      await card.locator('.notes-text span#load-more').first().waitFor({ state: 'attached', timeout: UI_WAIT });

      // Each of the page's ids still names the page's own element.
      const taken = await fresh.evaluate((ids) => ids.filter((id) => {
        const found = document.getElementById(id);
        return !found || found.closest('.notes-text') !== null;
      }), pageIds);
      assert.deepEqual(taken, []);

      // The real button shows and loads older tasks (from the keyboard:
      // reaching the end of the list may load them by itself too).
      const loadMore = fresh.getByRole('button', { name: 'Load older tasks' });
      await loadMore.waitFor({ state: 'visible', timeout: UI_WAIT });
      const shown = await fresh.locator('li.human').count();
      await loadMore.focus();
      await fresh.keyboard.press('Enter');
      await fresh.waitForFunction((n) => document.querySelectorAll('li.human').length > n, shown,
        { timeout: UI_WAIT });

      // Search results land in the page's own list, none in a note.
      await fresh.getByLabel('Collection', { exact: true }).selectOption('adr');
      await fresh.getByLabel('Search text', { exact: true }).fill('reset');
      await fresh.getByRole('button', { name: 'Search', exact: true }).click();
      await fresh.locator('aside.knowledge ol.search-results > li.entry').first().waitFor({ timeout: UI_WAIT });
      assert.equal(await card.locator('.notes-text ol li').count(), 0);
      assert.match(await fresh.getByRole('heading', { name: /in adr/ }).textContent(), /“reset” in adr/);
    } finally {
      await fresh.close();
    }
  });

  test('the console stays free of errors', async () => {
    assert.deepEqual(consoleErrors, []);
  });
});

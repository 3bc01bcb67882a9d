// The people's board: one page that never needs a reload. Everything typed
// by agents or people is put on the page as text; only prompt notes, which
// the server stores sanitised, are shown as HTML.
'use strict';

(() => {
  const PAGE = 20;            // human tasks per request
  const REFRESH_PAGE = 200;   // the most the API gives in one page
  const REFRESH_LIMIT = 1000; // a refresh re-reads at most this many tasks
  const STATUSES = ['pending', 'in_progress', 'completed', 'blocked'];

  // The page's own controls, found once by their data-ui names. Never by
  // id or name from the document: a prompt note may carry any id (and a
  // map any name), and notes are drawn in shadow roots of their own, where
  // their names reach nothing of the page's.
  const ui = {};
  for (const node of document.querySelectorAll('[data-ui]')) ui[node.dataset.ui] = node;

  const state = {
    order: [],            // human task ids, newest first
    items: new Map(),     // id -> {humanTask, agentTasks}
    next: null,           // cursor for older tasks, null at the end
    refreshing: false,
    refreshAgain: false,
    collection: '',       // collection whose entries are shown
    lastSearch: null,     // {collection, query}
  };

  // --- small helpers ---------------------------------------------------------

  function el(tag, attrs, ...children) {
    const node = document.createElement(tag);
    if (attrs) {
      for (const [k, v] of Object.entries(attrs)) {
        if (v === undefined || v === null || v === false) continue;
        if (k === 'text') node.textContent = v;
        else if (k === 'className') node.className = v;
        else if (k === 'hidden') node.hidden = true;
        else node.setAttribute(k, v === true ? '' : String(v));
      }
    }
    for (const c of children) {
      if (c === null || c === undefined || c === false) continue;
      node.append(c instanceof Node ? c : document.createTextNode(String(c)));
    }
    return node;
  }

  function statusLabel(s) { return String(s).replace(/_/g, ' '); }

  function ago(iso) {
    const t = Date.parse(iso);
    if (Number.isNaN(t)) return iso;
    const s = Math.round((Date.now() - t) / 1000);
    if (s < 45) return 'just now';
    const m = Math.round(s / 60);
    if (m < 60) return `${m} min ago`;
    const h = Math.round(m / 60);
    if (h < 24) return `${h} h ago`;
    const d = Math.round(h / 24);
    if (d < 60) return `${d} days ago`;
    return new Date(t).toLocaleDateString();
  }

  function timeEl(iso, prefix) {
    if (!iso) return null;
    const exact = new Date(Date.parse(iso)).toLocaleString();
    return el('time', { datetime: iso, title: `${exact} (${iso})`, className: 'ago', 'data-prefix': prefix || '' },
      (prefix || '') + ago(iso));
  }

  function refreshTimes() {
    for (const t of document.querySelectorAll('time.ago')) {
      t.textContent = (t.dataset.prefix || '') + ago(t.getAttribute('datetime'));
    }
  }

  function badge(status) {
    return el('span', { className: `badge status-${String(status).replace(/[^a-z_]/g, '')}` }, statusLabel(status));
  }

  function say(node, text, kind) {
    node.textContent = text || '';
    node.classList.toggle('error', kind === 'error');
    node.classList.toggle('ok', kind === 'ok');
  }

  // --- the API ---------------------------------------------------------------

  class ApiError extends Error {
    constructor(status, message) { super(message); this.status = status; }
  }

  async function api(method, path, body) {
    const init = { method, headers: { Accept: 'application/json' }, credentials: 'same-origin' };
    if (body !== undefined) {
      init.headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(body);
    }
    let res;
    try {
      res = await fetch(`api/${path}`, init);
    } catch (e) {
      throw new ApiError(0, 'The server cannot be reached.');
    }
    if (res.status === 401 && path !== 'login') {
      showLogin();
      throw new ApiError(401, 'The access token is needed.');
    }
    if (res.status === 204) return null;
    let data = null;
    try { data = await res.json(); } catch (e) { data = null; }
    if (!res.ok) throw new ApiError(res.status, (data && data.error) || `${res.status} ${res.statusText}`);
    return data;
  }

  // --- login -----------------------------------------------------------------

  function showLogin() {
    ui.app.hidden = true;
    ui.login.hidden = false;
    say(ui.live, 'Signed out');
    ui.tokenInput.focus();
  }

  ui.loginForm.addEventListener('submit', async (e) => {
    e.preventDefault();
    try {
      await api('POST', 'login', { token: ui.tokenInput.value });
      ui.tokenInput.value = '';
      ui.login.hidden = true;
      start();
    } catch (err) {
      say(ui.loginResult, err.message, 'error');
    }
  });

  // --- the task list -----------------------------------------------------------

  function progressOf(task) {
    const todos = task.todos || [];
    const done = todos.filter((t) => t.status === 'completed').length;
    return { done, total: todos.length };
  }

  function matchesText(item, text) {
    if (!text) return true;
    const t = text.toLowerCase();
    if (item.humanTask.prompt.toLowerCase().includes(t)) return true;
    return item.agentTasks.some((a) =>
      (a.contextSummary || '').toLowerCase().includes(t) ||
      (a.todos || []).some((d) => d.description.toLowerCase().includes(t)));
  }

  function filters() {
    return {
      agent: ui.filterAgent.value,
      status: ui.filterStatus.value,
      text: ui.filterText.value.trim(),
    };
  }

  function agentVisible(a, f) {
    return (!f.agent || a.agentName === f.agent) && (!f.status || a.status === f.status);
  }

  function itemVisible(item, f) {
    if (!matchesText(item, f.text)) return false;
    if (!f.agent && !f.status) return true;
    return item.agentTasks.some((a) => agentVisible(a, f));
  }

  function renderCounts() {
    const counts = Object.fromEntries(STATUSES.map((s) => [s, 0]));
    let agents = 0;
    const names = new Set();
    for (const id of state.order) {
      for (const a of state.items.get(id).agentTasks) {
        agents += 1;
        counts[a.status] = (counts[a.status] || 0) + 1;
        names.add(a.agentName);
      }
    }
    const parts = STATUSES.map((s) => `${statusLabel(s)} ${counts[s]}`);
    ui.counts.textContent =
      `${state.order.length} human task${state.order.length === 1 ? '' : 's'}${state.next ? ' loaded' : ''} · ` +
      `${agents} agent task${agents === 1 ? '' : 's'}: ${parts.join(' · ')}`;

    const select = ui.filterAgent;
    const have = new Set([...select.options].map((o) => o.value));
    for (const n of [...names].sort()) {
      if (!have.has(n)) select.append(el('option', { value: n }, n));
    }
  }

  function contextBlock(a) {
    const rows = [];
    if (a.contextSummary) rows.push(['Summary', a.contextSummary]);
    if (a.filesModified && a.filesModified.length) rows.push(['Files', a.filesModified.join(', ')]);
    if (a.qdrantCollections && a.qdrantCollections.length) rows.push(['Collections', a.qdrantCollections.join(', ')]);
    if (a.priorWorkSummary) rows.push(['Previous work', a.priorWorkSummary]);
    if (a.notes) rows.push(['Agent notes', a.notes]);
    if (!rows.length) return null;
    const dl = el('dl', { className: 'context' });
    for (const [k, v] of rows) dl.append(el('dt', null, k), el('dd', null, v));
    return el('details', { className: 'context-box' }, el('summary', null, 'Context'), dl);
  }

  // The markup a text holds as a browser reads it: element names and their
  // attribute names. DOMParser documents run nothing and load nothing.
  function markupOf(html) {
    const doc = new DOMParser().parseFromString(`<body>${html}</body>`, 'text/html');
    const found = [];
    for (const node of doc.body.querySelectorAll('*')) {
      found.push(`<${node.localName}>`);
      for (const a of node.attributes) found.push(`${a.name}= on <${node.localName}>`);
    }
    return found;
  }

  // What the cleaning took out of what the person typed, as a short list.
  function removedMarkup(raw, stored) {
    const left = markupOf(stored);
    const removed = [];
    for (const m of markupOf(raw)) {
      const i = left.indexOf(m);
      if (i >= 0) left.splice(i, 1);
      else if (!removed.includes(m)) removed.push(m);
    }
    return removed;
  }

  // One prompt-notes area: the stored notes (HTML), and the controls to add,
  // change or clear them. `path` is the API path of the notes.
  function notesArea(notes, path, label, key) {
    const box = el('div', { className: 'notes', 'data-notes-key': key });
    const shown = el('div', { className: 'notes-text' });
    const result = el('p', { className: 'result', role: 'status' });
    const has = typeof notes.text === 'string' && (notes.text !== '' || notes.updatedAt);
    if (notes.text) {
      drawNote(shown, notes.text);
      box.append(el('p', { className: 'notes-label' }, 'Prompt notes ', timeEl(notes.updatedAt, '· ')), shown);
    }
    const buttons = el('div', { className: 'notes-buttons' });
    const edit = el('button', { type: 'button', className: 'secondary' }, has ? 'Edit note' : 'Add note');
    buttons.append(edit);
    if (has) {
      const clear = el('button', { type: 'button', className: 'secondary danger' }, 'Clear note');
      clear.addEventListener('click', async () => {
        clear.disabled = true;
        try {
          await api('DELETE', path);
          say(result, 'Note cleared.', 'ok');
          pendingMessages.set(key, { text: 'Note cleared.', kind: 'ok' });
          scheduleRefresh();
        } catch (err) {
          say(result, err.message, 'error');
          clear.disabled = false;
        }
      });
      buttons.append(clear);
    }
    edit.addEventListener('click', () => openEditor(box, buttons, result, notes, path, label, key));
    box.append(buttons, result);
    const pending = pendingMessages.get(key);
    if (pending) {
      say(result, pending.text, pending.kind);
      pendingMessages.delete(key);
    }
    return box;
  }

  // The style of a note's own markup, shared by every note's shadow root
  // (the page's style sheet does not reach into them; inherited properties
  // such as colour and font still do).
  const noteSheets = (() => {
    try {
      const sheet = new CSSStyleSheet();
      sheet.replaceSync('.note > :first-child { margin-top: 0; } .note > :last-child { margin-bottom: 0; } ' +
        'img { max-width: 100%; }');
      return [sheet];
    } catch (e) {
      return [];
    }
  })();

  // Puts the stored note (sanitised by the server) into `host`, inside a
  // shadow root, so that an id or name in it can neither stand for one of
  // the page's elements nor take one of their places.
  function drawNote(host, html) {
    const root = host.attachShadow({ mode: 'open' });
    root.adoptedStyleSheets = noteSheets;
    const note = document.createElement('div');
    note.className = 'note';
    note.innerHTML = html;
    root.append(note);
  }

  const pendingMessages = new Map(); // notes key -> message to show after a redraw

  function openEditor(box, buttons, result, notes, path, label, key) {
    buttons.hidden = true;
    const id = `editor-${key}`;
    const area = el('textarea', { id, rows: 4, maxlength: 5000 * 2 });
    // Editing starts from what is shown: the stored text as plain text.
    const plain = new DOMParser().parseFromString(`<body>${notes.text || ''}</body>`, 'text/html').body.textContent;
    area.value = plain;
    const save = el('button', { type: 'submit' }, 'Save');
    const cancel = el('button', { type: 'button', className: 'secondary' }, 'Cancel');
    const form = el('form', { className: 'editor', 'data-editor': key },
      el('label', { for: id }, label), area, el('div', { className: 'form-row' }, save, cancel));
    cancel.addEventListener('click', () => {
      form.remove();
      buttons.hidden = false;
      if (staleCards.size) scheduleRefresh();
    });
    form.addEventListener('submit', async (e) => {
      e.preventDefault();
      save.disabled = true;
      const raw = area.value;
      try {
        const res = await api('PUT', path, { notes: raw });
        const removed = removedMarkup(raw, res.storedNotes);
        let msg = 'Note saved.';
        if (removed.length) {
          msg = `Note saved, but cleaning removed markup it does not allow: ${removed.slice(0, 5).join(', ')}. ` +
            'The note shows what was stored.';
        } else if (res.storedNotes === '') {
          msg = 'Note saved, but nothing was left after cleaning.';
        }
        pendingMessages.set(key, { text: msg, kind: removed.length ? 'warn' : 'ok' });
        form.remove();
        buttons.hidden = false;
        // An agent task too large to show comes without its record.
        if (res.agentTask) updateAgentTask(res.agentTask); else scheduleRefresh();
      } catch (err) {
        say(result, err.message, 'error');
        save.disabled = false;
      }
    });
    box.insertBefore(form, result);
    area.focus();
  }

  function todoItem(a, t) {
    const li = el('li', { className: `todo status-${t.status}` },
      el('span', { className: 'todo-mark', 'aria-hidden': 'true' },
        t.status === 'completed' ? '✓' : t.status === 'in_progress' ? '◐' : '○'),
      el('div', { className: 'todo-body' },
        el('p', { className: 'todo-line' },
          el('span', { className: 'todo-desc' }, t.description), ' ', badge(t.status),
          t.completedAt ? timeEl(t.completedAt, ' done ') : null),
        (t.filePath || t.functionName)
          ? el('p', { className: 'todo-where' }, [t.filePath, t.functionName].filter(Boolean).join(' · ')) : null,
        t.contextHint ? el('p', { className: 'todo-hint' }, t.contextHint) : null,
        t.notes ? el('p', { className: 'todo-notes' }, t.notes) : null,
        notesArea({ text: t.humanPromptNotes || '', updatedAt: t.humanPromptNotesUpdatedAt },
          `agent-tasks/${encodeURIComponent(a.id)}/todos/${encodeURIComponent(t.id)}/notes`,
          `Prompt note for “${t.description.slice(0, 60)}”`, `${a.id}:${t.id}`)));
    return li;
  }

  function agentCard(a) {
    const { done, total } = progressOf(a);
    const card = el('section', { className: `agent status-${a.status}`, 'data-agent-id': a.id, 'aria-label': `${a.agentName}, ${a.role}` },
      el('header', { className: 'agent-head' },
        el('h4', null, el('span', { className: 'agent-name' }, a.agentName), ' ', el('span', { className: 'role' }, a.role)),
        badge(a.status),
        timeEl(a.updatedAt, 'updated ')),
      el('div', { className: 'progress-row' },
        el('progress', { max: Math.max(total, 1), value: done, 'aria-label': `Progress of ${a.agentName}` }),
        el('span', { className: 'progress-text' }, `${done} of ${total} done`)),
      contextBlock(a),
      el('ol', { className: 'todos' }, ...(a.todos || []).map((t) => todoItem(a, t))),
      notesArea({ text: a.humanPromptNotes || '', updatedAt: a.humanPromptNotesUpdatedAt },
        `agent-tasks/${encodeURIComponent(a.id)}/notes`, `Prompt note for ${a.agentName}`, a.id));
    card.dataset.json = JSON.stringify(a);
    return card;
  }

  const staleCards = new Set(); // agent cards left alone while being edited

  function humanArticle(item) {
    const h = item.humanTask;
    const art = el('li', { className: 'human', 'data-human-id': h.id },
      el('header', { className: 'human-head' },
        el('h3', { className: 'prompt' }, h.prompt),
        el('div', { className: 'human-meta' }, badge(h.status), timeEl(h.createdAt, 'created '),
          h.notes ? el('span', { className: 'human-notes' }, h.notes) : null)),
      // Too large for one answer: the server cut its long texts.
      item.cut ? el('p', { className: 'result warn' },
        'Too large to show whole: long texts are cut' +
        (item.agentTasksLeftOut ? ` and ${item.agentTasksLeftOut} agent tasks left out` : '') +
        '. The MCP tools return it whole.') : null,
      el('div', { className: 'agents' }));
    return art;
  }

  // Brings the drawn list in line with the state, touching only what
  // changed and never a card whose notes are being edited.
  function render() {
    const list = ui.taskList;
    const f = filters();
    const existing = new Map([...list.children].map((n) => [n.dataset.humanId, n]));
    let prev = null;
    for (const id of state.order) {
      const item = state.items.get(id);
      let art = existing.get(id);
      existing.delete(id);
      const humanJson = JSON.stringify(item.humanTask);
      if (art && art.dataset.json !== humanJson) {
        const fresh = humanArticle(item);
        fresh.querySelector('.agents').replaceWith(art.querySelector('.agents'));
        art.replaceWith(fresh);
        art = fresh;
      }
      if (!art) art = humanArticle(item);
      art.dataset.json = humanJson;
      art.hidden = !itemVisible(item, f);
      if (prev ? prev.nextSibling !== art : list.firstChild !== art) {
        if (prev) prev.after(art); else list.prepend(art);
      }
      prev = art;
      renderAgents(art.querySelector('.agents'), item, f);
    }
    for (const gone of existing.values()) {
      if (!gone.querySelector('form.editor')) gone.remove();
    }
    ui.listEmpty.hidden = state.order.length > 0;
    ui.loadMore.hidden = !state.next;
    renderCounts();
  }

  function renderAgents(box, item, f) {
    const existing = new Map([...box.children].map((n) => [n.dataset.agentId, n]));
    let prev = null;
    for (const a of item.agentTasks) {
      let card = existing.get(a.id);
      existing.delete(a.id);
      const json = JSON.stringify(a);
      if (card && card.dataset.json !== json) {
        if (card.querySelector('form.editor')) {
          staleCards.add(a.id);
        } else {
          const fresh = agentCard(a);
          card.replaceWith(fresh);
          card = fresh;
          staleCards.delete(a.id);
        }
      }
      if (!card) card = agentCard(a);
      card.hidden = !agentVisible(a, f);
      if (prev ? prev.nextSibling !== card : box.firstChild !== card) {
        if (prev) prev.after(card); else box.prepend(card);
      }
      prev = card;
    }
    for (const gone of existing.values()) {
      if (!gone.querySelector('form.editor')) gone.remove();
    }
  }

  function updateAgentTask(a) {
    const item = state.items.get(a.humanTaskId);
    if (item) {
      const i = item.agentTasks.findIndex((x) => x.id === a.id);
      if (i >= 0) item.agentTasks[i] = a;
    }
    render();
  }

  function mergePage(page, replaceFrom) {
    // replaceFrom: null to append older tasks; otherwise the fetched pages
    // replace the newest part of the list.
    const ids = page.items.map((i) => i.humanTask.id);
    for (const i of page.items) state.items.set(i.humanTask.id, i);
    if (replaceFrom === null) {
      state.order.push(...ids.filter((id) => !state.order.includes(id)));
    }
    return ids;
  }

  async function loadFirst() {
    const page = await api('GET', `human-tasks?limit=${PAGE}`);
    state.order = [];
    state.items.clear();
    mergePage(page, null);
    state.next = page.next;
    render();
  }

  async function loadMore() {
    if (!state.next) return;
    const btn = ui.loadMore;
    btn.disabled = true;
    try {
      const page = await api('GET', `human-tasks?limit=${PAGE}&before=${encodeURIComponent(state.next)}`);
      mergePage(page, null);
      state.next = page.next;
      render();
      say(ui.listResult, '');
    } catch (err) {
      say(ui.listResult, err.message, 'error');
    } finally {
      btn.disabled = false;
    }
  }

  // Re-reads the newest part of the board, as much as is loaded (up to a
  // bound), and redraws what changed.
  async function refreshTasks() {
    const want = Math.min(Math.max(state.order.length, PAGE), REFRESH_LIMIT);
    const fresh = [];
    let before = null;
    let more = false;
    while (fresh.length < want) {
      const limit = Math.min(REFRESH_PAGE, want - fresh.length);
      const page = await api('GET', `human-tasks?limit=${limit}${before ? `&before=${encodeURIComponent(before)}` : ''}`);
      fresh.push(...page.items);
      more = page.more;
      before = page.next;
      if (!page.more) break;
    }
    const freshIds = fresh.map((i) => i.humanTask.id);
    const kept = new Set(freshIds);
    // Tasks loaded beyond the re-read part stay as they were; when the
    // re-read reached the end of the board, there are none.
    let older = [];
    if (more && freshIds.length) {
      const at = state.order.indexOf(freshIds[freshIds.length - 1]);
      older = at >= 0 ? state.order.slice(at + 1).filter((id) => !kept.has(id)) : [];
    }
    const keep = new Set([...freshIds, ...older]);
    for (const id of [...state.items.keys()]) if (!keep.has(id)) state.items.delete(id);
    for (const i of fresh) state.items.set(i.humanTask.id, i);
    state.order = [...freshIds, ...older];
    if (!more) state.next = null;
    else if (!older.length) state.next = before;
    render();
  }

  function scheduleRefresh() {
    if (state.refreshing) { state.refreshAgain = true; return; }
    state.refreshing = true;
    Promise.all([refreshTasks(), refreshKnowledge()])
      .then(() => say(ui.listResult, ''))
      .catch((err) => say(ui.listResult, err.message, 'error'))
      .finally(() => {
        state.refreshing = false;
        if (state.refreshAgain) { state.refreshAgain = false; scheduleRefresh(); }
      });
  }

  // --- new human task ------------------------------------------------------------

  ui.newTaskForm.addEventListener('submit', async (e) => {
    e.preventDefault();
    const box = ui.newPrompt;
    const result = ui.newTaskResult;
    const button = e.target.querySelector('button[type=submit]');
    button.disabled = true;
    try {
      const task = await api('POST', 'human-tasks', { prompt: box.value });
      box.value = '';
      say(result, `Recorded. Agents see it through coordinator_list_human_tasks (ID ${task.id}).`, 'ok');
      if (!state.items.has(task.id)) {
        state.items.set(task.id, { humanTask: task, agentTasks: [] });
        state.order.unshift(task.id);
        render();
      }
    } catch (err) {
      say(result, err.message, 'error');
    } finally {
      button.disabled = false;
    }
  });

  for (const control of [ui.filterAgent, ui.filterStatus, ui.filterText]) {
    control.addEventListener('input', render);
  }
  ui.loadMore.addEventListener('click', loadMore);

  // --- knowledge -------------------------------------------------------------------

  async function refreshKnowledge() {
    const data = await api('GET', 'knowledge/collections');
    const list = ui.collections;
    list.replaceChildren(...data.collections.map((c) => {
      const b = el('button', { type: 'button', className: 'link', 'aria-pressed': String(c.collection === state.collection) },
        el('span', { className: 'coll-name' }, c.collection), ' ', el('span', { className: 'count' }, String(c.count)));
      b.addEventListener('click', () => showSearch(c.collection, ''));
      return el('li', null, b);
    }));
    if (!data.collections.length) list.append(el('li', { className: 'empty' }, 'No knowledge entries yet.'));
    const select = ui.searchCollection;
    const chosen = select.value;
    select.replaceChildren(...data.collections.map((c) => el('option', { value: c.collection }, c.collection)));
    if (chosen) select.value = chosen;
    if (state.lastSearch) await runSearch(state.lastSearch.collection, state.lastSearch.query);
  }

  async function runSearch(collection, query) {
    const data = await api('GET',
      `knowledge/search?collection=${encodeURIComponent(collection)}&query=${encodeURIComponent(query)}&limit=50`);
    const heading = ui.resultsHeading;
    heading.hidden = false;
    heading.textContent = query ? `“${query}” in ${collection}` : `Entries of ${collection}`;
    const list = ui.searchResults;
    list.replaceChildren(...data.results.map((r) => el('li', { className: 'entry' },
      el('p', { className: 'entry-text' }, r.entry.text),
      el('p', { className: 'entry-meta' }, query ? `score ${r.score.toFixed(2)} · ` : '', timeEl(r.entry.createdAt)))));
    if (!data.results.length) list.append(el('li', { className: 'empty' }, 'Nothing found.'));
  }

  async function showSearch(collection, query) {
    state.collection = collection;
    state.lastSearch = { collection, query };
    ui.searchCollection.value = collection;
    try {
      await runSearch(collection, query);
      say(ui.knowledgeResult, '');
      for (const b of ui.collections.querySelectorAll('button')) {
        b.setAttribute('aria-pressed', String(b.querySelector('.coll-name').textContent === collection));
      }
    } catch (err) {
      say(ui.knowledgeResult, err.message, 'error');
    }
  }

  ui.searchForm.addEventListener('submit', (e) => {
    e.preventDefault();
    showSearch(ui.searchCollection.value, ui.searchQuery.value);
  });

  // --- live updates ----------------------------------------------------------------

  let events = null;
  function listen() {
    if (events) events.close();
    events = new EventSource('api/events');
    events.addEventListener('ready', () => {
      say(ui.live, 'Live');
      ui.live.classList.add('on');
      scheduleRefresh(); // catch up on anything missed while away
    });
    events.addEventListener('change', scheduleRefresh);
    events.addEventListener('error', () => {
      say(ui.live, 'Reconnecting…');
      ui.live.classList.remove('on');
    });
  }

  async function start() {
    try {
      await loadFirst();
    } catch (err) {
      if (err.status !== 401) {
        ui.app.hidden = false;
        say(ui.listResult, err.message, 'error');
      }
      return;
    }
    ui.app.hidden = false;
    refreshKnowledge().catch((err) => say(ui.knowledgeResult, err.message, 'error'));
    listen();
  }

  setInterval(refreshTimes, 30000);
  start();
})();

// The people's board: one page that never needs a reload. What the human
// looks for first (who is stuck, who never started, who has gone quiet) is
// at the top; the whole board is searched by the server, and a live change
// refetches only the requests it touched. Everything typed by agents or
// people is put on the page as text; notes are shown as the HTML the server
// rendered and sanitised, each in a shadow root of its own.
'use strict';

(() => {
  const PAGE = 20;              // requests per page of the list
  const RELOAD_PAGE = 200;      // the most the API gives in one page
  const RELOAD_LIMIT = 1000;    // a full reload re-reads at most this many requests
  const MAX_ITEM_FETCHES = 40;  // more changed requests than this: re-read the list instead
  const STATUSES = ['pending', 'in_progress', 'completed', 'blocked'];
  const TODO_STATUSES = ['pending', 'in_progress', 'completed'];
  const UNDO_MS = 8000;
  const IDLE_MS = 10 * 60 * 1000; // an agent with open work and no own write for this long is idle
  const ATTENTION_SHOWN = 6;      // entries per attention list before "show all"
  const TEXT_DEBOUNCE_MS = 150;
  const ROLLUP_ASK = 60;         // requests whose roll-up the roster is asked for
  const ROSTER_GAP_MS = 1000;   // the least time between two reads of the roster

  // The page's own controls, found once by their data-ui names. Never by
  // id or name from the document: a note may carry any id (and a map any
  // name), and notes are drawn in shadow roots of their own, where their
  // names reach nothing of the page's.
  const ui = {};
  for (const node of document.querySelectorAll('[data-ui]')) ui[node.dataset.ui] = node;

  const state = {
    filters: { agent: '', status: '', q: '' },
    order: [],              // request ids shown, newest first
    items: new Map(),       // id -> {humanTask, agentTasks, html, cut?, agentTasksLeftOut?}
    next: null,             // cursor for older requests, null at the end
    totals: null,           // the server's totals for the current filters
    wholeTotal: null,       // requests on the whole board, no filter
    lastToolChanges: [],
    roster: null,
    rosterMissing: false,   // the server has no roster; the page makes do
    requests: new Map(),    // request id -> roll-up from the roster
    open: new Map(),        // key -> the human's choice to open (true) or close (false) a box
    drafts: new Map(),      // notes key -> text typed and not saved
    messages: new Map(),    // notes or card key -> message to show after a redraw
    listSeq: 0,
    stamp: 0,
    scrollToMatch: false,
    collection: '',
    lastSearch: null,
    collectionCounts: '',
    notify: false,
    blockedSeen: null,      // agent task ids known blocked, for notices
    finishedSeen: new Map(),// request id -> whether it was finished when last seen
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
        else if (k === 'focus') node.dataset.focus = v;
        else node.setAttribute(k, v === true ? '' : String(v));
      }
    }
    for (const c of children) {
      if (c === null || c === undefined || c === false) continue;
      node.append(c instanceof Node ? c : document.createTextNode(String(c)));
    }
    return node;
  }

  // append() writes null as the text "null"; parts that may be absent go through here.
  function add(node, ...children) {
    for (const c of children) if (c !== null && c !== undefined && c !== false) node.append(c);
    return node;
  }

  function statusLabel(s) { return String(s).replace(/_/g, ' '); }

  function shorten(text, n) {
    const t = String(text).replace(/\s+/g, ' ').trim();
    return t.length > n ? `${t.slice(0, n - 1)}…` : t;
  }

  function plural(n, one, many) { return `${n.toLocaleString('en')} ${n === 1 ? one : many || `${one}s`}`; }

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
    renderAttention();
  }

  function badge(status, title) {
    return el('span', { className: `badge status-${String(status).replace(/[^a-z_]/g, '')}`, title }, statusLabel(status));
  }

  function say(node, text, kind) {
    node.textContent = text || '';
    node.classList.toggle('error', kind === 'error');
    node.classList.toggle('ok', kind === 'ok');
    node.classList.toggle('warn', kind === 'warn');
  }

  // Letters folded as the server's search folds them: ASCII only.
  function fold(s) { return String(s).replace(/[A-Z]/g, (c) => c.toLowerCase()); }

  function hasMatch(text) {
    const q = state.filters.q;
    return Boolean(q) && typeof text === 'string' && fold(text).includes(fold(q));
  }

  // The text with each match of the board's search marked.
  function hl(text) {
    const q = state.filters.q;
    const s = String(text ?? '');
    if (!q) return document.createTextNode(s);
    const hay = fold(s);
    const needle = fold(q);
    const frag = document.createDocumentFragment();
    let at = 0;
    for (let i = hay.indexOf(needle); i >= 0; i = hay.indexOf(needle, i + needle.length)) {
      if (i > at) frag.append(s.slice(at, i));
      frag.append(el('mark', null, s.slice(i, i + needle.length)));
      at = i + needle.length;
    }
    if (at < s.length) frag.append(s.slice(at));
    return frag;
  }

  function announce(text) {
    ui.announcer.textContent = '';
    setTimeout(() => { ui.announcer.textContent = text; }, 50);
  }

  // Replaces `old` by `fresh`, keeping the keyboard focus on the control
  // with the same data-focus key when the focus was inside.
  function replaceKeepingFocus(old, fresh) {
    const active = document.activeElement;
    const key = active && old.contains(active) ? active.closest('[data-focus]')?.dataset.focus : null;
    old.replaceWith(fresh);
    if (active && old.contains(active)) {
      const target = key ? fresh.querySelector(`[data-focus="${CSS.escape(key)}"]`) : null;
      (target || focusable(fresh)).focus({ preventScroll: true });
    }
  }

  function focusable(node) {
    if (!node.hasAttribute('tabindex')) node.setAttribute('tabindex', '-1');
    return node;
  }

  // A box (details) whose open state outlives redraws: the human's choice
  // wins over the default.
  function box(key, defaultOpen, summary, ...content) {
    const d = el('details', { 'data-open-key': key }, el('summary', { focus: `${key}:summary` }, summary), ...content);
    d.open = state.open.has(key) ? state.open.get(key) : defaultOpen;
    d.addEventListener('toggle', () => state.open.set(key, d.open));
    return d;
  }

  // --- the API ---------------------------------------------------------------

  class ApiError extends Error {
    constructor(status, message, data) { super(message); this.status = status; this.data = data; }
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
    if (!res.ok) throw new ApiError(res.status, (data && data.error) || `${res.status} ${res.statusText}`, data);
    return data;
  }

  const enc = encodeURIComponent;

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

  // --- filters and the list from the server ---------------------------------------

  function filtersActive() {
    const f = state.filters;
    return Boolean(f.agent || f.status || f.q);
  }

  function boardPath(extra) {
    const p = new URLSearchParams();
    const f = state.filters;
    if (f.agent) p.set('agent', f.agent);
    if (f.status) p.set('status', f.status);
    if (f.q) p.set('q', f.q);
    for (const [k, v] of Object.entries(extra || {})) p.set(k, v);
    return `board?${p}`;
  }

  function stamped(item) {
    item.stamp = ++state.stamp;
    item.html = item.html || {};
    return item;
  }

  function takeTotals(page) {
    state.totals = page.totals || null;
    state.lastToolChanges = page.lastToolChanges || [];
    if (!filtersActive() && state.totals) state.wholeTotal = state.totals.humanTasks;
  }

  // The first page for the current filters, replacing the list.
  async function loadList() {
    const seq = ++state.listSeq;
    const page = await api('GET', boardPath({ limit: PAGE }));
    if (seq !== state.listSeq) return; // a newer search won
    state.order = page.items.map((i) => i.humanTask.id);
    state.items = new Map(page.items.map((i) => [i.humanTask.id, stamped(i)]));
    state.next = page.more ? page.next : null;
    takeTotals(page);
    render();
    if (filtersActive() && state.wholeTotal === null) await loadWholeTotal();
  }

  async function loadWholeTotal() {
    const page = await api('GET', 'board?limit=1');
    state.wholeTotal = page.totals ? page.totals.humanTasks : null;
    renderCounts();
  }

  async function loadMore() {
    if (!state.next || ui.loadMore.disabled) return;
    const seq = state.listSeq;
    ui.loadMore.disabled = true;
    try {
      const page = await api('GET', boardPath({ limit: PAGE, cursor: state.next }));
      if (seq !== state.listSeq) return;
      for (const i of page.items) {
        const id = i.humanTask.id;
        if (!state.items.has(id)) state.order.push(id);
        state.items.set(id, stamped(i));
      }
      state.next = page.more ? page.next : null;
      takeTotals(page);
      render();
      say(ui.listResult, '');
    } catch (err) {
      say(ui.listResult, err.message, 'error');
    } finally {
      ui.loadMore.disabled = false;
    }
  }

  // Re-reads as many requests as are shown (up to a bound): for a change
  // the server could not name, or one that touched too much.
  async function reloadShown() {
    const seq = ++state.listSeq;
    const want = Math.min(Math.max(state.order.length, PAGE), RELOAD_LIMIT);
    const fresh = [];
    let cursor = null;
    let page;
    do {
      const limit = Math.min(RELOAD_PAGE, want - fresh.length);
      page = await api('GET', boardPath(cursor ? { limit, cursor } : { limit }));
      fresh.push(...page.items);
      cursor = page.next;
    } while (page.more && fresh.length < want);
    if (seq !== state.listSeq) return;
    const before = state.items;
    state.items = new Map();
    state.order = [];
    for (const i of fresh) {
      const id = i.humanTask.id;
      const old = before.get(id);
      // Unchanged requests keep their stamp, so their drawing stays.
      const same = old && JSON.stringify(strip(old)) === JSON.stringify(strip(i));
      state.items.set(id, same ? old : stamped(i));
      state.order.push(id);
    }
    state.next = page.more ? page.next : null;
    takeTotals(page);
  }

  function strip(item) {
    const { stamp, ...rest } = item;
    return rest;
  }

  // One request as the server has it now; null when it is gone.
  async function fetchItem(id) {
    try {
      return stamped(await api('GET', `human-tasks/${enc(id)}`));
    } catch (err) {
      if (err.status === 404) return null;
      throw err;
    }
  }

  // Whether an agent task passes the filters, as the server decides it.
  function agentMatches(a, h) {
    const f = state.filters;
    if (f.agent && a.agentName !== f.agent) return false;
    if (f.status && a.status !== f.status) return false;
    if (!f.q) return true;
    const texts = [h.prompt, a.agentName, a.role, a.contextSummary, a.notes, a.humanPromptNotes];
    for (const t of a.todos || []) texts.push(t.description, t.notes, t.humanPromptNotes);
    return texts.some(hasMatch);
  }

  // A fetched request cut to what the filters show; null when nothing of it matches.
  function filtered(item) {
    if (!filtersActive()) return item;
    const f = state.filters;
    const agentTasks = item.agentTasks.filter((a) => agentMatches(a, item.humanTask));
    if (!agentTasks.length && (f.agent || f.status || !hasMatch(item.humanTask.prompt))) return null;
    return { ...item, agentTasks };
  }

  // Applies one change event: the requests it names, fetched alone, or the
  // whole shown list when the server could not say what changed.
  async function applyChange(ids) {
    requestRoster();
    const jobs = [refreshCollections()];
    if (ids === null || ids.length > MAX_ITEM_FETCHES) {
      jobs.push(reloadShown());
    } else if (ids.length) {
      jobs.push(refreshItems(ids));
    }
    const results = await Promise.allSettled(jobs);
    render();
    const failed = results.find((r) => r.status === 'rejected');
    if (failed) throw failed.reason;
  }

  async function refreshItems(ids) {
    const seq = state.listSeq;
    const shown = ids.filter((id) => state.items.has(id));
    const unknown = ids.filter((id) => !state.items.has(id));
    if (unknown.length && filtersActive()) {
      // A request that did not match may match now: ask the search again.
      await reloadShown();
      return;
    }
    const [fetched, fresh, counts] = await Promise.all([
      Promise.all(shown.map(fetchItem)),
      Promise.all(unknown.map(fetchItem)),
      api('GET', boardPath({ limit: 1 })),
    ]);
    if (seq !== state.listSeq) return;
    takeTotals(counts);
    shown.forEach((id, i) => {
      const item = fetched[i] && filtered(fetched[i]);
      if (item) {
        noticeFinished(state.items.get(id), item);
        state.items.set(id, item);
      } else {
        state.items.delete(id);
        state.order = state.order.filter((x) => x !== id);
      }
    });
    // New requests go on top; older ones not loaded yet stay for paging.
    const top = state.order.length ? state.items.get(state.order[0]).humanTask.createdAt : '';
    const added = fresh.filter((i) => i && i.humanTask.createdAt >= top)
      .sort((a, b) => (a.humanTask.createdAt < b.humanTask.createdAt ? 1 : -1));
    for (const i of added.reverse()) {
      // The page may have put it there meanwhile (the human recorded it).
      if (!state.items.has(i.humanTask.id)) state.order.unshift(i.humanTask.id);
      state.items.set(i.humanTask.id, i);
    }
  }

  // Change events arrive while the previous one is still being applied:
  // their ids are gathered and applied together.
  const changes = { running: false, ids: new Set(), all: false, waiting: false };

  function queueChange(ids) {
    if (ids === null) changes.all = true;
    else for (const id of ids) changes.ids.add(id);
    changes.waiting = true;
    if (!changes.running) runChanges();
  }

  async function runChanges() {
    changes.running = true;
    while (changes.waiting) {
      const ids = changes.all ? null : [...changes.ids];
      changes.ids.clear();
      changes.all = false;
      changes.waiting = false;
      try {
        await applyChange(ids);
        say(ui.listResult, '');
      } catch (err) {
        say(ui.listResult, err.message, 'error');
      }
    }
    changes.running = false;
  }

  // --- drawing the list ---------------------------------------------------------------

  function progressOf(task) {
    const todos = task.todos || [];
    const done = todos.filter((t) => t.status === 'completed').length;
    return { done, total: todos.length };
  }

  // x of y agent tasks done, n blocked: the roster's figures over the whole
  // request, else what the page holds when nothing is filtered out.
  function rollupOf(item) {
    const r = state.requests.get(item.humanTask.id);
    if (r) return { total: r.agentTasks, done: r.completed, blocked: r.blocked };
    if (filtersActive()) return null;
    const a = item.agentTasks;
    return { total: a.length, done: a.filter((t) => t.status === 'completed').length,
      blocked: a.filter((t) => t.status === 'blocked').length };
  }

  function rollupText(r) {
    if (!r) return '';
    if (!r.total) return 'no agent task yet';
    return `${r.done} of ${plural(r.total, 'agent task')} done${r.blocked ? `, ${r.blocked} blocked` : ''}`;
  }

  // The stored status is the request's own and stays as stored; when it
  // disagrees with its agent tasks, a word says so.
  function rollupNote(status, r) {
    if (!r || !r.total) return null;
    if (status === 'completed' && r.done < r.total) {
      return `Marked completed by its author, though ${r.total - r.done} of its agent tasks are not done.`;
    }
    if (status !== 'completed' && r.done === r.total) {
      return `Every agent task is done; the request itself is still marked ${statusLabel(status)}.`;
    }
    return null;
  }

  function noteHtml(item, taskId, todoId, member) {
    const h = item.html && item.html[taskId];
    if (!h) return null;
    const src = todoId ? h.todos && h.todos[todoId] : h;
    return src && typeof src[member] === 'string' ? src[member] : null;
  }

  // The style of a note's own markup, shared by every note's shadow root
  // (the page's style sheet does not reach into them; inherited properties
  // such as colour and font still do).
  const noteSheets = (() => {
    try {
      const sheet = new CSSStyleSheet();
      sheet.replaceSync('.note { white-space: normal; } .note > :first-child { margin-top: 0; } ' +
        '.note > :last-child { margin-bottom: 0; } p, ul, ol, pre, blockquote { margin: .3em 0; } ' +
        'ul, ol { padding-left: 1.3em; } img { max-width: 100%; } ' +
        'pre { overflow-x: auto; white-space: pre; } code { font-family: ui-monospace, "DejaVu Sans Mono", monospace; font-size: .92em; } ' +
        'a { color: inherit; } blockquote { border-left: 3px solid currentColor; padding-left: .6em; opacity: .85; }');
      return [sheet];
    } catch (e) {
      return [];
    }
  })();

  // Puts a note (sanitised by the server) into `host`, inside a shadow
  // root, so that an id or name in it can neither stand for one of the
  // page's elements nor take one of their places.
  function drawNote(host, html) {
    const root = host.attachShadow({ mode: 'open' });
    root.adoptedStyleSheets = noteSheets;
    const note = document.createElement('div');
    note.className = 'note';
    note.innerHTML = html;
    root.append(note);
    return host;
  }

  // The stored note as the editor shows it: the quotes the cleaning wrote
  // as character references come back as quotes (outside tags only, where
  // both mean the same); everything else stays exactly as stored.
  function editable(stored) {
    return String(stored || '').split(/(<[^>]*>)/).map((part, i) => (i % 2
      ? part : part.replace(/&#39;|&#x27;/g, "'").replace(/&quot;/g, '"'))).join('');
  }

  function versionOf(rec) {
    return rec.humanPromptNotesUpdatedAt || rec.humanPromptNotesAddedAt || null;
  }

  function contextBlock(a, item) {
    const rows = [];
    if (a.contextSummary) rows.push(['Summary', a.contextSummary]);
    if (a.filesModified && a.filesModified.length) rows.push(['Files', a.filesModified.join(', ')]);
    if (a.qdrantCollections && a.qdrantCollections.length) rows.push(['Collections', a.qdrantCollections.join(', ')]);
    if (a.priorWorkSummary) rows.push(['Previous work', a.priorWorkSummary]);
    if (a.notes && a.status !== 'blocked') rows.push(['Agent notes', a.notes, noteHtml(item, a.id, null, 'notes')]);
    if (!rows.length) return null;
    const dl = el('dl', { className: 'context' });
    for (const [k, v, html] of rows) {
      // (A dd cannot hold a shadow root; the div inside it does.)
      dl.append(el('dt', null, k), html !== undefined && html !== null && !state.filters.q
        ? el('dd', null, drawNote(el('div', { className: 'rendered' }), html)) : el('dd', null, hl(v)));
    }
    const matched = rows.some(([, v]) => hasMatch(v));
    return box(`context:${a.id}`, matched, 'Context', dl);
  }

  // The controls that change a status, as the tools would: quick ones for
  // the usual moves (unblock, reopen) and a menu with every status.
  function statusControls(current, statuses, target, key, onPick) {
    const wrap = el('div', { className: 'status-controls' });
    const quick = current === 'blocked' ? ['Unblock', 'in_progress']
      : current === 'completed' ? ['Reopen', 'in_progress'] : null;
    if (quick) {
      const b = el('button', { type: 'button', className: 'secondary small', focus: `${key}:quick`,
        'aria-label': `${quick[0]} ${target}` }, quick[0]);
      b.addEventListener('click', () => onPick(quick[1], b));
      wrap.append(b);
    }
    // One button while closed; the status buttons are made when it opens,
    // so a long board holds many closed menus and no buttons for them.
    const openKey = `menu:${key}`;
    const toggle = el('button', { type: 'button', className: 'secondary small menu-button', focus: `${key}:menu`,
      'aria-expanded': 'false', 'aria-label': `Change status of ${target}` }, 'Status…');
    let panel = null;
    const show = (open) => {
      state.open.set(openKey, open);
      toggle.setAttribute('aria-expanded', String(open));
      if (!open) { if (panel) panel.remove(); panel = null; return; }
      panel = el('div', { className: 'menu-panel', role: 'group', 'aria-label': `New status of ${target}` });
      for (const s of statuses) {
        if (s === current) continue;
        const b = el('button', { type: 'button', className: 'secondary small', focus: `${key}:set-${s}`,
          'aria-label': `Set ${target} to ${statusLabel(s)}` }, statusLabel(s));
        b.addEventListener('click', () => onPick(s, b));
        panel.append(b);
      }
      wrap.append(panel);
    };
    toggle.addEventListener('click', () => show(toggle.getAttribute('aria-expanded') !== 'true'));
    wrap.append(toggle);
    if (state.open.get(openKey)) show(true);
    return wrap;
  }

  function todoTarget(t) { return `TODO '${shorten(t.description, 40)}'`; }
  function taskTarget(a) { return `${a.agentName}'s task`; }

  async function setStatus(path, status, button, cardKey, okText) {
    button.disabled = true;
    try {
      const res = await api('PUT', path, { status });
      state.messages.set(cardKey, { text: okText, kind: 'ok' });
      takeAgentTask(res);
    } catch (err) {
      state.messages.set(cardKey, { text: err.message, kind: 'error' });
      button.disabled = false;
      render();
    }
  }

  function todoItem(item, a, t) {
    const target = todoTarget(t);
    const key = `${a.id}:${t.id}`;
    const mark = t.status === 'completed' ? '✓' : t.status === 'in_progress' ? '◐' : '○';
    const li = el('li', { className: `todo status-${t.status}`, 'data-todo-id': t.id },
      el('span', { className: 'todo-mark', 'aria-hidden': 'true' }, mark),
      el('div', { className: 'todo-body' },
        el('p', { className: 'todo-line' },
          el('span', { className: 'todo-desc' }, hl(t.description)), ' ', badge(t.status),
          t.completedAt ? timeEl(t.completedAt, ' done ') : null),
        (t.filePath || t.functionName)
          ? el('p', { className: 'todo-where' }, [t.filePath, t.functionName].filter(Boolean).join(' · ')) : null,
        t.contextHint ? el('p', { className: 'todo-hint' }, t.contextHint) : null,
        t.notes ? el('p', { className: 'todo-notes' }, hl(t.notes)) : null,
        notesArea(item, {
          key, target, rec: t, html: noteHtml(item, a.id, t.id, 'promptNotes'),
          path: `agent-tasks/${enc(a.id)}/todos/${enc(t.id)}/notes`,
          label: `Prompt note for TODO “${shorten(t.description, 60)}”`,
        }, statusControls(t.status, TODO_STATUSES, target, `todo:${key}`, (s, b) => setStatus(
          `agent-tasks/${enc(a.id)}/todos/${enc(t.id)}/status`, s, b, a.id,
          `${target} set to ${statusLabel(s)}.`)))));
    return li;
  }

  function blockedReason(item, a) {
    const html = noteHtml(item, a.id, null, 'notes');
    const reason = a.notes
      ? (html !== null && !state.filters.q ? drawNote(el('div', { className: 'reason-text' }), html)
        : el('div', { className: 'reason-text' }, hl(a.notes)))
      : el('div', { className: 'reason-text muted' }, 'No reason given.');
    return el('div', { className: 'blocked-reason' }, el('strong', null, 'Blocked: '), reason);
  }

  function agentCard(item, a) {
    const { done, total } = progressOf(a);
    const headingId = `agent-h-${a.id}`;
    const target = taskTarget(a);
    const collapsedKey = `card:${a.id}`;
    const matched = state.filters.q && agentMatches(a, { prompt: '' });
    const expanded = a.status !== 'completed' || (state.open.has(collapsedKey) ? state.open.get(collapsedKey) : Boolean(matched));
    const card = el('article', { className: `agent status-${a.status}`, 'data-agent-id': a.id, 'aria-labelledby': headingId },
      el('header', { className: 'agent-head' },
        el('h4', { id: headingId },
          el('span', { className: 'agent-name' }, hl(a.agentName)), ' ', el('span', { className: 'role' }, hl(a.role))),
        badge(a.status),
        timeEl(a.updatedAt, 'changed ')),
      a.status === 'blocked' ? blockedReason(item, a) : null,
      el('div', { className: 'progress-row' },
        el('progress', { max: Math.max(total, 1), value: done, 'aria-label': `Progress of ${target}` }),
        el('span', { className: 'progress-text' }, `${done} of ${total} done`)),
      // A "completed" badge beside unfinished TODO items never stands alone.
      a.status === 'completed' && done < total ? el('p', { className: 'rollup-note' },
        `Marked completed by ${a.agentName} with ${plural(total - done, 'TODO item')} not done.`) : null);
    const actions = el('div', { className: 'card-actions' },
      statusControls(a.status, STATUSES, target, `task:${a.id}`, (s, b) => setStatus(
        `agent-tasks/${enc(a.id)}/status`, s, b, a.id, `${a.agentName}'s task set to ${statusLabel(s)}.`)),
      historyButton(a.id, target, `Agent task of ${a.agentName} (${a.role})`),
      el('a', { href: `#task/${enc(a.id)}`, className: 'task-link', focus: `${a.id}:link`,
        'aria-label': `Link to ${target}` }, 'Link'));
    if (a.status === 'completed') {
      const toggle = el('button', { type: 'button', className: 'secondary small expander', focus: `${a.id}:expand`,
        'aria-expanded': String(expanded), 'aria-label': `${expanded ? 'Hide' : 'Show'} the TODO items of ${target}` },
      expanded ? 'Hide details' : 'Show details');
      toggle.addEventListener('click', () => {
        state.open.set(collapsedKey, !expanded);
        redrawItem(a.humanTaskId);
      });
      actions.prepend(toggle);
    }
    card.append(actions);
    if (expanded) {
      add(card,
        contextBlock(a, item),
        el('ol', { className: 'todos', 'aria-label': `TODO items of ${target}` }, ...(a.todos || []).map((t) => todoItem(item, a, t))),
        notesArea(item, {
          key: a.id, target, rec: a, html: noteHtml(item, a.id, null, 'promptNotes'),
          path: `agent-tasks/${enc(a.id)}/notes`, label: `Prompt note for ${target}`,
        }));
    }
    const result = el('p', { className: 'result card-result', role: 'status' });
    const msg = state.messages.get(a.id);
    if (msg) { say(result, msg.text, msg.kind); state.messages.delete(a.id); }
    card.append(result);
    return card;
  }

  function historyButton(taskId, target, title) {
    const b = el('button', { type: 'button', className: 'secondary small', focus: `${taskId}:history`,
      'aria-label': `History of ${target}` }, 'History');
    b.addEventListener('click', () => openHistory(taskId, title, b));
    return b;
  }

  function humanHead(item) {
    const h = item.humanTask;
    const r = rollupOf(item);
    const note = rollupNote(h.status, r);
    const target = `request '${shorten(h.prompt, 40)}'`;
    return el('header', { className: 'human-head' },
      el('h3', { className: 'prompt', id: `prompt-${h.id}` }, hl(h.prompt)),
      el('div', { className: 'human-meta' },
        badge(h.status, 'The request\'s own status, as stored'),
        r ? el('span', { className: `rollup${r.blocked ? ' has-blocked' : ''}` }, rollupText(r)) : null,
        timeEl(h.createdAt, 'created '),
        h.notes ? el('span', { className: 'human-notes' }, h.notes) : null,
        historyButton(h.id, target, `Request: ${shorten(h.prompt, 80)}`),
        el('a', { href: `#task/${enc(h.id)}`, className: 'task-link', focus: `${h.id}:link`,
          'aria-label': `Link to ${target}` }, 'Link')),
      note ? el('p', { className: 'rollup-note' }, note) : null);
  }

  function humanItem(id) {
    const li = el('li', { className: 'human', 'data-human-id': id, 'aria-labelledby': `prompt-${id}` });
    li.append(el('header', { className: 'human-head' }), el('div', { className: 'agents' }));
    return li;
  }

  // The agent tasks of a request; when every one is done they fold away
  // behind one button. Cards are patched in place: one that did not change
  // is neither rebuilt nor moved, so focus and open boxes in it stay.
  function drawAgents(li, item) {
    const area = li.querySelector(':scope > .agents');
    const tasks = item.agentTasks;
    const allDone = tasks.length > 1 && tasks.every((a) => a.status === 'completed');
    const key = `agents:${item.humanTask.id}`;
    const open = !allDone || (state.open.has(key) ? state.open.get(key)
      : Boolean(state.filters.q) && tasks.some((a) => agentMatches(a, item.humanTask)));
    const want = [];
    if (allDone) {
      const label = `${open ? 'Hide' : 'Show'} the ${tasks.length} finished agent tasks`;
      let b = area.querySelector(':scope > .expander');
      if (!b || b.textContent !== label) {
        const fresh = el('button', { type: 'button', className: 'secondary small expander wide', focus: `${key}:toggle`,
          'aria-expanded': String(open) }, label);
        fresh.addEventListener('click', () => { state.open.set(key, !open); redrawItem(item.humanTask.id); });
        if (b) replaceKeepingFocus(b, fresh);
        b = fresh;
      }
      want.push(b);
    }
    if (open) {
      const old = new Map([...area.querySelectorAll(':scope > .agent')].map((n) => [n.dataset.agentId, n]));
      for (const a of tasks) {
        const sig = `${JSON.stringify(a)}|${JSON.stringify(item.html[a.id] || null)}|${state.filters.q}|${state.open.get(`card:${a.id}`)}`;
        let card = old.get(a.id);
        if (card && card.querySelector('form.editor')) {
          // Being edited: left as it is, redrawn when the editor closes.
          if (card.dataset.sig !== sig) card.dataset.stale = 'true';
        } else if (!card || card.dataset.sig !== sig || state.messages.has(a.id)) {
          const fresh = agentCard(item, a);
          fresh.dataset.sig = sig;
          if (card) replaceKeepingFocus(card, fresh);
          card = fresh;
        }
        want.push(card);
      }
    }
    let prev = null;
    for (const node of want) {
      const at = prev ? prev.nextSibling : area.firstChild;
      if (at !== node) area.insertBefore(node, at);
      prev = node;
    }
    while (prev ? prev.nextSibling : area.firstChild) {
      const gone = prev ? prev.nextSibling : area.firstChild;
      if (gone.contains(document.activeElement)) focusable(li).focus({ preventScroll: true });
      gone.remove();
    }
  }

  // Requests are drawn in full only once they come near the screen: the
  // list can hold thousands without the page holding all their cards.
  // Those coming near are drawn a few per frame, so scrolling never waits
  // for a whole screenful of cards at once.
  const drawQueue = [];
  let drawScheduled = false;
  function drainDrawQueue() {
    drawScheduled = false;
    const until = performance.now() + 8;
    while (drawQueue.length && performance.now() < until) {
      const li = drawQueue.shift();
      if (li.isConnected) drawOne(li);
    }
    if (drawQueue.length) scheduleDraw();
  }
  function scheduleDraw() {
    if (drawScheduled) return;
    drawScheduled = true;
    requestAnimationFrame(drainDrawQueue);
  }
  const nearScreen = 'IntersectionObserver' in window ? new IntersectionObserver((entries) => {
    for (const e of entries) {
      if (!e.isIntersecting) continue;
      nearScreen.unobserve(e.target);
      e.target.dataset.near = 'true';
      drawQueue.push(e.target);
    }
    drainDrawQueue();
  }, { rootMargin: '1200px 0px' }) : null;

  function drawItem(li) {
    const id = li.dataset.humanId;
    const item = state.items.get(id);
    if (!item) return;
    const rollup = rollupText(rollupOf(item));
    const sig = `${item.stamp}|${state.filters.q}|${rollup}|${li.dataset.near || !nearScreen ? 'near' : 'far'}`;
    if (li.dataset.sig === sig && !li.dataset.forced) return;
    delete li.dataset.forced;
    li.dataset.sig = sig;
    li.classList.toggle('all-done', item.agentTasks.length > 0 && item.agentTasks.every((a) => a.status === 'completed'));
    replaceKeepingFocus(li.querySelector(':scope > .human-head'), humanHead(item));
    const oldCut = li.querySelector(':scope > .cut-note');
    if (oldCut) oldCut.remove();
    if (item.cut) {
      li.querySelector(':scope > .human-head').after(el('p', { className: 'result warn cut-note' },
        `Too large to show whole: long texts are cut${item.agentTasksLeftOut ? ` and ${item.agentTasksLeftOut} agent tasks left out` : ''}. The MCP tools return it whole.`));
    }
    if (li.dataset.near || !nearScreen) drawAgents(li, item);
    else li.querySelector(':scope > .human-head').dataset.pending = 'true';
  }

  // One request that cannot be drawn leaves the others drawn, and says so.
  function drawOne(li) {
    try {
      drawItem(li);
    } catch (err) {
      console.error(err);
      say(ui.listResult, `A request could not be drawn (${err.message}); reloading the page may help.`, 'error');
    }
  }

  function redrawItem(id) {
    const li = ui.taskList.querySelector(`:scope > [data-human-id="${CSS.escape(id)}"]`);
    if (!li) return;
    li.dataset.near = 'true';
    li.dataset.forced = 'true';
    drawOne(li);
  }

  // Brings the drawn list in line with the state, touching only what changed
  // and never a card whose notes are being edited.
  function render() {
    const list = ui.taskList;
    const existing = new Map([...list.children].map((n) => [n.dataset.humanId, n]));
    let prev = null;
    const seen = new Set();
    for (const id of state.order) {
      if (seen.has(id)) continue; // drawn once, whatever raced to add it
      seen.add(id);
      let li = existing.get(id);
      existing.delete(id);
      if (!li) {
        li = humanItem(id);
        if (nearScreen) nearScreen.observe(li);
      }
      if (prev ? prev.nextSibling !== li : list.firstChild !== li) {
        if (prev) prev.after(li); else list.prepend(li);
      }
      drawOne(li);
      prev = li;
    }
    for (const gone of existing.values()) {
      if (gone.querySelector('form.editor')) continue; // what is being typed stays
      if (gone.contains(document.activeElement)) focusable(ui.tasks).focus({ preventScroll: true });
      if (nearScreen) nearScreen.unobserve(gone);
      gone.remove();
    }
    renderEmpty();
    ui.loadMore.hidden = !state.next;
    renderCounts();
    renderFilterOptions();
    if (state.scrollToMatch) {
      state.scrollToMatch = false;
      scrollToFirstMatch();
    }
  }

  function scrollToFirstMatch() {
    const first = ui.taskList.querySelector('mark');
    if (!first) return;
    const li = first.closest('li.human');
    if (li) li.classList.add('hit');
    first.scrollIntoView({ block: 'center' });
    first.classList.add('current');
  }

  function renderEmpty() {
    const empty = ui.listEmpty;
    empty.hidden = state.order.length > 0;
    if (!empty.hidden) {
      if (filtersActive()) {
        const f = state.filters;
        const what = [f.q ? `“${f.q}”` : null, f.agent ? `agent ${f.agent}` : null,
          f.status ? `status ${statusLabel(f.status)}` : null].filter(Boolean).join(', ');
        const clear = el('button', { type: 'button', className: 'secondary' }, 'Clear filters');
        clear.addEventListener('click', clearFilters);
        empty.replaceChildren(el('p', null, `Nothing on the board matches ${what}.`), clear);
      } else {
        empty.replaceChildren(el('p', null, 'No human task yet. Record one above, or let an agent call ',
          el('code', null, 'coordinator_create_human_task'), '.'));
      }
    }
  }

  function countsText() {
    const t = state.totals;
    if (!t) return '';
    const whole = state.wholeTotal;
    const statuses = new Map((t.statuses || []).map((s) => [s.status, s.agentTasks]));
    const parts = STATUSES.map((s) => `${statusLabel(s)} ${(statuses.get(s) || 0).toLocaleString('en')}`);
    const requests = filtersActive() && whole !== null
      ? `${t.humanTasks.toLocaleString('en')} of ${plural(whole, 'human task')} match`
      : plural(t.humanTasks, 'human task');
    const shown = state.order.length < t.humanTasks ? ` (${state.order.length.toLocaleString('en')} shown)` : '';
    return `${requests}${shown} · ${plural(t.agentTasks, 'agent task')}: ${parts.join(' · ')}`;
  }

  function renderCounts() {
    ui.counts.textContent = countsText();
    ui.clearFilters.disabled = !filtersActive();
  }

  // The agent select lists every agent on the board (with the other
  // filters' counts); the status select counts each status.
  function renderFilterOptions() {
    const t = state.totals;
    if (!t) return;
    const select = ui.filterAgent;
    const agents = new Map((t.agents || []).map((a) => [a.agentName, a.agentTasks]));
    if (state.filters.agent && !agents.has(state.filters.agent)) agents.set(state.filters.agent, 0);
    const names = [...agents.keys()].sort();
    const want = ['', ...names].join('\n');
    const have = [...select.options].map((o) => o.value).join('\n');
    if (want !== have) {
      select.replaceChildren(el('option', { value: '' }, 'All agents'),
        ...names.map((n) => el('option', { value: n }, n)));
      select.value = state.filters.agent;
    }
    for (const o of select.options) {
      if (o.value) o.textContent = `${o.value} (${agents.get(o.value) ?? 0})`;
    }
    const statuses = new Map((t.statuses || []).map((s) => [s.status, s.agentTasks]));
    for (const o of ui.filterStatus.options) {
      if (o.value) o.textContent = `${statusLabel(o.value)} (${statuses.get(o.value) || 0})`;
    }
  }

  // --- searching and filtering ------------------------------------------------------

  function applyFilters() {
    state.filters = {
      agent: ui.filterAgent.value,
      status: ui.filterStatus.value,
      q: ui.filterText.value.trim(),
    };
    state.scrollToMatch = Boolean(state.filters.q);
    ui.taskList.classList.add('loading');
    ui.taskList.setAttribute('aria-busy', 'true');
    loadList()
      .then(() => {
        say(ui.listResult, '');
        ui.taskList.classList.remove('loading');
        ui.taskList.removeAttribute('aria-busy');
        requestRoster(); // the roll-ups of the requests now shown
      })
      .catch((err) => {
        ui.taskList.classList.remove('loading');
        ui.taskList.removeAttribute('aria-busy');
        say(ui.listResult, err.message, 'error');
      });
  }

  function clearFilters() {
    ui.filterAgent.value = '';
    ui.filterStatus.value = '';
    ui.filterText.value = '';
    applyFilters();
    ui.filterText.focus();
  }

  let textTimer = null;
  ui.filterText.addEventListener('input', () => {
    clearTimeout(textTimer);
    textTimer = setTimeout(applyFilters, TEXT_DEBOUNCE_MS);
  });
  ui.filterText.addEventListener('keydown', (e) => {
    if (e.key === 'Enter') { clearTimeout(textTimer); applyFilters(); }
  });
  ui.filterAgent.addEventListener('change', applyFilters);
  ui.filterStatus.addEventListener('change', applyFilters);
  ui.clearFilters.addEventListener('click', clearFilters);
  ui.announceCounts.addEventListener('click', () => announce(countsText() || 'No counts yet.'));
  ui.loadMore.addEventListener('click', loadMore);

  // Older requests load by themselves once the human scrolls to the end.
  if ('IntersectionObserver' in window) {
    new IntersectionObserver((entries) => {
      if (entries.some((e) => e.isIntersecting) && window.scrollY > 0) loadMore();
    }, { rootMargin: '600px 0px' }).observe(ui.loadMore);
  }

  // --- prompt notes: show, edit safely, clear with undo -------------------------------

  // One prompt-notes area: the stored note (rendered by the server), and the
  // controls to add, change or clear it.
  function notesArea(item, ctx, extra) {
    const { key, target, rec } = ctx;
    const stored = rec.humanPromptNotes || '';
    const has = stored !== '';
    const wrap = el('div', { className: 'notes', 'data-notes-key': key });
    if (has) {
      const shown = drawNote(el('div', { className: 'notes-text' }), ctx.html !== null && ctx.html !== undefined ? ctx.html : stored);
      wrap.append(el('p', { className: 'notes-label' }, 'Prompt note ', timeEl(versionOf(rec), '· ')), shown);
    }
    const buttons = el('div', { className: 'notes-buttons' });
    if (extra) buttons.append(extra);
    const edit = el('button', { type: 'button', className: 'secondary small', focus: `${key}:edit`,
      'aria-label': `${has ? 'Edit note on' : 'Add note to'} ${target}` }, has ? 'Edit note' : 'Add note');
    buttons.append(edit);
    const result = el('p', { className: 'result', role: 'status' });
    if (has) {
      const clear = el('button', { type: 'button', className: 'secondary small danger', focus: `${key}:clear`,
        'aria-label': `Clear note on ${target}` }, 'Clear note');
      clear.addEventListener('click', () => confirmClear(wrap, buttons, result, ctx));
      buttons.append(clear);
    }
    const editing = { ...ctx, text: stored, version: versionOf(rec) };
    edit.addEventListener('click', () => openEditor(wrap, buttons, result, editing));
    wrap.append(buttons, result);
    showMessage(result, key, target);
    return wrap;
  }

  // A message kept across redraws, with an undo while it lasts.
  function showMessage(result, key, target) {
    const msg = state.messages.get(key);
    if (!msg) return;
    say(result, msg.text, msg.kind);
    if (msg.undo && msg.undo.until > Date.now()) {
      const undo = el('button', { type: 'button', className: 'secondary small', focus: `${key}:undo`,
        'aria-label': `Undo clearing the note on ${target}` }, 'Undo');
      undo.addEventListener('click', () => undoClear(key, msg.undo, undo));
      result.append(' ', undo);
    } else {
      state.messages.delete(key);
    }
  }

  function confirmClear(wrap, buttons, result, ctx) {
    buttons.hidden = true;
    const yes = el('button', { type: 'button', className: 'danger-solid small', focus: `${ctx.key}:confirm` }, 'Clear it');
    const no = el('button', { type: 'button', className: 'secondary small', focus: `${ctx.key}:keep` }, 'Keep it');
    const ask = el('div', { className: 'confirm', role: 'group', 'aria-label': `Clear the note on ${ctx.target}?` },
      el('span', null, 'Clear this note?'), yes, no);
    const done = () => {
      ask.remove();
      buttons.hidden = false;
      buttons.querySelector(`[data-focus="${CSS.escape(`${ctx.key}:clear`)}"]`).focus();
    };
    no.addEventListener('click', done);
    ask.addEventListener('keydown', (e) => { if (e.key === 'Escape') { e.stopPropagation(); done(); } });
    yes.addEventListener('click', async () => {
      yes.disabled = true;
      const version = versionOf(ctx.rec);
      try {
        const res = await api('DELETE', `${ctx.path}?replaces=${enc(version || '')}`);
        state.messages.set(ctx.key, { text: 'Note cleared.', kind: 'ok',
          undo: { path: ctx.path, text: ctx.rec.humanPromptNotes, until: Date.now() + UNDO_MS } });
        setTimeout(() => expireUndo(ctx.key), UNDO_MS + 50);
        takeAgentTask(res);
        const again = document.querySelector(`[data-focus="${CSS.escape(`${ctx.key}:undo`)}"]`);
        if (again) again.focus();
      } catch (err) {
        ask.remove();
        buttons.hidden = false;
        say(result, err.status === 409
          ? 'The note changed since you read it, so it was not cleared. The board shows it as it is now.'
          : err.message, 'error');
        if (err.status === 409) refreshOwner(ctx.path);
      }
    });
    buttons.after(ask);
    yes.focus();
  }

  function expireUndo(key) {
    const msg = state.messages.get(key);
    if (!msg || !msg.undo) return;
    const node = document.querySelector(`[data-focus="${CSS.escape(`${key}:undo`)}"]`);
    if (node) {
      const hadFocus = node === document.activeElement;
      const result = node.parentElement;
      node.remove();
      if (hadFocus) focusable(result).focus();
    }
    state.messages.delete(key);
  }

  async function undoClear(key, undo, button) {
    button.disabled = true;
    state.messages.delete(key);
    try {
      const res = await api('PUT', undo.path, { notes: undo.text, replaces: null });
      state.messages.set(key, { text: 'Note restored.', kind: 'ok' });
      takeAgentTask(res);
    } catch (err) {
      state.messages.set(key, { text: err.status === 409
        ? 'Someone wrote a new note meanwhile, so yours was not restored.' : err.message, kind: 'error' });
      render();
    }
  }

  // After a refused save: the request that owns the note, as stored now.
  function refreshOwner(path) {
    const id = decodeURIComponent(path.split('/')[1]);
    for (const item of state.items.values()) {
      if (item.agentTasks.some((a) => a.id === id)) { queueChange([item.humanTask.id]); return; }
    }
  }

  function openEditor(wrap, buttons, result, ctx) {
    buttons.hidden = true;
    say(result, '');
    const id = `editor-${ctx.key}`;
    const area = el('textarea', { id, rows: 4, maxlength: 5000 * 2, 'aria-describedby': `${id}-hint` });
    const draft = state.drafts.get(ctx.key);
    area.value = draft !== undefined ? draft : editable(ctx.text);
    const start = editable(ctx.text);
    const save = el('button', { type: 'submit' }, 'Save');
    const cancel = el('button', { type: 'button', className: 'secondary' }, 'Cancel');
    const conflict = el('div', { className: 'conflict', hidden: true, role: 'alert' });
    const form = el('form', { className: 'editor', 'data-editor': ctx.key },
      el('label', { for: id }, ctx.label), area,
      el('p', { className: 'hint', id: `${id}-hint` },
        draft !== undefined ? 'Your unsaved text is back. ' : '',
        'Markdown works: **bold**, `code`, lists with “- ”. Escape closes the editor and keeps your text.'),
      conflict, el('div', { className: 'form-row' }, save, cancel));

    const close = (keepDraft) => {
      if (keepDraft && area.value !== start) state.drafts.set(ctx.key, area.value);
      else state.drafts.delete(ctx.key);
      form.remove();
      buttons.hidden = false;
      const card = wrap.closest('.agent');
      if (card && card.dataset.stale) redrawItem(card.closest('li.human').dataset.humanId);
      const again = document.querySelector(`[data-focus="${CSS.escape(`${ctx.key}:edit`)}"]`);
      if (again) again.focus();
    };
    cancel.addEventListener('click', () => close(false));
    form.addEventListener('keydown', (e) => {
      if (e.key === 'Escape') { e.preventDefault(); close(true); }
    });

    let over = false; // the human chose to save over a newer note
    form.addEventListener('submit', async (e) => {
      e.preventDefault();
      const raw = area.value;
      if (!raw.trim()) {
        say(result, 'A note cannot be only blank space. To remove the note, use Clear note.', 'error');
        area.focus();
        return;
      }
      save.disabled = true;
      try {
        const res = await api('PUT', ctx.path, { notes: raw, replaces: ctx.version });
        const removed = removedMarkup(raw, res.storedNotes);
        let msg = over ? 'Note saved over the other one.' : 'Note saved.';
        if (removed.length) {
          msg = `Note saved, but cleaning removed markup it does not allow: ${removed.slice(0, 5).join(', ')}. ` +
            'The note shows what was stored.';
        } else if (res.storedNotes === '') {
          msg = 'Note saved, but nothing was left after cleaning.';
        }
        state.messages.set(ctx.key, { text: msg, kind: removed.length ? 'warn' : 'ok' });
        state.drafts.delete(ctx.key);
        form.remove();
        buttons.hidden = false;
        const card = wrap.closest('.agent');
        if (card) card.dataset.stale = 'true';
        takeAgentTask(res);
        const again = document.querySelector(`[data-focus="${CSS.escape(`${ctx.key}:edit`)}"]`);
        if (again) again.focus();
      } catch (err) {
        save.disabled = false;
        if (err.status === 409 && err.data && err.data.current) showConflict(err.data.current);
        else say(result, err.message, 'error');
      }
    });

    // Someone else's note came first: both texts side by side, and the
    // human chooses.
    function showConflict(current) {
      const theirs = current.notes;
      const mine = el('button', { type: 'button', className: 'danger-solid small' }, 'Save mine over theirs');
      const take = el('button', { type: 'button', className: 'secondary small' },
        theirs === null ? 'Start again from no note' : 'Edit theirs instead');
      const drop = el('button', { type: 'button', className: 'secondary small' }, 'Discard mine');
      conflict.replaceChildren(
        el('p', { className: 'conflict-title' }, theirs === null
          ? 'Someone cleared this note while you were editing. Nothing was saved.'
          : 'Someone changed this note while you were editing. Nothing was saved.'),
        el('div', { className: 'conflict-texts' },
          el('div', null, el('p', { className: 'notes-label' }, 'Theirs, stored now'),
            theirs === null ? el('p', { className: 'muted' }, '(no note)')
              : drawNote(el('div', { className: 'notes-text' }), current.html || theirs)),
          el('div', null, el('p', { className: 'notes-label' }, 'Yours, not saved'),
            el('pre', { className: 'mine' }, area.value))),
        el('div', { className: 'form-row' }, mine, take, drop));
      conflict.hidden = false;
      ctx.version = current.version;
      mine.addEventListener('click', () => { over = true; conflict.hidden = true; form.requestSubmit(); });
      take.addEventListener('click', () => {
        area.value = editable(theirs || '');
        conflict.hidden = true;
        area.focus();
      });
      drop.addEventListener('click', () => close(false));
      mine.focus();
    }

    buttons.after(form);
    area.focus();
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
    if (typeof stored !== 'string') return [];
    const left = markupOf(stored);
    const removed = [];
    for (const m of markupOf(raw)) {
      const i = left.indexOf(m);
      if (i >= 0) left.splice(i, 1);
      else if (!removed.includes(m)) removed.push(m);
    }
    return removed;
  }

  // An agent task as a write through the board answered it.
  function takeAgentTask(res) {
    const a = res && res.agentTask;
    if (!a) { queueChange(null); return; }
    const item = state.items.get(a.humanTaskId);
    if (item) {
      const i = item.agentTasks.findIndex((x) => x.id === a.id);
      const agentTasks = [...item.agentTasks];
      if (i >= 0) agentTasks[i] = a; else agentTasks.push(a);
      const html = { ...item.html };
      if (res.html && res.html[a.id]) html[a.id] = res.html[a.id]; else delete html[a.id];
      const fresh = stamped({ ...item, agentTasks, html });
      state.items.set(a.humanTaskId, filtered(fresh) || fresh);
    }
    render();
  }

  // --- new human task ------------------------------------------------------------

  ui.newTaskForm.addEventListener('submit', async (e) => {
    e.preventDefault();
    const area = ui.newPrompt;
    const result = ui.newTaskResult;
    if (!area.value.trim()) {
      say(result, 'Write the request first: a prompt cannot be empty or only blank space.', 'error');
      area.focus();
      return;
    }
    const button = e.target.querySelector('button[type=submit]');
    button.disabled = true;
    try {
      const task = await api('POST', 'human-tasks', { prompt: area.value });
      area.value = '';
      say(result, `Recorded. Agents see it through coordinator_list_human_tasks (ID ${task.id}).`, 'ok');
      if (!state.items.has(task.id) && !filtersActive()) {
        state.items.set(task.id, stamped({ humanTask: task, agentTasks: [], html: {} }));
        state.order.unshift(task.id);
        render();
      }
    } catch (err) {
      say(result, err.message, 'error');
    } finally {
      button.disabled = false;
    }
  });

  // --- attention bar and roster --------------------------------------------------------

  // The roster is read on its own: one read at a time, at most one every
  // ROSTER_GAP_MS, the latest wish coming last, so a slow roster never holds
  // up the cards and a burst of changes costs one read.
  const rosterReads = { running: false, again: false, last: 0 };

  function requestRoster() {
    if (rosterReads.running) { rosterReads.again = true; return; }
    rosterReads.running = true;
    (async () => {
      do {
        rosterReads.again = false;
        const wait = rosterReads.last + ROSTER_GAP_MS - Date.now();
        if (wait > 0) await new Promise((r) => setTimeout(r, wait));
        rosterReads.last = Date.now();
        try {
          await refreshRoster();
          render();
          if (!state.rosterMissing) say(ui.attentionResult, '');
        } catch (err) {
          say(ui.attentionResult, err.message, 'error');
        }
      } while (rosterReads.again);
      rosterReads.running = false;
    })();
  }

  async function refreshRoster() {
    const ids = state.order.slice(0, ROLLUP_ASK);
    let roster;
    if (!state.rosterMissing) {
      try {
        roster = await api('GET', `roster${ids.length ? `?humanTasks=${ids.map(enc).join(',')}` : ''}`);
      } catch (err) {
        if (err.status !== 404) throw err;
        state.rosterMissing = true;
      }
    }
    if (!roster) roster = await rosterFromSearch();
    state.roster = roster;
    state.requests = new Map((roster.requests || []).map((r) => [r.humanTaskId, r]));
    notice(roster);
    renderAttention();
  }

  // A server without the roster: what the search answers can tell.
  async function rosterFromSearch() {
    const [whole, blocked] = await Promise.all([api('GET', 'board?limit=1'), api('GET', 'board?status=blocked&limit=50')]);
    const last = new Map((whole.lastToolChanges || []).map((c) => [c.agentName, c.at]));
    return {
      agents: (whole.totals.agents || []).map((a) => ({ agentName: a.agentName, currentTask: null,
        lastAgentWrite: last.get(a.agentName) || null, counts: null, agentTasks: a.agentTasks })),
      blocked: blocked.items.flatMap((i) => i.agentTasks.filter((a) => a.status === 'blocked').map((a) => ({
        agentTaskId: a.id, humanTaskId: a.humanTaskId, agentName: a.agentName, reason: a.notes || null, since: a.updatedAt,
      }))),
      untouched: [],
      requests: [],
    };
  }

  function promptOf(humanTaskId) {
    const item = state.items.get(humanTaskId);
    return item ? item.humanTask.prompt : null;
  }

  function attentionEntry(kind, entry) {
    const prompt = promptOf(entry.humanTaskId);
    const li = el('li', { className: `att att-${kind}` },
      el('p', { className: 'att-main' },
        el('a', { href: `#task/${enc(entry.agentTaskId)}`, focus: `att:${kind}:${entry.agentTaskId}` },
          el('strong', null, entry.agentName)),
        kind === 'blocked' ? ' · ' : ' has not started',
        kind === 'blocked' ? el('span', { className: 'att-reason' }, entry.reason || 'no reason given') : null),
      el('p', { className: 'att-meta' },
        kind === 'blocked' ? timeEl(entry.since, 'blocked ') : timeEl(entry.createdAt, 'created '),
        prompt ? ` · ${shorten(prompt, 70)}` : ''));
    if (kind === 'blocked') {
      const b = el('button', { type: 'button', className: 'secondary small', focus: `att:unblock:${entry.agentTaskId}`,
        'aria-label': `Unblock ${entry.agentName}'s task` }, 'Unblock');
      b.addEventListener('click', async () => {
        b.disabled = true;
        try {
          const res = await api('PUT', `agent-tasks/${enc(entry.agentTaskId)}/status`, { status: 'in_progress' });
          say(ui.attentionResult, `${entry.agentName}'s task is in progress again.`, 'ok');
          takeAgentTask(res);
          queueChange([entry.humanTaskId]);
        } catch (err) {
          say(ui.attentionResult, err.message, 'error');
          b.disabled = false;
        }
      });
      li.append(b);
    }
    return li;
  }

  function idleOf(agent) {
    const c = agent.counts;
    const open = c ? c.pending + c.in_progress : 0;
    if (!open || !agent.lastAgentWrite) return null;
    const t = Date.parse(agent.lastAgentWrite);
    return Number.isNaN(t) ? null : Date.now() - t;
  }

  function rosterRow(agent) {
    const c = agent.counts;
    const cur = agent.currentTask;
    const idle = idleOf(agent);
    const countParts = c ? STATUSES.filter((s) => c[s]).map((s) => `${c[s]} ${statusLabel(s === 'completed' ? 'done' : s)}`)
      : [plural(agent.agentTasks || 0, 'task')];
    return el('tr', { className: idle !== null && idle > IDLE_MS ? 'idle' : c && c.blocked ? 'has-blocked' : '' },
      el('th', { scope: 'row' }, agent.agentName),
      el('td', { 'data-label': 'Working on' }, cur
        ? el('a', { href: `#task/${enc(cur.agentTaskId)}`, focus: `roster:${agent.agentName}` },
          cur.todo ? shorten(cur.todo, 60) : shorten(promptOf(cur.humanTaskId) || 'its task', 60))
        : c && c.blocked ? el('span', { className: 'blocked-text' }, 'blocked')
          : el('span', { className: 'muted' }, c && c.pending ? 'nothing in progress' : '—')),
      el('td', { 'data-label': 'Own last write' }, agent.lastAgentWrite ? timeEl(agent.lastAgentWrite) : el('span', { className: 'muted' }, 'never'),
        idle !== null && idle > IDLE_MS ? el('span', { className: 'idle-flag' }, ` idle ${Math.round(idle / 60000)} min`) : null),
      el('td', { className: 'roster-counts', 'data-label': 'Tasks' }, countParts.join(' · ') || '—'));
  }

  function renderAttention() {
    const r = state.roster;
    if (!r) return;
    const fill = (list, heading, title, entries, kind, emptyText, leftOut) => {
      // A long list is cut by the server, which counts the rest.
      const total = entries.length + (leftOut || 0);
      heading.textContent = `${title} (${total.toLocaleString('en')})`;
      const shown = entries.slice(0, ATTENTION_SHOWN).map((e) => attentionEntry(kind, e));
      if (!entries.length) shown.push(el('li', { className: 'empty' }, emptyText));
      if (total > ATTENTION_SHOWN) {
        const more = el('button', { type: 'button', className: 'link-button', focus: `att:${kind}:more` },
          kind === 'blocked' ? `Show all ${total.toLocaleString('en')} blocked in the list`
            : 'Show the pending tasks in the list');
        more.addEventListener('click', () => {
          ui.filterStatus.value = kind === 'blocked' ? 'blocked' : 'pending';
          applyFilters();
          ui.tasks.focus();
        });
        shown.push(el('li', null, more));
      }
      keepFocusWhile(list, () => list.replaceChildren(...shown));
    };
    fill(ui.blockedList, ui.blockedHeading, 'Blocked', r.blocked || [], 'blocked', 'Nothing is blocked.', r.blockedLeftOut);
    fill(ui.untouchedList, ui.untouchedHeading, 'Not started', r.untouched || [], 'untouched',
      'Every agent task has been picked up.', r.untouchedLeftOut);
    const agents = [...(r.agents || [])].sort((a, b) => {
      const ab = (a.counts && a.counts.blocked) || 0;
      const bb = (b.counts && b.counts.blocked) || 0;
      if (ab !== bb) return bb - ab;
      const ai = idleOf(a) ?? -1;
      const bi = idleOf(b) ?? -1;
      if (ai !== bi) return bi - ai;
      return a.agentName < b.agentName ? -1 : 1;
    });
    const rows = agents.map(rosterRow);
    if (!rows.length) rows.push(el('tr', null, el('td', { colspan: 4, className: 'empty' }, 'No agent has a task yet.')));
    keepFocusWhile(ui.rosterBody, () => ui.rosterBody.replaceChildren(...rows));
    if (state.rosterMissing) say(ui.attentionResult, 'This server does not report what each agent is doing; the list shows what the search can tell.', 'warn');
    const blocked = (r.blocked || []).length + (r.blockedLeftOut || 0);
    document.title = blocked ? `(${blocked} blocked) Coordinator board` : 'Coordinator board';
  }

  function keepFocusWhile(container, redraw) {
    const active = document.activeElement;
    const key = active && container.contains(active) ? active.closest('[data-focus]')?.dataset.focus : null;
    const had = active && container.contains(active);
    redraw();
    if (had) {
      const t = key && container.querySelector(`[data-focus="${CSS.escape(key)}"]`);
      (t || focusable(ui.attention)).focus({ preventScroll: true });
    }
  }

  // --- notices ---------------------------------------------------------------------------

  function notice(roster) {
    const now = new Set((roster.blocked || []).map((b) => b.agentTaskId));
    if (state.blockedSeen && state.notify) {
      for (const b of roster.blocked || []) {
        if (!state.blockedSeen.has(b.agentTaskId)) {
          notify(`${b.agentName} is blocked`, b.reason || 'No reason given.', b.agentTaskId);
        }
      }
    }
    state.blockedSeen = now;
    for (const r of roster.requests || []) {
      const finished = r.agentTasks > 0 && r.completed === r.agentTasks;
      const was = state.finishedSeen.get(r.humanTaskId);
      if (was === false && finished && state.notify) {
        notify('A request is done', shorten(promptOf(r.humanTaskId) || r.humanTaskId, 120), r.humanTaskId);
      }
      state.finishedSeen.set(r.humanTaskId, finished);
    }
  }

  // Without the roster's figures: a request seen finishing in the list.
  function noticeFinished(before, after) {
    if (!state.notify || !before || state.requests.has(after.humanTask.id)) return;
    const done = (i) => i.agentTasks.length > 0 && i.agentTasks.every((a) => a.status === 'completed');
    if (!done(before) && done(after)) notify('A request is done', shorten(after.humanTask.prompt, 120), after.humanTask.id);
  }

  function notify(title, body, taskId) {
    if (!('Notification' in window) || Notification.permission !== 'granted') return;
    try {
      const n = new Notification(title, { body, tag: `${title}:${taskId}` });
      n.addEventListener('click', () => { window.focus(); location.hash = `#task/${taskId}`; });
    } catch (e) { /* a browser that only notifies from a service worker */ }
  }

  ui.notifyToggle.checked = localStorage.getItem('board.notify') === 'on' && 'Notification' in window
    && Notification.permission === 'granted';
  state.notify = ui.notifyToggle.checked;
  ui.notifyToggle.addEventListener('change', async () => {
    if (!ui.notifyToggle.checked) {
      state.notify = false;
      localStorage.setItem('board.notify', 'off');
      return;
    }
    if (!('Notification' in window)) {
      ui.notifyToggle.checked = false;
      announce('This browser cannot show notifications.');
      return;
    }
    const permission = Notification.permission === 'granted' ? 'granted' : await Notification.requestPermission();
    state.notify = permission === 'granted';
    ui.notifyToggle.checked = state.notify;
    localStorage.setItem('board.notify', state.notify ? 'on' : 'off');
    if (!state.notify) announce('Notifications are not allowed for this page; the browser\'s site settings can allow them.');
  });

  // --- history ---------------------------------------------------------------------------

  const KIND_TEXT = {
    created: 'created',
    status: 'status changed',
    todo_status: 'TODO status changed',
    auto_completed: 'completed, every TODO item done',
    prompt_notes_added: 'prompt note added',
    prompt_notes_updated: 'prompt note changed',
    prompt_notes_cleared: 'prompt note cleared',
  };

  const history = { taskId: null, next: null, opener: null };

  function todoName(id) {
    for (const item of state.items.values()) {
      for (const a of item.agentTasks) {
        const t = (a.todos || []).find((x) => x.id === id);
        if (t) return shorten(t.description, 50);
      }
    }
    return null;
  }

  function historyEntry(ev) {
    const todo = ev.todoId ? todoName(ev.todoId) : null;
    const change = ev.oldValue !== undefined || ev.newValue !== undefined
      ? `${ev.oldValue !== undefined && ev.oldValue !== null ? statusLabel(shorten(ev.oldValue, 60)) : '—'} → ${
        ev.newValue !== undefined && ev.newValue !== null ? statusLabel(shorten(ev.newValue, 60)) : '—'}` : '';
    const kinds = String(ev.kind).startsWith('prompt_notes');
    return el('li', { className: `history-entry origin-${ev.origin}` },
      el('p', { className: 'history-what' },
        el('strong', null, KIND_TEXT[ev.kind] || ev.kind),
        ev.todoId ? ` · TODO ${todo ? `“${todo}”` : ev.todoId}` : '',
        change && !kinds ? ` · ${change}` : ''),
      el('p', { className: 'history-meta' }, timeEl(ev.at), ' · ',
        el('span', { className: `origin origin-${ev.origin}` }, ev.origin === 'board'
          ? 'from the board' : `by ${ev.agentName ? `${ev.agentName}'s` : 'an agent\'s'} tool call`)));
  }

  async function loadHistory() {
    const path = `tasks/${enc(history.taskId)}/history?limit=50${history.next ? `&cursor=${enc(history.next)}` : ''}`;
    ui.historyMore.disabled = true;
    try {
      const data = await api('GET', path);
      ui.historyList.append(...data.events.map(historyEntry));
      if (!ui.historyList.children.length) ui.historyList.append(el('li', { className: 'empty' }, 'No change recorded.'));
      history.next = data.more ? data.next : null;
      ui.historyMore.hidden = !history.next;
      say(ui.historyResult, '');
    } catch (err) {
      say(ui.historyResult, err.message, 'error');
    } finally {
      ui.historyMore.disabled = false;
    }
  }

  function openHistory(taskId, title, opener) {
    history.taskId = taskId;
    history.next = null;
    history.opener = opener ? opener.dataset.focus : null;
    ui.historyHeading.textContent = `History: ${title}`;
    ui.historyList.replaceChildren();
    ui.historyMore.hidden = true;
    if (!ui.history.open) ui.history.showModal();
    loadHistory();
  }

  ui.historyMore.addEventListener('click', loadHistory);
  ui.historyClose.addEventListener('click', () => ui.history.close());
  ui.history.addEventListener('close', () => {
    const back = history.opener && document.querySelector(`[data-focus="${CSS.escape(history.opener)}"]`);
    if (back) back.focus();
  });

  // --- links to a task ---------------------------------------------------------------

  // #task/<id> opens a request or an agent task, loading it when the list
  // does not hold it.
  async function openLinked() {
    const m = /^#task\/(.+)$/.exec(location.hash);
    if (!m) return;
    const id = decodeURIComponent(m[1]);
    try {
      let humanId = state.items.has(id) ? id : null;
      let agentId = null;
      for (const item of state.items.values()) {
        if (item.agentTasks.some((a) => a.id === id)) { humanId = item.humanTask.id; agentId = id; }
      }
      if (!humanId) {
        let item = await fetchItem(id);
        if (!item) {
          const a = await api('GET', `agent-tasks/${enc(id)}`);
          agentId = id;
          item = await fetchItem(a.humanTaskId);
        }
        if (!item) throw new Error(`No task with ID ${id} is on the board.`);
        humanId = item.humanTask.id;
        if (!state.items.has(humanId)) {
          state.items.set(humanId, item);
          state.order.unshift(humanId);
        }
      }
      if (agentId) state.open.set(`card:${agentId}`, true);
      const item = state.items.get(humanId);
      if (agentId && item && item.agentTasks.every((a) => a.status === 'completed')) state.open.set(`agents:${humanId}`, true);
      render();
      redrawItem(humanId);
      const li = ui.taskList.querySelector(`:scope > [data-human-id="${CSS.escape(humanId)}"]`);
      const target = (agentId && li && li.querySelector(`[data-agent-id="${CSS.escape(agentId)}"]`)) || li;
      if (!target) throw new Error(`Task ${id} is not shown: clear the filters to see it.`);
      for (const old of document.querySelectorAll('.linked')) old.classList.remove('linked');
      target.classList.add('linked');
      target.scrollIntoView({ block: 'start' });
      focusable(target).focus({ preventScroll: true });
      say(ui.listResult, '');
    } catch (err) {
      say(ui.listResult, err.status === 404 ? `No task with ID ${id} is on the board.` : err.message, 'error');
    }
  }
  window.addEventListener('hashchange', openLinked);

  // --- knowledge ---------------------------------------------------------------------

  async function refreshCollections() {
    const data = await api('GET', 'knowledge/collections');
    const list = ui.collections;
    const counts = JSON.stringify(data.collections);
    const changed = counts !== state.collectionCounts;
    state.collectionCounts = counts;
    if (!changed) return;
    keepFocusWhile(list, () => {
      list.replaceChildren(...data.collections.map((c) => {
        const b = el('button', { type: 'button', className: 'link', focus: `coll:${c.collection}`,
          'aria-pressed': String(c.collection === state.collection) },
        el('span', { className: 'coll-name' }, c.collection), ' ', el('span', { className: 'count' }, String(c.count)));
        b.addEventListener('click', () => showSearch(c.collection, ''));
        return el('li', null, b);
      }));
      if (!data.collections.length) list.append(el('li', { className: 'empty' }, 'No knowledge entries yet.'));
    });
    // The select follows the collections by name: a re-sorted list never
    // leaves it on another collection than the one chosen.
    const select = ui.searchCollection;
    const chosen = select.value;
    const names = data.collections.map((c) => c.collection);
    select.replaceChildren(el('option', { value: '' }, 'All collections'),
      ...[...names].sort().map((n) => el('option', { value: n }, n)));
    select.value = names.includes(chosen) ? chosen : '';
    if (state.lastSearch) await runSearch(state.lastSearch.collection, state.lastSearch.query);
  }

  function metaValue(v) {
    if (Array.isArray(v)) return v.map((x) => (typeof x === 'string' ? x : JSON.stringify(x))).join(', ');
    if (v !== null && typeof v === 'object') return JSON.stringify(v);
    return String(v);
  }

  function entryItem(entry, showCollection) {
    const meta = entry.metadata && typeof entry.metadata === 'object' && !Array.isArray(entry.metadata)
      ? Object.entries(entry.metadata) : [];
    return el('li', { className: 'entry' },
      el('p', { className: 'entry-text' }, entry.text),
      meta.length ? el('dl', { className: 'entry-metadata' },
        ...meta.flatMap(([k, v]) => [el('dt', null, k), el('dd', null, metaValue(v))])) : null,
      el('p', { className: 'entry-meta' }, showCollection ? `${entry.collection} · ` : '', timeEl(entry.createdAt)));
  }

  async function runSearch(collection, query) {
    const p = new URLSearchParams({ query, limit: '50' });
    if (collection) p.set('collection', collection);
    const data = await api('GET', `knowledge/search?${p}`);
    const heading = ui.resultsHeading;
    heading.hidden = false;
    const where = collection || 'every collection';
    heading.textContent = query ? `“${query}” in ${where}` : `Entries of ${where}`;
    const list = ui.searchResults;
    // Hits come best first; the rank is their order.
    list.replaceChildren(...data.results.map((r) => entryItem(r.entry, !collection)));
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
    let first = true;
    events.addEventListener('ready', () => {
      say(ui.live, 'Live');
      ui.live.classList.add('on');
      // Catch up on anything missed while away. The first time the list
      // was just read: the roster and counts are enough.
      queueChange(first ? [] : null);
      first = false;
    });
    events.addEventListener('change', (e) => {
      let data = null;
      try { data = JSON.parse(e.data); } catch (err) { data = null; }
      queueChange(data && Array.isArray(data.tasks) ? data.tasks.map(String) : null);
    });
    events.addEventListener('error', () => {
      say(ui.live, 'Reconnecting…');
      ui.live.classList.remove('on');
    });
  }

  async function start() {
    try {
      await loadList();
    } catch (err) {
      if (err.status !== 401) {
        ui.app.hidden = false;
        say(ui.listResult, err.message, 'error');
      }
      return;
    }
    ui.app.hidden = false;
    requestRoster();
    refreshCollections().catch((err) => say(ui.knowledgeResult, err.message, 'error'));
    listen();
    openLinked();
  }

  setInterval(refreshTimes, 30000);
  start();
})();

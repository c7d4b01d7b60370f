// Memories: browse a namespace page by page, open one (content, scores, version history,
// decision value), rate, correct, deprecate or delete it, and commit a new text.
import {del, get, post, qs} from '../api.js';
import {field, fill, fmtNumber, fmtTime, h, renderValue} from '../dom.js';
import {action, form, messages, poll, rememberNamespaces} from '../ui.js';

export const id = 'memories';
export const title = 'Memories';

const PAGE = 25;
const FETCH_STEP = 200;
const FETCH_MAX = 1000;  // the listing route's own cap
const REFRESH_MS = 5000;

// The listing route has no offset, so pages are cut from one fetch whose size grows as the
// reader pages on (up to the route's cap).
export function render(root, arg) {
  const msg = messages();
  const state = {ns: sessionStorage.getItem('tamri.ns') || '', page: 0, fetch: FETCH_STEP,
    items: [], selected: arg || null};

  const nsInput = h('input', {type: 'search', name: 'namespace', value: state.ns,
    placeholder: 'all namespaces', autocomplete: 'off', list: 'namespaces'});
  const browse = form([field('Namespace', nsInput), h('button', {type: 'submit'}, 'Show')],
      async () => {
        state.ns = nsInput.value.trim();
        sessionStorage.setItem('tamri.ns', state.ns);
        state.page = 0;
        state.fetch = FETCH_STEP;
        await load();
      }, msg);

  const list = h('div.list');
  const pager = h('nav.pager', {'aria-label': 'Pages of memories'});
  const detail = h('aside.detail', {'aria-label': 'Selected memory'});
  root.append(msg.el, commitForm(msg, () => load()), browse,
      h('div.split', null, h('div', null, list, pager), detail));

  async function load() {
    const reply = await get(`/api/v1/memories${qs({namespace: state.ns, limit: state.fetch})}`);
    state.items = reply.memories || [];
    rememberNamespaces(state.items);
    draw();
  }

  function draw() {
    const pages = Math.max(1, Math.ceil(state.items.length / PAGE));
    state.page = Math.min(state.page, pages - 1);
    const rows = state.items.slice(state.page * PAGE, (state.page + 1) * PAGE);
    fill(list, rows.length === 0 ? h('p.muted', null, 'No memories here yet.') :
      h('div.table-wrap', null, h('table.memories', null,
          h('thead', null, h('tr', null, ['Content', 'Category', 'Namespace', 'Importance',
            'Created'].map((c) => h('th', {scope: 'col'}, c)))),
          h('tbody', null, rows.map((m) => h('tr', {
            'data-id': m.id, 'aria-selected': m.id === state.selected ? 'true' : null},
          h('td', null, h('a', {href: `#/memories/${encodeURIComponent(m.id)}`,
            onclick: (ev) => {
              ev.preventDefault();
              select(m.id);
            }}, clip(m.content, 140))),
          h('td', null, m.category || '—'), h('td', null, m.namespace || '—'),
          h('td.num', null, fmtNumber(m.importance, 2)), h('td', null, fmtTime(m.created_at))))))));
    const more = state.items.length >= state.fetch && state.fetch < FETCH_MAX;
    fill(pager,
        h('button', {type: 'button', disabled: state.page === 0, onclick: () => {
          state.page -= 1;
          draw();
        }}, '‹ Previous'),
        h('span', null, `Page ${state.page + 1} of ${pages}${more ? '+' : ''} · ` +
            `${fmtNumber(state.items.length)} memories${more ? ' loaded' : ''}`),
        h('button', {type: 'button', disabled: state.page >= pages - 1 && !more,
          onclick: async () => {
            if (state.page >= pages - 1 && more) {
              state.fetch = Math.min(FETCH_MAX, state.fetch + FETCH_STEP);
              await load();
            }
            state.page = Math.min(state.page + 1, Math.ceil(state.items.length / PAGE) - 1);
            draw();
          }}, 'Next ›'));
    if (state.selected) drawDetail();
  }

  function select(memId) {
    state.selected = memId;
    history.replaceState(null, '', `#/memories/${encodeURIComponent(memId)}`);
    draw();
    drawDetail(true);
  }

  let detailFor = null;
  async function drawDetail(focus = false) {
    const memId = state.selected;
    const m = state.items.find((x) => x.id === memId);
    if (detailFor === memId && !focus) return;  // the open panel keeps its edits
    detailFor = memId;
    const local = messages();
    const versions = h('div', null, h('p.muted', null, 'Loading version history…'));
    const value = h('div');
    const heading = h('h2', {tabindex: '-1'}, 'Memory');
    const correctText = h('textarea', {rows: 4, name: 'new_content'});
    correctText.value = m ? m.content : '';
    const done = async (text) => {
      local.ok(text);
      await load();
      await loadHistory();
    };
    fill(detail, heading, h('p.mono', null, memId),
        m ? h('div', null,
            h('p.content', null, m.content),
            h('dl.kv', null,
                h('dt', null, 'Category'), h('dd', null, m.category || '—'),
                h('dt', null, 'Namespace'), h('dd', null, m.namespace || '—'),
                h('dt', null, 'Importance'), h('dd', null, fmtNumber(m.importance, 3)),
                h('dt', null, 'Created'), h('dd', null, fmtTime(m.created_at)))) :
          h('p.muted', null, 'Not in the loaded list (deleted, deprecated or on another page).'),
        h('div.actions', null,
            action('Useful', async () => {
              await post('/api/v1/feedback/useful', {memory_id: memId});
              local.ok('Marked useful.');
            }, local),
            action('Wrong', async () => {
              await post('/api/v1/feedback/not-useful', {memory_id: memId});
              local.ok('Marked wrong (not useful).');
            }, local),
            action('Outdated', async () => {
              if (!confirm('Deprecate this memory? Recall will no longer return it.')) return;
              await post('/api/v1/feedback/deprecate', {memory_id: memId, reason: 'outdated'});
              await done('Deprecated.');
            }, local, {cls: 'warn'}),
            action('Delete', async () => {
              if (!confirm('Delete this memory?')) return;
              await del(`/api/v1/distilled/${encodeURIComponent(memId)}`);
              await done('Deleted.');
            }, local, {cls: 'danger'})),
        form([field('Corrected text', correctText), h('button', {type: 'submit'}, 'Correct')],
            async () => {
              const text = correctText.value.trim();
              if (!text) throw new Error('the corrected text is empty');
              await post('/api/v1/feedback/correct', {memory_id: memId, new_content: text,
                source: 'web_ui'});
              await done('Corrected.');
            }, local),
        local.el, h('h3', null, 'Version history'), versions, h('h3', null, 'Decision value'), value);
    if (focus) heading.focus();
    async function loadHistory() {
      try {
        const r = await get(`/api/v1/memory/${encodeURIComponent(memId)}/versions`);
        fill(versions, (r.versions || []).length ? renderValue(r.versions) :
          h('p.muted', null, 'No earlier versions.'));
      } catch (e) {
        fill(versions, h('p.error', null, `Version history unavailable: ${e.message}`));
      }
      try {
        fill(value, renderValue(await get(`/api/v1/vvalue/memory/${encodeURIComponent(memId)}`)));
      } catch (e) {
        fill(value, h('p.muted', null, `No decision value: ${e.message}`));
      }
    }
    await loadHistory();
  }

  // The list follows distillation as it happens.
  return poll(load, REFRESH_MS, msg);
}

function clip(text, n) {
  const t = String(text ?? '');
  return t.length > n ? `${t.slice(0, n - 1)}…` : t;
}

function commitForm(msg, after) {
  const content = h('textarea', {name: 'content', rows: 3, required: true,
    placeholder: 'A fact, a decision, an observation…'});
  const ns = h('input', {name: 'namespace', placeholder: 'chosen by the service',
    list: 'namespaces'});
  const category = h('input', {name: 'category', placeholder: 'optional'});
  const f = form([field('New text', content), field('Namespace', ns), field('Category', category),
    h('button', {type: 'submit'}, 'Commit')], async () => {
    const text = content.value.trim();
    if (!text) throw new Error('the text is empty');
    const r = await post('/api/v1/commit', {agent_id: 'web-ui', content: text,
      namespace: ns.value.trim(), category: category.value.trim()});
    const notes = [r.reason, r.distill_note, r.warning].filter(Boolean).join('; ');
    const conflicts = (r.conflicts || []).length;
    msg.ok(`Committed (${r.status}${notes ? `: ${notes}` : ''}).` +
        (conflicts ? ` ${conflicts} possible conflict(s) reported.` : '') +
        ' Distilled memories appear below as they are made.');
    content.value = '';
    await after();
  }, msg);
  return h('details.commit', null, h('summary', null, 'Commit a new text'), f);
}

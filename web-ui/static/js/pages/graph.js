// Graph: find an entity, see its two-hop neighbourhood drawn and click through it, find paths
// between two entities, and the top entities by PageRank.
import {get, post} from '../api.js';
import {field, fill, fmtNumber, h} from '../dom.js';
import {bars} from '../charts.js';
import {drawGraph} from '../graph_view.js';
import {form, messages} from '../ui.js';

export const id = 'graph';
export const title = 'Graph';

const TOP = 15;

const bare = (nodeId) => String(nodeId ?? '').replace(/^n_/, '');

export function render(root, arg) {
  const msg = messages();
  const search = h('input', {type: 'search', name: 'entity', autocomplete: 'off',
    placeholder: 'part of a name'});
  const found = h('div.found');
  const view = h('div.graph-view');
  const neighbours = h('div');
  const from = h('input', {name: 'source'});
  const to = h('input', {name: 'target'});
  const paths = h('div');
  const top = h('div');

  root.append(msg.el,
      h('div.split', null,
          h('div', null,
              form([field('Find an entity', search), h('button', {type: 'submit'}, 'Search')],
                  async () => {
                    const label = search.value.trim();
                    const r = await post('/api/v1/graph/query', {match: {label}});
                    const nodes = r.nodes || [];
                    fill(found, nodes.length === 0 ? h('p.muted', null, 'No entity matches.') :
                      h('ul.chips', null, nodes.slice(0, 50).map((n) => h('li', null,
                          h('button', {type: 'button', onclick: () => open(n.id)},
                              n.name || bare(n.id), n.type ? h('small', null, ` ${n.type}`) : null)))));
                    msg.clear();
                  }, msg),
              found, view, neighbours),
          h('div', null,
              h('h2', null, 'Paths between two entities'),
              form([field('From', from), field('To', to), h('button', {type: 'submit'}, 'Find paths')],
                  async () => {
                    const r = await post('/api/v1/graph/navigate', {source: from.value.trim(),
                      target: to.value.trim(), max_hops: 4});
                    showPaths(r.paths || []);
                    msg.clear();
                  }, msg),
              paths,
              h('h2', null, 'Top entities by PageRank'), top)));

  async function open(entity) {
    history.replaceState(null, '', `#/graph/${encodeURIComponent(bare(entity))}`);
    const r = await post('/api/v1/graph/navigate', {entity: bare(entity), max_hops: 2});
    const center = r.normalized_entity || entity;
    const records = r.paths || [];
    const nodes = new Map([[center, {id: center, label: bare(center), center: true}]]);
    for (const p of records) {
      for (const n of [p.from, p.to]) {
        if (n && !nodes.has(n)) nodes.set(n, {id: n, label: bare(n)});
      }
    }
    const edges = records.map((p) => ({from: p.from, to: p.to, label: p.relation}));
    fill(view, h('h2', null, `Around ${bare(center)}`),
        records.length === 0 ? h('p.muted', null, 'This entity has no relations.') :
          drawGraph([...nodes.values()], edges, (next) => open(next).catch((e) => msg.error(e.message))));
    fill(neighbours, records.length === 0 ? null : h('details', null,
        h('summary', null, `${fmtNumber(records.length)} relation(s) as a list`),
        h('ul', null, records.map((p) => h('li', null,
            `${bare(p.from)} —${p.relation || '?'}→ ${bare(p.to)} (hop ${p.hop}, weight ` +
            `${fmtNumber(p.weight, 2)})`)))));
  }

  function showPaths(list) {
    fill(paths, list.length === 0 ? h('p.muted', null, 'No path.') : h('ol', null, list.map((p) =>
      p.unreachable ? h('li', null, `No path within ${p.max_hops} hops.`) :
        h('li', null, (p.nodes || []).map(bare).join(' → '),
            h('small', null, ` score ${fmtNumber(p.score, 3)}`)))));
  }

  async function loadTop() {
    const r = await get('/api/v1/graph/pagerank');
    const ranked = Object.entries(r.pagerank || {}).sort((a, b) => b[1] - a[1]).slice(0, TOP);
    if (ranked.length === 0) {
      fill(top, h('p.muted', null, 'The graph is empty.'));
      return;
    }
    fill(top, bars(ranked.map(([k, v]) => ({label: bare(k), value: v})),
        {format: (v) => v.toFixed(4)}),
    h('ul.chips', null, ranked.map(([k]) => h('li', null,
        h('button', {type: 'button', onclick: () => open(k).catch((e) => msg.error(e.message))},
            bare(k))))));
  }

  loadTop().catch((e) => msg.error(e.message));
  if (arg) open(arg).catch((e) => msg.error(e.message));
}

// Recall playground: run a recall as an agent would and see how each result was scored.
import {post} from '../api.js';
import {field, fill, fmtNumber, h, renderValue} from '../dom.js';
import {form, messages} from '../ui.js';

export const id = 'playground';
export const title = 'Recall';

const SCORE_PARTS = [
  ['vector_similarity', 'vector'], ['keyword_score', 'keyword'], ['quality_score', 'quality'],
  ['fused_score', 'fused'], ['rerank_score', 'rerank'],
];

export function render(root) {
  const msg = messages();
  const query = h('input', {type: 'search', name: 'query', required: true, autocomplete: 'off'});
  const ns = h('input', {name: 'namespace', placeholder: "the agent's own", list: 'namespaces',
    value: sessionStorage.getItem('tamri.ns') || ''});
  const mode = h('select', {name: 'mode'}, ['hybrid', 'semantic', 'keyword'].map(
      (m) => h('option', {value: m}, m)));
  const limit = h('input', {type: 'number', name: 'limit', min: 1, max: 50, value: 10});
  const debug = h('input', {type: 'checkbox', name: 'steps'});
  const out = h('div.results', {'aria-live': 'polite'});

  root.append(form([field('Query', query), field('Namespace', ns), field('Mode', mode),
    field('Limit', limit), h('label.check', null, debug, ' step timings'),
    h('button', {type: 'submit'}, 'Recall')], async () => {
    const body = {query: query.value.trim(), namespace: ns.value.trim(), mode: mode.value,
      limit: Number(limit.value) || 10, explain: true};
    if (!body.query) throw new Error('the query is empty');
    const t0 = performance.now();
    const r = await post('/api/v1/recall', body);
    const ms = performance.now() - t0;
    const steps = debug.checked ? await post('/api/v1/recall/debug', body) : null;
    show(r, ms, steps);
    msg.clear();
  }, msg), msg.el, out);

  function show(r, ms, steps) {
    const results = r.results || [];
    const x = r.explain || {};
    fill(out,
        h('p.summary', null, `${fmtNumber(r.count ?? results.length)} result(s) in ` +
            `${fmtNumber(ms, 1)} ms` + (r.mode ? ` · mode ${r.mode}` : '') +
            (r.strategy ? ` · strategy ${r.strategy}` : '') +
            (x.cache ? ` · cache ${x.cache}` : '') + (x.ranker ? ` · ranker ${x.ranker}` : '') +
            (x.fallback_reason ? ` · fallback: ${x.fallback_reason}` : '')),
        results.length === 0 ? h('p.muted', null, 'Nothing was recalled.') :
          h('ol.recall', null, results.map((res) => h('li.result', {'data-id': res.id},
              h('p.content', null, res.content),
              h('p.meta', null, h('strong', null, `score ${fmtNumber(res.score, 4)}`),
                  ` · ${res.category || 'no category'}`,
                  res.explain?.source ? ` · from ${res.explain.source}` : '',
                  res.explain?.mmr_position ? ` · position ${res.explain.mmr_position}` : '',
                  ' · ', h('a', {href: `#/memories/${encodeURIComponent(res.id)}`}, res.id)),
              res.explain ? breakdown(res.explain) : null))),
        steps ? h('div', null, h('h2', null, 'Steps'),
            h('p', null, `total ${fmtNumber(steps.total_ms)} ms`), renderValue(steps.steps)) :
          null);
  }
}

function breakdown(x) {
  return h('dl.scores', null, SCORE_PARTS.filter(([k]) => typeof x[k] === 'number').map(
      ([k, label]) => [h('dt', null, label), h('dd', null, fmtNumber(x[k], 4))]));
}

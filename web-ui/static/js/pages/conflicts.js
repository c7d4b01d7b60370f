// Conflicts: the detector's list, pending first, each resolvable.
import {get, post} from '../api.js';
import {fill, fmtTime, h} from '../dom.js';
import {action, messages, poll} from '../ui.js';

export const id = 'conflicts';
export const title = 'Conflicts';

const RESOLUTIONS = [['latest', 'Keep latest'], ['primary', 'Keep primary'], ['dismiss', 'Dismiss']];

export function render(root) {
  const msg = messages();
  const list = h('div');
  root.append(msg.el, list);

  const load = async () => {
    const r = await get('/api/v1/conflicts');
    const items = (r.conflicts || []).slice().sort(
        (a, b) => (a.status === 'pending' ? 0 : 1) - (b.status === 'pending' ? 0 : 1));
    fill(list, h('p', null, `${r.pending} pending of ${r.count}.`),
        items.length === 0 ? h('p.muted', null, 'No conflicts.') : h('ul.cards', null,
            items.map((c) => h('li.card', {'data-id': c.id},
                h('p', null, h('strong', null, c.type || 'conflict'),
                    c.entity ? ` about ${c.entity}` : '', ` · ${c.status || '—'}`,
                    c.created_at ? ` · ${fmtTime(c.created_at)}` : ''),
                h('p.content', null, c.description || ''),
                c.strategy ? h('p.muted', null, `strategy: ${c.strategy}`) : null,
                c.status === 'pending' ? h('div.actions', null, RESOLUTIONS.map(([res, label]) =>
                  action(label, async () => {
                    await post('/api/v1/conflicts/resolve', {conflict_id: c.id, resolution: res});
                    msg.ok(`Conflict resolved (${res}).`);
                    await load();
                  }, msg))) : null))));
  };
  return poll(load, 10000, msg);
}

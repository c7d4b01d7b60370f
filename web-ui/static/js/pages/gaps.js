// Knowledge gaps: queries that keep finding nothing; close one, or run the repair.
import {get, post} from '../api.js';
import {fill, fmtNumber, fmtTime, h, renderValue} from '../dom.js';
import {action, messages, poll} from '../ui.js';

export const id = 'gaps';
export const title = 'Gaps';

export function render(root) {
  const msg = messages();
  const list = h('div');
  root.append(msg.el, h('div.actions', null, action('Repair open gaps', async () => {
    const r = await post('/api/v1/gaps/repair');
    msg.ok(`Repaired ${fmtNumber(r.repaired)}; ${fmtNumber(r.pending_manual)} need a person; ` +
        `${fmtNumber(r.consolidation_triggered)} sent to consolidation.`);
    await load();
  }, msg)), list);

  const load = async () => {
    const r = await get('/api/v1/gaps');
    const gaps = Array.isArray(r.gaps) ? r.gaps : Object.values(r.gaps || {});
    gaps.sort((a, b) => Number(Boolean(a.closed)) - Number(Boolean(b.closed)));
    fill(list, h('p', null, `${fmtNumber(r.open)} open of ${fmtNumber(r.count)}.`),
        gaps.length === 0 ? h('p.muted', null, 'No knowledge gaps.') : h('ul.cards', null,
            gaps.map((g) => h('li.card', null,
                h('p', null, h('strong', null, g.topic || '—'), g.closed ? ' · closed' : ' · open'),
                renderValue(Object.fromEntries(Object.entries(g).filter(
                    ([k]) => k !== 'topic' && k !== 'closed').map(([k, v]) =>
                  [k, /_at$/.test(k) ? fmtTime(v) : v]))),
                g.closed ? null : h('div.actions', null, action('Close', async () => {
                  await post(`/api/v1/gaps/close/${encodeURIComponent(g.topic)}`);
                  msg.ok('Gap closed.');
                  await load();
                }, msg))))));
  };
  return poll(load, 10000, msg);
}

// Triggers: the maintenance triggers with their state; fire, pause or resume one.
import {get, post} from '../api.js';
import {fill, fmtTime, h} from '../dom.js';
import {action, messages, poll} from '../ui.js';

export const id = 'triggers';
export const title = 'Triggers';
export const probe = '/api/v1/triggers';

const SHOWN = ['id', 'name', 'action', 'active', 'paused', 'cooldown', 'last_fired_at', 'fail_count'];

export function render(root) {
  const msg = messages();
  const list = h('div');
  root.append(msg.el, list);

  const load = async () => {
    const r = await get('/api/v1/triggers');
    const triggers = r.triggers || [];
    const cols = SHOWN.filter((c) => triggers.some((t) => c in t));
    const path = (t, verb) => `/api/v1/admin/triggers/${encodeURIComponent(t.id)}/${verb}`;
    fill(list, triggers.length === 0 ? h('p.muted', null, 'No triggers.') :
      h('div.table-wrap', null, h('table', null,
          h('thead', null, h('tr', null, cols.map((c) => h('th', {scope: 'col'}, c)),
              h('th', {scope: 'col'}, 'Actions'))),
          h('tbody', null, triggers.map((t) => h('tr', null,
              cols.map((c) => h('td', null, /_at$/.test(c) ? fmtTime(t[c]) : String(t[c] ?? '—'))),
              h('td', null, h('div.actions', null,
                  action('Fire', async () => {
                    await post('/api/v1/triggers/fire', {trigger_id: t.id});
                    msg.ok(`Trigger ${t.id} fired.`);
                    await load();
                  }, msg),
                  action(t.paused ? 'Resume' : 'Pause', async () => {
                    await post(path(t, t.paused ? 'resume' : 'pause'));
                    msg.ok(`Trigger ${t.id} ${t.paused ? 'resumed' : 'paused'}.`);
                    await load();
                  }, msg)))))))));
  };
  return poll(load, 10000, msg);
}

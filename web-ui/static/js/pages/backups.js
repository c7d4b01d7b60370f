// Backups: list, make one, restore one.
import {get, post} from '../api.js';
import {fill, fmtTime, h} from '../dom.js';
import {action, messages} from '../ui.js';

export const id = 'backups';
export const title = 'Backups';

export function render(root) {
  const msg = messages();
  const list = h('div');
  root.append(msg.el, h('div.actions', null, action('Make a backup now', async () => {
    const r = await post('/api/v1/admin/backup');
    msg.ok(`Backup ${r.timestamp} written to ${r.path}.`);
    await load();
  }, msg)), list);

  async function load() {
    const r = await get('/api/v1/admin/backups');
    const backups = (r.backups || []).slice().reverse();
    fill(list, backups.length === 0 ? h('p.muted', null, 'No backups yet.') :
      h('div.table-wrap', null, h('table', null,
          h('thead', null, h('tr', null, h('th', {scope: 'col'}, 'Backup'),
              h('th', {scope: 'col'}, 'Written'), h('th', {scope: 'col'}, 'Actions'))),
          h('tbody', null, backups.map((b) => h('tr', null, h('td.mono', null, b.timestamp),
              h('td', null, fmtTime(b.modified_at)),
              h('td', null, action('Restore', async () => {
                if (!confirm(`Restore backup ${b.timestamp}? The current data is replaced.`)) return;
                const r = await post('/api/v1/admin/restore', {timestamp: b.timestamp});
                msg.ok(`Restored ${r.restored}.`);
              }, msg, {cls: 'danger'}))))))));
  }
  load().catch((e) => msg.error(e.message));
}

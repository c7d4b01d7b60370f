// Agents: the registry of agents that announced themselves.
import {get} from '../api.js';
import {fill, h, renderValue} from '../dom.js';
import {messages, poll} from '../ui.js';

export const id = 'agents';
export const title = 'Agents';

export function render(root) {
  const msg = messages();
  const list = h('div');
  root.append(msg.el, list);
  return poll(async () => {
    const r = await get('/api/v1/agents');
    const agents = r.agents || [];
    fill(list, agents.length === 0 ? h('p.muted', null, 'No agent has registered.') :
      renderValue(agents));
  }, 10000, msg);
}

// Pages for routes that not every build of the service has: each is listed only when its
// route answers, and shows what that route returns.
import {get} from '../api.js';
import {fill, h, renderValue} from '../dom.js';
import {messages, poll} from '../ui.js';

function listing(pageId, pageTitle, path, blurb) {
  return {
    id: pageId,
    title: pageTitle,
    probe: path,
    render(root) {
      const msg = messages();
      const out = h('div');
      root.append(h('p.muted', null, blurb), msg.el, out);
      return poll(async () => {
        fill(out, renderValue(await get(path)));
        msg.clear();
      }, 15000, msg);
    },
  };
}

export const pages = [
  listing('skills', 'Skills', '/api/v1/skills', 'Reusable prompt skills and their success rates.'),
  listing('eval', 'Evaluation', '/api/v1/eval/history', 'Past recall evaluations.'),
  listing('vault', 'Vault', '/api/v1/obsidian/status', 'Sync state of the note vault.'),
];

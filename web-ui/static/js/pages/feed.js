// Activity: a running feed of what changes in the service, newest first.
//
// The service pushes events on its WebSocket channel, but that channel takes the API key only
// as a request header, and a browser cannot set headers on a WebSocket. So this feed is made
// from polling the same reads the overview uses and reporting each change between two reads.
import {get} from '../api.js';
import {fill, fmtTime, h} from '../dom.js';
import {metricSum, parseMetrics} from '../charts.js';
import {messages, poll} from '../ui.js';

export const id = 'feed';
export const title = 'Activity';

const REFRESH_MS = 5000;
const KEEP = 200;

// Kept across page switches.
const events = [];
let previous = null;

async function snapshot() {
  const [stats, distill, conflicts, gaps, metricsText] = await Promise.all([
    get('/api/v1/stats'), get('/api/v1/distill/status'), get('/api/v1/conflicts'),
    get('/api/v1/gaps').catch(() => null), get('/metrics', {open: true, raw: true})]);
  const m = parseMetrics(metricsText);
  const count = (route) => metricSum(m, 'tamri_http_request_duration_seconds_count', {route});
  const gapList = gaps ? (Array.isArray(gaps.gaps) ? gaps.gaps : Object.values(gaps.gaps || {})) : [];
  return {
    memories: stats.memory_count ?? stats.total_memories ?? 0,
    episodes: stats.episode_count ?? stats.total_episodes ?? 0,
    lastDistill: distill.last_distill,
    queue: distill.queue_len,
    conflicts: new Map((conflicts.conflicts || []).map((c) => [c.id, c])),
    gaps: new Map(gapList.map((g) => [g.topic, g])),
    commits: count('/api/v1/commit') ?? 0,
    recalls: count('/api/v1/recall') ?? 0,
  };
}

function changes(a, b) {
  const out = [];
  const plural = (n, word) => `${n} ${word}${n === 1 ? '' : 's'}`;
  if (b.commits > a.commits) out.push(['commit', `${plural(b.commits - a.commits, 'commit')}`]);
  if (b.recalls > a.recalls) out.push(['recall', `${plural(b.recalls - a.recalls, 'recall')}`]);
  if (b.lastDistill !== a.lastDistill) {
    out.push(['distill', `distillation ran (${b.queue} still queued)`]);
  }
  if (b.memories !== a.memories) {
    const d = b.memories - a.memories;
    out.push(['memory', `${d > 0 ? '+' : ''}${d} memories (now ${b.memories})`]);
  }
  if (b.episodes > a.episodes) {
    out.push(['episode', `${plural(b.episodes - a.episodes, 'new episode')}`]);
  }
  for (const [cid, c] of b.conflicts) {
    const before = a.conflicts.get(cid);
    if (!before) out.push(['conflict', `conflict detected: ${c.description || c.entity || cid}`]);
    else if (before.status !== c.status) out.push(['conflict', `conflict ${cid} ${c.status}`]);
  }
  for (const [topic, g] of b.gaps) {
    const before = a.gaps.get(topic);
    if (!before) out.push(['gap', `knowledge gap: ${topic}`]);
    else if (!before.closed && g.closed) out.push(['gap', `gap closed: ${topic}`]);
  }
  return out;
}

export function render(root) {
  const msg = messages();
  const list = h('ol.feed', {'aria-live': 'polite'});
  root.append(h('p.muted', null, 'Changes seen between reads every 5 s, newest first.'), msg.el,
      list);
  const draw = () => fill(list, events.length === 0 ?
    h('li.muted', null, 'Watching; nothing has changed yet.') :
    events.map((e) => h('li', {'data-kind': e.kind}, h('time', null, fmtTime(e.at)), ' ',
        h('span.kind', null, e.kind), ' ', e.text)));
  draw();
  return poll(async () => {
    const now = await snapshot();
    if (previous) {
      for (const [kind, text] of changes(previous, now)) {
        events.unshift({at: new Date(), kind, text});
      }
      events.length = Math.min(events.length, KEEP);
    }
    previous = now;
    draw();
    msg.clear();
  }, REFRESH_MS, msg);
}

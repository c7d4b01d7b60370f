// Overview: counts, distillation queue and quota, pending conflicts, open gaps, recall hit rate
// and latency, commit rate; charts of the last minutes from /metrics samples.
import {get} from '../api.js';
import {fill, fmtNumber, fmtPercent, fmtTime, h} from '../dom.js';
import {metricSum, parseMetrics, sparkline} from '../charts.js';
import {messages, poll} from '../ui.js';

export const id = 'overview';
export const title = 'Overview';

const REFRESH_MS = 5000;
const KEEP = 120;  // samples kept: ten minutes at one every five seconds

// Kept across page switches so the charts continue where they were.
const history = [];

function sample(m) {
  const count = (route) => metricSum(m, 'tamri_http_request_duration_seconds_count', {route});
  const sum = (route) => metricSum(m, 'tamri_http_request_duration_seconds_sum', {route});
  return {
    t: Date.now(),
    commits: count('/api/v1/commit'),
    recalls: count('/api/v1/recall'),
    recallSeconds: sum('/api/v1/recall'),
    hitRate: metricSum(m, 'tamri_recall_hit_rate'),
  };
}

// Per-interval series from cumulative counters: commits a minute, mean recall latency (ms).
function series() {
  const commitRate = [];
  const latency = [];
  for (let i = 1; i < history.length; ++i) {
    const a = history[i - 1];
    const b = history[i];
    const minutes = (b.t - a.t) / 60000;
    const dc = b.commits !== null && a.commits !== null ? b.commits - a.commits : null;
    commitRate.push({t: b.t, v: dc !== null && dc >= 0 ? dc / minutes : null});
    const dr = (b.recalls ?? 0) - (a.recalls ?? 0);
    const ds = (b.recallSeconds ?? 0) - (a.recallSeconds ?? 0);
    latency.push({t: b.t, v: dr > 0 ? (ds / dr) * 1000 : null});
  }
  return {commitRate, latency, hitRate: history.map((x) => ({t: x.t, v: x.hitRate}))};
}

function tile(label, value, note, chart) {
  return h('div.tile', null, h('div.tile-label', null, label), h('div.tile-value', null, value),
      note ? h('div.tile-note', null, note) : null, chart || null);
}

export function render(root) {
  const msg = messages();
  const tiles = h('div.tiles', {'aria-live': 'off'});
  const updated = h('p.muted');
  root.append(msg.el, tiles, updated);

  const refresh = async () => {
    // The store counts, the queue, the lists and the metrics are independent reads.
    // A list that fails to load leaves its tile blank rather than the whole page.
    const [stats, distill, conflicts, gaps, metricsText] = await Promise.all([
      get('/api/v1/stats'), get('/api/v1/distill/status'), get('/api/v1/conflicts').catch(() => ({})),
      get('/api/v1/gaps').catch(() => ({})), get('/metrics', {open: true, raw: true}),
    ]);
    const m = parseMetrics(metricsText);
    history.push(sample(m));
    if (history.length > KEEP) history.shift();
    const {commitRate, latency, hitRate} = series();
    const lastRate = commitRate.at(-1)?.v;
    const lastLatency = [...latency].reverse().find((p) => p.v !== null)?.v;
    const recalls = history.at(-1).recalls;
    fill(tiles,
        tile('Memories', fmtNumber(stats.memory_count ?? stats.total_memories),
            stats.backend ? `store: ${stats.backend}` : null),
        tile('Episodes', fmtNumber(stats.episode_count ?? stats.total_episodes),
            stats.tombstone_count !== undefined ? `${fmtNumber(stats.tombstone_count)} deleted` : null),
        tile('Distillation queue', fmtNumber(distill.queue_len),
            `last run ${fmtTime(distill.last_distill)}`),
        tile('Model calls today', `${fmtNumber(distill.daily_used)} / ${fmtNumber(distill.daily_limit)}`,
            `${fmtNumber(distill.daily_remaining)} left`),
        h('a.tile-link', {href: '#/conflicts'}, tile('Pending conflicts',
            fmtNumber(conflicts.pending), `${fmtNumber(conflicts.count)} in all`)),
        h('a.tile-link', {href: '#/gaps'}, tile('Open knowledge gaps', fmtNumber(gaps.open),
            `${fmtNumber(gaps.count)} in all`)),
        tile('Recall hit rate', fmtPercent(hitRate.at(-1)?.v), null,
            sparkline(hitRate, {label: 'recall hit rate', format: fmtPercent})),
        tile('Recall latency', lastLatency !== undefined ? `${fmtNumber(lastLatency, 1)} ms` : '—',
            `${fmtNumber(recalls)} recalls since start`,
            sparkline(latency, {label: 'mean recall latency', format: (v) => `${v.toFixed(1)} ms`})),
        tile('Commit rate', lastRate !== undefined && lastRate !== null ?
            `${fmtNumber(lastRate, 1)} / min` : '—', null,
            sparkline(commitRate, {label: 'commits a minute', format: (v) => `${v.toFixed(1)}/min`})));
    updated.textContent = `Updated ${fmtTime(new Date())}; refreshes every ${REFRESH_MS / 1000} s.`;
    msg.clear();
  };
  return poll(refresh, REFRESH_MS, msg);
}

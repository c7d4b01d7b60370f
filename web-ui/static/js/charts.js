// Prometheus text parsing and small SVG charts drawn by hand (no library).
import {h, s} from './dom.js';

// Parses the Prometheus text exposition into [{name, labels: {k: v}, value}].
export function parseMetrics(text) {
  const out = [];
  for (const line of text.split('\n')) {
    if (!line || line.startsWith('#')) continue;
    const m = /^([a-zA-Z_:][\w:]*)(\{(.*)\})?\s+(\S+)/.exec(line);
    if (!m) continue;
    const labels = {};
    if (m[3]) {
      for (const l of m[3].matchAll(/(\w+)="((?:[^"\\]|\\.)*)"/g)) labels[l[1]] = l[2];
    }
    out.push({name: m[1], labels, value: Number(m[4])});
  }
  return out;
}

// Sum of the samples named `name` whose labels include every pair of `match`.
export function metricSum(samples, name, match = {}) {
  let total = 0;
  let seen = false;
  for (const x of samples) {
    if (x.name !== name) continue;
    if (!Object.entries(match).every(([k, v]) => x.labels[k] === v)) continue;
    total += x.value;
    seen = true;
  }
  return seen ? total : null;
}

// A line of values over time as an SVG sparkline with its last value, labelled for screen
// readers. points: [{t: ms, v: number|null}].
export function sparkline(points, {width = 240, height = 48, label = '', format = String} = {}) {
  const vals = points.filter((p) => p.v !== null && Number.isFinite(p.v));
  const svg = s('svg', {viewBox: `0 0 ${width} ${height}`, width, height, class: 'spark',
    role: 'img', 'aria-label': `${label}: ${vals.length ? format(vals.at(-1).v) : 'no data yet'}`});
  if (vals.length < 2) {
    svg.append(s('text', {x: 4, y: height / 2 + 4, class: 'spark-empty'}, 'collecting…'));
    return svg;
  }
  const t0 = vals[0].t;
  const t1 = vals.at(-1).t;
  let lo = Math.min(...vals.map((p) => p.v));
  let hi = Math.max(...vals.map((p) => p.v));
  if (hi === lo) {
    hi += 1;
    lo -= lo > 0 ? Math.min(1, lo) : 0;
  }
  const x = (t) => 2 + ((t - t0) / Math.max(1, t1 - t0)) * (width - 4);
  const y = (v) => height - 3 - ((v - lo) / (hi - lo)) * (height - 6);
  const d = vals.map((p, i) => `${i ? 'L' : 'M'}${x(p.t).toFixed(1)},${y(p.v).toFixed(1)}`).join('');
  svg.append(s('path', {d: `${d}L${x(t1).toFixed(1)},${height}L${x(t0).toFixed(1)},${height}Z`,
    class: 'spark-area'}));
  svg.append(s('path', {d, class: 'spark-line'}));
  return svg;
}

// Horizontal bars: [{label, value}] scaled to the largest.
export function bars(items, {format = String} = {}) {
  const max = Math.max(1e-12, ...items.map((i) => i.value));
  return h('ol.bars', null, items.map((i) => {
    // Set through the CSSOM: the page's content policy refuses inline style attributes.
    const bar = h('span.bar');
    bar.style.width = `${((i.value / max) * 100).toFixed(1)}%`;
    return h('li', null, h('span.bar-label', {title: i.label}, i.label),
        h('span.bar-track', null, bar), h('span.bar-value', null, format(i.value)));
  }));
}

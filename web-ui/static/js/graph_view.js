// A small force-directed drawing of a graph on SVG: a fixed number of relaxation steps (no
// animation loop), nodes as keyboard-focusable buttons.
import {s} from './dom.js';

const MAX_NODES = 150;

// nodes: [{id, label, center?}], edges: [{from, to, label}]. onPick(id) when a node is chosen.
export function drawGraph(nodes, edges, onPick, {width = 900, height = 560} = {}) {
  nodes = nodes.slice(0, MAX_NODES);
  const index = new Map(nodes.map((n, i) => [n.id, i]));
  const links = edges.filter((e) => index.has(e.from) && index.has(e.to) && e.from !== e.to);
  const pos = layout(nodes, links, index, width, height);

  const svg = s('svg', {viewBox: `0 0 ${width} ${height}`, class: 'graph', role: 'group',
    'aria-label': `Graph of ${nodes.length} entities and ${links.length} relations`});
  for (const e of links) {
    const a = pos[index.get(e.from)];
    const b = pos[index.get(e.to)];
    svg.append(s('line', {x1: a.x, y1: a.y, x2: b.x, y2: b.y, class: 'edge'}));
    if (e.label) {
      svg.append(s('text', {x: (a.x + b.x) / 2, y: (a.y + b.y) / 2 - 3, class: 'edge-label'},
          e.label));
    }
  }
  nodes.forEach((n, i) => {
    const p = pos[i];
    const g = s('g', {class: `node${n.center ? ' center' : ''}`, tabindex: 0, role: 'button',
      'data-node': n.id, 'aria-label': `entity ${n.label}`,
      transform: `translate(${p.x.toFixed(1)},${p.y.toFixed(1)})`,
      onclick: () => onPick(n.id),
      onkeydown: (ev) => {
        if (ev.key === 'Enter' || ev.key === ' ') {
          ev.preventDefault();
          onPick(n.id);
        }
      }},
    s('title', null, n.id),
    s('circle', {r: n.center ? 11 : 7}),
    s('text', {x: 13, y: 4}, n.label.length > 28 ? `${n.label.slice(0, 27)}…` : n.label));
    svg.append(g);
  });
  return svg;
}

// Spring embedding: edges pull to a rest length, every pair repels, a weak pull to the centre;
// the centre node is pinned. Deterministic start positions on a circle.
function layout(nodes, links, index, width, height) {
  const n = nodes.length;
  const cx = width / 2;
  const cy = height / 2;
  const pos = nodes.map((node, i) => {
    if (node.center) return {x: cx, y: cy};
    const a = (2 * Math.PI * i) / Math.max(1, n);
    const r = Math.min(width, height) * 0.35;
    return {x: cx + r * Math.cos(a), y: cy + r * Math.sin(a)};
  });
  const rest = Math.max(40, Math.min(width, height) / (2 + Math.sqrt(n)));
  const steps = 300;
  for (let step = 0; step < steps; ++step) {
    const cool = 1 - step / steps;
    const force = pos.map(() => ({x: 0, y: 0}));
    for (let i = 0; i < n; ++i) {
      for (let j = i + 1; j < n; ++j) {
        let dx = pos[i].x - pos[j].x;
        let dy = pos[i].y - pos[j].y;
        let d2 = dx * dx + dy * dy;
        if (d2 < 0.01) {
          dx = (i - j) * 0.1;
          dy = 0.1;
          d2 = dx * dx + dy * dy;
        }
        const f = (0.4 * rest * rest) / d2;
        force[i].x += dx * f;
        force[i].y += dy * f;
        force[j].x -= dx * f;
        force[j].y -= dy * f;
      }
    }
    for (const e of links) {
      const i = index.get(e.from);
      const j = index.get(e.to);
      const dx = pos[j].x - pos[i].x;
      const dy = pos[j].y - pos[i].y;
      const d = Math.sqrt(dx * dx + dy * dy) || 1;
      const f = (d - rest) / d / 2;
      force[i].x += dx * f;
      force[i].y += dy * f;
      force[j].x -= dx * f;
      force[j].y -= dy * f;
    }
    for (let i = 0; i < n; ++i) {
      if (nodes[i].center) continue;
      force[i].x += (cx - pos[i].x) * 0.02;
      force[i].y += (cy - pos[i].y) * 0.02;
      const len = Math.hypot(force[i].x, force[i].y) || 1;
      const move = Math.min(len, 20 * cool + 1);
      pos[i].x = clamp(pos[i].x + (force[i].x / len) * move, 20, width - 120);
      pos[i].y = clamp(pos[i].y + (force[i].y / len) * move, 20, height - 20);
    }
  }
  return pos;
}

function clamp(v, lo, hi) {
  return Math.max(lo, Math.min(hi, v));
}

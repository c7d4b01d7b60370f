// Element building without HTML parsing: every string handed to h() becomes a text node, so
// text from the service (memory content is written by agents) can never become markup.

// h('tag.class', {attr: v, onclick: fn}, ...children). Children are nodes, strings, numbers,
// arrays of them, or null/false (skipped).
export function h(spec, attrs, ...children) {
  const [tag, ...classes] = spec.split('.');
  const el = document.createElement(tag || 'div');
  if (classes.length) el.className = classes.join(' ');
  if (attrs) {
    for (const [k, v] of Object.entries(attrs)) {
      if (v === undefined || v === null || v === false) continue;
      if (k.startsWith('on') && typeof v === 'function') el.addEventListener(k.slice(2), v);
      else if (k === 'dataset') Object.assign(el.dataset, v);
      else if (k === 'value') el.value = v;
      else el.setAttribute(k, v === true ? '' : String(v));
    }
  }
  append(el, children);
  return el;
}

function append(el, children) {
  for (const c of children.flat(Infinity)) {
    if (c === null || c === undefined || c === false) continue;
    el.append(c instanceof Node ? c : document.createTextNode(String(c)));
  }
  return el;
}

// Replaces the children of el.
export function fill(el, ...children) {
  el.replaceChildren();
  return append(el, children);
}

// SVG elements (charts and the graph).
const SVG_NS = 'http://www.w3.org/2000/svg';
export function s(tag, attrs, ...children) {
  const el = document.createElementNS(SVG_NS, tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (k.startsWith('on') && typeof v === 'function') el.addEventListener(k.slice(2), v);
    else if (v !== undefined && v !== null) el.setAttribute(k, String(v));
  }
  for (const c of children.flat()) {
    if (c === null || c === undefined) continue;
    el.append(c instanceof Node ? c : document.createTextNode(String(c)));
  }
  return el;
}

// A labelled form control: label wraps the text and the control.
export function field(label, control) {
  return h('label.field', null, h('span', null, label), control);
}

export function fmtNumber(n, digits = 0) {
  if (typeof n !== 'number' || !Number.isFinite(n)) return '—';
  return n.toLocaleString('en', {maximumFractionDigits: digits, minimumFractionDigits: 0});
}

export function fmtPercent(r) {
  return typeof r === 'number' && Number.isFinite(r) ? `${(r * 100).toFixed(1)} %` : '—';
}

export function fmtTime(t) {
  if (typeof t === 'number') t = new Date(t * 1000);
  else if (typeof t === 'string') {
    if (t.startsWith('0001-01-01')) return 'never';
    t = new Date(t);
  }
  if (!(t instanceof Date) || Number.isNaN(t.getTime())) return '—';
  return t.toLocaleString('en-GB', {dateStyle: 'medium', timeStyle: 'medium'});
}

// A value of unknown shape as text-only DOM: a table for a list of objects, a definition list
// for an object, text otherwise. Used for replies whose fields the page does not interpret.
export function renderValue(v, depth = 0) {
  if (v === null || v === undefined) return h('span.muted', null, '—');
  if (Array.isArray(v)) {
    if (v.length === 0) return h('span.muted', null, 'none');
    if (depth < 2 && v.every((x) => x && typeof x === 'object' && !Array.isArray(x))) {
      const cols = [...new Set(v.flatMap((x) => Object.keys(x)))];
      return h('div.table-wrap', null, h('table', null,
          h('thead', null, h('tr', null, cols.map((c) => h('th', {scope: 'col'}, c)))),
          h('tbody', null, v.map((row) => h('tr', null,
              cols.map((c) => h('td', null, renderValue(row[c], depth + 1))))))));
    }
    return h('span', null, v.map((x) => (typeof x === 'object' ? JSON.stringify(x) : String(x)))
        .join(', '));
  }
  if (typeof v === 'object') {
    if (depth >= 2) return h('code', null, JSON.stringify(v));
    return h('dl.kv', null, Object.entries(v).map(([k, x]) => [h('dt', null, k),
      h('dd', null, renderValue(x, depth + 1))]));
  }
  return h('span', null, String(v));
}

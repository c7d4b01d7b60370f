// The one way the UI talks to the service: same-origin fetches with the API key in the
// X-API-Key header. The key lives in this tab's sessionStorage only; it never goes into a URL,
// the page, or a log line.

const KEY_SLOT = 'tamri.apiKey';
// The service limits each agent id to a burst of 10 requests and then 5 a second; the UI keeps
// under that itself so that its own polling never meets a refusal.
const AGENT_ID = 'web-ui';
const BURST = 8;
const PER_SECOND = 4;

export function apiKey() {
  return sessionStorage.getItem(KEY_SLOT) || '';
}

export function setApiKey(key) {
  if (key) sessionStorage.setItem(KEY_SLOT, key);
  else sessionStorage.removeItem(KEY_SLOT);
}

export class ApiError extends Error {
  constructor(message, status) {
    super(message);
    this.status = status;
  }
}

// Token bucket in front of fetch.
let tokens = BURST;
let last = performance.now();
const waiting = [];
let timer = null;

function pump() {
  timer = null;
  const now = performance.now();
  tokens = Math.min(BURST, tokens + ((now - last) / 1000) * PER_SECOND);
  last = now;
  while (waiting.length && tokens >= 1) {
    tokens -= 1;
    waiting.shift()();
  }
  if (waiting.length) timer = setTimeout(pump, Math.ceil(((1 - tokens) / PER_SECOND) * 1000));
}

function slot() {
  return new Promise((resolve) => {
    waiting.push(resolve);
    if (!timer) pump();
  });
}

// Plain words for a failed reply: the service's own error text when it sent one.
function describe(status, body, text) {
  if (status === 401) return 'the API key was not accepted';
  if (status === 429) return 'the service is busy (rate limit); try again in a moment';
  if (body && typeof body.error === 'string') return body.error;
  const t = (text || '').trim();
  if (t && t.length < 200) return t;
  return `the service answered ${status}`;
}

// request('GET', '/api/v1/stats') -> parsed JSON (or text for non-JSON replies).
// Throws ApiError with a readable message.
export async function request(method, path, body, {open = false, raw = false} = {}) {
  const headers = {'X-Agent-ID': AGENT_ID};
  if (!open) headers['X-API-Key'] = apiKey();
  if (body !== undefined) headers['Content-Type'] = 'application/json';
  for (let attempt = 0; ; ++attempt) {
    if (!open) await slot();
    let res;
    try {
      res = await fetch(path, {
        method, headers, body: body === undefined ? undefined : JSON.stringify(body),
        cache: 'no-store', credentials: 'omit',
      });
    } catch (e) {
      throw new ApiError('the service cannot be reached', 0);
    }
    if (res.status === 429 && attempt < 3) {
      const wait = Number(res.headers.get('Retry-After')) || 1;
      await new Promise((r) => setTimeout(r, wait * 1000));
      continue;
    }
    const text = await res.text();
    let parsed = null;
    if ((res.headers.get('Content-Type') || '').includes('json')) {
      try {
        parsed = JSON.parse(text);
      } catch {
        parsed = null;
      }
    }
    if (!res.ok) {
      if (res.status === 401) window.dispatchEvent(new CustomEvent('tamri-unauthorized'));
      throw new ApiError(describe(res.status, parsed, text), res.status);
    }
    return raw || parsed === null ? text : parsed;
  }
}

export const get = (path, opts) => request('GET', path, undefined, opts);
export const post = (path, body = {}, opts) => request('POST', path, body, opts);
export const del = (path, opts) => request('DELETE', path, undefined, opts);

// Query string from an object, skipping empty values.
export function qs(params) {
  const q = new URLSearchParams();
  for (const [k, v] of Object.entries(params)) if (v !== '' && v != null) q.set(k, String(v));
  const t = q.toString();
  return t ? `?${t}` : '';
}

// Whether a route exists on this service: anything but the router's "endpoint not found".
export async function routeAnswers(path) {
  try {
    await get(path);
    return true;
  } catch (e) {
    return e.status !== 404 && e.status !== 405 && e.status !== 0;
  }
}

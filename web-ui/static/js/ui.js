// Small pieces every page uses: status lines, buttons that report their errors, polling that
// pauses while the tab is hidden.
import {h} from './dom.js';

// A live region for one page's messages. msg.error(text) / msg.ok(text) / msg.clear().
export function messages() {
  const el = h('p.msg', {role: 'status', 'aria-live': 'polite'});
  const set = (cls, text) => {
    el.className = `msg ${cls}`;
    el.textContent = text;
  };
  return {
    el,
    error: (text) => set('error', text),
    ok: (text) => set('ok', text),
    clear: () => set('', ''),
  };
}

// A button that runs an async action, disabled while it runs; a failure goes to msg.
export function action(label, run, msg, {cls = '', title} = {}) {
  const b = h(`button${cls ? `.${cls}` : ''}`, {type: 'button', title});
  b.textContent = label;
  b.addEventListener('click', async () => {
    b.disabled = true;
    try {
      await run();
    } catch (e) {
      if (msg) msg.error(`${label} failed: ${e.message}`);
    } finally {
      b.disabled = false;
    }
  });
  return b;
}

// Runs fn now and every `ms` while the page is shown and the tab visible; returns the stop
// function. A failing refresh shows its error in msg and keeps polling.
export function poll(fn, ms, msg) {
  let stopped = false;
  let timer = null;
  const tick = async () => {
    timer = null;
    if (stopped) return;
    if (!document.hidden) {
      try {
        await fn();
      } catch (e) {
        if (msg && !stopped) msg.error(e.message);
      }
    }
    if (!stopped) timer = setTimeout(tick, ms);
  };
  tick();
  return () => {
    stopped = true;
    if (timer) clearTimeout(timer);
  };
}

// A form whose submit runs an async handler; the submit button is disabled meanwhile.
export function form(children, onSubmit, msg) {
  const f = h('form.inline', null, children);
  f.addEventListener('submit', async (ev) => {
    ev.preventDefault();
    const btn = f.querySelector('button[type=submit]');
    if (btn) btn.disabled = true;
    try {
      await onSubmit(f);
    } catch (e) {
      msg.error(e.message);
    } finally {
      if (btn) btn.disabled = false;
    }
  });
  return f;
}

// Namespaces seen in memory listings, offered as suggestions by every namespace field
// (list="namespaces").
export function rememberNamespaces(memories) {
  const list = document.getElementById('namespaces');
  const known = new Set([...list.options].map((o) => o.value));
  for (const m of memories) {
    if (m.namespace && !known.has(m.namespace)) {
      known.add(m.namespace);
      list.append(h('option', {value: m.namespace}));
    }
  }
}

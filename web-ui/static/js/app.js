// The shell: sign-in, the page list, hash routing (#/page/arg), and the live refresh of the
// page on screen.
import {apiKey, get, routeAnswers, setApiKey} from './api.js';
import {fill, h} from './dom.js';
import * as overview from './pages/overview.js';
import * as memories from './pages/memories.js';
import * as playground from './pages/playground.js';
import * as graph from './pages/graph.js';
import * as conflicts from './pages/conflicts.js';
import * as gaps from './pages/gaps.js';
import * as agents from './pages/agents.js';
import * as triggers from './pages/triggers.js';
import * as backups from './pages/backups.js';
import * as feed from './pages/feed.js';
import * as optional from './pages/optional.js';

// Pages in menu order. A page with `probe` is listed only when that route answers.
const PAGES = [overview, memories, playground, graph, conflicts, gaps, agents, triggers, backups,
  feed, ...optional.pages];

const $ = (id) => document.getElementById(id);
let shown = [];
let cleanup = null;

function route() {
  const [name = 'overview', ...rest] = location.hash.replace(/^#\/?/, '').split('/');
  const page = shown.find((p) => p.id === name) || overview;
  return {page, arg: rest.map(decodeURIComponent).join('/')};
}

function renderNav(current) {
  fill($('nav'), h('ul', null, shown.map((p) => h('li', null,
      h('a', {href: `#/${p.id}`, 'aria-current': p === current ? 'page' : null}, p.title)))));
}

async function show() {
  if (cleanup) cleanup();
  cleanup = null;
  const {page, arg} = route();
  renderNav(page);
  document.title = `${page.title} · tamrid`;
  const root = h('section.page', {'data-page': page.id}, h('h1', null, page.title));
  fill($('page'), root);
  cleanup = page.render(root, arg) || null;
}

function signedOut(message) {
  if (cleanup) cleanup();
  cleanup = null;
  setApiKey('');
  $('nav').hidden = true;
  $('signout').hidden = true;
  fill($('page'));
  fill($('namespaces'));
  $('signin').hidden = false;
  $('signin-error').textContent = message || '';
  $('key').value = '';
  $('key').focus();
}

async function signedIn() {
  $('signin').hidden = true;
  $('nav').hidden = false;
  $('signout').hidden = false;
  const probes = await Promise.all(PAGES.map((p) => (p.probe ? routeAnswers(p.probe) : true)));
  if (!apiKey()) return;  // refused meanwhile: the sign-in form is back
  shown = PAGES.filter((_, i) => probes[i]);
  await show();
}

async function trySignIn(key) {
  setApiKey(key);
  try {
    await get('/api/v1/health');
  } catch (e) {
    signedOut(e.status === 401 ? 'That API key was not accepted.' : `Sign-in failed: ${e.message}.`);
    return;
  }
  await signedIn();
}

$('signin-form').addEventListener('submit', (ev) => {
  ev.preventDefault();
  trySignIn($('key').value.trim());
});
$('signout').addEventListener('click', () => signedOut(''));
window.addEventListener('hashchange', () => {
  if (apiKey()) show();
});
// A request refused for the key (it was changed on the server, or the tab's key is wrong).
window.addEventListener('tamri-unauthorized', () => signedOut('The API key is no longer accepted.'));

// A reload keeps the tab's key; it is checked again before any page shows.
if (apiKey()) trySignIn(apiKey());
else signedOut('');

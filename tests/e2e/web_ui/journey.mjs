// An operator's journey through the web UI in the system's headless Chromium: a wrong key is
// refused, sign in, commit a text, see it distilled in the memories list, recall it, open the
// graph of one of its entities, deprecate it and see it gone from recall. Along the way: text
// from the service is never run as markup, no request leaves the service's origin, the key is
// never in a URL, and every page renders at 1280×800 and in a narrow window.
//
// TAMRI_URL: the service's base URL; TAMRI_KEY: its API key; TAMRI_SHOTS: where screenshots go;
// CHROMIUM: the browser (default /usr/bin/chromium). Exits non-zero on any failure.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import puppeteer from 'puppeteer-core';

const base = process.env.TAMRI_URL.replace(/\/$/, '');
const key = process.env.TAMRI_KEY;
const shots = process.env.TAMRI_SHOTS || 'web-ui-shots';
const origin = new URL(base).origin;
// Generous: the service may run under sanitizers on a loaded two-core machine.
const DEADLINE_MS = 90000;

fs.mkdirSync(shots, {recursive: true});
const ns = `webui-journey-${process.pid}-main`;
const hostile = '<img src=x onerror="window.__pwned=1">';
const fact = `The staging database ${hostile} moved to the Helsinki data centre on Tuesday.`;

// FIREFOX=/usr/bin/firefox-esr runs the same journey in Firefox instead (by hand; the suite
// runs Chromium).
const browser = await puppeteer.launch(process.env.FIREFOX ?
  {browser: 'firefox', executablePath: process.env.FIREFOX, headless: true} : {
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    // Root in a container has no user namespaces for Chromium's sandbox.
    args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage', '--no-first-run'],
  });
const failures = [];
try {
  const page = await browser.newPage();
  page.setDefaultTimeout(DEADLINE_MS);
  await page.setViewport({width: 1280, height: 800});
  const requests = [];
  page.on('request', (r) => requests.push(r.url()));
  page.on('pageerror', (e) => failures.push(`page error: ${e.message}`));
  page.on('console', (m) => {
    if (m.text().includes(key)) failures.push('the API key was written to the console');
  });
  page.on('dialog', (d) => d.accept());

  const shot = (name) => page.screenshot({path: path.join(shots, `${name}.png`), fullPage: true});
  const go = async (hash, ready) => {
    await page.evaluate((h) => {
      location.hash = h;
    }, hash);
    await page.waitForSelector(ready);
  };
  const textOf = (sel) => page.$eval(sel, (el) => el.textContent);

  // A wrong key is refused with a message on the sign-in form.
  await page.goto(`${base}/`);
  await page.waitForSelector('#signin:not([hidden]) #key');
  await page.type('#key', `${key}-wrong`);
  await page.click('#signin-form button[type=submit]');
  await page.waitForFunction(
      () => /not accepted/.test(document.querySelector('#signin-error').textContent));
  assert.equal(await page.$eval('#nav', (n) => n.hidden), true, 'no pages without a key');
  await shot('signin-error');

  // Sign in: the overview shows its figures.
  await page.$eval('#key', (el) => {
    el.value = '';
  });
  await page.type('#key', key);
  await page.click('#signin-form button[type=submit]');
  await page.waitForSelector('[data-page=overview] .tile');
  await page.waitForFunction(() => document.querySelectorAll('.tile').length >= 8);
  assert.equal(await page.evaluate(() => sessionStorage.getItem('tamri.apiKey')), key);
  assert.equal(await page.evaluate(() => localStorage.length), 0, 'nothing kept beyond the tab');
  await shot('overview');

  // Commit a text from the memories page and wait for its distilled memory in the list.
  await go('#/memories', '[data-page=memories] details.commit');
  await page.click('details.commit summary');
  await page.type('details.commit textarea[name=content]', fact);
  await page.type('details.commit input[name=namespace]', ns);
  await page.click('details.commit button[type=submit]');
  await page.waitForFunction(() => /Committed/.test(document.querySelector('.msg').textContent));
  await page.$eval('input[name=namespace][type=search]', (el) => {
    el.value = '';
  });
  await page.type('input[name=namespace][type=search]', ns);
  await page.click('form.inline:has(input[type=search]) button[type=submit]');
  // The page refreshes its list by itself while distillation runs.
  const row = await page.waitForSelector('table.memories tr[data-id] a', {timeout: DEADLINE_MS});
  const memoryId = await page.$eval('table.memories tr[data-id]', (tr) => tr.dataset.id);
  assert.match(await row.evaluate((a) => a.textContent), /Helsinki/);
  await row.click();
  await page.waitForSelector('aside.detail p.content');
  // Hostile markup in memory content is shown as text, never parsed or run.
  assert.ok((await textOf('aside.detail p.content')).includes(hostile), 'content shown as text');
  assert.equal(await page.$$eval('img', (i) => i.length), 0, 'memory content became markup');
  await page.waitForFunction(() => !/Loading/.test(document.querySelector('aside.detail').textContent));
  await shot('memories');

  // Recall it in the playground, with its score breakdown.
  const recall = async () => {
    await page.click('[data-page=playground] button[type=submit]');
    await page.waitForSelector('.results .summary');
    return page.$$eval('li.result', (rs) => rs.map((r) => r.dataset.id));
  };
  await go('#/playground', '[data-page=playground] input[name=query]');
  await page.type('input[name=query]', 'staging database Helsinki');
  await page.$eval('input[name=namespace]', (el, v) => {
    el.value = v;
  }, ns);
  await page.click('input[name=steps]');
  const found = await recall();
  assert.ok(found.includes(memoryId), `recall finds ${memoryId}: ${found}`);
  assert.ok((await textOf(`li.result[data-id="${memoryId}"]`)).includes(hostile));
  await page.waitForSelector('li.result dl.scores dt');
  assert.match(await textOf('.results'), /total \d+ ms[\s\S]*encode/, 'the step timings');
  await page.click('input[name=steps]');
  await shot('playground');

  // The graph of one of its entities: nodes are drawn, and clicking one moves there.
  await go('#/graph', '[data-page=graph] input[name=entity]');
  await page.type('input[name=entity]', 'Helsinki');
  await page.click('form.inline:has(input[name=entity]) button[type=submit]');
  const chip = await page.waitForSelector('.found button');
  await chip.click();
  await page.waitForFunction(() => document.querySelectorAll('svg.graph g.node').length >= 2);
  const centre = await page.$eval('svg.graph g.node.center', (g) => g.dataset.node);
  assert.equal(centre, 'n_helsinki');
  await shot('graph');
  await page.click('svg.graph g.node:not(.center)');
  await page.waitForFunction((c) => {
    const g = document.querySelector('svg.graph g.node.center');
    return g && g.dataset.node !== c;
  }, {}, centre);

  // Deprecate it from its page, then recall no longer returns it.
  await go(`#/memories/${encodeURIComponent(memoryId)}`, 'aside.detail .actions');
  const outdated = await page.waitForSelector('aside.detail .actions button.warn');
  await outdated.click();
  await page.waitForFunction(() => /Deprecated/.test(document.querySelector('aside.detail').textContent));
  await go('#/playground', '[data-page=playground] input[name=query]');
  await page.type('input[name=query]', 'staging database Helsinki');
  await page.$eval('input[name=namespace]', (el, v) => {
    el.value = v;
  }, ns);
  const until = Date.now() + DEADLINE_MS;
  let after = await recall();
  while (after.includes(memoryId) && Date.now() < until) {
    await page.waitForNetworkIdle({idleTime: 500});
    after = await recall();
  }
  assert.ok(!after.includes(memoryId), 'a deprecated memory is still recalled');

  // A knowledge gap (the same empty topic asked about three times) is listed and closed.
  const topic = `webui journey gap ${process.pid}`;
  for (let i = 0; i < 3; ++i) {
    const r = await fetch(`${base}/api/v1/gaps/detect`, {method: 'POST',
      headers: {'X-API-Key': key, 'X-Agent-ID': `webui-journey-gaps-${process.pid}`},
      body: JSON.stringify({topic})});
    assert.ok(r.ok, `gap detect: ${r.status}`);
  }
  await go('#/gaps', '[data-page=gaps] ul.cards li');
  await shot('gaps');
  const close = await page.waitForSelector('[data-page=gaps] li.card button');
  await close.click();
  await page.waitForFunction(() => /Gap closed/.test(document.querySelector('.msg').textContent));
  await page.waitForFunction((t) => [...document.querySelectorAll('li.card')].some(
      (c) => c.textContent.includes(t) && c.textContent.includes('closed')), {}, topic);

  // The activity feed reports a commit made by another agent while it is open.
  await go('#/feed', '[data-page=feed] ol.feed li');
  await page.waitForNetworkIdle({idleTime: 500});
  const other = await fetch(`${base}/api/v1/commit`, {method: 'POST',
    headers: {'X-API-Key': key, 'X-Agent-ID': `webui-journey-feed-${process.pid}`},
    body: JSON.stringify({agent_id: 'feed-agent', namespace: ns,
      content: 'The release train leaves every second Thursday.'})});
  assert.equal(other.status, 201);
  await page.waitForSelector('ol.feed li[data-kind=commit]');
  await shot('feed');

  // Every page renders; the remaining ones get their screenshots.
  const pages = await page.$$eval('#nav a', (as) => as.map((a) => a.getAttribute('href')));
  for (const href of pages) {
    const name = href.replace('#/', '');
    await go(href, `[data-page=${name}] h1`);
    await page.waitForNetworkIdle({idleTime: 500});
    if (!fs.existsSync(path.join(shots, `${name}.png`))) await shot(name);
    const wide = await page.evaluate(() => document.documentElement.scrollWidth - innerWidth);
    assert.ok(wide <= 0, `the ${name} page scrolls sideways by ${wide}px at 1280×800`);
  }
  await page.setViewport({width: 390, height: 844});
  await go('#/memories', '[data-page=memories] h1');
  await page.waitForNetworkIdle({idleTime: 500});
  await shot('narrow-memories');
  await go('#/overview', '[data-page=overview] .tile');
  await shot('narrow-overview');
  const overflow = await page.evaluate(() => document.documentElement.scrollWidth - innerWidth);
  assert.ok(overflow <= 0, `the narrow overview scrolls sideways by ${overflow}px`);

  // Keyboard: Tab from the top reaches the page links.
  await page.setViewport({width: 1280, height: 800});
  await page.evaluate(() => document.activeElement.blur());
  let reached = false;
  for (let i = 0; i < 6 && !reached; ++i) {
    await page.keyboard.press('Tab');
    reached = await page.evaluate(() => document.activeElement.closest('#nav') !== null);
  }
  assert.ok(reached, 'the page links are reachable by keyboard');

  // A tab whose stored key stopped working gets the sign-in form back on reload, and no page.
  await page.evaluate(() => sessionStorage.setItem('tamri.apiKey', 'a-key-since-rotated'));
  await page.reload();
  await page.waitForFunction(
      () => /no longer accepted|not accepted/.test(document.querySelector('#signin-error').textContent));
  await page.waitForNetworkIdle({idleTime: 500});
  assert.equal(await page.$eval('#page', (p) => p.childElementCount), 0, 'a page under sign-in');
  assert.equal(await page.$eval('#nav', (n) => n.hidden), true);

  // Nothing ran from memory content, nothing went elsewhere, the key stayed out of URLs.
  assert.equal(await page.evaluate(() => window.__pwned), undefined, 'memory content ran');
  const foreign = requests.filter((u) => !u.startsWith(`${origin}/`) && !u.startsWith('data:'));
  assert.deepEqual(foreign, [], 'requests to other hosts');
  assert.deepEqual(requests.filter((u) => u.includes(key)), [], 'the key in a URL');
} catch (e) {
  failures.push(e.stack || String(e));
} finally {
  await browser.close();
}
if (failures.length) {
  console.error(failures.join('\n'));
  process.exit(1);
}
console.log(`web ui journey ok; screenshots in ${shots}`);

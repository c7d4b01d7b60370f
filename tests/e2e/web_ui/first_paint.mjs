// First paint of the web UI in headless Chromium against a running service: for a signed-in
// tab opened cold (new browser context, empty cache), the time from navigation start to the
// first contentful paint and to the page's data on screen, for the overview and the memories
// list. Prints one line per page: median and worst of RUNS runs, in milliseconds.
//
// TAMRI_URL, TAMRI_KEY; RUNS (default 5); CHROMIUM (default /usr/bin/chromium).
import puppeteer from 'puppeteer-core';

const base = process.env.TAMRI_URL.replace(/\/$/, '');
const key = process.env.TAMRI_KEY;
const runs = Number(process.env.RUNS || 5);

const PAGES = [
  // The overview's memory tile holds a number once the store's counts arrived.
  ['overview', () => /\d/.test(document.querySelector('.tile .tile-value')?.textContent || '')],
  // The memories page lists its first page of rows.
  ['memories', () => document.querySelectorAll('table.memories tr[data-id]').length > 0],
];

const browser = await puppeteer.launch({
  executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage', '--no-first-run'],
});
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
try {
  for (const [name, ready] of PAGES) {
    const fcp = [];
    const data = [];
    for (let i = 0; i < runs; ++i) {
      const context = await browser.createBrowserContext();
      const page = await context.newPage();
      await page.setViewport({width: 1280, height: 800});
      await page.evaluateOnNewDocument((k) => sessionStorage.setItem('tamri.apiKey', k), key);
      await page.goto(`${base}/#/${name}`);
      data.push(await (await page.waitForFunction(
          `(${ready})() && performance.now()`, {polling: 'raf', timeout: 60000})).jsonValue());
      fcp.push(await page.evaluate(() =>
        performance.getEntriesByName('first-contentful-paint')[0]?.startTime ?? NaN));
      await context.close();
    }
    const f = (xs) => `median ${median(xs).toFixed(0)} ms, worst ${Math.max(...xs).toFixed(0)} ms`;
    console.log(`${name}: first contentful paint ${f(fcp)}; data on screen ${f(data)} ` +
        `(${runs} cold runs)`);
  }
} finally {
  await browser.close();
}

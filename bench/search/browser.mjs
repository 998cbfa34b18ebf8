// The search page as a user meets it: Enter pressed in headless Chromium to the first result
// painted, for a common and a rare word, against the server's own plain answer time for the
// same search; and which static files a second page load fetches again.
//
//   node bench/search/browser.mjs ARCHIVE COMMON RARE LABEL=SERVER_BIN [LABEL=SERVER_BIN...]
//
// Each server runs in turn on the same archive (under the shared port lock, taken by the
// caller), so several builds compare side by side in one run. Environment: REPS (default 7).
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import http from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from '../../tests/browser/node_modules/playwright-core/index.mjs';

const [archive, common, rare, ...servers] = process.argv.slice(2);
const reps = Number(process.env.REPS || 7);
const BASE = 'http://127.0.0.1:5000/';

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

function form(query) {
  return new URLSearchParams({ query, sort: 'relevance', 'start-date': '1970-01-01', 'end-date': '2099-12-31',
    'screenshot-ocr': 'on', 'page-source': 'on' }).toString();
}

// The whole answer to the search, as the server sends it when nothing asks for compression.
function serverTime(query) {
  const body = form(query);
  return new Promise((resolve, reject) => {
    const start = performance.now();
    const req = http.request(BASE, { method: 'POST', headers: { 'Content-Type': 'application/x-www-form-urlencoded',
      'Content-Length': Buffer.byteLength(body) } }, (res) => {
      res.on('data', () => {});
      res.on('end', () => resolve(performance.now() - start));
    });
    req.on('error', reject);
    req.end(body);
  });
}

async function waitForServer(server) {
  for (let i = 0; i < 600; i++) {
    if (server.exitCode !== null) throw new Error(`the server ended with status ${server.exitCode}`);
    const ok = await new Promise((resolve) => {
      http.get(BASE, (res) => { res.resume(); resolve(res.statusCode === 200); }).on('error', () => resolve(false));
    });
    if (ok) return;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error('the server did not answer');
}

// Marks, in every document, the moment the first result reaches the screen: the first
// animation frame after a result exists runs just before that frame is painted.
const PAINT_PROBE = `
  new MutationObserver((changes, observer) => {
    if (!document.querySelector('#results article')) return;
    observer.disconnect();
    requestAnimationFrame(() => { window.__firstResultPainted = performance.timeOrigin + performance.now(); });
  }).observe(document, { childList: true, subtree: true });
`;

async function enterToFirstResult(page, query) {
  await page.goto(BASE);
  await page.fill('input[name=query]', query);
  const start = Date.now();
  await Promise.all([page.waitForNavigation({ waitUntil: 'commit' }), page.press('input[name=query]', 'Enter')]);
  const painted = await (await page.waitForFunction(() => window.__firstResultPainted, null, { timeout: 60000 })).jsonValue();
  return painted - start;
}

async function measure(label, serverBin) {
  const profile = mkdtempSync(join(tmpdir(), 'lumaret-bench-chromium-'));
  const server = spawn(serverBin, [`--appdata=${archive}`], { stdio: 'ignore' });
  let context;
  try {
    await waitForServer(server);
    context = await chromium.launchPersistentContext(profile, {
      executablePath: '/usr/bin/chromium', headless: true,
      args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking', '--no-first-run'],
      viewport: { width: 1280, height: 900 },
    });
    const page = await context.newPage();
    await page.addInitScript(PAINT_PROBE);

    // A fresh profile: the first load fetches the static files, the second should not.
    await page.goto(BASE);
    await page.fill('input[name=query]', rare);
    await Promise.all([page.waitForNavigation(), page.press('input[name=query]', 'Enter')]);
    const statics = await page.evaluate(() => performance.getEntriesByType('resource')
      .filter((e) => new URL(e.name).pathname.startsWith('/static/'))
      .map((e) => (e.transferSize === 0 ? 'cached' : e.encodedBodySize === 0 ? '304' : 'fetched')));
    const count = (kind) => statics.filter((s) => s === kind).length;

    const row = { label, second_load_static: `${count('fetched')} fetched, ${count('304')} 304, ${count('cached')} cached` };
    for (const [kind, word] of [['common', common], ['rare', rare]]) {
      await serverTime(word);  // warm the database's cache
      const plain = [];
      for (let i = 0; i < reps; i++) plain.push(await serverTime(word));
      const browser = [];
      for (let i = 0; i < reps; i++) browser.push(await enterToFirstResult(page, word));
      const target = 1.3 * median(plain) + 100;
      row[kind] = { server_ms: median(plain), enter_to_paint_ms: median(browser), target_ms: target,
        within: median(browser) <= target };
    }
    return row;
  } finally {
    if (context) await context.close();
    server.kill('SIGTERM');
    await new Promise((r) => (server.exitCode !== null || server.signalCode !== null ? r() : server.once('exit', r)));
    rmSync(profile, { recursive: true, force: true });
  }
}

const rows = [];
for (const entry of servers) {
  const at = entry.indexOf('=');
  rows.push(await measure(entry.slice(0, at), entry.slice(at + 1)));
}
const fmt = (n) => n.toFixed(1).padStart(8);
console.log(`${'build'.padEnd(10)} ${'word'.padEnd(7)} ${'server_ms'.padStart(9)} ${'enter_to_paint_ms'.padStart(18)} ${'target_ms'.padStart(9)} within  second load's static files`);
for (const row of rows) {
  for (const kind of ['common', 'rare']) {
    const r = row[kind];
    console.log(`${row.label.padEnd(10)} ${kind.padEnd(7)} ${fmt(r.server_ms)}  ${fmt(r.enter_to_paint_ms)}          ${fmt(r.target_ms)} ${r.within ? 'yes   ' : 'NO    '}  ${row.second_load_static}`);
  }
}

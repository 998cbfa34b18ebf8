// The search page as a user meets it: Enter pressed in headless Chromium to the first result
// painted, for a common and a rare word, against the server's own plain answer time for the
// same search; where the browser's main thread spends that time; and which static files a
// second page load fetches again.
//
//   node bench/search/browser.mjs ARCHIVE COMMON RARE LABEL=SERVER_BIN [LABEL=SERVER_BIN...]
//
// The servers take turns on the same archive (under the shared port lock, taken by the
// caller), one round of every server after another, so that a machine busy with other work
// slows each build alike and several builds compare side by side in one run.
// Environment: ROUNDS (default 5), REPS per round and word (default 3), TRACE=0 (no trace).
import { execFileSync, spawn } from 'node:child_process';
import { copyFileSync, existsSync, linkSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import http from 'node:http';
import { loadavg, tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { chromium } from '../../tests/browser/node_modules/playwright-core/index.mjs';

const [archive, common, rare, ...servers] = process.argv.slice(2);
const rounds = Number(process.env.ROUNDS || 5);
const reps = Number(process.env.REPS || 3);
const BASE = 'http://127.0.0.1:5000/';
const WORDS = [['common', common], ['rare', rare]];
const tracing = process.env.TRACE !== '0';

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

function form(query) {
  return new URLSearchParams({ query, sort: 'relevance', 'start-date': '1970-01-01', 'end-date': '2099-12-31',
    'screenshot-ocr': 'on', 'page-source': 'on' }).toString();
}

// The whole answer to the search, as text.
function searchPage(query) {
  const body = form(query);
  return new Promise((resolve, reject) => {
    const req = http.request(BASE, { method: 'POST', headers: { 'Content-Type': 'application/x-www-form-urlencoded',
      'Content-Length': Buffer.byteLength(body) } }, (res) => {
      let html = '';
      res.setEncoding('utf8');
      res.on('data', (chunk) => { html += chunk; });
      res.on('end', () => resolve(html));
    });
    req.on('error', reject);
    req.end(body);
  });
}

// A synthetic archive holds rows but no screenshot files, and a page whose images all fail
// costs the browser nothing to decode. Every result of the measured pages gets a real
// screenshot: a window-sized lossless WebP of lines of text, as a text page is stored, one file
// hard-linked under each name (each address is still fetched and decoded on its own).
async function provideScreenshots(work) {
  const words = ['archive', 'coffee', 'search', 'window', 'browser', 'recipe', 'notes', 'price', 'account', 'settings',
    'weather', 'travel', 'library', 'garden', 'report', 'invoice', 'project', 'release', 'kernel', 'station'];
  const lines = Array.from({ length: 34 }, (_, i) =>
    Array.from({ length: 12 }, (_, j) => words[(i * 7 + j * 3 + (i * j) % 5) % words.length]).join(' ') + ` ${i * 37}`);
  const png = join(work, 'shot.png');
  const webp = join(work, 'shot.webp');
  execFileSync('convert', ['-size', '1280x900', 'xc:white', '-fill', '#1a73e8', '-draw', 'rectangle 0,0 1280,80',
    '-fill', 'white', '-font', 'DejaVu-Sans-Bold', '-pointsize', '28', '-annotate', '+30+52', 'A page of the archive',
    '-fill', '#222222', '-font', 'DejaVu-Sans', '-pointsize', '17', '-interline-spacing', '5',
    '-annotate', '+40+120', lines.join('\n'), '-fill', '#e8eef7', '-draw', 'rectangle 900,120 1240,860', png]);
  execFileSync('cwebp', ['-quiet', '-lossless', png, '-o', webp]);
  let added = 0;
  for (const [, word] of WORDS) {
    const html = await searchPage(word);
    for (const [, src] of html.matchAll(/<img[^>]* src="(screenshots\/[^"]+)"/g)) {
      const name = decodeURIComponent(src.slice('screenshots/'.length).replaceAll('&amp;', '&'));
      const file = join(archive, name);
      if (existsSync(file)) continue;
      mkdirSync(dirname(file), { recursive: true });
      try {
        linkSync(webp, file);
      } catch {
        copyFileSync(webp, file);
      }
      added++;
    }
  }
  return added;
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
  for (let i = 0; i < 3000; i++) {
    if (server.exitCode !== null) throw new Error(`the server ended with status ${server.exitCode}`);
    const ok = await new Promise((resolve) => {
      http.get(BASE, (res) => { res.resume(); resolve(res.statusCode === 200); }).on('error', () => resolve(false));
    });
    if (ok) return;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error('the server did not answer');
}

// In every document: when the first result's text reaches the screen (Element Timing gives the
// time its frame was presented), and, as a cross-check, the first animation frame after a
// result exists (the frame that will paint it begins). The paint is told on the console:
// evaluating anything in the page before then would have the driver compile its own scripts
// there, on the main thread the page needs.
const PAINT_PROBE = `
  new PerformanceObserver((list) => {
    for (const e of list.getEntries()) {
      if (e.identifier !== 'result' || window.__painted) continue;
      window.__painted = performance.timeOrigin + e.renderTime;
      console.debug('first result painted ' + window.__painted + ' ' + e.renderTime + ' ' + (e.renderTime - (window.__enter ?? 0)));
    }
  }).observe({ type: 'element', buffered: true });
  addEventListener('keydown', (e) => { if (e.key === 'Enter') window.__enter = performance.now(); }, true);
  new MutationObserver((changes, observer) => {
    if (!document.querySelector('#results article')) return;
    observer.disconnect();
    requestAnimationFrame(() => { window.__frame = performance.timeOrigin + performance.now(); });
  }).observe(document, { childList: true, subtree: true });
`;

// Debian's Chromium, headless, in a profile of its own, at the window size the page is measured at.
function launchChromium(profile) {
  return chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium', headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking', '--no-first-run'],
    viewport: { width: 1280, height: 900 },
  });
}

// The first result's paint, as [wall-clock time, ms after the navigation's start].
function firstResultPainted(page) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('no result was painted')), 60000);
    const listener = (message) => {
      const [, at, since, sinceEnter] = message.text().match(/^first result painted (\S+) (\S+) (\S+)$/) ?? [];
      if (!at) return;
      clearTimeout(timer);
      page.off('console', listener);
      resolve([Number(at), Number(since), Number(sinceEnter)]);
    };
    page.on('console', listener);
  });
}

async function enterToFirstResult(page, query, base = BASE) {
  await page.goto(base);
  await page.fill('input[name=query]', query);
  const paint = firstResultPainted(page);
  const start = Date.now();
  await Promise.all([page.waitForNavigation({ waitUntil: 'commit' }), page.press('input[name=query]', 'Enter')]);
  const [painted] = await paint;
  const frame = await page.evaluate(() => window.__frame);
  // The results arrive as a new page, or fetched into this one.
  const bytes = await page.evaluate(() => (performance.getEntriesByType('resource').filter((e) => e.initiatorType === 'fetch').pop() ??
    performance.getEntriesByType('navigation')[0]).transferSize);
  return { painted: painted - start, frame: frame - start, bytes };
}

// Main-thread time of the renderer from the navigation's commit to the first result painted,
// by kind of work, from a Chromium trace of one search.
const KINDS = [
  ['parse HTML', /^ParseHTML$/], ['style', /^UpdateLayoutTree$/], ['layout', /^Layout$/],
  ['paint', /^(PrePaint|Paint|Commit)$/], ['script', /^(EvaluateScript|FunctionCall|TimerFire|FireAnimationFrame)$/],
  ['image decode', /^(Decode Image|ImageDecodeTask)$/], ['style sheet parse', /^ParseAuthorStyleSheet$/],
  ['text decode', /^TextResourceDecoder::Decode$/], ['commit navigation', /^RenderFrameImpl::CommitNavigation$/],
];

// paintedAt: ms after the navigation's start; sinceEnter: ms after the Enter key's event.
function mainThreadBreakdown(events, paintedAt, sinceEnter) {
  const threads = {};
  for (const e of events) if (e.name === 'thread_name') threads[`${e.pid}:${e.tid}`] = e.args.name;
  const main = events.filter((e) => e.ph === 'X' && threads[`${e.pid}:${e.tid}`] === 'CrRendererMain');
  // A search loaded as a new page counts from its commit, as its paint time counts from the
  // navigation's start; one shown in the same page counts from the Enter key's dispatch.
  const commits = main.filter((e) => e.name === 'RenderFrameImpl::CommitNavigation');
  let begin;
  let end;
  if (commits.length) {
    begin = commits[commits.length - 1].ts;
    const starts = events.filter((e) => e.name === 'navigationStart' && e.ts <= begin);
    if (!starts.length) return null;
    end = starts[starts.length - 1].ts + paintedAt * 1000;
  } else {
    const keys = main.filter((e) => e.name === 'EventDispatch' && e.args?.data?.type === 'keydown');
    if (!keys.length) return null;
    begin = keys[keys.length - 1].ts;
    end = begin + sinceEnter * 1000;
  }
  const sums = Object.fromEntries(KINDS.map(([kind]) => [kind, 0]));
  let busy = 0;
  let cpu = 0;
  const tops = main.filter((e) => e.name === 'ThreadControllerImpl::RunTask' && e.ts >= begin - 1 && e.ts < end);
  for (const top of tops) {
    busy += Math.min(top.dur, end - top.ts);
    cpu += top.tdur ?? 0;
  }
  for (const e of main) {
    if (e.ts < begin - 1 || e.ts >= end) continue;
    for (const [kind, re] of KINDS) if (re.test(e.name)) sums[kind] += e.tdur ?? e.dur;
  }
  const ms = (us) => (us / 1000).toFixed(1);
  return { span: ms(end - begin), busy: ms(busy), cpu: ms(cpu), ...Object.fromEntries(Object.entries(sums).map(([k, v]) => [k, ms(v)])) };
}

// One more search, traced.
async function traceSearch(context, page, word) {
  await page.goto(BASE);
  await page.fill('input[name=query]', word);
  const cdp = await context.newCDPSession(page);
  const events = [];
  cdp.on('Tracing.dataCollected', (e) => events.push(...e.value));
  const complete = new Promise((resolve) => cdp.once('Tracing.tracingComplete', resolve));
  await cdp.send('Tracing.start', { transferMode: 'ReportEvents',
    categories: 'devtools.timeline,disabled-by-default-devtools.timeline,blink,blink.user_timing,loading,navigation,toplevel' });
  const paint = firstResultPainted(page);
  await Promise.all([page.waitForNavigation({ waitUntil: 'commit' }), page.press('input[name=query]', 'Enter')]);
  const [, painted, sinceEnter] = await paint;
  await cdp.send('Tracing.end');
  await complete;
  await cdp.detach();
  if (process.env.TRACE_DUMP) (await import("node:fs")).writeFileSync(`${process.env.TRACE_DUMP}-${word}.json`, JSON.stringify({ traceEvents: events }));
  return mainThreadBreakdown(events, painted, sinceEnter);
}

class Build {
  constructor(label, bin) {
    Object.assign(this, { label, bin, plain: {}, painted: {}, frame: {}, bytes: {}, statics: null, trace: {} });
    for (const [kind] of WORDS) { this.plain[kind] = []; this.painted[kind] = []; this.frame[kind] = []; }
  }

  async round(first) {
    const profile = mkdtempSync(join(tmpdir(), 'lumaret-bench-chromium-'));
    const server = spawn(this.bin, [`--appdata=${archive}`], { stdio: 'ignore' });
    let context;
    try {
      await waitForServer(server);
      if (first) this.screenshotsAdded = await provideScreenshots(profile);
      context = await launchChromium(profile);
      const page = await context.newPage();
      await page.addInitScript(PAINT_PROBE);

      // A fresh profile: the first load fetches the static files (all of them: the page fetches
      // some once it is on screen), the second should not.
      await page.goto(BASE);
      await page.waitForFunction(() => window.bootstrap);
      await page.goto(`${BASE}search?query=${encodeURIComponent(rare)}&range=any&sort=relevance&screenshot-ocr=on&page-source=on`);
      await page.waitForFunction(() => window.bootstrap);
      if (first) {
        this.statics = await page.evaluate(() => performance.getEntriesByType('resource')
          .filter((e) => new URL(e.name).pathname.startsWith('/static/'))
          .map((e) => (e.transferSize === 0 ? 'cached' : e.encodedBodySize === 0 ? '304' : 'fetched')));
      }
      for (const [kind, word] of WORDS) {
        await serverTime(word);  // the database's cache warm
        for (let i = 0; i < reps; i++) this.plain[kind].push(await serverTime(word));
        for (let i = 0; i < reps; i++) {
          const r = await enterToFirstResult(page, word);
          this.painted[kind].push(r.painted);
          this.frame[kind].push(r.frame);
          this.bytes[kind] = r.bytes;
        }
        if (first && tracing) this.trace[kind] = await traceSearch(context, page, word);
      }
    } finally {
      if (context) await context.close();
      server.kill('SIGTERM');
      await new Promise((r) => (server.exitCode !== null || server.signalCode !== null ? r() : server.once('exit', r)));
      rmSync(profile, { recursive: true, force: true });
    }
  }
}

// The browser's own floor: the same Enter-to-first-result on a trivial page that a plain server
// answers at once, taking its turn with the builds. What a build's figure holds above this floor
// plus its server time is the page's own cost.
const FLOOR_FORM = '<!doctype html><html><head><meta charset="utf-8"><title>form</title></head><body>' +
  '<form method="post" action="/"><input name="query"></form></body></html>';
const FLOOR_RESULT = '<!doctype html><html><head><meta charset="utf-8"><title>result</title></head><body>' +
  '<div id="results"><article><h2 elementtiming="result">A result</h2></article></div></body></html>';
const floor = {
  painted: [],
  async round() {
    const plain = http.createServer((req, res) => {
      req.resume();
      req.on('end', () => {
        res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
        res.end(req.method === 'POST' ? FLOOR_RESULT : FLOOR_FORM);
      });
    });
    await new Promise((r) => plain.listen(0, '127.0.0.1', r));
    const base = `http://127.0.0.1:${plain.address().port}/`;
    const profile = mkdtempSync(join(tmpdir(), 'lumaret-bench-floor-'));
    let context;
    try {
      context = await launchChromium(profile);
      const page = await context.newPage();
      await page.addInitScript(PAINT_PROBE);
      for (let i = 0; i < reps * WORDS.length; i++) {
        this.painted.push((await enterToFirstResult(page, 'word', base)).painted);
      }
    } finally {
      if (context) await context.close();
      plain.close();
      rmSync(profile, { recursive: true, force: true });
    }
  },
};

const builds = servers.map((entry) => {
  const at = entry.indexOf('=');
  return new Build(entry.slice(0, at), entry.slice(at + 1));
});
const loads = [];
for (let r = 0; r < rounds; r++) {
  for (const build of builds) {
    loads.push(loadavg()[0]);
    await build.round(r === 0);
  }
  await floor.round();
}

console.log(`Screenshot files added to the archive for the measured results: ${builds.map((b) => `${b.label} ${b.screenshotsAdded}`).join(', ')}`);
const fmt = (n, w = 8) => n.toFixed(1).padStart(w);
console.log(`Enter to the first result painted: median of ${rounds * reps} per build and word (${rounds} rounds taking turns), ` +
  `load average ${Math.min(...loads).toFixed(2)}–${Math.max(...loads).toFixed(2)}`);
console.log(`${'build'.padEnd(10)} ${'word'.padEnd(7)} ${'page_kB'.padStart(7)} ${'server_ms'.padStart(9)} ${'painted_ms'.padStart(10)} ${'frame_ms'.padStart(8)} ${'target_ms'.padStart(9)} within  second load's static files`);
for (const b of builds) {
  const count = (kind) => b.statics.filter((s) => s === kind).length;
  const statics = `${count('fetched')} fetched, ${count('304')} 304, ${count('cached')} cached`;
  for (const [kind] of WORDS) {
    const server = median(b.plain[kind]);
    const painted = median(b.painted[kind]);
    const target = 1.3 * server + 100;
    console.log(`${b.label.padEnd(10)} ${kind.padEnd(7)} ${fmt(b.bytes[kind] / 1000, 7)} ${fmt(server, 9)} ${fmt(painted, 10)} ${fmt(median(b.frame[kind]))} ${fmt(target, 9)} ${painted <= target ? 'yes   ' : 'NO    '}  ${statics}`);
  }
}

console.log(`The browser's own floor, a trivial page answered at once: ${fmt(median(floor.painted), 1)} ms ` +
  `(median of ${floor.painted.length}, min ${fmt(Math.min(...floor.painted), 1)}, max ${fmt(Math.max(...floor.painted), 1)})`);

if (tracing) {
  console.log(`Renderer main thread from the navigation's commit (or, for results shown in the page, the Enter key) to the first result painted (ms, one traced search each)`);
  const kinds = ['span', 'busy', 'cpu', ...KINDS.map(([k]) => k)];
  console.log(`${'build'.padEnd(10)} ${'word'.padEnd(7)} ` + kinds.map((k) => k.padStart(Math.max(7, k.length))).join(' '));
  for (const b of builds) {
    for (const [kind] of WORDS) {
      const t = b.trace[kind];
      if (t) console.log(`${b.label.padEnd(10)} ${kind.padEnd(7)} ` + kinds.map((k) => String(t[k]).padStart(Math.max(7, k.length))).join(' '));
    }
  }
}

// Captures Debian's HTML documentation the way the capture engine sees a browser window: each
// view rendered in headless Chromium, its screenshot (the viewport, as the window shows it), the
// page's title and address, and the page text the accessibility bus would give (every shown
// text node of the document, joined by spaces). Writes, per capture, NNNN.png and NNNN.json
// (address, title, archive time, text, and the words fully inside the viewport, per text node,
// for the query rules) into --out, and captures.txt (one file stem a line) when done.
//
//   node capture.mjs --out DIR [--seed 1] [--scale 1] [--jobs 4] [--chromium /usr/bin/chromium] [--limit N]
//
// --limit captures only the first N views of the plan (a trial; captures.txt is still the whole plan).
//
// The pages are served at http://<site>.docs.test/ from /usr/share/doc by request interception:
// Chromium makes no network request. The choice of pages, the second views and the archive
// times come from the seed alone, so the same seed captures the same views.
import fs from 'node:fs';
import path from 'node:path';
import { chromium } from 'playwright-core';

import { rng, shuffle } from './seeded.mjs';

const args = Object.fromEntries(
  process.argv.slice(2).reduce((pairs, a, i, all) => (a.startsWith('--') ? [...pairs, [a.slice(2), all[i + 1]]] : pairs), []),
);
const outDir = args.out;
const seed = Number(args.seed ?? 1);
const scale = Number(args.scale ?? 1);
const jobs = Number(args.jobs ?? 4);
const chromiumPath = args.chromium ?? '/usr/bin/chromium';
const VIEWPORT = { width: 1280, height: 900 };

function htmlFiles(root, filter = () => true) {
  const out = [];
  const walk = (dir) => {
    for (const e of fs.readdirSync(dir, { withFileTypes: true }).sort((a, b) => (a.name < b.name ? -1 : 1))) {
      const p = path.join(dir, e.name);
      if (e.isDirectory()) walk(p);
      else if (e.name.endsWith('.html') && filter(path.relative(root, p))) out.push(path.relative(root, p));
    }
  };
  walk(root);
  return out;
}

// Several sites, so that site: means something; one Japanese and one Chinese book, whose long
// chapters are read at several places, as a person scrolls through them.
const SITES = [
  { host: 'sqlite.docs.test', root: '/usr/share/doc/sqlite3', take: 700 },
  { host: 'postgresql.docs.test', root: '/usr/share/doc/postgresql-doc-15/html', take: 1000 },
  // Django's 276 release-note pages are alike; a person reads a few of them.
  { host: 'django.docs.test', root: '/usr/share/doc/python-django-doc/html', take: 600, cap: { 'releases/': 80 },
    skip: (p) => /^(search|genindex|py-modindex)\.html$/.test(p) || p.startsWith('_modules/') },
  { host: 'debian-reference.docs.test', root: '/usr/share/debian-reference', lang: 'ja', views: 6,
    only: (p) => /\.ja\.html$/.test(p) },
  { host: 'debian-reference.docs.test', root: '/usr/share/debian-reference', lang: 'zh-cn', views: 6,
    only: (p) => /\.zh-cn\.html$/.test(p) },
];
const SECOND_VIEW_SHARE = 0.06;

function plan() {
  const r = rng(seed * 7919 + 11);
  const views = [];
  for (const site of SITES) {
    let files = htmlFiles(site.root, (p) => (site.only ? site.only(p) : true) && !(site.skip && site.skip(p)));
    files = shuffle(files, r);
    if (site.cap) {
      const used = {};
      files = files.filter((p) => {
        const prefix = Object.keys(site.cap).find((c) => p.startsWith(c));
        if (!prefix) return true;
        used[prefix] = (used[prefix] ?? 0) + 1;
        return used[prefix] <= site.cap[prefix];
      });
    }
    if (site.take) files = files.slice(0, site.take);
    for (const file of files.sort()) {
      const url = `http://${site.host}/${file}`;
      if (site.views) {
        for (let v = 0; v < site.views; ++v) views.push({ url, root: site.root, file, at: v / site.views });
      } else {
        views.push({ url, root: site.root, file, at: 0 });
        if (r() < SECOND_VIEW_SHARE) views.push({ url, root: site.root, file, at: -1 });  // one screen down
      }
    }
  }
  // Archive order: a reading session's order is not the sites' order, but a page's own views
  // come in the order they were read.
  const order = shuffle(views.map((_, i) => i), r);
  const seen = new Map();
  const ordered = order.map((i) => views[i]);
  for (const v of ordered) seen.set(v.url, [...(seen.get(v.url) ?? []), v]);
  for (const list of seen.values()) list.sort((a, b) => (a.at === -1 ? 1 : a.at) - (b.at === -1 ? 1 : b.at));
  const next = new Map();
  const start = Date.UTC(2026, 10, 2, 8, 0, 0);
  return ordered.map((v, i) => {
    const k = next.get(v.url) ?? 0;
    next.set(v.url, k + 1);
    const view = seen.get(v.url)[k];
    // About 28 days of browsing, 17 minutes apart on average.
    const time = new Date(start + i * 1000 * 1000 + Math.floor(r() * 600) * 1000).toISOString().replace(/\.\d+Z$/, 'Z');
    return { ...view, first: k === 0, time, stem: String(i + 1).padStart(4, '0') };
  });
}

const TYPES = { '.html': 'text/html; charset=utf-8', '.css': 'text/css', '.js': 'application/javascript',
  '.png': 'image/png', '.gif': 'image/gif', '.jpg': 'image/jpeg', '.svg': 'image/svg+xml', '.woff': 'font/woff',
  '.woff2': 'font/woff2', '.ttf': 'font/ttf' };

// In the page: the text the accessibility tree exposes, and each text node's words that lie
// wholly inside the viewport and are not covered.
function readPage() {
  const skip = 'script,style,noscript,template,head';
  const parts = [];
  const runs = [];
  const W = window.innerWidth;
  const H = window.innerHeight;
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  const range = document.createRange();
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    const el = n.parentElement;
    if (!el || el.closest(skip) || !el.checkVisibility({ checkVisibilityCSS: true })) continue;
    const text = n.data.replace(/\s+/g, ' ').trim();
    if (!text) continue;
    parts.push(text);
    // Only the words of a node that reaches into the viewport are measured one by one.
    range.selectNodeContents(n);
    const box = range.getBoundingClientRect();
    if (box.bottom < 0 || box.top > H || box.right < 0 || box.left > W) continue;
    const run = [];
    const re = /\S+/g;
    for (let m = re.exec(n.data); m; m = re.exec(n.data)) {
      range.setStart(n, m.index);
      range.setEnd(n, m.index + m[0].length);
      const rects = [...range.getClientRects()].filter((r) => r.width > 0 && r.height > 0);
      const inside = rects.length > 0 && rects.every((r) => {
        if (r.left < 0 || r.top < 0 || r.right > W || r.bottom > H) return false;
        const hit = document.elementFromPoint((r.left + r.right) / 2, (r.top + r.bottom) / 2);
        return hit && (el.contains(hit) || hit.contains(el));
      });
      if (inside) run.push(m[0]);
      else if (run.length) { runs.push(run.splice(0)); }
    }
    if (run.length) runs.push(run);
  }
  return { title: document.title, text: parts.join(' '), visible: runs };
}

async function captureView(context, view) {
  const page = await context.newPage();
  try {
    await page.goto(view.url, { waitUntil: 'load', timeout: 60000 });
    const height = await page.evaluate(() => document.documentElement.scrollHeight);
    const y = view.at === -1 ? VIEWPORT.height : Math.floor(view.at * Math.max(0, height - VIEWPORT.height));
    if (y > 0) {
      await page.evaluate((top) => window.scrollTo(0, top), y);
      await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
    }
    const read = await page.evaluate(readPage);
    await page.screenshot({ path: path.join(outDir, `${view.stem}.png`) });
    const record = { url: view.url, title: read.title, time: view.time, first: view.first, scroll: y,
      text: read.text, visible: read.visible };
    fs.writeFileSync(path.join(outDir, `${view.stem}.json`), JSON.stringify(record));
  } finally {
    await page.close();
  }
}

async function main() {
  if (!outDir) throw new Error('--out DIR is required');
  fs.mkdirSync(outDir, { recursive: true });
  const views = plan();
  const browser = await chromium.launch({
    executablePath: chromiumPath,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
      '--disable-sync', '--no-first-run', '--disable-quic', '--font-render-hinting=none'],
  });
  const roots = new Map(views.map((v) => [new URL(v.url).host + '|' + v.root, v.root]));
  const rootOf = (host, file) => {
    for (const [key, root] of roots) if (key.startsWith(host + '|') && fs.existsSync(path.join(root, file))) return root;
    return null;
  };
  let done = 0;
  const queue = views.slice(0, Number(args.limit ?? views.length)).filter((v) => !fs.existsSync(path.join(outDir, `${v.stem}.json`)));
  const worker = async () => {
    const context = await browser.newContext({ viewport: VIEWPORT, deviceScaleFactor: scale });
    await context.route('**/*', async (route) => {
      const u = new URL(route.request().url());
      const file = decodeURIComponent(u.pathname.slice(1)) || 'index.html';
      const root = u.hostname.endsWith('.docs.test') ? rootOf(u.hostname, file) : null;
      if (!root || file.includes('..')) return route.fulfill({ status: 404, body: '' });
      const body = fs.readFileSync(path.join(root, file));
      return route.fulfill({ status: 200, body, contentType: TYPES[path.extname(file)] ?? 'application/octet-stream' });
    });
    for (let view = queue.shift(); view; view = queue.shift()) {
      await captureView(context, view);
      if (++done % 200 === 0) process.stderr.write(`captured ${done} of ${views.length} views\n`);
    }
    await context.close();
  };
  await Promise.all(Array.from({ length: jobs }, worker));
  await browser.close();
  fs.writeFileSync(path.join(outDir, 'captures.txt'), views.map((v) => v.stem).join('\n') + '\n');
  process.stderr.write(`${views.length} views of ${new Set(views.map((v) => v.url)).size} pages in ${outDir}\n`);
}

await main();

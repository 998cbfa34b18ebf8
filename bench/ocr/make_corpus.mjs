// Generates the OCR recall corpus: seeded, varied web pages rendered by headless Chromium at
// 1x (1440x900) and 2x (2880x1800), each screenshot with the words that are visible in it.
//
//   node make_corpus.mjs --out DIR [--pages 30] [--headings 0] [--sequences 0] [--seed 1]
//                        [--chromium /usr/bin/chromium]
//
// --headings adds that many pages of large headings (32-120 px) after the others.
// Writes DIR/page-NN.html, DIR/page-NN@1x.png, DIR/page-NN@2x.png and one truth file per
// screenshot, DIR/page-NN@Sx.tsv, one word a line: "word<TAB>font px<TAB>kind<TAB>state".
// kind is "dark-on-light", "grey" (contrast ratio below 7), "light-on-dark" or "on-colour";
// state is "full" (whole word inside the viewport and not covered) or "partial" (cut by the
// viewport's edge, a clipping box or a covering element: not counted either way).
//
// --sequences adds that many capture sequences: tall pages of the same generator captured at
// about 8 scroll positions in turn, as someone reading them would leave them (see sequencePlan),
// as DIR/seq-NN-KK@Sx.png with the same truth files, and DIR/sequences.txt telling what each
// capture shows. A sequence's captures repeat much of the one before: what the OCR's band cache
// saves shows there. The pages stay byte for byte what they are without sequences, and only
// what DIR lacks is rendered.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

const args = Object.fromEntries(
  process.argv.slice(2).reduce((acc, a, i, all) => {
    if (a.startsWith('--')) acc.push([a.slice(2), all[i + 1]]);
    return acc;
  }, []));
const outDir = args.out;
if (!outDir) {
  console.error('usage: node make_corpus.mjs --out DIR [--pages N] [--headings N] [--sequences N] [--seed S]');
  process.exit(2);
}
const pageCount = Number(args.pages ?? 30);
const headingCount = Number(args.headings ?? 0);
const sequenceCount = Number(args.sequences ?? 0);
const seed = Number(args.seed ?? 1);
const chromiumPath = args.chromium ?? '/usr/bin/chromium';

// mulberry32: small, fast and the same on every machine.
function rng(s) {
  let a = s >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

const WORDS = `the of and to in is you that it he was for on are as with his they at be this have from
or one had by word but not what all were we when your can said there use an each which she do how their
if will up other about out many then them these so some her would make like him into time has look two
more write go see number no way could people my than first water been call who oil its now find long down
day did get come made may part over new sound take only little work know place year live me back give most
very after thing our just name good sentence man think say great where help through much before line right
too mean old any same tell boy follow came want show also around form three small set put end does another
well large must big even such because turn here why ask went men read need land different home us move try
kind hand picture again change off play spell air away animal house point page letter mother answer found
study still learn should world high every near add food between own below country plant last school father
keep tree never start city earth eye light thought head under story saw left few while along might close
something seem next hard open example begin life always those both paper together got group often run
important until children side feet car mile night walk white sea began grow took river four carry state
once book hear stop without second later miss idea enough eat face watch far really almost let above girl
sometimes mountain cut young talk soon list song being leave family account settings profile dashboard
search results archive browser window screenshot release notes download install server database query
index update version support security privacy policy terms service contact pricing features customers
product team careers blog documentation guide tutorial reference community forum status history export
import report analytics billing invoice payment subscription storage network performance memory cache
deploy build pipeline branch commit merge request review issue project repository package library module
function variable parameter return value string number boolean object array element component template
session token password username email address message notification calendar schedule meeting weather
forecast temperature morning evening weekend holiday travel flight hotel booking restaurant recipe kitchen
garden market price discount shipping delivery order cart checkout wishlist category collection gallery
photo video music podcast episode article author editor comment reply share follow subscribe trending
popular recent archive monthly weekly daily yesterday tomorrow quickly slowly carefully clearly simply
available required optional enabled disabled pending approved rejected completed failed running stopped
Berlin London Paris Tokyo Madrid Oslo Lisbon Vienna Prague Dublin Alice Bob Carol David Emma Frank Grace
Henry Irene James Karen Louis Maria Nora Oscar Paula`.split(/\s+/);
const UI_WORDS = `Home Products Solutions Pricing Docs Blog About Contact Support Login Sign Register Dashboard
Settings Account Help News Features Download Community Careers Explore Library Projects Teams Events`.split(/\s+/);
const BUTTONS = ['Sign up', 'Get started', 'Learn more', 'Download', 'Subscribe', 'Buy now', 'Continue',
  'Save changes', 'Cancel', 'Try it free', 'Contact sales', 'Read more', 'Submit', 'Add to cart'];
const STATUS = ['Active', 'Pending', 'Closed', 'Failed', 'Shipped', 'Draft', 'Approved', 'Overdue'];
const CODE_LINES = [
  'const result = await fetch(url, { method: "GET" });',
  'for (int i = 0; i < count; ++i) total += values[i];',
  'def parse_record(path):',
  '    with open(path) as handle:',
  '        return handle.read().splitlines()',
  'SELECT title, url FROM snapshots WHERE domain = ?;',
  'git commit -m "Fix the release build"',
  'export function formatDate(value) {',
  '  return value.toISOString().slice(0, 10);',
  '}',
  'if (response.status !== 200) throw new Error(message);',
  'let window_count = windows.iter().filter(|w| w.visible).count();',
  'npm install --save-dev typescript',
  'docker run --rm -p 8080:80 nginx',
  'std::vector<std::string> lines = split(text);',
  'return { name: user.name, email: user.email };',
];

const SANS = ['DejaVu Sans', 'Liberation Sans', 'Open Sans', 'Roboto', 'Lato', 'Cantarell', 'Inter',
  'Arimo', 'FreeSans', 'Nimbus Sans'];
const SERIF = ['Liberation Serif', 'Tinos', 'DejaVu Serif', 'FreeSerif'];
const MONO = ['DejaVu Sans Mono', 'Liberation Mono', 'Fira Code', 'Hack', 'JetBrains Mono', 'Cousine',
  'Noto Mono'];
const ACCENTS = ['#0d6efd', '#198754', '#dc3545', '#6f42c1', '#fd7e14', '#0b7285', '#d63384', '#1f2937',
  '#2563eb', '#059669', '#7c3aed', '#b45309'];

// Layouts and body fonts take turns, so that a small corpus still covers every one of them.
const LAYOUTS = ['article', 'sidebar', 'two-col', 'dashboard', 'docs', 'cards'];
const BODY_FONTS = [...SANS, ...SERIF.slice(0, 2), ...SANS.slice(0, 4), ...SERIF.slice(2)];

function makePage(r, index) {
  const pick = (a) => a[Math.floor(r() * a.length)];
  const int = (lo, hi) => lo + Math.floor(r() * (hi - lo + 1));
  const chance = (p) => r() < p;
  const cap = (w) => w[0].toUpperCase() + w.slice(1);
  const token = () => {
    const x = r();
    if (x < 0.03) return String(int(2, 9999));
    if (x < 0.04) return `$${int(1, 499)}.${String(int(0, 99)).padStart(2, '0')}`;
    if (x < 0.045) return `${int(1, 28)}/${int(1, 12)}/20${int(10, 26)}`;
    if (x < 0.05) return `${pick(WORDS).toLowerCase()}.example.com`;
    return pick(WORDS);
  };
  const sentence = (lo = 6, hi = 16) => {
    const n = int(lo, hi);
    const w = [];
    for (let i = 0; i < n; ++i) w.push(token());
    w[0] = cap(w[0]);
    if (n > 8 && chance(0.4)) w[int(2, n - 3)] += ',';
    return w.join(' ') + pick(['.', '.', '.', '?', '!']);
  };
  const paragraph = (lo = 2, hi = 5) => Array.from({ length: int(lo, hi) }, () => sentence()).join(' ');
  const title = (lo = 2, hi = 6) => Array.from({ length: int(lo, hi) }, () => cap(pick(WORDS))).join(' ');

  const dark = chance(0.25);
  const bodyFont = BODY_FONTS[index % BODY_FONTS.length];
  const headFont = chance(0.7) ? bodyFont : pick(SANS);
  const mono = pick(MONO);
  const base = int(12, 17);
  const small = int(11, 12);
  const accent = pick(ACCENTS);
  const bg = dark ? pick(['#0d1117', '#121212', '#1e1e1e', '#202124', '#1a1b26']) : pick(['#ffffff', '#ffffff', '#fafafa', '#f8f9fa']);
  const fg = dark ? pick(['#c9d1d9', '#e0e0e0', '#d4d4d4', '#e8eaed']) : pick(['#212529', '#222', '#333', '#1f2937', '#444']);
  const muted = dark ? pick(['#8b949e', '#9aa0a6', '#a0a0a0', '#7d8590']) : pick(['#6c757d', '#767676', '#888', '#999', '#aaa', '#6b7280']);
  const panel = dark ? pick(['#161b22', '#252526', '#2d2d2d']) : pick(['#f6f8fa', '#f1f3f5', '#eef2f7']);
  const border = dark ? '#30363d' : '#dee2e6';

  const css = `
    * { box-sizing: border-box; }
    body { margin: 0; background: ${bg}; color: ${fg}; font-family: '${bodyFont}', sans-serif; font-size: ${base}px; line-height: ${(1.35 + r() * 0.3).toFixed(2)}; }
    h1, h2, h3 { font-family: '${headFont}', sans-serif; margin: 0.4em 0; }
    h1 { font-size: ${int(24, 38)}px; } h2 { font-size: ${int(18, 24)}px; } h3 { font-size: ${int(14, 18)}px; }
    a { color: ${dark ? '#58a6ff' : accent}; text-decoration: ${chance(0.5) ? 'none' : 'underline'}; }
    .muted { color: ${muted}; font-size: ${small}px; }
    .small { font-size: ${small}px; }
    nav { display: flex; align-items: center; gap: ${int(16, 32)}px; padding: ${int(8, 16)}px 32px; }
    nav .brand { font-weight: 700; font-size: ${int(17, 22)}px; }
    nav a { font-size: ${int(12, 15)}px; }
    .btn { display: inline-block; padding: ${int(4, 9)}px ${int(10, 18)}px; border-radius: ${int(0, 8)}px; font-size: ${int(12, 15)}px; margin: 4px 6px 4px 0; }
    .badge { display: inline-block; padding: 1px 7px; border-radius: 9px; font-size: 11px; margin-right: 4px; color: #fff; }
    main { padding: 8px 32px; }
    .cols { display: grid; gap: 28px; }
    table { border-collapse: collapse; width: 100%; font-size: ${int(11, 14)}px; margin: 8px 0; }
    th, td { text-align: left; padding: ${int(3, 7)}px 10px; border-bottom: 1px solid ${border}; }
    th { background: ${panel}; }
    tr:nth-child(even) td { background: ${chance(0.5) ? panel : 'transparent'}; }
    pre { font-family: '${mono}', monospace; font-size: ${int(11, 14)}px; padding: 10px 14px; border-radius: 6px; overflow: hidden; margin: 8px 0; }
    .card { border: 1px solid ${border}; border-radius: 8px; padding: 10px 14px; }
    aside ul, .links { list-style: none; padding: 0; margin: 0; }
    aside li { padding: 3px 0; }
    footer { padding: 12px 32px; font-size: ${small}px; }
  `;

  const navBgs = dark ? ['#161b22', '#000', accent] : [accent, '#212529', '#f8f9fa', '#ffffff', '#343a40'];
  const navBg = pick(navBgs);
  const navLight = ['#f8f9fa', '#ffffff'].includes(navBg);
  const navFg = navLight ? '#333' : pick(['#ffffff', '#e9ecef', 'rgba(255,255,255,0.75)']);
  const links = Array.from({ length: int(4, 7) }, () => pick(UI_WORDS));
  const nav = `<nav style="background:${navBg};color:${navFg};${navLight ? `border-bottom:1px solid ${border}` : ''}">
    <span class="brand">${title(1, 2)}</span>
    ${links.map((l) => `<a style="color:${navFg}">${l}</a>`).join('')}
    <span style="flex:1"></span>
    <a class="btn" style="background:${navLight ? accent : '#fff'};color:${navLight ? '#fff' : navBg === '#ffffff' ? '#333' : accent === navBg ? '#333' : navBg}">${pick(BUTTONS)}</a>
  </nav>`;

  const buttonRow = () => Array.from({ length: int(1, 3) }, () => {
    const c = pick(ACCENTS);
    return chance(0.75)
      ? `<a class="btn" style="background:${c};color:#fff">${pick(BUTTONS)}</a>`
      : `<a class="btn" style="border:1px solid ${c};color:${c}">${pick(BUTTONS)}</a>`;
  }).join('');
  const badges = () => Array.from({ length: int(2, 4) }, () => `<span class="badge" style="background:${pick(ACCENTS)}">${pick(WORDS).toLowerCase()}</span>`).join('');
  const table = () => {
    const cols = int(4, 6);
    const heads = ['Name', 'Status', 'Date', 'Amount', 'Owner', 'Region', 'Updated', 'Items'].slice(0, cols);
    const rows = Array.from({ length: int(4, 8) }, () => `<tr>${heads.map((h) => {
      switch (h) {
        case 'Name': return `<td>${title(1, 3)}</td>`;
        case 'Status': return `<td>${pick(STATUS)}</td>`;
        case 'Date': return `<td>20${int(19, 26)}-${String(int(1, 12)).padStart(2, '0')}-${String(int(1, 28)).padStart(2, '0')}</td>`;
        case 'Amount': return `<td>${int(1, 9)},${String(int(0, 999)).padStart(3, '0')}.${String(int(0, 99)).padStart(2, '0')}</td>`;
        case 'Items': return `<td>${int(0, 500)}</td>`;
        default: return `<td>${cap(pick(WORDS))}</td>`;
      }
    }).join('')}</tr>`).join('');
    return `<table><tr>${heads.map((h) => `<th>${h}</th>`).join('')}</tr>${rows}</table>`;
  };
  const code = () => {
    const darkCode = dark || chance(0.4);
    const start = int(0, CODE_LINES.length - 5);
    const lines = CODE_LINES.slice(start, start + int(3, 5));
    const bgc = darkCode ? pick(['#282c34', '#1e1e1e', '#0d1117']) : panel;
    const fgc = darkCode ? pick(['#abb2bf', '#d4d4d4', '#e6edf3']) : fg;
    const kw = darkCode ? '#c678dd' : '#a626a4';
    const esc = (s) => s.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
    const body = lines.map((l) => esc(l).replace(/\b(const|let|for|def|return|if|export|function|with|await)\b/g, `<span style="color:${kw}">$1</span>`)).join('\n');
    return `<pre style="background:${bgc};color:${fgc}">${body}</pre>`;
  };
  const article = (n) => Array.from({ length: n }, () => `<p>${paragraph()}</p>`).join('');
  const meta = () => `<p class="muted">${pick(['By', 'Posted by', 'Updated by'])} ${pick(WORDS)} · ${int(1, 28)} ${pick(['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun'])} 20${int(19, 26)} · ${int(2, 15)} min read</p>`;
  const sidebar = () => `<aside class="${chance(0.5) ? 'small' : ''}">
      <h3>${title(1, 3)}</h3><ul>${Array.from({ length: int(5, 10) }, () => `<li><a>${title(2, 4)}</a></li>`).join('')}</ul>
      <h3>${title(1, 2)}</h3><p class="muted">${sentence()} ${sentence()}</p>${badges()}</aside>`;
  const cards = () => `<div class="cols" style="grid-template-columns:repeat(${int(2, 4)},1fr)">${Array.from({ length: 4 }, () => `<div class="card" style="${chance(0.3) ? `background:${panel}` : ''}"><h3>${title(2, 3)}</h3><p class="${chance(0.5) ? 'muted' : ''}">${sentence(8, 20)}</p>${chance(0.5) ? buttonRow() : ''}</div>`).join('')}</div>`;

  const hero = () => `<div style="background:${pick(ACCENTS)};color:#fff;padding:${int(12, 24)}px 24px;border-radius:${int(0, 10)}px;margin:8px 0"><h2>${title(3, 6)}</h2><p style="font-size:${int(13, 16)}px;opacity:${chance(0.5) ? 1 : 0.85}">${sentence(10, 18)}</p></div>`;
  const alert = () => {
    const [abg, afg] = pick(dark ? [['#1c2b3a', '#9ecbff'], ['#2b2111', '#e3b341'], ['#12261e', '#7ee2a8']]
      : [['#cff4fc', '#055160'], ['#fff3cd', '#664d03'], ['#d1e7dd', '#0f5132'], ['#f8d7da', '#842029']]);
    return `<div style="background:${abg};color:${afg};padding:8px 14px;border-radius:6px;margin:8px 0">${sentence(8, 14)}</div>`;
  };
  const extra = () => [hero, alert, table, code, cards, () => article(2)].filter(() => chance(0.3)).map((f) => f()).join('');
  const layout = LAYOUTS[index % LAYOUTS.length];
  let content;
  switch (layout) {
    case 'article':
      content = `<div style="max-width:${int(640, 900)}px;margin:0 auto"><h1>${title(3, 8)}</h1>${meta()}${chance(0.4) ? alert() : ''}${article(3)}${chance(0.5) ? code() : ''}${article(3)}${extra()}</div>`;
      break;
    case 'sidebar':
      content = `<div class="cols" style="grid-template-columns:1fr ${int(240, 320)}px"><div><h1>${title(3, 7)}</h1>${meta()}${badges()}${article(2)}${buttonRow()}${article(2)}${extra()}</div>${sidebar()}${chance(0.5) ? sidebar() : ''}</div>`;
      break;
    case 'two-col':
      content = `<h1>${title(3, 7)}</h1><div class="cols" style="grid-template-columns:1fr 1fr"><div>${article(3)}${code()}${article(2)}</div><div>${article(2)}${table()}${extra()}</div></div>`;
      break;
    case 'dashboard':
      content = `<h2>${title(2, 4)}</h2>${buttonRow()}${chance(0.5) ? alert() : ''}${cards()}${table()}<p class="muted">${sentence()}</p>${extra()}`;
      break;
    case 'docs':
      content = `<div class="cols" style="grid-template-columns:${int(200, 260)}px 1fr"><aside class="small"><ul>${Array.from({ length: int(12, 22) }, () => `<li><a style="color:${chance(0.8) ? muted : fg}">${title(1, 3)}</a></li>`).join('')}</ul></aside><div><h1>${title(2, 5)}</h1>${article(1)}${code()}${article(1)}${table()}${article(1)}${extra()}</div></div>`;
      break;
    default:
      content = `${hero()}<p class="muted">${sentence()}</p>${cards()}${article(2)}${cards()}${extra()}`;
  }
  const footerDark = chance(0.5);
  const footer = `<footer style="background:${footerDark ? '#212529' : panel};color:${footerDark ? '#adb5bd' : muted}">${Array.from({ length: int(4, 8) }, () => pick(UI_WORDS)).join(' · ')} — ${sentence(5, 10)}</footer>`;
  // A short page leaves room for its footer; long ones push it below the fold.
  const html = `<!doctype html><html><head><meta charset="utf-8"><style>${css}</style></head><body>${nav}<main>${content}</main>${footer}</body></html>`;
  // What a taller page of the same site is made of (capture sequences). Nothing above draws
  // from r for these, so the pages stay what they were for a seed.
  const more = () => pick([() => article(2), table, code, cards, hero, () => alert() + article(1),
    () => `<h2>${title(2, 5)}</h2>${article(1)}`, () => `<div class="cols" style="grid-template-columns:1fr 1fr"><div>${article(1)}</div><div>${table()}</div></div>`])();
  const parts = { css, nav, content, footer, more, pick, int, chance, title, sentence, colours: { fg, muted, panel, border, accent } };
  return { html, layout, dark, bodyFont, base, parts };
}

// A tall page (2.5-3.5 viewports) of the same generator for a capture sequence, with what
// changes on its own while it is read: a clock and an unread count in the navigation bar (a
// sticky one on some pages), a "Like" button and a view count under each section, an unread
// count in a fixed sidebar (some pages) or on a floating chat button (the others). Each of
// these holds its changed text in data-next. html(n) is the page with n sections added to
// the generated one; the caller adds sections until the page is as tall as it wants.
function makeSequencePage(r, index) {
  const page = makePage(r, index);
  const { css, nav, content, footer, more, pick, int, chance, title, sentence, colours } = page.parts;
  const { fg, panel, border, accent } = colours;
  const sticky = chance(0.5);
  const fixedSide = chance(0.4);
  const two = (v) => String(v).padStart(2, '0');
  const hh = int(7, 22), mm = int(0, 58);
  const unread = int(1, 8);
  const thousands = (v) => String(v).replace(/\B(?=(\d{3})+(?!\d))/g, ',');
  const live = (kind, text, next, attrs = '') => `<span data-live="${kind}" data-next="${next}"${attrs}>${text}</span>`;
  const liveNav = live('clock', `${two(hh)}:${two(mm)}`, `${two(hh)}:${two(mm + 1)}`, ' class="small"') +
    live('badge', unread, unread + 1, ' class="badge" style="background:#dc3545"');
  const seqNav = nav.replace('<span style="flex:1"></span>', `<span style="flex:1"></span>${liveNav}`);
  let extraCss = sticky ? 'nav { position: sticky; top: 0; z-index: 5; }' : '';
  let side = '';
  if (fixedSide) {
    const width = int(200, 260);
    const inbox = int(1, 30);
    extraCss += ` body { padding-left: ${width}px; } .fixed-side { position: fixed; top: 0; left: 0; bottom: 0; width: ${width}px; padding: 16px; overflow: hidden; z-index: 6; }`;
    side = `<div class="fixed-side" style="background:${panel};border-right:1px solid ${border}"><div style="font-weight:700;font-size:18px;margin-bottom:10px">${title(1, 2)}</div>` +
      `<ul class="links">${Array.from({ length: int(7, 12) }, () => `<li style="padding:4px 0"><a style="color:${fg}">${pick(UI_WORDS)}</a></li>`).join('')}` +
      `<li style="padding:4px 0"><a style="color:${fg}">Messages</a> ${live('badge', inbox, inbox + 1, ' class="badge" style="background:#dc3545"')}</li></ul>` +
      `<p class="muted">${sentence(4, 8)}</p></div>`;
  } else if (!sticky) {
    const chat = int(1, 9);
    side = `<div style="position:fixed;right:24px;bottom:24px;z-index:6;background:${accent};color:#fff;border-radius:22px;padding:10px 16px;font-size:14px">Chat ${live('badge', chat, chat + 1, ' class="badge" style="background:#dc3545"')}</div>`;
  }
  const sections = [];
  const section = () => {
    const likes = int(3, 480), views = int(1000, 98999), accent = pick(ACCENTS);
    const c = page.dark ? '#58a6ff' : accent;
    return `<section>${more()}<p class="small">${live('like', `Like ${likes}`, `Liked ${likes + 1}`, ` class="btn" style="border:1px solid ${c};color:${c};min-width:7em;text-align:center"`)} ` +
      `${live('views', `${thousands(views)} views`, `${thousands(views + 1)} views`, ' class="muted"')}</p></section>`;
  };
  const html = (n) => {
    while (sections.length < n) sections.push(section());
    return `<!doctype html><html><head><meta charset="utf-8"><style>${css}${extraCss}</style></head><body>${side}${seqNav}<main>${content}${sections.slice(0, n).join('')}</main>${footer}</body></html>`;
  };
  const features = [page.layout, page.dark ? 'dark' : '', sticky ? 'sticky header' : '', fixedSide ? 'fixed sidebar' : ''].filter(Boolean).join(', ');
  return { html, features, bodyFont: page.bodyFont, base: page.base };
}

// How a person reads a tall page: from the top, down in steps of 120-450 px; once something
// small changes while the page stands still, once they scroll back up to where they were
// before, and once they come back to the window after switching away (the same picture as the
// capture before). Returns [{ kind, y }] for about 8 captures; y in whole CSS pixels.
function sequencePlan(r) {
  const int = (lo, hi) => lo + Math.floor(r() * (hi - lo + 1));
  const count = int(7, 9);
  const slots = Array.from({ length: count - 2 }, (_, i) => i + 2);
  for (let i = slots.length - 1; i > 0; --i) {
    const j = Math.floor(r() * (i + 1));
    [slots[i], slots[j]] = [slots[j], slots[i]];
  }
  const [change, back, again] = slots;
  const plan = [{ kind: 'top', y: 0 }];
  for (let k = 1; k < count; ++k) {
    const y = plan[k - 1].y;
    if (k === change) plan.push({ kind: 'change', y, pick: r() });
    else if (k === again) plan.push({ kind: 'again', y });
    else if (k === back) {
      const earlier = [...new Set(plan.map((p) => p.y))].filter((e) => e < y);
      plan.push({ kind: 'back', y: earlier[Math.floor(r() * earlier.length)] });
    } else plan.push({ kind: 'down', y: y + int(120, 450) });
  }
  return plan;
}

// Headings, banners and hero text from 32 to 120 px, bold and light, on white, on a flat colour
// and on a picture, each with a line of body text under it as a page would have.
const BACKGROUNDS = ['white', 'colour', 'image'];
function makeHeadingPage(r, index) {
  const pick = (a) => a[Math.floor(r() * a.length)];
  const int = (lo, hi) => lo + Math.floor(r() * (hi - lo + 1));
  const cap = (w) => w[0].toUpperCase() + w.slice(1);
  const title = (lo, hi) => Array.from({ length: int(lo, hi) }, () => cap(pick(WORDS))).join(' ');
  const sentence = () => cap(Array.from({ length: int(6, 12) }, () => pick(WORDS)).join(' ')) + '.';
  const background = BACKGROUNDS[index % BACKGROUNDS.length];
  const font = pick([...SANS, ...SERIF]);
  const blocks = [];
  // Sizes spread over the range on every page; the widest heading still fits the viewport.
  const sizes = [int(32, 44), int(45, 63), int(64, 90), int(91, 120)];
  for (const px of sizes) {
    const bold = r() < 0.5;
    const words = Math.max(1, Math.min(4, Math.floor(1300 / (px * 0.62 * 7))));
    let style;
    if (background === 'white') {
      style = `color:${pick(['#111', '#212529', '#333', ...ACCENTS])}`;
    } else if (background === 'colour') {
      const c = pick(ACCENTS);
      style = `background:${c};color:#fff;padding:12px 24px`;
    } else {
      // A picture: soft shapes of colour under the text, as hero images have.
      const a = pick(ACCENTS), b = pick(ACCENTS);
      style = `background:radial-gradient(circle at ${int(10, 90)}% ${int(10, 90)}%, ${a}cc 0, transparent ${int(30, 60)}%),` +
        `radial-gradient(circle at ${int(10, 90)}% ${int(10, 90)}%, #ffffffaa 0, transparent ${int(20, 50)}%),` +
        `linear-gradient(${int(0, 180)}deg, ${b}, #1f2937);color:#fff;padding:12px 24px;text-shadow:0 1px 2px #0006`;
    }
    blocks.push(`<div style="${style}"><div style="font-size:${px}px;font-weight:${bold ? 700 : 300};line-height:1.15;white-space:nowrap">${title(words, words)}</div>` +
      `<p style="font-size:${int(13, 16)}px;margin:4px 0 10px">${sentence()}</p></div>`);
  }
  const html = `<!doctype html><html><head><meta charset="utf-8"><style>body{margin:0;padding:12px 32px;font-family:'${font}',sans-serif;background:#fff;color:#222} p{margin:0}</style></head><body>${blocks.join('')}</body></html>`;
  return { html, layout: `headings-${background}`, dark: false, bodyFont: font, base: sizes.join('/') };
}

// Runs in the page (visible_words.js): every visible word with its font size and contrast kind.
const visibleWords = fs.readFileSync(new URL('./visible_words.js', import.meta.url), 'utf8');

// Only what is missing is rendered: the pages when corpus.txt (written last) is absent or names
// other counts, the sequences likewise with sequences.txt, so that sequences can be added to a
// corpus rendered before (and its real browser windows kept).
const readFirstLine = (file) => { try { return fs.readFileSync(file, 'utf8').split('\n')[0]; } catch { return ''; } };
const pagesHeader = `seed ${seed}, ${pageCount} pages, ${headingCount} heading pages, ${os.platform()}`;
const sequencesHeader = `seed ${seed}, ${sequenceCount} sequences, ${os.platform()}`;
const renderPages = readFirstLine(path.join(outDir, 'corpus.txt')) !== pagesHeader;
const renderSequences = sequenceCount > 0 && readFirstLine(path.join(outDir, 'sequences.txt')) !== sequencesHeader;
fs.mkdirSync(outDir, { recursive: true });
if (!renderPages && !renderSequences) process.exit(0);
const browser = await chromium.launch({
  executablePath: chromiumPath,
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
    '--disable-sync', '--no-first-run', '--disable-quic'],
});
const summary = [];
for (let i = 0; renderPages && i < pageCount + headingCount; ++i) {
  const r = rng(seed * 100003 + i);
  const { html, layout, dark, bodyFont, base } = i < pageCount ? makePage(r, i) : makeHeadingPage(r, i - pageCount);
  const stem = `page-${String(i + 1).padStart(2, '0')}`;
  fs.writeFileSync(path.join(outDir, `${stem}.html`), html);
  for (const scale of [1, 2]) {
    const ctx = await browser.newContext({ viewport: { width: 1440, height: 900 }, deviceScaleFactor: scale });
    const page = await ctx.newPage();
    await page.setContent(html, { waitUntil: 'load' });
    await page.evaluate(() => document.fonts.ready);
    await page.screenshot({ path: path.join(outDir, `${stem}@${scale}x.png`) });
    const words = await page.evaluate(`${visibleWords}()`);
    fs.writeFileSync(path.join(outDir, `${stem}@${scale}x.tsv`), words.map((w) => w.join('\t')).join('\n') + '\n');
    await ctx.close();
    if (scale === 1) summary.push(`${stem} ${layout}${dark ? ' dark' : ''} '${bodyFont}' ${base}px: ${words.filter((w) => w[3] === 'full').length} words`);
  }
}
if (renderPages) {
  fs.writeFileSync(path.join(outDir, 'corpus.txt'), `${pagesHeader}\n${summary.join('\n')}\n`);
  console.log(summary.join('\n'));
}

// Capture sequences: seq-NN.html as first shown, and seq-NN-KK@Sx.png/.tsv for each capture.
// The live element that changes is chosen at 1x and changed alike at 2x.
const settle = (page) => page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
const VIEWPORT = { width: 1440, height: 900 };
const sequenceSummary = [];
for (let q = 0; renderSequences && q < sequenceCount; ++q) {
  const r = rng(seed * 100003 + 50000 + q);
  const plan = sequencePlan(r);
  const lowest = Math.max(...plan.map((p) => p.y));
  const height = Math.max(lowest + VIEWPORT.height + Math.floor(r() * 200), Math.floor(VIEWPORT.height * (2.5 + r())));
  const { html, features, bodyFont, base } = makeSequencePage(r, q);
  const stem = `seq-${String(q + 1).padStart(2, '0')}`;
  // As many sections as make the page that tall.
  let doc;
  let pageHeight = 0;
  {
    const ctx = await browser.newContext({ viewport: VIEWPORT });
    const page = await ctx.newPage();
    for (let n = 0; ; ++n) {
      doc = html(n);
      await page.setContent(doc, { waitUntil: 'load' });
      await page.evaluate(() => document.fonts.ready);
      pageHeight = await page.evaluate(() => document.documentElement.scrollHeight);
      if (pageHeight >= height) break;
      if (n === 40) throw new Error(`${stem}: the page does not grow to ${height} px`);
    }
    await ctx.close();
  }
  fs.writeFileSync(path.join(outDir, `${stem}.html`), doc);
  let changed = -1;
  const lines = [];
  for (const scale of [1, 2]) {
    const ctx = await browser.newContext({ viewport: VIEWPORT, deviceScaleFactor: scale });
    const page = await ctx.newPage();
    await page.setContent(doc, { waitUntil: 'load' });
    await page.evaluate(() => document.fonts.ready);
    for (let k = 0; k < plan.length; ++k) {
      const step = plan[k];
      let note = step.kind;
      if (step.kind === 'change') {
        // One of the live elements wholly in view and not covered, or the one chosen at 1x.
        const result = await page.evaluate(([pick, index]) => {
          const all = [...document.querySelectorAll('[data-live]')];
          const shown = all.filter((el) => {
            const b = el.getBoundingClientRect();
            if (b.top < 0 || b.left < 0 || b.bottom > innerHeight || b.right > innerWidth || b.width === 0) return false;
            const hit = document.elementFromPoint((b.left + b.right) / 2, (b.top + b.bottom) / 2);
            return hit && (el.contains(hit) || hit.contains(el));
          });
          const el = index >= 0 ? all[index] : shown[Math.floor(pick * shown.length)];
          if (!el) return null;
          const before = el.textContent;
          el.textContent = el.dataset.next;
          return { index: all.indexOf(el), what: `${el.dataset.live} "${before}" -> "${el.textContent}"` };
        }, [step.pick, changed]);
        if (!result) throw new Error(`${stem}-${k}: no live element in view to change`);
        changed = result.index;
        note += ` ${result.what}`;
      } else if (step.kind === 'again') {
        // Another tab in front, then this one again.
        const other = await ctx.newPage();
        await other.setContent('<title>Another tab</title><p>Another tab</p>');
        await other.bringToFront();
        await settle(other);
        await page.bringToFront();
        await other.close();
      }
      await page.evaluate((y) => window.scrollTo(0, y), step.y);
      await settle(page);
      const y = await page.evaluate(() => window.scrollY);
      if (y !== step.y) throw new Error(`${stem}-${k}: scrolled to ${y} instead of ${step.y}`);
      const name = `${stem}-${String(k).padStart(2, '0')}@${scale}x`;
      await page.screenshot({ path: path.join(outDir, `${name}.png`) });
      const words = await page.evaluate(`${visibleWords}()`);
      fs.writeFileSync(path.join(outDir, `${name}.tsv`), words.map((w) => w.join('\t')).join('\n') + '\n');
      if (scale === 1) lines.push(`  ${name.slice(0, -3)} y=${step.y} ${note}: ${words.filter((w) => w[3] === 'full').length} words`);
    }
    await ctx.close();
  }
  sequenceSummary.push(`${stem} ${features} '${bodyFont}' ${base}px, ${pageHeight} px tall`, ...lines);
}
await browser.close();
if (renderSequences) {
  fs.writeFileSync(path.join(outDir, 'sequences.txt'), `${sequencesHeader}\n${sequenceSummary.join('\n')}\n`);
  console.log(sequenceSummary.join('\n'));
}

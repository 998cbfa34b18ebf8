// The query rules of the retrieval benchmark: from the words a capture showed on screen and
// what the archive stored of its page, queries the way a person remembering that page types
// them, one kind at a time. Pure functions of their inputs and a seed (make_queries.mjs reads
// the files; the unit smoke in queries.test.mjs checks the rules on small pages).
//
// Each query has one target: the page's address. A query is kept only when the words it was
// made from (before a typo, another form, a synonym, a cut) are stored for that page and at
// most MAX_HOLDERS pages hold them all, so that a search engine that knows exactly what the
// person meant can put the page in the first ten: what is measured is how the search forgives
// and ranks, not whether the person remembered enough.
import { rng, shuffle, pick } from './seeded.mjs';

export const MAX_HOLDERS = 10;

// The server drops ASCII punctuation and lowercases before it stores or searches a word.
export function normalize(text) {
  return text.replace(/[!-\/:-@\[-`{-~]/g, '').toLowerCase();
}
export function tokens(text) {
  return normalize(text).split(/\s+/).filter(Boolean);
}

const STOP = new Set(('a an and are as at be been but by can could did do does each for from had has have how if in ' +
  'into is it its may more most must no not of on one only or other our should so some such than that the their ' +
  'them then there these they this those to too use used using was we were what when where which while who will ' +
  'with would you your also any all both many much very just like over under about after before between same ' +
  'see here below above').split(' '));

// Words a person might use for one another (a fixed list; each way round where both are common).
export const SYNONYMS = {
  remove: 'delete', delete: 'remove', create: 'make', build: 'make', start: 'begin', begin: 'start',
  finish: 'end', stop: 'halt', error: 'failure', failure: 'error', fast: 'quick', quick: 'fast',
  large: 'big', big: 'large', small: 'little', show: 'display', display: 'show', change: 'modify',
  modify: 'change', alter: 'change', fetch: 'retrieve', retrieve: 'fetch', find: 'locate', locate: 'find',
  allow: 'permit', permit: 'allow', require: 'need', need: 'require', option: 'setting', setting: 'option',
  example: 'sample', sample: 'example', column: 'field', field: 'column', record: 'row', function: 'routine',
  folder: 'directory', directory: 'folder', speed: 'performance', performance: 'speed', problem: 'issue',
  issue: 'problem', copy: 'duplicate', connect: 'link', guide: 'manual', manual: 'guide', install: 'setup',
  answer: 'reply', reply: 'answer', choose: 'select', select: 'choose', query: 'request',
  support: 'help', help: 'support', write: 'store', store: 'save', save: 'store',
  combine: 'merge', merge: 'combine', join: 'combine',
  correct: 'right', wrong: 'incorrect', incorrect: 'wrong', simple: 'easy', easy: 'simple', hard: 'difficult',
  difficult: 'hard', default: 'standard', number: 'count', count: 'number',
  table: 'relation', relation: 'table', text: 'string', string: 'text', character: 'letter',
  release: 'version', version: 'release', update: 'upgrade', upgrade: 'update', document: 'file', file: 'document',
};

// Keys next to each other on a QWERTY keyboard: a slipped finger's typo.
const NEAR = { a: 'sqwz', b: 'vghn', c: 'xdfv', d: 'serfcx', e: 'wsdr', f: 'drtgvc', g: 'ftyhbv', h: 'gyujnb',
  i: 'ujko', j: 'huikmn', k: 'jiolm', l: 'kop', m: 'njk', n: 'bhjm', o: 'iklp', p: 'ol', q: 'wa', r: 'edft',
  s: 'awedxz', t: 'rfgy', u: 'yhji', v: 'cfgb', w: 'qase', x: 'zsdc', y: 'tghu', z: 'asx' };

const PLAIN = /^[A-Za-z]+$/;
const CJK = /[\u3040-\u30ff\u3400-\u9fff\uf900-\ufaff]/;
const CONTENT_CJK = /[\u30a0-\u30ff\u3400-\u9fff\uf900-\ufaff]/;
const CJK_ONLY = /^[\u3040-\u30ff\u3400-\u9fff\uf900-\ufaff]+$/;

// A word as the person types it: without the punctuation around it.
function core(raw) {
  return raw.replace(/^[^\p{L}\p{N}]+|[^\p{L}\p{N}]+$/gu, '');
}
const isContent = (w) => PLAIN.test(w) && w.length >= 4 && !STOP.has(w.toLowerCase());

// Other forms of an English word (plural and singular, past and -ing forms, -ise for -ize).
export function otherForms(w) {
  const out = [];
  const add = (v) => { if (v.length >= 3 && v !== w) out.push(v); };
  if (w.endsWith('ies')) add(w.slice(0, -3) + 'y');
  else if (w.endsWith('es')) { add(w.slice(0, -2)); add(w.slice(0, -1)); }
  else if (w.endsWith('s') && !w.endsWith('ss')) add(w.slice(0, -1));
  else if (/[^aeiou]y$/.test(w)) add(w.slice(0, -1) + 'ies');
  else if (/(s|x|z|ch|sh)$/.test(w)) add(w + 'es');
  else add(w + 's');
  if (w.endsWith('ed')) { add(w.slice(0, -2)); add(w.slice(0, -1)); add(w.slice(0, -2) + 'ing'); add(w.slice(0, -1) + 's'); }
  else if (w.endsWith('ing')) { add(w.slice(0, -3)); add(w.slice(0, -3) + 'e'); add(w.slice(0, -3) + 'ed'); }
  else if (w.endsWith('e')) { add(w + 'd'); add(w.slice(0, -1) + 'ing'); }
  else if (!w.endsWith('s')) { add(w + 'ed'); add(w + 'ing'); }
  for (const [a, b] of [['ize', 'ise'], ['ise', 'ize'], ['yze', 'yse'], ['our', 'or']]) {
    if (w.includes(a)) add(w.replace(a, b));
  }
  return out;
}

// initialise for initialize: a form the archive may not hold at all, yet a real one.
const britishSpelling = (w, v) => (w.includes('ize') && v.includes('ise')) || (w.includes('yze') && v.includes('yse'));

// One slip of the keyboard in a word of 5 letters or more, never in its first letter: a letter
// dropped (obviouly), two swapped (thorw), a neighbouring key hit, a letter doubled.
export function typos(w, r) {
  const out = [];
  for (let i = 1; i < w.length; ++i) {
    out.push(w.slice(0, i) + w.slice(i + 1));
    if (i + 1 < w.length && w[i] !== w[i + 1]) out.push(w.slice(0, i) + w[i + 1] + w[i] + w.slice(i + 2));
    const near = NEAR[w[i]];
    if (near) out.push(w.slice(0, i) + pick([...near], r) + w.slice(i + 1));
    out.push(w.slice(0, i) + w[i] + w.slice(i));
  }
  return shuffle(out, r);
}

// What the archive stored of each page: its words (as the server splits them) and, for CJK,
// its text to look words up in.
export class Stored {
  constructor(pages) {  // [{url, title, text}] (text: every capture's stored texts joined)
    this.words = new Map();
    this.titles = new Map();
    this.text = new Map();
    this.df = new Map();
    for (const p of pages) {
      const set = this.words.get(p.url) ?? new Set();
      for (const t of tokens(`${p.title ?? ''} ${p.text ?? ''} ${p.url.replace(/[/:.?#=_-]+/g, ' ')}`)) set.add(t);
      this.words.set(p.url, set);
      this.titles.set(p.url, new Set(tokens(p.title ?? '')));
      this.text.set(p.url, `${this.text.get(p.url) ?? ''} ${normalize(p.title ?? '')} ${p.text ?? ''}`);
    }
    for (const set of this.words.values()) for (const t of set) this.df.set(t, (this.df.get(t) ?? 0) + 1);
    this.urls = [...this.words.keys()];
    // A site's name in its titles ("Django 3.2.25 documentation"): words in a quarter of them.
    this.boilerplate = new Map();
    const perHost = new Map();
    for (const [url, set] of this.titles) {
      const host = new URL(url).host;
      const counts = perHost.get(host) ?? { pages: 0, words: new Map() };
      counts.pages += 1;
      for (const t of set) counts.words.set(t, (counts.words.get(t) ?? 0) + 1);
      perHost.set(host, counts);
    }
    for (const [host, { pages, words }] of perHost) {
      this.boilerplate.set(host, new Set([...words].filter(([, n]) => pages >= 8 && n > pages / 4).map(([t]) => t)));
    }
  }
  has(url, word) { return this.words.get(url)?.has(word) ?? false; }
  known(word) { return this.df.has(word); }
  // Pages (of one site, when given) holding every word.
  holders(words, host = null) {
    let n = 0;
    for (const [url, set] of this.words) {
      if (host && new URL(url).host !== host) continue;
      if (words.every((w) => set.has(w)) && ++n > MAX_HOLDERS) return n;
    }
    return n;
  }
  titleHolders(words) {
    let n = 0;
    for (const set of this.titles.values()) if (words.every((w) => set.has(w)) && ++n > MAX_HOLDERS) return n;
    return n;
  }
  textHolders(piece) {
    let n = 0;
    for (const text of this.text.values()) if (text.includes(piece) && ++n > MAX_HOLDERS) return n;
    return n;
  }
}

// Runs of three plain words in a row as they stood on screen, at least two of them content
// words, all stored for the page and together held by few pages; in a seeded order.
function windows(view, stored, r, width = 3) {
  const out = [];
  for (const run of view.visible) {
    const words = run.map(core);
    for (let i = 0; i + width <= words.length; ++i) {
      const w = words.slice(i, i + width);
      // The raw tokens must be plain words too: "a.b" is a code identifier, not two words.
      if (!w.every((x, k) => PLAIN.test(x) && core(run[i + k]) === x && /^[A-Za-z,.;:!?()"']+$/.test(run[i + k]))) continue;
      if (w.filter(isContent).length < 2) continue;
      const lower = w.map((x) => x.toLowerCase());
      if (!lower.every((x) => stored.has(view.url, x))) continue;
      out.push(w);
    }
  }
  return shuffle(out, r).filter((w, i) => i < 40 && stored.holders(w.map((x) => x.toLowerCase())) <= MAX_HOLDERS);
}

// Replaces one content word of a window by what `change` makes of it (null: none fits).
function changeOne(ws, r, change, { last = false } = {}) {
  for (const w of ws) {
    const order = last ? [w.length - 1] : shuffle(w.map((_, i) => i), r);
    for (const i of order) {
      if (!isContent(w[i])) continue;
      const changed = change(w[i].toLowerCase());
      if (changed) return { query: [...w.slice(0, i), changed, ...w.slice(i + 1)].join(' '), word: w[i].toLowerCase(), changed };
    }
  }
  return null;
}

const RULES = {
  // Words exactly as they appeared on screen.
  exact(view, stored, r) {
    const ws = windows(view, stored, r);
    return ws.length ? { query: ws[0].join(' ') } : null;
  },
  // Two or three words of the title in a row (two of them content words), not its numbering
  // nor the site's name.
  title(view, stored, r) {
    const words = (view.title ?? '').split(/\s+/).map(core).filter(Boolean);
    if (!words.length || words.some((w) => CJK.test(w))) return null;
    const site = stored.boilerplate.get(new URL(view.url).host) ?? new Set();
    const spans = [];
    for (const n of [3, 2]) {
      for (let i = 0; i + n <= words.length; ++i) {
        const w = words.slice(i, i + n);
        if (w.every((x) => PLAIN.test(x) && !site.has(x.toLowerCase())) && w.filter(isContent).length >= 2) spans.push(w);
      }
    }
    for (const w of shuffle(spans, r)) {
      if (stored.titleHolders(w.map((x) => x.toLowerCase())) <= MAX_HOLDERS) return { query: w.join(' ') };
    }
    return null;
  },
  // site: and two content words the page showed.
  site(view, stored, r) {
    const host = new URL(view.url).host;
    const words = [...new Set(view.visible.flat().map(core).filter((w) => isContent(w) && /^[A-Za-z]+[,.;:]?$/.test(w)))]
      .map((w) => w.toLowerCase()).filter((w) => stored.has(view.url, w));
    const s = shuffle(words, r);
    for (let i = 0; i + 1 < s.length && i < 20; i += 2) {
      if (stored.holders([s[i], s[i + 1]], host) <= MAX_HOLDERS) return { query: `site:${host} ${s[i]} ${s[i + 1]}` };
    }
    return null;
  },
  // The page's address, pasted.
  address(view) {
    return { query: view.url };
  },
  // Three words on screen, one of them in another form (rollbacks, combined, initialise).
  form(view, stored, r) {
    return changeOne(windows(view, stored, r), r, (w) =>
      shuffle(otherForms(w), r).find((v) => !stored.has(view.url, v) && (stored.df.get(v) >= 2 || britishSpelling(w, v))) ?? null);
  },
  // Three words on screen, one with a typo that is no word of the archive.
  typo(view, stored, r) {
    return changeOne(windows(view, stored, r), r, (w) =>
      (w.length >= 5 ? typos(w, r).find((t) => !stored.known(t)) : null) ?? null);
  },
  // Three words on screen, the last one unfinished (denom for denominator).
  prefix(view, stored, r) {
    return changeOne(windows(view, stored, r), r, (w) => {
      if (w.length < 7) return null;
      const cut = 4 + Math.floor(r() * (w.length - 6));
      const p = w.slice(0, cut);
      return stored.known(p) ? null : p;
    }, { last: true });
  },
  // Three words on screen, one swapped for a synonym the page does not hold.
  synonym(view, stored, r) {
    return changeOne(windows(view, stored, r), r, (w) =>
      (SYNONYMS[w] && !stored.has(view.url, SYNONYMS[w]) ? SYNONYMS[w] : null));
  },
  // One CJK word from inside a sentence on screen (the sentence goes on before or after it).
  cjk(view, stored, r) {
    if (!view.visible.some((run) => run.some((w) => CJK.test(w)))) return null;
    const lang = view.url.includes('.ja.') ? 'ja' : 'zh';
    const segmenter = new Intl.Segmenter(lang, { granularity: 'word' });
    const found = [];
    for (const run of view.visible) {
      for (const piece of run) {
        if (!CJK.test(piece)) continue;
        const segs = [...segmenter.segment(piece)];
        segs.forEach((s, i) => {
          // A word holds a kanji, hanzi or katakana: kana alone are mostly endings and particles.
          if (!s.isWordLike || !CJK_ONLY.test(s.segment) || !CONTENT_CJK.test(s.segment) || s.segment.length < 2) return;
          const before = i > 0 && CJK_ONLY.test(segs[i - 1].segment);
          const after = i + 1 < segs.length && CJK_ONLY.test(segs[i + 1].segment);
          if (before || after) found.push(s.segment);
        });
      }
    }
    for (const w of shuffle([...new Set(found)], r).slice(0, 30)) {
      if (stored.text.get(view.url)?.includes(w) && stored.textHolders(w) <= MAX_HOLDERS) return { query: w };
    }
    return null;
  },
  // Part of a code identifier joined by punctuation (urlfield of forms.URLField(), pqexec of
  // PQexec(conn), with two content words of the same screen.
  code(view, stored, r) {
    const parts = [];
    for (const raw of view.visible.flat()) {
      const c = core(raw);
      // Code, not a hyphenated word or a sentence's end: a dot, underscore, colon, bracket or
      // arrow between letters and digits.
      if (!/[A-Za-z0-9]([._:(\[]|->)+[A-Za-z0-9]/.test(c) || /^[A-Za-z]+\.[A-Z][a-z]+$/.test(c)) continue;
      const whole = normalize(c);
      for (const p of c.split(/[!-\/:-@\[-`{-~]+/)) {
        const low = p.toLowerCase();
        if (low.length >= 4 && /[a-z]/.test(low) && low !== whole && !stored.has(view.url, low) && !STOP.has(low)) parts.push(low);
      }
    }
    if (!parts.length) return null;
    const context = [...new Set(view.visible.flat().map(core).filter((w) => isContent(w)).map((w) => w.toLowerCase()))]
      .filter((w) => stored.has(view.url, w));
    for (const part of shuffle([...new Set(parts)], r).slice(0, 10)) {
      const ctx = shuffle(context, r);
      for (let i = 0; i + 1 < ctx.length && i < 10; i += 2) {
        let holders = 0;
        for (const u of stored.urls) {
          if (stored.has(u, ctx[i]) && stored.has(u, ctx[i + 1]) && stored.text.get(u).includes(part)) ++holders;
        }
        if (holders <= MAX_HOLDERS) return { query: `${part} ${ctx[i]} ${ctx[i + 1]}` };
      }
    }
    return null;
  },
};

export const KINDS = Object.keys(RULES);

// The queries of one kind: at most one per page, `count` of them, in a seeded order.
export function makeQueries(views, stored, kind, count, seed) {
  const r = rng(seed * 1000003 + KINDS.indexOf(kind) * 7919);
  const out = [];
  const used = new Set();
  for (const view of shuffle(views, r)) {
    if (out.length >= count) break;
    if (used.has(view.url) || !stored.words.has(view.url)) continue;
    const q = RULES[kind](view, stored, r);
    if (!q) continue;
    used.add(view.url);
    out.push({ kind, query: q.query, target: view.url });
  }
  return out;
}

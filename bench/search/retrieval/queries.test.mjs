// The retrieval benchmark's query rules on three small pages: every kind makes queries that
// mean what the kind says (a typo that is no word of the archive, another form the page does
// not hold, a cut of a word the page holds...), and one seed always gives the same queries.
// A rule that silently made plain exact queries would make the benchmark's figures a lie.
import assert from 'node:assert/strict';
import test from 'node:test';

import { KINDS, MAX_HOLDERS, Stored, SYNONYMS, makeQueries, normalize, tokens } from './queries.mjs';

const pages = [
  { url: 'http://sqlite.docs.test/lang_select.html', title: 'The SELECT Statement Processing',
    lines: ['The compound select operator combines rows returned by each simple query',
      'Call sqlite3_prepare_v2() before stepping the prepared statement object',
      'Ordering results requires an index over the sorted columns'] },
  { url: 'http://django.docs.test/ref/forms/fields.html', title: 'Form fields reference',
    lines: ['Use forms.URLField() to validate addresses entered into a form',
      'Each field class initializes its widget and cleaning behaviour',
      'Remove the default validators when building custom fields'] },
  { url: 'http://debian-reference.docs.test/ch02.ja.html', title: '第2章 パッケージ管理',
    lines: ['川沿いの露天風呂でパッケージ管理システムを使います', 'Debian uses dpkg and apt'] },
];
const views = pages.map((p) => ({ url: p.url, title: p.title, visible: p.lines.map((l) => l.split(' ')) }));
// What the server stored: the page's own text, normalised as the server does.
const stored = new Stored(pages.map((p) => ({ url: p.url, title: p.title, text: normalize(p.lines.join(' ')) })));
const onPage = (url) => new Set(tokens(pages.find((p) => p.url === url).lines.join(' ')));
const all = Object.fromEntries(KINDS.map((k) => [k, makeQueries(views, stored, k, 10, 1)]));

// One edit (drop, add, change, or swap two neighbours) turns a into b.
function oneEdit(a, b) {
  if (a === b) return false;
  if (a.length === b.length) {
    const diff = [...a].map((c, i) => (c !== b[i] ? i : -1)).filter((i) => i >= 0);
    return diff.length === 1 || (diff.length === 2 && diff[1] === diff[0] + 1 && a[diff[0]] === b[diff[1]] && a[diff[1]] === b[diff[0]]);
  }
  const [s, l] = a.length < b.length ? [a, b] : [b, a];
  return l.length === s.length + 1 && [...l].some((_, i) => l.slice(0, i) + l.slice(i + 1) === s);
}
// The one word of a query that is not on its page, with the page's word it stands for.
function changed(q) {
  const words = q.query.toLowerCase().split(' ');
  const page = onPage(q.target);
  const missing = words.filter((w) => !page.has(w));
  assert.equal(missing.length, 1, `${q.kind} "${q.query}": exactly one word off the page`);
  return { word: missing[0], words, page };
}

test('every kind makes queries for these pages, each aimed at a page that exists', () => {
  for (const kind of KINDS) {
    assert.ok(all[kind].length > 0, `${kind}: no query`);
    for (const q of all[kind]) assert.ok(pages.some((p) => p.url === q.target), `${kind}: ${q.target}`);
  }
});

test('each kind means what it says', () => {
  const vocabulary = new Set(pages.flatMap((p) => tokens(`${p.title} ${p.lines.join(' ')}`)));
  const cases = [
    ['exact', (q) => q.query.toLowerCase().split(' ').forEach((w) => assert.ok(onPage(q.target).has(w), w))],
    ['title', (q) => assert.ok(pages.find((p) => p.url === q.target).title.includes(q.query))],
    ['site', (q) => assert.match(q.query, new RegExp(`^site:${new URL(q.target).host} [a-z]+ [a-z]+$`))],
    ['address', (q) => assert.equal(q.query, q.target)],
    ['typo', (q) => {
      const { word, page } = changed(q);
      assert.ok(!vocabulary.has(word), `typo ${word} is a word of the archive`);
      assert.ok([...page].some((w) => w.length >= 5 && w[0] === word[0] && oneEdit(w, word)), `${word}: one edit`);
    }],
    ['form', (q) => {
      const { word, page } = changed(q);
      assert.ok([...page].some((w) => w.slice(0, 4) === word.slice(0, 4)), `${word}: a form of a word on the page`);
    }],
    ['prefix', (q) => {
      const { word, words, page } = changed(q);
      assert.equal(word, words.at(-1), 'the unfinished word is the last');
      assert.ok(word.length >= 4 && [...page].some((w) => w.startsWith(word) && w.length > word.length + 2));
    }],
    ['synonym', (q) => {
      const { word, page } = changed(q);
      assert.ok([...page].some((w) => SYNONYMS[w] === word), `${word}: a synonym of a word on the page`);
    }],
    ['cjk', (q) => {
      assert.match(q.query, /^[\u3040-\u30ff\u4e00-\u9fff]{2,}$/);
      assert.match(q.query, /[\u30a0-\u30ff\u4e00-\u9fff]/, 'more than kana');
      const line = pages.find((p) => p.url === q.target).lines.find((l) => l.includes(q.query));
      assert.ok(line && line.split(' ').some((run) => run.includes(q.query) && run !== q.query), 'inside a sentence');
    }],
    ['code', (q) => {
      const [part] = q.query.split(' ');
      assert.ok(!onPage(q.target).has(part), `${part} is not a word of its own on the page`);
      assert.ok(pages.find((p) => p.url === q.target).lines.join(' ').split(' ')
        .some((t) => /[._(]/.test(t) && t.toLowerCase().split(/[^a-z0-9]+/).includes(part)), `${part}: a part of an identifier`);
    }],
  ];
  for (const [kind, check] of cases) for (const q of all[kind]) check(q);
  assert.ok(all.code.some((q) => q.query.startsWith('urlfield ')), 'urlfield from forms.URLField()');
});

test('the same seed makes the same queries; pages held by too many are left out', () => {
  for (const kind of KINDS) assert.deepEqual(makeQueries(views, stored, kind, 10, 1), all[kind]);
  const crowded = new Stored(Array.from({ length: MAX_HOLDERS + 1 }, (_, i) => ({ url: `http://x.test/${i}`, title: '',
    text: 'compound select operator combines rows' })));
  const same = Array.from({ length: MAX_HOLDERS + 1 }, (_, i) => ({ url: `http://x.test/${i}`, title: '',
    visible: [['compound', 'select', 'operator', 'combines', 'rows']] }));
  assert.deepEqual(makeQueries(same, crowded, 'exact', 10, 1), []);
});

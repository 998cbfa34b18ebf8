// Makes the retrieval benchmark's queries (see queries.mjs for the rules) from the captured
// views and what the indexed archive stored of them, and writes them as TSV: kind, query,
// target address.
//
//   node make_queries.mjs --captures DIR --stored FILE.json --out FILE.tsv [--seed 1] [--scale 1]
//
// FILE.json: the archive's rows as the sqlite3 shell's -json mode prints them (url, title,
// ocr_text, ax_text). --scale multiplies the number of queries of every kind.
import fs from 'node:fs';
import path from 'node:path';

import { KINDS, Stored, makeQueries } from './queries.mjs';

const args = Object.fromEntries(
  process.argv.slice(2).reduce((pairs, a, i, all) => (a.startsWith('--') ? [...pairs, [a.slice(2), all[i + 1]]] : pairs), []),
);
for (const need of ['captures', 'stored', 'out']) if (!args[need]) throw new Error(`--${need} is required`);
const seed = Number(args.seed ?? 1);
const scale = Number(args.scale ?? 1);

// Queries of each kind; the CJK pages are 30 of about 2,000, the address kind needs few to
// show its (near certain) figure.
const COUNTS = { exact: 200, title: 200, site: 200, address: 120, form: 200, typo: 200, prefix: 200, synonym: 150,
  cjk: 150, code: 150 };

const stems = fs.readFileSync(path.join(args.captures, 'captures.txt'), 'utf8').split('\n').filter(Boolean);
const views = stems.map((stem) => {
  const v = JSON.parse(fs.readFileSync(path.join(args.captures, `${stem}.json`), 'utf8'));
  return { url: v.url, title: v.title, visible: v.visible };
});
const rows = JSON.parse(fs.readFileSync(args.stored, 'utf8') || '[]');
const stored = new Stored(rows.map((r) => ({ url: r.url, title: r.title, text: `${r.ocr_text ?? ''} ${r.ax_text ?? ''}` })));

const out = [];
for (const kind of KINDS) {
  // The CJK kind takes several words from each of its few pages.
  const wanted = Math.round(COUNTS[kind] * scale);
  let made = makeQueries(views, stored, kind, wanted, seed);
  for (let round = 1; kind === 'cjk' && made.length < wanted && round < 8; ++round) {
    const more = makeQueries(views, stored, kind, wanted - made.length, seed + round)
      .filter((q) => !made.some((m) => m.query === q.query));
    made = [...made, ...more];
  }
  process.stderr.write(`${kind}: ${made.length} queries\n`);
  out.push(...made);
}
const clean = (s) => s.replace(/[\t\n\r]/g, ' ');
fs.writeFileSync(args.out, out.map((q) => `${q.kind}\t${clean(q.query)}\t${q.target}`).join('\n') + '\n');

// The retrieval benchmark's table: per kind of query and over all, for each build side by
// side, success@1 and success@10 (the target address first, or in the first ten results),
// MRR (the mean of 1/rank over the first page of 150 results, 0 when absent), the share of
// empty answers and the median request time. Markdown, from run_queries.mjs's answers.
//
//   node report.mjs LABEL=answers.json [LABEL=answers.json...]
import fs from 'node:fs';

import { KINDS } from './queries.mjs';

const runs = process.argv.slice(2).map((arg) => {
  const at = arg.indexOf('=');
  return { label: arg.slice(0, at), answers: JSON.parse(fs.readFileSync(arg.slice(at + 1), 'utf8')) };
});
if (!runs.length) throw new Error('usage: node report.mjs LABEL=answers.json [...]');

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length ? s[Math.floor((s.length - 1) / 2)] : 0;
};
function figures(answers) {
  const n = answers.length;
  if (!n) return null;
  const share = (f) => answers.filter(f).length / n;
  return {
    n,
    s1: share((a) => a.rank === 1),
    s10: share((a) => a.rank >= 1 && a.rank <= 10),
    mrr: answers.reduce((sum, a) => sum + (a.rank ? 1 / a.rank : 0), 0) / n,
    empty: share((a) => a.results === 0),
    ms: median(answers.map((a) => a.ms)),
    repeated: answers.filter((a) => a.repeated).length,
    errors: answers.filter((a) => a.status !== 200).length,
  };
}
const pct = (x) => `${Math.round(x * 100)} %`;
const LABELS = { exact: 'words as on screen', title: 'a title fragment', site: 'site: plus two words',
  address: 'a pasted address', form: 'a word in another form', typo: 'a word with a typo',
  prefix: 'an unfinished word', synonym: 'a word swapped for a synonym', cjk: 'a CJK word inside a sentence',
  code: 'part of a code identifier' };

const kinds = KINDS.filter((k) => runs.some((r) => r.answers.some((a) => a.kind === k)));
const head = ['what the person types', 'queries', ...runs.flatMap((r) =>
  [`${r.label} @1`, `@10`, `MRR`, `empty`, `ms`])];
const lines = [`| ${head.join(' | ')} |`, `|${head.map((_, i) => (i < 1 ? '---' : '---:')).join('|')}|`];
for (const kind of [...kinds, 'all']) {
  const cells = [kind === 'all' ? '**all kinds**' : LABELS[kind] ?? kind];
  let count = '';
  for (const r of runs) {
    const f = figures(kind === 'all' ? r.answers : r.answers.filter((a) => a.kind === kind));
    count = f ? String(f.n) : '0';
    cells.push(...(f ? [f.s1.toFixed(2), f.s10.toFixed(2), f.mrr.toFixed(2), pct(f.empty), f.ms.toFixed(1)] : ['', '', '', '', '']));
  }
  cells.splice(1, 0, count);
  lines.push(`| ${cells.join(' | ')} |`);
}
console.log(lines.join('\n'));
for (const r of runs) {
  const f = figures(r.answers);
  console.log(`\n${r.label}: ${f.repeated} queries with an address twice in the first ten; ${f.errors} answers not 200;` +
    ` ${r.answers.filter((a) => a.corrected).length} corrected, ${r.answers.filter((a) => a.partial).length} partial.`);
}

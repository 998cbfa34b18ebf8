// Sends the retrieval benchmark's queries, one at a time, to a running server's JSON search
// (any time, both texts, the default order) and writes what each found: the rank of the target
// address among the answer's cards (0: not on the first page), the number of results, whether
// the server corrected the query or showed partial matches, an address repeated in the first
// ten, the first ten cards' addresses, and the request's time.
//
//   node run_queries.mjs --queries FILE.tsv --out FILE.json [--server http://127.0.0.1:5000]
import fs from 'node:fs';

const args = Object.fromEntries(
  process.argv.slice(2).reduce((pairs, a, i, all) => (a.startsWith('--') ? [...pairs, [a.slice(2), all[i + 1]]] : pairs), []),
);
for (const need of ['queries', 'out']) if (!args[need]) throw new Error(`--${need} is required`);
const server = args.server ?? 'http://127.0.0.1:5000';

const queries = fs.readFileSync(args.queries, 'utf8').split('\n').filter(Boolean).map((line) => {
  const [kind, query, target] = line.split('\t');
  return { kind, query, target };
});

const answers = [];
for (const q of queries) {
  const params = new URLSearchParams({ query: q.query, range: 'any', 'screenshot-ocr': 'on', 'page-source': 'on' });
  const started = performance.now();
  const res = await fetch(`${server}/api/search?${params}`);
  const body = await res.text();
  const ms = performance.now() - started;
  let json = {};
  try { json = JSON.parse(body); } catch { json = {}; }
  const results = Array.isArray(json.results) ? json.results : [];
  // The page shows one card per address: the captures of an address that follow each other
  // in the answer are one result.
  const urls = results.map((r) => r.url).filter((u, i, all) => i === 0 || all[i - 1] !== u);
  const top = urls.slice(0, 10);
  answers.push({
    ...q,
    status: res.status,
    rank: urls.indexOf(q.target) + 1,
    results: results.length,
    total: json.total_matches ?? 0,
    corrected: json.corrected_query ?? null,
    partial: json.partial_matches === true,
    repeated: new Set(top).size < top.length,
    top,
    ms: Math.round(ms * 100) / 100,
  });
}
fs.writeFileSync(args.out, JSON.stringify(answers));
const found = answers.filter((a) => a.rank >= 1 && a.rank <= 10).length;
process.stderr.write(`${answers.length} queries, ${found} found in the first ten\n`);

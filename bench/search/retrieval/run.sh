#!/usr/bin/env bash
# Retrieval benchmark: does the search find again a page a person saw? About 2,300 views of
# real documentation that Debian ships (SQLite, PostgreSQL, Django, and the Debian Reference in
# Japanese and Chinese; four sites) captured as the capture engine captures them, indexed by the
# real server, and about 1,800 queries made by fixed, seeded rules the way a person remembering a
# page types them (queries.mjs). For each server build: success@1, success@10, MRR, empty
# answers and the median request time per kind of query, side by side.
#
#   bench/search/retrieval/run.sh [[LABEL=]SERVER_BUILD_DIR...]     default: build
#
#   bench/search/retrieval/run.sh before=/work/base/build after=build
#
# Steps, each kept on disk and reused by later runs (delete a step's output to redo it):
#   1. captures-sSEED/: every view rendered in headless Chromium (capture.mjs: the viewport's
#      screenshot, title, address, the page text the accessibility bus gives, the words on
#      screen), a few minutes;
#   2. archive-sSEED/: those views as page records and screenshots in day folders (through the
#      capture's record writer, bench_retrieval_records), OCR'd and indexed by the first
#      build's server (INDEX_BUILD to choose another), about five minutes with a worker per core;
#   3. queries-sSEED.tsv: the queries, from the views and what that archive stored;
#   4. per build: its server on a copy of the database it indexed itself from the same views
#      (archive-sSEED-<its binary's hash>/, made once per binary: what it stores of a page is
#      its own); with INDEX=first, on a copy of step 2's database instead, which a newer build
#      upgrades in place at start-up as it would a person's archive. Every query once through
#      the JSON search, answers-LABEL.json; then the table, results.md.
# The servers run in a network namespace of their own (loopback only) when the user may make
# one, else on 127.0.0.1:5000 under the shared port lock.
#
# Environment: LUMARET_BENCH_DATA (default bench/out/retrieval), SEED (1), BUILD_DIR (the tree
# that builds the record writer, default build), INDEX_BUILD (default the first build given),
# INDEX (each or first, see step 4), QUERY_SCALE (1: multiplies the number of queries of each
# kind), CAPTURE_JOBS (4 pages at once). Needs the documentation and fonts listed in
# scripts/packages/bench/retrieval.txt (installed here with apt-get when missing) and Debian's
# Chromium.
set -euo pipefail
root=$(cd "$(dirname "$0")/../../.." && pwd)
here=$root/bench/search/retrieval
cd "$root"
seed=${SEED:-1}
data=${LUMARET_BENCH_DATA:-$root/bench/out/retrieval}
mkdir -p "$data"
data=$(cd "$data" && pwd)
tool_build=${BUILD_DIR:-build}
builds=("$@")
[ ${#builds[@]} -gt 0 ] || builds=(build)

label_of() { case "$1" in *=*) echo "${1%%=*}" ;; *) basename "$(cd "$1" && pwd)" ;; esac; }
dir_of() { case "$1" in *=*) echo "${1#*=}" ;; *) echo "$1" ;; esac; }
server_of() { echo "$(cd "$(dir_of "$1")" && pwd)/Lumaret.app/Contents/MacOS/server"; }
for b in "${builds[@]}"; do
  [ -x "$(server_of "$b")" ] || { echo "no server in $(dir_of "$b")" >&2; exit 2; }
done

# The documentation and the CJK font (not part of scripts/setup: only this benchmark needs them).
missing=()
for p in $(sed 's/#.*//' scripts/packages/bench/retrieval.txt); do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
[ -d "$here/node_modules/playwright-core" ] || (cd "$here" && npm install --no-audit --no-fund --silent)

# A private loopback when possible: the server always serves 127.0.0.1:5000.
if unshare -rn true 2>/dev/null || unshare -n true 2>/dev/null; then
  isolate() { if [ "$(id -u)" -eq 0 ]; then unshare -n bash -c 'ip link set lo up && exec "$@"' isolate "$@"; else unshare -rn bash -c 'ip link set lo up && exec "$@"' isolate "$@"; fi; }
else
  isolate() { flock /tmp/lumaret-port5000.lock "$@"; }
fi

# Starts SERVER on APPDATA, waits for its page, runs the rest of the arguments, stops it.
with_server() {  # server appdata command...
  local server=$1 appdata=$2
  shift 2
  "$server" --appdata="$appdata" >"$appdata/server.out" 2>&1 &
  local pid=$!
  trap 'kill $pid 2>/dev/null; wait $pid 2>/dev/null' EXIT
  # Up to 10 minutes: a newer server may upgrade the archive's index before it answers.
  for _ in $(seq 1 6000); do
    curl -s -o /dev/null http://127.0.0.1:5000/ && break
    kill -0 "$pid" 2>/dev/null || { cat "$appdata/server.out" >&2; exit 1; }
    sleep 0.1
  done
  "$@"
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  trap - EXIT
}
export -f with_server

# 1. The views.
captures=$data/captures-s$seed
if [ ! -f "$captures/captures.txt" ]; then
  echo "== capturing the documentation pages into $captures"
  isolate node "$here/capture.mjs" --out "$captures" --seed "$seed" --jobs "${CAPTURE_JOBS:-4}"
fi
views=$(wc -l <"$captures/captures.txt")

# 2. The indexed archive: DEST made by SERVER from the captures, unless already there.
wait_indexed() {  # appdata views
  while [ -n "$(find "$1" -mindepth 2 -name '*.txt' -print -quit)" ]; do sleep 2; done
  # A record's row is stored before its files go; a record the indexer refused stays short.
  local rows
  for _ in $(seq 1 60); do
    rows=$(sqlite3 "file:$1/lumaret.sqlite?mode=ro" 'SELECT COUNT(*) FROM snapshots' 2>/dev/null || echo 0)
    [ "$rows" = "$2" ] && return 0
    sleep 1
  done
  echo "   only $rows rows of $2 views: see $1/server.log" >&2
}
export -f wait_indexed
sha_of() { sha256sum "$1" | cut -c1-12; }
index_into() {  # server dest
  [ -f "$2/indexed" ] && return 0
  echo "== indexing $views views with $1"
  cmake --build "$tool_build" --target bench_retrieval_records >/dev/null
  rm -rf "$2.part"
  mkdir -p "$2.part"
  "$tool_build/bench/search/bench_retrieval_records" --captures "$captures" --appdata "$2.part" >/dev/null
  local start_s
  start_s=$(date +%s)
  isolate bash -c 'with_server "$@"' with_server "$1" "$2.part" wait_indexed "$2.part" "$views"
  echo "   indexed in $(( $(date +%s) - start_s )) s"
  echo "$(sha_of "$1") $1" >"$2.part/indexed"
  rm -rf "$2"
  mv "$2.part" "$2"
}
archive=$data/archive-s$seed
index_into "$(server_of "${INDEX_BUILD:-${builds[0]}}")" "$archive"

# 3. The queries.
queries=$data/queries-s$seed.tsv
if [ ! -f "$queries" ]; then
  echo "== making the queries"
  sqlite3 -json "file:$archive/lumaret.sqlite?mode=ro" 'SELECT url, title, ocr_text, ax_text FROM snapshots' >"$data/stored.json"
  node "$here/make_queries.mjs" --captures "$captures" --stored "$data/stored.json" --out "$queries.part" \
    --seed "$seed" --scale "${QUERY_SCALE:-1}"
  rm -f "$data/stored.json"
  mv "$queries.part" "$queries"
fi

# 4. Each build on its own copy of the archive.
reports=()
for b in "${builds[@]}"; do
  label=$(label_of "$b")
  server=$(server_of "$b")
  own=$archive
  if [ "${INDEX:-each}" = each ] && [ "$(sha_of "$server")" != "$(cut -d' ' -f1 "$archive/indexed")" ]; then
    own=$data/archive-s$seed-$(sha_of "$server")
    index_into "$server" "$own"
  fi
  work=$(mktemp -d)
  cp "$own"/lumaret.sqlite* "$work/"
  echo "== $label: $(wc -l <"$queries") queries"
  isolate bash -c 'with_server "$@"' with_server "$server" "$work" \
    node "$here/run_queries.mjs" --queries "$queries" --out "$data/answers-$label.json"
  rm -rf "$work"
  reports+=("$label=$data/answers-$label.json")
done
node "$here/report.mjs" "${reports[@]}" | tee "$data/results.md"

#!/usr/bin/env bash
# Deletions (one site's captures, one day, a retention trim) while two threads keep searching
# and a third writes as the indexer does, in archives of each size given, one after the other
# in one run so that their figures can be set side by side.
#
#   bench/privacy/delete_while_searching.sh [SNAPSHOTS...]     default: 100000
#
# Environment: BUILD_DIR (default build), LUMARET_BENCH_DATA (default bench/out/privacy). Each
# archive is built once with bench/search's generator and copied for each run, since the
# deletions change it.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${BUILD_DIR:-build}
data=${LUMARET_BENCH_DATA:-bench/out/privacy}
[ $# -gt 0 ] || set -- 100000
cmake --build "$build" --target bench_search_make_archive bench_privacy_delete >/dev/null
mkdir -p "$data"
work=
trap 'rm -rf "$work"' EXIT
for n in "$@"; do
  source_dir="$data/a$n"
  if [ ! -f "$source_dir/bench-words.txt" ]; then
    "$build/bench/search/bench_search_make_archive" --appdata "$source_dir" --snapshots "$n" 2>/dev/null
  fi
  work=$(mktemp -d "${data}/run.XXXXXX")
  cp "$source_dir"/lumaret.sqlite* "$source_dir/bench-words.txt" "$work/"
  "$build/bench/privacy/bench_privacy_delete" --appdata "$work" --share 0.01
  rm -rf "$work"
done

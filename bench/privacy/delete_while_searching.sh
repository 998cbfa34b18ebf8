#!/usr/bin/env bash
# Deleting one site's captures (1 % of the archive) while two threads keep searching: the
# deletion's time and the searches' latency before and during it.
#
#   bench/privacy/delete_while_searching.sh [SNAPSHOTS]     default: 100000
#
# Environment: BUILD_DIR (default build), LUMARET_BENCH_DATA (default bench/out/privacy). The
# archive is built once with bench/search's generator and copied for each run, since the
# deletion changes it.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${BUILD_DIR:-build}
data=${LUMARET_BENCH_DATA:-bench/out/privacy}
n=${1:-100000}
cmake --build "$build" --target bench_search_make_archive bench_privacy_delete >/dev/null
source_dir="$data/a$n"
if [ ! -f "$source_dir/bench-words.txt" ]; then
  "$build/bench/search/bench_search_make_archive" --appdata "$source_dir" --snapshots "$n" 2>/dev/null
fi
work=$(mktemp -d "${data}/run.XXXXXX")
trap 'rm -rf "$work"' EXIT
cp "$source_dir"/lumaret.sqlite* "$source_dir/bench-words.txt" "$work/"
"$build/bench/privacy/bench_privacy_delete" --appdata "$work" --share 0.01

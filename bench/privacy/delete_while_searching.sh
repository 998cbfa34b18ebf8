#!/usr/bin/env bash
# Deletions (one site's captures, one day, a retention trim) while two threads keep searching
# and a third writes as the indexer does, in archives of each size given, one after the other
# in one run so that their figures can be set side by side.
#
#   bench/privacy/delete_while_searching.sh [SNAPSHOTS...]     default: 100000
#
# Environment: BUILD_DIR (default build), LUMARET_BENCH_DATA (default bench/out/privacy; an
# archive a<N> already there, with its bench-words.txt, is used as it is). Each archive is
# built once with bench/search's generator and copied for each run, since the deletions
# change it. BASELINE_COMMIT=<commit> builds that commit's server code with today's benchmark
# program (in $LUMARET_BENCH_DATA/baseline) and runs each deletion with it ("before") and
# with this build ("after") in turn, on copies of the same archive, with the load average.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${BUILD_DIR:-build}
data=${LUMARET_BENCH_DATA:-bench/out/privacy}
[ $# -gt 0 ] || set -- 100000
cmake --build "$build" --target bench_search_make_archive bench_privacy_delete >/dev/null
mkdir -p "$data"
programs=("after:$build/bench/privacy/bench_privacy_delete")
if [ -n "${BASELINE_COMMIT:-}" ]; then
  base=$(realpath -m "$data/baseline")
  if [ ! -d "$base/src" ]; then
    git worktree add --detach "$base/src" "$BASELINE_COMMIT" >/dev/null
  fi
  cp bench/privacy/delete_bench.cpp "$base/src/bench/privacy/delete_bench.cpp"
  [ -f "$base/build/build.ninja" ] ||
    CCACHE_BASEDIR="$base/src" cmake -S "$base/src" -B "$base/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  CCACHE_BASEDIR="$base/src" cmake --build "$base/build" --target bench_privacy_delete >/dev/null
  programs=("before:$base/build/bench/privacy/bench_privacy_delete" "${programs[@]}")
fi
works=()
trap 'rm -rf "${works[@]}"' EXIT
for n in "$@"; do
  source_dir="$data/a$n"
  if [ ! -f "$source_dir/bench-words.txt" ]; then
    "$build/bench/search/bench_search_make_archive" --appdata "$source_dir" --snapshots "$n" 2>/dev/null
  fi
  declare -A copy=()
  for entry in "${programs[@]}"; do
    label=${entry%%:*}
    copy[$label]=$(mktemp -d "${data}/run.XXXXXX")
    works+=("${copy[$label]}")
    cp --reflink=auto "$source_dir"/lumaret.sqlite* "$source_dir/bench-words.txt" "${copy[$label]}/"
  done
  for kind in site day retention; do
    for entry in "${programs[@]}"; do
      label=${entry%%:*}
      echo "-- $label, load average $(cut -d' ' -f1-3 /proc/loadavg)"
      "${entry#*:}" --appdata "${copy[$label]}" --share 0.01 --deletions "$kind" --label "$label"
    done
  done
  rm -rf "${works[@]}"
  works=()
done

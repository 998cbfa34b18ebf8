#!/usr/bin/env bash
# The server's peak resident memory while its indexer works through screenshots of
# 1440x900 and 2880x1800 pixels (scripts/bench builds first and runs it). A backlog is read
# by a worker per core, so this is the peak with every core reading at once.
#   bench/indexer/peak_rss.sh [COUNT]      COUNT screenshots (default 6)
#   BASELINE_SERVER=<server> bench/indexer/peak_rss.sh   adds another build's server, measured
#                                                        the same way just before, as "before"
set -euo pipefail
cd "$(dirname "$0")/../.."
count=${1:-6}

work=$(mktemp -d /tmp/lumaret-bench-rss-XXXXXX)
trap 'rm -rf "$work"' EXIT
# The real server serves port 5000: hold the shared lock while it runs.
exec 9>/tmp/lumaret-port5000.lock
flock 9

measure() {  # LABEL SERVER
  rm -rf "$work/AppData"
  build/bench/indexer/indexer_bench --make-appdata "$work/AppData" "$count"
  local start pid peak now
  start=$(date +%s)
  "$2" --appdata="$work/AppData" >/dev/null 2>&1 &
  pid=$!
  peak=0
  while ls "$work/AppData/20240501/"*.txt >/dev/null 2>&1; do
    kill -0 "$pid" 2>/dev/null || { echo "the server ended early"; exit 1; }
    now=$(awk '/VmHWM/ {print $2}' "/proc/$pid/status")
    peak=$((now > peak ? now : peak))
    sleep 0.2
    [ $(( $(date +%s) - start )) -lt 900 ] || { echo "indexing took too long"; kill -9 "$pid"; exit 1; }
  done
  peak=$(awk '/VmHWM/ {print $2}' "/proc/$pid/status")
  kill -9 "$pid"
  wait "$pid" 2>/dev/null || true
  echo "$1: server peak resident memory while indexing $count screenshots (1440x900 and 2880x1800):" \
       "$((peak / 1024)) MB in $(( $(date +%s) - start )) s (target: under 250 MB; load average" \
       "$(cut -d' ' -f1-3 /proc/loadavg))"
}

if [ -n "${BASELINE_SERVER:-}" ]; then measure before "$BASELINE_SERVER"; fi
measure now build/Lumaret.app/Contents/MacOS/server

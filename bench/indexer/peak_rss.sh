#!/usr/bin/env bash
# The server's peak resident memory while its indexer works through screenshots of
# 1440x900 and 2880x1800 pixels (scripts/bench builds first and runs it).
#   bench/indexer/peak_rss.sh [COUNT]      COUNT screenshots (default 6)
set -euo pipefail
cd "$(dirname "$0")/../.."
count=${1:-6}

work=$(mktemp -d /tmp/lumaret-bench-rss-XXXXXX)
trap 'rm -rf "$work"' EXIT
build/bench/indexer/indexer_bench --make-appdata "$work/AppData" "$count"
server=build/Lumaret.app/Contents/MacOS/server
# The real server serves port 5000: hold the shared lock while it runs.
exec 9>/tmp/lumaret-port5000.lock
flock 9
start=$(date +%s)
"$server" --appdata="$work/AppData" >/dev/null 2>&1 &
pid=$!
peak=0
while ls "$work/AppData/20240501/"*.txt >/dev/null 2>&1; do
  kill -0 "$pid" 2>/dev/null || { echo "the server ended early"; exit 1; }
  now=$(awk '/VmHWM/ {print $2}' "/proc/$pid/status")
  peak=$((now > peak ? now : peak))
  sleep 0.2
  [ $(( $(date +%s) - start )) -lt 600 ] || { echo "indexing took too long"; kill -9 "$pid"; exit 1; }
done
peak=$(awk '/VmHWM/ {print $2}' "/proc/$pid/status")
kill -9 "$pid"
wait "$pid" 2>/dev/null || true
echo "server peak resident memory while indexing $count screenshots (1440x900 and 2880x1800): $((peak / 1024)) MB" \
     "in $(( $(date +%s) - start )) s"

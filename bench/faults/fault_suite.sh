#!/usr/bin/env bash
# The fault-injection suite against the real server (scripts/bench builds first and runs it):
# database replaced, deleted, read-only, WAL deleted, disk full, a linked folder in AppData,
# slow and idle clients; one table with a PASS/FAIL row per fault. A few minutes.
#   bench/faults/fault_suite.sh [--only NAME[,NAME...]] [--keep]
set -euo pipefail
cd "$(dirname "$0")/../.."
exec build/bench/faults/fault_suite "$@"

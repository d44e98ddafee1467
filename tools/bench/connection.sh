#!/usr/bin/env bash
# Kept connection against one-shot calls: 100 sends through one parley_connect()
# connection and 100 send_message() calls, on the test host's loopback and
# (fewer) through a relay that delays each direction. Run as root from the
# repository root:
#   bash tools/bench/connection.sh
# Writes bench-results/CONNECTION.md and bench-results/connection.csv.
# Knobs (environment): CONN_SENDS (100), CONN_FAR_SENDS (20), CONN_DELAY_MS (50),
# BENCH_OUT (where the results go; bench-results).
set -euo pipefail

# Read whole before it runs, so that edits to the tree during a run cannot change it.
{
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
bench_start connection.sh
export CONN_SENDS=${CONN_SENDS:-100} CONN_FAR_SENDS=${CONN_FAR_SENDS:-20}
export CONN_DELAY_MS=${CONN_DELAY_MS:-50}
[[ $CONN_SENDS =~ ^[1-9][0-9]*$ && $CONN_FAR_SENDS =~ ^[1-9][0-9]*$ &&
   $CONN_DELAY_MS =~ ^[0-9]+$ ]] ||
  { echo "connection.sh: CONN_SENDS, CONN_FAR_SENDS and CONN_DELAY_MS must be whole numbers" >&2; exit 2; }

bench_snapshot connection
bench_facts prosody python3-slixmpp

bench_in_host normal connection.R
bench_keep CONNECTION.md connection.csv
exit 0
}

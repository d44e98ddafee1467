#!/usr/bin/env bash
# Many processes of one account sending at once, and 1,000-text bursts on the
# stock-limits servers. Run as root from the repository root:
#   bash tools/bench/many.sh        (or: bash tools/bench/run.sh many)
# Writes bench-results/MANY.md, many.csv (one row per process), many_burst.csv
# (one row per burst) and many_log.txt (the servers' lines about the sessions).
# Knobs (environment): MANY_N (50 processes), MANY_REPS (3), MANY_BURST (1000
# texts), MANY_TIMEOUT (10 s), MANY_WAITS (server,delivered), MANY_PARTS
# (together,burst), MANY_SERVERS (all present: prosody,ejabberd,ejstock,
# prosodystock), MANY_LOG_LEVEL (debug), BENCH_OUT (bench-results).
set -euo pipefail

# Read whole before it runs, so that edits to the tree during a run cannot change it.
{
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
bench_start many.sh
export MANY_N=${MANY_N:-50} MANY_REPS=${MANY_REPS:-3} MANY_BURST=${MANY_BURST:-1000}
export MANY_TIMEOUT=${MANY_TIMEOUT:-10}
[[ $MANY_N =~ ^[1-9][0-9]*$ && $MANY_REPS =~ ^[1-9][0-9]*$ && $MANY_BURST =~ ^[1-9][0-9]*$ &&
   $MANY_TIMEOUT =~ ^[0-9]+(\.[0-9]+)?$ ]] ||
  { echo "many.sh: MANY_N, MANY_REPS, MANY_BURST and MANY_TIMEOUT must be numbers" >&2; exit 2; }

bench_snapshot many
bench_facts prosody ejabberd python3-slixmpp

# The stock-limits Prosody where this tree's test host has it.
setups=normal,ejabberd,ejstock
if bash "$tree/tools/test-host.sh" --list | grep -q '^prosodystock '; then
  setups+=,prosodystock
fi

bench_in_host "$setups" many.R
Rscript "$BENCH_DIR/many_report.R" "$BENCH_OUT"
bench_keep MANY.md many.csv many_burst.csv many_log.txt
exit 0
}

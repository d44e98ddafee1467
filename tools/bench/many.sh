#!/usr/bin/env bash
# Many processes of one account sending at once, and 1,000-text bursts on the
# stock-limits servers. Run as root from the repository root:
#   bash tools/bench/many.sh        (or: bash tools/bench/run.sh many)
# Writes tools/bench/MANY.md, many.csv (one row per process), many_burst.csv
# (one row per burst) and many_log.txt (the servers' lines about the sessions).
# Knobs (environment): MANY_N (50 processes), MANY_REPS (3), MANY_BURST (1000
# texts), MANY_TIMEOUT (10 s), MANY_WAITS (server,delivered), MANY_PARTS
# (together,burst), MANY_SERVERS (all present: prosody,ejabberd,ejstock,
# prosodystock), MANY_LOG_LEVEL (debug), BENCH_OUT (tools/bench).
set -euo pipefail

# Read whole before it runs, so that edits to the tree during a run cannot change it.
{
root=$(pwd)
[ -f "$root/DESCRIPTION" ] && [ -d "$root/tools/bench" ] ||
  { echo "many.sh: run it from the repository root" >&2; exit 2; }
[ "$(id -u)" = 0 ] || { echo "many.sh: must run as root (test host)" >&2; exit 2; }
out=${BENCH_OUT:-$root/tools/bench}
mkdir -p "$out"
out=$(cd "$out" && pwd)
t_start=$(date +%s)
export MANY_N=${MANY_N:-50} MANY_REPS=${MANY_REPS:-3} MANY_BURST=${MANY_BURST:-1000}
export MANY_TIMEOUT=${MANY_TIMEOUT:-10}
[[ $MANY_N =~ ^[1-9][0-9]*$ && $MANY_REPS =~ ^[1-9][0-9]*$ && $MANY_BURST =~ ^[1-9][0-9]*$ &&
   $MANY_TIMEOUT =~ ^[0-9]+(\.[0-9]+)?$ ]] ||
  { echo "many.sh: MANY_N, MANY_REPS, MANY_BURST and MANY_TIMEOUT must be numbers" >&2; exit 2; }

bash "$root/tools/install-deps.sh" rsync >/dev/null

source "$root/tools/bench/lib.sh"
bench_snapshot many
bench_facts prosody ejabberd python3-slixmpp

# The stock-limits Prosody where this tree's test host has it.
setups=normal,ejabberd,ejstock
if bash "$tree/tools/test-host.sh" --list | grep -q '^prosodystock '; then
  setups+=,prosodystock
fi

export BENCH_LIB=$work/lib BENCH_WORK=$work BENCH_DIR=$tree/tools/bench BENCH_OUT=$work/out
mkdir -p "$BENCH_OUT"
cp "$work/facts.txt" "$BENCH_OUT/facts.txt"
bash "$tree/tools/test-host.sh" --only "$setups" -- Rscript "$BENCH_DIR/many.R"
Rscript "$BENCH_DIR/many_report.R" "$BENCH_OUT"

for f in MANY.md many.csv many_burst.csv many_log.txt; do
  [ ! -f "$BENCH_OUT/$f" ] || cp "$BENCH_OUT/$f" "$out/"
done
cat "$out/MANY.md"
t_end=$(date +%s)
echo "many.sh: done in $((t_end - t_start)) s"
exit 0
}

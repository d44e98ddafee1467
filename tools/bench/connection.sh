#!/usr/bin/env bash
# Kept connection against one-shot calls: 100 sends through one parley_connect()
# connection and 100 send_message() calls, on the test host's loopback and
# (fewer) through a relay that delays each direction. Run as root from the
# repository root:
#   bash tools/bench/connection.sh
# Writes tools/bench/CONNECTION.md and tools/bench/connection.csv.
# Knobs (environment): CONN_SENDS (100), CONN_FAR_SENDS (20), CONN_DELAY_MS (50),
# BENCH_OUT (where the results go; tools/bench).
set -euo pipefail

# Read whole before it runs, so that edits to the tree during a run cannot change it.
{
root=$(pwd)
[ -f "$root/DESCRIPTION" ] && [ -d "$root/tools/bench" ] ||
  { echo "connection.sh: run it from the repository root" >&2; exit 2; }
[ "$(id -u)" = 0 ] || { echo "connection.sh: must run as root (test host)" >&2; exit 2; }
out=${BENCH_OUT:-$root/tools/bench}
mkdir -p "$out"
out=$(cd "$out" && pwd)
t_start=$(date +%s)
export CONN_SENDS=${CONN_SENDS:-100} CONN_FAR_SENDS=${CONN_FAR_SENDS:-20}
export CONN_DELAY_MS=${CONN_DELAY_MS:-50}
[[ $CONN_SENDS =~ ^[1-9][0-9]*$ && $CONN_FAR_SENDS =~ ^[1-9][0-9]*$ &&
   $CONN_DELAY_MS =~ ^[0-9]+$ ]] ||
  { echo "connection.sh: CONN_SENDS, CONN_FAR_SENDS and CONN_DELAY_MS must be whole numbers" >&2; exit 2; }

bash "$root/tools/install-deps.sh" rsync >/dev/null

source "$root/tools/bench/lib.sh"
bench_snapshot connection
bench_facts prosody python3-slixmpp

export BENCH_LIB=$work/lib BENCH_WORK=$work BENCH_DIR=$tree/tools/bench BENCH_OUT=$work/out
mkdir -p "$BENCH_OUT"
bash "$tree/tools/test-host.sh" --only normal -- Rscript "$BENCH_DIR/connection.R"

cp "$BENCH_OUT/CONNECTION.md" "$BENCH_OUT/connection.csv" "$out/"
cat "$out/CONNECTION.md"
t_end=$(date +%s)
echo "connection.sh: done in $((t_end - t_start)) s"
exit 0
}

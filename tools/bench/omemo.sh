#!/usr/bin/env bash
# What end-to-end encryption costs: send_message() with encryption = "omemo"
# against plaintext, for 1 and 100 texts to a phone with 1 and 2 devices (the
# python-omemo receiver of the tests), on the test host's loopback; the first
# send to new devices (bundles fetched) apart. Run as root from the repository
# root:
#   bash tools/bench/omemo.sh
# Writes tools/bench/OMEMO.md and tools/bench/omemo.csv.
# Knobs (environment): OMEMO_REPS (5), BENCH_OUT (where the results go; tools/bench).
set -euo pipefail

# Read whole before it runs, so that edits to the tree during a run cannot change it.
{
root=$(pwd)
[ -f "$root/DESCRIPTION" ] && [ -d "$root/tools/bench" ] ||
  { echo "omemo.sh: run it from the repository root" >&2; exit 2; }
[ "$(id -u)" = 0 ] || { echo "omemo.sh: must run as root (test host)" >&2; exit 2; }
out=${BENCH_OUT:-$root/tools/bench}
mkdir -p "$out"
out=$(cd "$out" && pwd)
t_start=$(date +%s)
export OMEMO_REPS=${OMEMO_REPS:-5}
[[ $OMEMO_REPS =~ ^[1-9][0-9]*$ ]] || { echo "omemo.sh: OMEMO_REPS must be a whole number" >&2; exit 2; }

bash "$root/tools/install-deps.sh" rsync >/dev/null

source "$root/tools/bench/lib.sh"
bench_snapshot omemo
bench_facts prosody python3-slixmpp python3-omemo python3-oldmemo libsignal-protocol-c-dev

export BENCH_LIB=$work/lib BENCH_WORK=$work BENCH_DIR=$tree/tools/bench BENCH_OUT=$work/out
mkdir -p "$BENCH_OUT"
bash "$tree/tools/test-host.sh" --only normal -- Rscript "$BENCH_DIR/omemo.R"

cp "$BENCH_OUT/OMEMO.md" "$BENCH_OUT/omemo.csv" "$out/"
cat "$out/OMEMO.md"
t_end=$(date +%s)
echo "omemo.sh: done in $((t_end - t_start)) s"
exit 0
}

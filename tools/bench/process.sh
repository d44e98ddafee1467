#!/usr/bin/env bash
# Whole processes: `Rscript -e 'Parley::send_message(...)'` from start to exit
# beside the C client on the same libstrophe and go-sendxmpp, one text each, on
# the test host's loopback. Run as root from the repository root:
#   bash tools/bench/process.sh
# Writes bench-results/PROCESS.md and bench-results/process.csv.
# Knobs (environment): PROCESS_REPS (20 trials), BENCH_OUT (where the results go).
set -euo pipefail

# Read whole before it runs, so that edits to the tree during a run cannot change it.
{
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
bench_start process.sh go-sendxmpp gcc libstrophe-dev pkg-config
export PROCESS_REPS=${PROCESS_REPS:-20}
[[ $PROCESS_REPS =~ ^[1-9][0-9]*$ ]] ||
  { echo "process.sh: PROCESS_REPS must be a whole number" >&2; exit 2; }

bench_snapshot process
gcc -O2 -Wall -o "$work/strophe_send" "$tree/tools/bench/strophe_send.c" \
  $(pkg-config --cflags --libs libstrophe)
bench_facts prosody go-sendxmpp r-cran-rlang r-cran-cli
bench_in_host normal process.R
bench_keep PROCESS.md process.csv
exit 0
}

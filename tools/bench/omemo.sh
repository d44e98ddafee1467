#!/usr/bin/env bash
# What end-to-end encryption costs: send_message() with encryption = "omemo"
# against plaintext, for 1 and 100 texts to a phone with 1 and 2 devices (the
# python-omemo receiver of the tests), on the test host's loopback; the first
# send to new devices (bundles fetched) apart. Run as root from the repository
# root:
#   bash tools/bench/omemo.sh
# Writes bench-results/OMEMO.md and bench-results/omemo.csv.
# Knobs (environment): OMEMO_REPS (5), BENCH_OUT (where the results go; bench-results).
set -euo pipefail

# Read whole before it runs, so that edits to the tree during a run cannot change it.
{
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
bench_start omemo.sh
export OMEMO_REPS=${OMEMO_REPS:-5}
[[ $OMEMO_REPS =~ ^[1-9][0-9]*$ ]] || { echo "omemo.sh: OMEMO_REPS must be a whole number" >&2; exit 2; }

bench_snapshot omemo
bench_facts prosody python3-slixmpp python3-omemo python3-oldmemo libsignal-protocol-c-dev

bench_in_host normal omemo.R
bench_keep OMEMO.md omemo.csv
exit 0
}

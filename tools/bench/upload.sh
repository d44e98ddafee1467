#!/usr/bin/env bash
# File-sending benchmark: Parley's send_file() against go-sendxmpp --http-upload,
# a 1 MB file each, on the test host. Run as root from the repository root:
#   bash tools/bench/upload.sh
# Writes bench-results/UPLOAD.md and bench-results/upload.csv.
# Knobs (environment): UPLOAD_REPS (10), UPLOAD_BYTES (1000000), BENCH_OUT
# (where the results go; bench-results).
set -euo pipefail

# Read whole before it runs, so that edits to the tree during a run cannot change it.
{
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
bench_start upload.sh go-sendxmpp r-cran-curl
export UPLOAD_REPS=${UPLOAD_REPS:-10} UPLOAD_BYTES=${UPLOAD_BYTES:-1000000}
[[ $UPLOAD_REPS =~ ^[1-9][0-9]*$ && $UPLOAD_BYTES =~ ^[1-9][0-9]*$ ]] ||
  { echo "upload.sh: UPLOAD_REPS and UPLOAD_BYTES must be whole numbers" >&2; exit 2; }

bench_snapshot upload
bench_facts prosody go-sendxmpp python3-slixmpp r-cran-curl

# The upload service must take the file: its limit, with room to spare.
limit=$(( UPLOAD_BYTES > 262144 ? UPLOAD_BYTES * 2 : 262144 ))
PARLEY_TEST_UPLOAD_LIMIT_BYTES=$limit bench_in_host normal upload.R
sed -i "s/RUNTIME/$(($(date +%s) - t_start))/" "$BENCH_OUT/UPLOAD.md"
bench_keep UPLOAD.md upload.csv
exit 0
}

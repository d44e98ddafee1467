#!/usr/bin/env bash
# File-sending benchmark: Parley's send_file() against go-sendxmpp --http-upload,
# a 1 MB file each, on the test host. Run as root from the repository root:
#   bash tools/bench/upload.sh
# Writes tools/bench/UPLOAD.md and tools/bench/upload.csv.
# Knobs (environment): UPLOAD_REPS (10), UPLOAD_BYTES (1000000), BENCH_OUT
# (where the results go; tools/bench).
set -euo pipefail

# Read whole before it runs, so that edits to the tree during a run cannot change it.
{
root=$(pwd)
[ -f "$root/DESCRIPTION" ] && [ -d "$root/tools/bench" ] ||
  { echo "upload.sh: run it from the repository root" >&2; exit 2; }
[ "$(id -u)" = 0 ] || { echo "upload.sh: must run as root (test host)" >&2; exit 2; }
out=${BENCH_OUT:-$root/tools/bench}
mkdir -p "$out"
out=$(cd "$out" && pwd)
t_start=$(date +%s)
export UPLOAD_REPS=${UPLOAD_REPS:-10} UPLOAD_BYTES=${UPLOAD_BYTES:-1000000}
[[ $UPLOAD_REPS =~ ^[1-9][0-9]*$ && $UPLOAD_BYTES =~ ^[1-9][0-9]*$ ]] ||
  { echo "upload.sh: UPLOAD_REPS and UPLOAD_BYTES must be whole numbers" >&2; exit 2; }

bash "$root/tools/install-deps.sh" go-sendxmpp r-cran-curl rsync >/dev/null

source "$root/tools/bench/lib.sh"
bench_snapshot upload
bench_facts prosody go-sendxmpp python3-slixmpp r-cran-curl

# The upload service must take the file: its limit, with room to spare.
limit=$(( UPLOAD_BYTES > 262144 ? UPLOAD_BYTES * 2 : 262144 ))
export BENCH_LIB=$work/lib BENCH_WORK=$work BENCH_DIR=$tree/tools/bench BENCH_OUT=$work/out
mkdir -p "$BENCH_OUT"
PARLEY_TEST_UPLOAD_LIMIT_BYTES=$limit \
  bash "$tree/tools/test-host.sh" --only normal -- Rscript "$BENCH_DIR/upload.R"

t_end=$(date +%s)
sed "s/RUNTIME/$((t_end - t_start))/" "$BENCH_OUT/UPLOAD.md" >"$out/UPLOAD.md"
cp "$BENCH_OUT/upload.csv" "$out/upload.csv"
cat "$out/UPLOAD.md"
echo "upload.sh: done in $((t_end - t_start)) s"
exit 0
}

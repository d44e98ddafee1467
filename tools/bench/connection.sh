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

work=$(mktemp -d -t parley-connection.XXXXXX)
trap 'rm -rf "$work"' EXIT
trap 'exit 130' INT TERM

# A snapshot of the tree: Parley is built from it, and its test host, the tests'
# receiver and the bench scripts are the ones run.
mkdir -p "$work/lib" "$work/src"
rsync -a --exclude .git --exclude '/src/*.o' --exclude '/src/*.so' "$root/" "$work/src/Parley/"
tree=$work/src/Parley
R CMD INSTALL -l "$work/lib" "$tree" >"$work/install.log" 2>&1 ||
  { cat "$work/install.log" >&2; echo "connection.sh: Parley did not install" >&2; exit 1; }

{
  echo "date=$(date -u '+%Y-%m-%d %H:%M UTC')"
  echo "cores=$(nproc)"
  echo "cpu=$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')"
  echo "kernel=$(uname -r)"
  echo "libstrophe=$(pkg-config --modversion libstrophe)"
  echo "R=$(R --version | head -1 | awk '{print $3}')"
  echo "Parley=$(sed -n 's/^Version: //p' "$tree/DESCRIPTION")"
  echo "commit=$(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)$(
    git -C "$root" diff --quiet HEAD -- R src DESCRIPTION 2>/dev/null || echo ' (with local changes)')"
  for p in prosody python3-slixmpp; do
    echo "$p=$(dpkg-query -W -f='${Version}' "$p")"
  done
} >"$work/facts.txt"

export BENCH_LIB=$work/lib BENCH_WORK=$work BENCH_DIR=$tree/tools/bench BENCH_OUT=$work/out
mkdir -p "$BENCH_OUT"
bash "$tree/tools/test-host.sh" --only normal -- Rscript "$BENCH_DIR/connection.R"

cp "$BENCH_OUT/CONNECTION.md" "$BENCH_OUT/connection.csv" "$out/"
cat "$out/CONNECTION.md"
t_end=$(date +%s)
echo "connection.sh: done in $((t_end - t_start)) s"
exit 0
}

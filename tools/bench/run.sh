#!/usr/bin/env bash
# Delivery benchmark of Parley against standalone XMPP senders.
# Run as root from the repository root:  bash tools/bench/run.sh
# Writes tools/bench/RESULTS.md, tools/bench/delivery.png and the raw CSVs.
# Knobs (environment): BENCH_REPS (5), BENCH_KS (1,20,1000,10000),
# BENCH_SENDERS, BENCH_EXTRA (1 = also the 100-call memory and idle CPU runs),
# BENCH_MEM_CALLS (100).
set -euo pipefail

root=$(pwd)
[ -f "$root/DESCRIPTION" ] && [ -d "$root/tools/bench" ] ||
  { echo "run.sh: run it from the repository root" >&2; exit 2; }
[ "$(id -u)" = 0 ] || { echo "run.sh: must run as root (test host)" >&2; exit 2; }
bench=$root/tools/bench
out=${BENCH_OUT:-$bench} # BENCH_OUT: somewhere else for trial runs
mkdir -p "$out"
t_start=$(date +%s)

# --- dependencies -----------------------------------------------------------
need=()
for p in go-sendxmpp sendxmpp gcc libstrophe-dev python3-slixmpp prosody dnsmasq \
         rsync r-cran-rcpp r-cran-processx r-cran-jsonlite; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || need+=("$p")
done
if [ ${#need[@]} -gt 0 ]; then
  echo "run.sh: installing ${need[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}" >/dev/null
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/parley-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

# --- Parley from a copy of the tree, into a private library -------------------
mkdir -p "$work/lib" "$work/src"
rsync -a --exclude .git "$root/" "$work/src/Parley/"
R CMD INSTALL -l "$work/lib" "$work/src/Parley" >"$work/install.log" 2>&1 ||
  { cat "$work/install.log" >&2; echo "run.sh: Parley did not install" >&2; exit 1; }

# --- the C floor on the same libstrophe --------------------------------------
gcc -O2 -Wall -o "$work/strophe_send" "$bench/strophe_send.c" \
  $(pkg-config --cflags --libs libstrophe)

# --- facts about this machine, for the report ---------------------------------
{
  echo "date=$(date -u '+%Y-%m-%d %H:%M UTC')"
  echo "cores=$(nproc)"
  echo "cpu=$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')"
  echo "memory=$(free -g | awk '/^Mem:/ {print $2 " GiB"}')"
  echo "kernel=$(uname -r)"
  echo "libstrophe=$(pkg-config --modversion libstrophe)"
  echo "R=$(R --version | head -1 | awk '{print $3}')"
  echo "Parley=$(sed -n 's/^Version: //p' "$root/DESCRIPTION")"
  echo "commit=$(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)"
  for p in prosody go-sendxmpp sendxmpp python3-slixmpp; do
    echo "$p=$(dpkg-query -W -f='${Version}' "$p")"
  done
} >"$out/facts.txt"

# --- the runs, inside the test host ------------------------------------------
export BENCH_LIB=$work/lib BENCH_WORK=$work BENCH_DIR=$bench BENCH_OUT=$out
export BENCH_RECEIVER=$root/tests/testthat/fixtures/receiver.py
bash "$root/tools/test-host.sh" --only normal -- Rscript "$bench/bench.R"

t_end=$(date +%s)
echo "runtime_s=$((t_end - t_start))" >>"$out/facts.txt"
[ "${BENCH_NO_REPORT:-0}" = 1 ] || Rscript "$bench/report.R" "$out"
[ ! -f "$out/RESULTS.md" ] || cat "$out/RESULTS.md"
echo "run.sh: done in $(( (t_end - t_start) / 60 )) min $(( (t_end - t_start) % 60 )) s"

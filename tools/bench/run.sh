#!/usr/bin/env bash
# Delivery benchmark of Parley against standalone XMPP senders.
# Run as root from the repository root:  bash tools/bench/run.sh
# `bash tools/bench/run.sh probe` runs the follow-up measurements (PROBE.md),
# `bash tools/bench/run.sh capture` the packet captures (CAPTURE.md),
# `bash tools/bench/run.sh latency` the senders through a delaying relay (LATENCY.md;
# knobs LAT_REPS, LAT_DELAYS, LAT_KS, LAT_SENDERS, LAT_SERVERS: see latency.R),
# `bash tools/bench/run.sh many` many processes of one account at once and bursts
# on the stock limits (MANY.md; tools/bench/many.sh, which it runs, has the knobs).
# Writes tools/bench/RESULTS.md, tools/bench/delivery.png and the raw CSVs.
# Knobs (environment): BENCH_REPS (5), BENCH_KS (1,20,1000,10000),
# BENCH_SENDERS, BENCH_EXTRA (1 = also the 100-call memory and idle CPU runs),
# BENCH_MEM_CALLS (100), BENCH_OUT (where the results go; tools/bench),
# BENCH_PROBE_RUNS (30), BENCH_CAPTURE_RUNS (5), BENCH_CAPTURE_KS (1,20,1000),
# BENCH_FROM_HEAD (1 = build the last commit, not the working tree; see lib.sh).
set -euo pipefail

# Bash reads a script while it runs it; the braces make it read all of this
# first, so that edits to the tree during a run cannot change the run.
{
root=$(pwd)
[ -f "$root/DESCRIPTION" ] && [ -d "$root/tools/bench" ] ||
  { echo "run.sh: run it from the repository root" >&2; exit 2; }
[ "$(id -u)" = 0 ] || { echo "run.sh: must run as root (test host)" >&2; exit 2; }
script=${1:-bench}
case $script in bench|probe|capture|latency) ;; many) exec bash "$root/tools/bench/many.sh" ;;
  *) echo "run.sh: unknown run '$script'" >&2; exit 2 ;; esac
out=${BENCH_OUT:-$root/tools/bench}
mkdir -p "$out"
out=$(cd "$out" && pwd)
t_start=$(date +%s)

# --- dependencies -----------------------------------------------------------
extra_pkgs=(go-sendxmpp sendxmpp gcc libstrophe-dev python3-slixmpp pkg-config rsync)
case $script in capture|latency) extra_pkgs+=(tcpdump) ;; esac
if [ -f "$root/tools/install-deps.sh" ]; then
  bash "$root/tools/install-deps.sh" "${extra_pkgs[@]}" >/dev/null
else
  need=()
  for p in "${extra_pkgs[@]}" prosody dnsmasq-base r-cran-rcpp r-cran-processx r-cran-jsonlite r-cran-testthat; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || need+=("$p")
  done
  if [ ${#need[@]} -gt 0 ]; then
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}" >/dev/null
  fi
fi

source "$root/tools/bench/lib.sh"
bench_snapshot bench
bench=$tree/tools/bench

# --- the C floor on the same libstrophe --------------------------------------
gcc -O2 -Wall -o "$work/strophe_send" "$bench/strophe_send.c" \
  $(pkg-config --cflags --libs libstrophe)

# --- facts about this machine, for the report ---------------------------------
facts_pkgs=(prosody go-sendxmpp sendxmpp python3-slixmpp)
setups=normal
# The latency run measures send_message() on ejabberd too.
if [ "$script" = latency ] && [[ ,${LAT_SERVERS:-prosody,ejabberd}, == *,ejabberd,* ]]; then
  setups+=,ejabberd
  facts_pkgs+=(ejabberd)
fi
bench_facts "${facts_pkgs[@]}"
[ "$script" != bench ] || cp "$work/facts.txt" "$out/facts.txt"

# --- the runs, inside the test host ------------------------------------------
export BENCH_LIB=$work/lib BENCH_WORK=$work BENCH_DIR=$bench BENCH_OUT=$out
bash "$tree/tools/test-host.sh" --only "$setups" -- Rscript "$bench/$script.R"

t_end=$(date +%s)
[ "$script" != bench ] || echo "runtime_s=$((t_end - t_start))" >>"$out/facts.txt"
# The report takes the burst target from the probe's runs when there are any.
# The latency run writes its own report and leaves RESULTS.md alone.
if [ "$script" != latency ] && [ "${BENCH_NO_REPORT:-0}" != 1 ] && [ -f "$out/trials.csv" ]; then
  Rscript "$bench/report.R" "$out"
  [ "$script" != bench ] || cat "$out/RESULTS.md"
fi
echo "run.sh: done in $(( (t_end - t_start) / 60 )) min $(( (t_end - t_start) % 60 )) s"
exit 0
}

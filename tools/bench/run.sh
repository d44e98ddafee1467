#!/usr/bin/env bash
# Delivery benchmark of Parley against standalone XMPP senders.
# Run as root from the repository root:  bash tools/bench/run.sh
# `bash tools/bench/run.sh probe` runs the follow-up measurements (PROBE.md),
# `bash tools/bench/run.sh capture` the packet captures (CAPTURE.md),
# `bash tools/bench/run.sh latency` the senders through a delaying relay (LATENCY.md;
# knobs LAT_REPS, LAT_DELAYS, LAT_KS, LAT_SENDERS, LAT_SERVERS: see latency.R),
# `bash tools/bench/run.sh many` many processes of one account at once and bursts
# on the stock limits (MANY.md; tools/bench/many.sh, which it runs, has the knobs).
# Writes bench-results/RESULTS.md, bench-results/delivery.png and the raw CSVs.
# Knobs (environment): BENCH_REPS (5), BENCH_KS (1,20,1000,10000),
# BENCH_SENDERS, BENCH_EXTRA (1 = also the 100-call memory and idle CPU runs),
# BENCH_MEM_CALLS (100), BENCH_OUT (where the results go; bench-results),
# BENCH_PROBE_RUNS (30), BENCH_CAPTURE_RUNS (5), BENCH_CAPTURE_KS (1,20,1000),
# BENCH_FROM_HEAD (1 = build the last commit, not the working tree; see lib.sh).
set -euo pipefail

# Bash reads a script while it runs it; the braces make it read all of this
# first, so that edits to the tree during a run cannot change the run.
{
script=${1:-bench}
case $script in bench|probe|capture|latency) ;;
  many) exec bash "$(dirname "${BASH_SOURCE[0]}")/many.sh" ;;
  *) echo "run.sh: unknown run '$script'" >&2; exit 2 ;; esac
extra_pkgs=(go-sendxmpp sendxmpp gcc libstrophe-dev python3-slixmpp pkg-config)
case $script in capture|latency) extra_pkgs+=(tcpdump) ;; esac
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
bench_start run.sh "${extra_pkgs[@]}"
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

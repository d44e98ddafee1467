#!/usr/bin/env bash
# Runs a short send_message() scenario in R under valgrind's memcheck inside
# the XMPP test host: a successful send, a refused login, and a long call
# interrupted by the script itself, and a kept connection, collected and left
# open at exit (tools/memcheck/valgrind-scenario.R).
# Fails on any memcheck error with a frame in Parley's shared object, on a
# definite leak that Parley allocated, and when a scenario did not do what it
# is there for. Run as root on Debian 12 from anywhere.
#   --source DIR  build this tree instead of the repository
#   --keep        keep the work directory (printed at the end)
set -euo pipefail

prog=valgrind
source "$(dirname "${BASH_SOURCE[0]}")/lib/prologue.sh"
parse_options "$@"
install_deps >&2
make_work_dir
mkdir -p "$work/lib" "$work/out"

# Debug information and little inlining, so that the stacks name our lines.
printf 'CXX17FLAGS = -g -O1\n' >"$work/Makevars"
t0=$(date +%s)
if ! R_MAKEVARS_USER="$work/Makevars" R CMD INSTALL --no-docs -l "$work/lib" "$work/Parley" \
     >"$work/install.log" 2>&1; then
  cat "$work/install.log" >&2
  echo "valgrind: FAILED: the build did not install"
  exit 1
fi
t1=$(date +%s)

rc=0
bash "$root/tools/test-host.sh" --only normal -- \
  bash "$root/tools/memcheck/valgrind-run.sh" "$work/lib" "$work/out" || rc=$?
t2=$(date +%s)

ok=1
if [ ! -s "$work/out/memcheck.xml" ]; then
  ok=0; echo "valgrind: memcheck wrote no report (exit status $rc)"
else
  python3 "$root/tools/memcheck/valgrind-errors.py" "$work/out/memcheck.xml" || ok=0
fi
[ "$rc" = 0 ] || { ok=0; echo "valgrind: the scenario exited with status $rc"; }

# Each scenario must have done what it is there for; the messages are judged
# by what the receiving client got, not by return values.
log=$work/out/scenario.log
for name in send wrong-password interrupt after-interrupt encrypted connection; do
  grep -q "^scenario $name: " "$log" 2>/dev/null ||
    { ok=0; echo "valgrind: scenario $name did not run to its end"; }
done
grep -q '^scenario interrupt: interrupted' "$log" 2>/dev/null ||
  { ok=0; echo "valgrind: the long call was not interrupted"; }
received=$work/out/received.jsonl
for body in "valgrind one" "valgrind two" "valgrind three" "valgrind four" "valgrind five"; do
  grep -q "\"body\": \"$body\"" "$received" 2>/dev/null ||
    { ok=0; echo "valgrind: \"$body\" was not received"; }
done
grep -q '"plaintext": "valgrind sealed"' "$work/out/omemo.jsonl" 2>/dev/null ||
  { ok=0; echo "valgrind: the phone did not decrypt \"valgrind sealed\""; }
if grep -q '"body": "must not arrive"' "$received" 2>/dev/null; then
  ok=0; echo "valgrind: the refused login delivered a message"
fi

echo "valgrind: scenario ran in $(( t2 - t1 )) s under memcheck (build $(( t1 - t0 )) s)"
if [ $ok = 1 ]; then
  echo "valgrind: OK; no memcheck error in Parley's frames, every scenario as planned"
else
  echo "valgrind: FAILED"
  exit 1
fi

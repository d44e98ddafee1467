#!/usr/bin/env bash
# The valgrind job's part inside the test host: starts a receiving client,
# runs the scenario in R under memcheck, and keeps what the client received.
# Usage (from tools/valgrind.sh): valgrind-run.sh LIB OUT_DIR
set -euo pipefail
lib=$1 out=$2
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
fixtures=$here/../../tests/testthat/fixtures

# Waits (10 s at most) for the client $2 to print READY into $1.
ready() {
  for _ in $(seq 100); do
    grep -q READY "$1" 2>/dev/null && return 0
    kill -0 "$2" 2>/dev/null || return 1
    sleep 0.1
  done
  grep -q READY "$1" 2>/dev/null
}

# Three messages are expected: two from the first send, one after the interrupt.
"$PARLEY_TEST_PYTHON" "$fixtures/receiver.py" --jid "receiver@$PARLEY_TEST_DOMAIN" \
  --password "$PARLEY_TEST_RECEIVER_PASSWORD" --count 5 --timeout 300 \
  --out "$out/received.jsonl" >"$out/receiver.out" 2>"$out/receiver.err" &
receiver=$!
if ! ready "$out/receiver.out" "$receiver"; then
  echo "valgrind: the receiving client did not come online: $(cat "$out/receiver.err")"
  kill "$receiver" 2>/dev/null || true
  exit 1
fi

# The encrypted send's phone: one OMEMO device, its keys published.
omemo=""
if [ -n "${PARLEY_TEST_PHONE_PASSWORD:-}" ]; then
  "$PARLEY_TEST_PYTHON" "$fixtures/omemo_receiver.py" --jid "phone@$PARLEY_TEST_DOMAIN" \
    --password "$PARLEY_TEST_PHONE_PASSWORD" --count 1 --timeout 300 \
    --out "$out/omemo.jsonl" --info "$out/omemo-info.json" \
    >"$out/omemo.out" 2>"$out/omemo.err" &
  omemo=$!
  ready "$out/omemo.out" "$omemo" ||
    { echo "valgrind: the OMEMO phone did not come online: $(cat "$out/omemo.err")"; exit 1; }
fi
export R_USER_DATA_DIR=$out/keys

# Children that R forks (system()) would write into the same XML file.
vg="valgrind --tool=memcheck --leak-check=full --show-leak-kinds=definite"
vg+=" --errors-for-leak-kinds=definite --track-origins=yes --num-callers=40"
vg+=" --child-silent-after-fork=yes --xml=yes --xml-file=$out/memcheck.xml"
vg+=" --log-file=$out/memcheck.log"
rc=0
R -d "$vg" --vanilla --no-echo -f "$here/valgrind-scenario.R" --args "$lib" \
  2>&1 | tee "$out/scenario.log" || rc=$?

# The receiver ends by itself once it has the five messages.
for _ in $(seq 100); do kill -0 "$receiver" 2>/dev/null || break; sleep 0.1; done
kill "$receiver" 2>/dev/null || true
wait "$receiver" 2>/dev/null || true
if [ -n "$omemo" ]; then
  for _ in $(seq 100); do kill -0 "$omemo" 2>/dev/null || break; sleep 0.1; done
  kill "$omemo" 2>/dev/null || true
  wait "$omemo" 2>/dev/null || true
fi
exit "$rc"

#!/usr/bin/env bash
# The project's test command (run as root on Debian 12, from the repository root):
# installs what is missing, builds the package from a copy of the tree, and runs
# R CMD check --as-cran inside the XMPP test host. Ends with "N passed, N failed".
# Fails on a check ERROR, WARNING or NOTE, on any failed test, or when the tests
# left no summary.
#   --keep   keep the build directory (printed at the end)
set -euo pipefail

prog=check takes_source=0
source "$(dirname "${BASH_SOURCE[0]}")/lib/prologue.sh"
parse_options "$@"
install_deps
# Prosody 13 for the test host's set-up prosody13 (built once into a cache); without
# it the set-up is left out, which CI (PARLEY_REQUIRE_TEST_HOST=true) does not accept.
if ! bash "$root/tools/debian13.sh" --quiet >/dev/null; then
  [ "${PARLEY_REQUIRE_TEST_HOST:-}" != true ] || { echo "check: tools/debian13.sh failed" >&2; exit 1; }
  echo "check: tools/debian13.sh failed: the test host runs without Prosody 13" >&2
fi
make_work_dir
cd "$work"
R CMD build --no-manual Parley
tarball=$(ls Parley_*.tar.gz)

# Offline checking: no CRAN or time-server look-ups (the test host has no network).
export _R_CHECK_CRAN_INCOMING_REMOTE_=false
export _R_CHECK_SYSTEM_CLOCK_=0
# Not CRAN: tests that skip on CRAN run here.
export NOT_CRAN=true
# Strip the library's debug information on installing (only that: the symbols
# stay for the check of registered routines): it is most of the installed
# size, which would otherwise pass the 5 MB that --as-cran notes. The memory
# checks build with their own flags and keep it.
export _R_SHLIB_STRIP_=true R_STRIP_SHARED_LIB="strip --strip-debug"
check_rc=0
bash "$root/tools/test-host.sh" -- R CMD check --as-cran --no-manual "$tarball" || check_rc=$?

failed_check=0
log=Parley.Rcheck/00check.log
status=$(grep -E '^Status: ' "$log" 2>/dev/null | tail -n 1 || true)
if [ "$check_rc" != 0 ] || [ "$status" != "Status: OK" ]; then
  failed_check=1
  echo
  echo "check: R CMD check exited $check_rc; ${status:-no status line}"
  # Each check that did not end OK, with the lines it printed.
  [ -f "$log" ] && awk '
    /^\* / { show = ($0 ~ / (NOTE|WARNING|ERROR)$/) }
    show' "$log"
fi

rout=Parley.Rcheck/tests/testthat.Rout.fail
[ -f "$rout" ] || rout=Parley.Rcheck/tests/testthat.Rout
summary=$(grep -E '\[ FAIL [0-9]+ \| WARN [0-9]+ \| SKIP [0-9]+ \| PASS [0-9]+ \]' "$rout" 2>/dev/null \
  | tail -n 1 || true)
if [ -z "$summary" ]; then
  echo
  echo "check: no testthat summary in $rout"
  [ -f "$rout" ] && tail -n 40 "$rout"
  exit 1
fi
read -r fail warn skip pass < <(sed -E 's/.*FAIL ([0-9]+) \| WARN ([0-9]+) \| SKIP ([0-9]+) \| PASS ([0-9]+).*/\1 \2 \3 \4/' <<<"$summary")

if [ "$fail" -gt 0 ]; then
  echo
  echo "check: failed tests (from $rout):"
  # testthat's own list of failures, up to its summary line.
  awk '/^══ Failed tests/ { on = 1 } on { print } /\[ FAIL [0-9]+ \|/ { on = 0 }' "$rout"
fi
[ "$warn" -eq 0 ] || echo "check: $warn testthat warning(s), see the Warnings section of $rout"

line="$pass passed, $fail failed"
[ "$skip" -eq 0 ] || line+=", $skip skipped"
echo "$line"
[ "$failed_check" = 0 ] && [ "$fail" -eq 0 ]

#!/usr/bin/env bash
# Builds Parley with AddressSanitizer and UndefinedBehaviorSanitizer into a
# private library and runs the whole test suite with it inside the XMPP test
# host. R is not rebuilt: the sanitizer runtimes are preloaded into every
# process of the run. Fails on a failed test and on any sanitizer report.
# Run as root on Debian 12 from anywhere.
#   --source DIR  build this tree instead of the repository (e.g. a copy with
#                 a planted bug, to see the job fail)
#   --filter RE   run only the test files whose name matches RE (testthat's
#                 filter, e.g. fuzz-entry)
#   --keep        keep the work directory (printed at the end)
set -euo pipefail

prog=sanitize filter=
own_option() {
  case $1 in
    --filter) [ $# -ge 2 ] || needs --filter "a pattern"; filter=$2; took=2 ;;
    *) return 1 ;;
  esac
}
source "$(dirname "${BASH_SOURCE[0]}")/lib/prologue.sh"
parse_options "$@"
install_deps >&2
make_work_dir
mkdir -p "$work/lib" "$work/reports"

# With CXX_STD = CXX17 only CXX17FLAGS reaches the compiler; the sanitizer
# must also be on the link line, so that the runtime's symbols resolve.
san="-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined"
cat >"$work/Makevars" <<MK
CXX17FLAGS = -g -O1 $san
CXXFLAGS = -g -O1 $san
LDFLAGS = -Wl,-z,relro $san
MK

t0=$(date +%s)
# The load test would fail: the runtime has to come first in the process.
if ! R_MAKEVARS_USER="$work/Makevars" R CMD INSTALL --no-test-load --no-docs \
     -l "$work/lib" "$work/Parley" >"$work/install.log" 2>&1; then
  cat "$work/install.log" >&2
  echo "sanitize: FAILED: the instrumented build did not install"
  exit 1
fi
so="$work/lib/Parley/libs/Parley.so"
nm -D "$so" >"$work/symbols"
if ! grep -q ' U __asan_init' "$work/symbols" || ! grep -q ' U __ubsan_handle' "$work/symbols"; then
  echo "sanitize: FAILED: $so is not instrumented (flags did not reach the compiler)"
  exit 1
fi
t1=$(date +%s)
echo "sanitize: instrumented build in $(( t1 - t0 )) s" >&2

asan=$(gcc -print-file-name=libasan.so)
ubsan=$(gcc -print-file-name=libubsan.so)
for f in "$asan" "$ubsan"; do
  [ -e "$f" ] || { echo "sanitize: FAILED: no sanitizer runtime $f"; exit 1; }
done

# Reports go to files, one per process, so that a report from a child whose
# output a test captures (callr, processx, the Python clients) is seen too.
# GCC 12's two runtimes share one log setting, honoured in full only by the
# one that starts first: with libubsan first, UBSan's reports land whole in
# their file and ASan's in its file as the SUMMARY line (the full report goes
# to stderr). The other way round UBSan would write to stderr only. libubsan
# intercepts nothing, so ASan's interceptors still win;
# verify_asan_link_order would refuse the order.
# Leaks: R frees little at exit, and its allocations are not ours.
# ODR: R and its packages' libraries are not built for it.
# SEGV handler: R installs its own and needs it.
asan_options="verify_asan_link_order=0:detect_leaks=0:detect_odr_violation=0:allow_user_segv_handler=1"
# A quarantine of 32 MB instead of 256 keeps the tests' memory bounds
# meaningful; a use of memory freed shortly before is still caught.
asan_options+=":quarantine_size_mb=32:abort_on_error=0:exitcode=86:log_path=$work/reports/asan"
ubsan_options="print_stacktrace=1:halt_on_error=1:exitcode=87:log_path=$work/reports/ubsan"

rc=0
# R_LIBS puts the instrumented build first, for callr's R children too.
# PARLEY_SANITIZERS tells tests with bounds on time that the build runs
# slower here.
bash "$root/tools/test-host.sh" -- env PARLEY_SANITIZERS=address,undefined \
  LD_PRELOAD="$ubsan $asan" ASAN_OPTIONS="$asan_options" UBSAN_OPTIONS="$ubsan_options" \
  R_LIBS="$work/lib" NOT_CRAN=true \
  Rscript "$root/tools/memcheck/run-tests.R" "$work/Parley/tests/testthat" "$filter" \
  2>&1 | tee "$work/tests.log" || rc=$?

t2=$(date +%s)

summary=$(grep -E '\[ FAIL [0-9]+ \| WARN [0-9]+ \| SKIP [0-9]+ \| PASS [0-9]+ \]' "$work/tests.log" \
  | tail -n 1 || true)

# A report is a log with an error in it; other lines (start-up warnings) are
# shown but do not fail the run.
reports=() ours=0
console=0
for f in "$work"/reports/*; do
  [ -s "$f" ] || continue
  if grep -qE 'ERROR: AddressSanitizer|runtime error:|SUMMARY: (Address|UndefinedBehavior)Sanitizer' "$f"; then
    reports+=("$f")
    # Frames of ours show as the shared object or, symbolised, as its sources.
    if grep -qE "Parley\.so|$work/Parley/src/" "$f"; then ours=$(( ours + 1 )); fi
  fi
  # R's own interpreter frames say nothing; the whole log stays with --keep.
  echo "sanitize: ---- $(basename "$f") ----"
  grep -v 'libR\.so+' "$f" | head -n 80
done

ok=1
if [ -z "$summary" ]; then
  ok=0; echo "sanitize: the tests left no summary (exit status $rc)"
else
  read -r fail warn skip pass < <(sed -E 's/.*FAIL ([0-9]+) \| WARN ([0-9]+) \| SKIP ([0-9]+) \| PASS ([0-9]+).*/\1 \2 \3 \4/' <<<"$summary")
  [ "$fail" -eq 0 ] || ok=0
fi
[ "${#reports[@]}" -eq 0 ] || ok=0
# Belt and braces: a report on the console with no file for it fails too.
if grep -qE 'ERROR: AddressSanitizer|: runtime error: ' "$work/tests.log"; then
  console=1
  if [ "${#reports[@]}" -eq 0 ]; then
    ok=0
    echo "sanitize: a sanitizer report reached the console but no report file:"
    grep -hE -A3 'ERROR: AddressSanitizer|: runtime error: ' "$work/tests.log" | head -n 40
  fi
fi

echo "sanitize: tests ran in $(( t2 - t1 )) s (build $(( t1 - t0 )) s)"
words="tests: ${pass:-?} expectations met, ${fail:-?} not met, ${skip:-?} skipped;"
words+=" sanitizer reports: ${#reports[@]} (${ours} in Parley.so)"
[ $console = 0 ] || words+=", some also on the console"
if [ $ok = 1 ]; then
  echo "sanitize: OK; $words"
else
  echo "sanitize: FAILED; $words"
  exit 1
fi

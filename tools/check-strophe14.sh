#!/usr/bin/env bash
# Runs the core and delivery tests (tests/testthat/test-core.R, test-delivery.R)
# with Parley built against Debian 13's libstrophe 0.14 (tools/debian13.sh), inside
# the test host. Builds a tarball from a copy of the tree, installs it into a
# private library against 0.14, and fails unless R reports and loads 0.14. Prints
# "strophe14: N passed, N failed[, N skipped]" and exits non-zero when a test failed.
#
# Usage: tools/check-strophe14.sh [--source DIR] [--keep]   (as root, for the test host)
set -euo pipefail

prog=strophe14
# shellcheck source=tools/lib/prologue.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib/prologue.sh"
parse_options "$@"
[ "$(id -u)" = 0 ] || { echo "$prog: run as root (the test host)" >&2; exit 1; }
started=$(date +%s)
eval "$("$root/tools/debian13.sh" --quiet)"
make_work_dir
cd "$work"

R CMD build --no-manual --no-build-vignettes Parley >build.log 2>&1 ||
  { tail -n 30 build.log >&2; echo "$prog: R CMD build failed" >&2; exit 1; }
tarball=$(ls Parley_*.tar.gz)
mkdir -p lib
if ! PKG_CONFIG_PATH=$PARLEY_D13_PKG_CONFIG_PATH MAKEFLAGS=-j"$(nproc)" \
    R CMD INSTALL -l "$work/lib" "$tarball" >install.log 2>&1; then
  tail -n 30 install.log >&2; echo "$prog: install against libstrophe 0.14 failed" >&2; exit 1
fi

# What the installed package says it runs, and what R mapped: both must be 0.14
# (configure's RPATH beats the system's libstrophe that R's ldpaths puts first).
R_LIBS=$work/lib Rscript -e '
  v <- Parley:::libstrophe_version()
  maps <- unique(sub(".* ", "", grep("libstrophe", readLines("/proc/self/maps"), value = TRUE)))
  cat("version:", format(v), "\n"); cat("mapped:", maps, "\n")
  ok <- any(grepl("^0\\.14", unlist(v))) && length(maps) == 1 && grepl("libstrophe\\.so\\.0\\.14", maps)
  quit(status = if (ok) 0L else 1L)' >loaded.txt 2>&1 ||
  { cat loaded.txt >&2; echo "$prog: R did not load libstrophe 0.14" >&2; exit 1; }
sed "s/^/$prog: /" loaded.txt >&2

# The tests of the copy, with the installed package; the copy's test host too, so
# that edits to the tree during the run change nothing.
cat >run-tests.R <<'EOF'
res <- testthat::test_dir("Parley/tests/testthat", filter = "core|delivery", package = "Parley",
                          load_package = "installed", stop_on_failure = FALSE,
                          reporter = testthat::ProgressReporter$new(show_praise = FALSE))
df <- as.data.frame(res)
bad <- df$failed > 0 | df$error
for (i in which(bad)) cat(sprintf("strophe14: FAIL: %s: %s\n", df$file[i], df$test[i]))
line <- sprintf("%d passed, %d failed", sum(!bad & !df$skipped), sum(bad))
if (any(df$skipped & !bad)) line <- paste0(line, sprintf(", %d skipped", sum(df$skipped & !bad)))
writeLines(line, "summary.txt")
EOF
rc=0
R_LIBS=$work/lib NOT_CRAN=true bash Parley/tools/test-host.sh -- Rscript run-tests.R || rc=$?
[ -s summary.txt ] || { echo "$prog: the tests left no summary (exit $rc)" >&2; exit 1; }
echo "$prog: $(cat summary.txt) (libstrophe 0.14, test-core.R and test-delivery.R, $(( $(date +%s) - started )) s)"
[ "$rc" = 0 ] && grep -q ' 0 failed' summary.txt

# Runs the whole testthat suite against the installed Parley (the first
# library on R_LIBS), as R CMD check would, and prints testthat's summary line.
# Usage: Rscript run-tests.R TESTS_DIR
args <- commandArgs(trailingOnly = TRUE)
if (length(args) != 1L) stop("usage: run-tests.R TESTS_DIR")
suppressPackageStartupMessages(library(testthat))
cat("Parley from", find.package("Parley"), "\n")
res <- test_dir(args[[1]], package = "Parley", load_package = "installed",
                reporter = CheckReporter$new(), stop_on_failure = FALSE,
                stop_on_warning = FALSE)
df <- as.data.frame(res)
# The slowest files, so that a sanitizer's slow-down shows where it bites.
by_file <- sort(tapply(df$real, df$file, sum), decreasing = TRUE)
cat("seconds per test file:\n")
cat(sprintf("  %6.1f  %s\n", by_file, names(by_file)), sep = "")

# Runs the whole testthat suite against the installed Parley (the first
# library on R_LIBS), as R CMD check would, and prints testthat's summary line.
# Usage: Rscript run-tests.R TESTS_DIR [FILTER]
args <- commandArgs(trailingOnly = TRUE)
if (!length(args) %in% 1:2) stop("usage: run-tests.R TESTS_DIR [FILTER]")
filter <- if (length(args) == 2L && nzchar(args[[2]])) args[[2]] else NULL
suppressPackageStartupMessages(library(testthat))
cat("Parley from", find.package("Parley"), "\n")
res <- test_dir(args[[1]], filter = filter, package = "Parley", load_package = "installed",
                reporter = CheckReporter$new(), stop_on_failure = FALSE,
                stop_on_warning = FALSE)
df <- as.data.frame(res)
# The slowest files, so that a sanitizer's slow-down shows where it bites.
by_file <- sort(tapply(df$real, df$file, sum), decreasing = TRUE)
cat("seconds per test file:\n")
cat(sprintf("  %6.1f  %s\n", by_file, names(by_file)), sep = "")

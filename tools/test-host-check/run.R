# The test host's checks of itself with independent clients (slixmpp, Python
# sockets, curl), not Parley: its receiving client, server set-ups, fault
# servers and upload services. tools/test-host.sh --check runs this inside the
# host. Prints a summary line; exits 1 when a check failed, erred or was skipped
# (inside the host nothing has a reason to skip).
file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
here <- dirname(normalizePath(sub("^--file=", "", file_arg[1])))
suppressPackageStartupMessages(library(testthat))
started <- Sys.time()
res <- test_dir(here, load_package = "none", stop_on_failure = FALSE, stop_on_warning = FALSE,
                reporter = ProgressReporter$new(show_praise = FALSE, update_interval = Inf))
df <- as.data.frame(res)
secs <- as.numeric(Sys.time() - started, units = "secs")
failed <- df$failed > 0 | df$error
cat(sprintf(
  "test-host: client checks: %d tests, %d passed, %d failed, %d skipped (%d expectations met) in %.0f s\n",
  nrow(df), sum(!failed & !df$skipped), sum(failed), sum(df$skipped & !failed), sum(df$passed), secs
))
for (i in which(failed | df$skipped)) {
  cat(sprintf("  %s: %s: %s\n", if (failed[i]) "FAIL" else "SKIP", df$file[i], df$test[i]))
}
quit(status = if (any(failed | df$skipped)) 1L else 0L)

# Sends a message through Parley to a second account of the test host and
# prints what that account received. Run by tools/demo.sh inside the test host.
library(Parley, lib.loc = commandArgs(trailingOnly = TRUE)[1])

domain <- Sys.getenv("PARLEY_TEST_DOMAIN")
receiver <- paste0("receiver@", domain)
out <- tempfile(fileext = ".jsonl")
rec <- processx::process$new(
  Sys.getenv("PARLEY_TEST_PYTHON"),
  c("tests/testthat/fixtures/receiver.py", "--jid", receiver,
    "--password", Sys.getenv("PARLEY_TEST_RECEIVER_PASSWORD"),
    "--count", "2", "--timeout", "20", "--out", out),
  stdout = "|", stderr = "|"
)
invisible(rec$poll_io(15000))
if (!identical(rec$read_output_lines(), "READY")) {
  stop("the receiving client did not log in: ", rec$read_all_error())
}

Sys.setenv(PARLEY_JID = paste0("sender@", domain),
           PARLEY_PASSWORD = Sys.getenv("PARLEY_TEST_SENDER_PASSWORD"))
cat("Sending as", Sys.getenv("PARLEY_JID"), "to", receiver, "...\n")
send_message(receiver, c("Hello from R: the job is done \u2705",
                         sprintf("R %s, %s", getRversion(), format(Sys.time()))),
             timeout = 3, log_level = "info")

rec$wait(10000)
got <- lapply(readLines(out, encoding = "UTF-8"), jsonlite::fromJSON)
cat(receiver, "received", length(got), "message(s):\n")
for (m in got) cat(sprintf("  from %s (%s): %s\n", m$from, m$type, m$body))
if (length(got) != 2) quit(status = 1)

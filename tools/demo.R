# Sends messages through Parley to a second account of the test host, prints
# the receipt and what that account received, then shows how a failure reads.
# Run by tools/demo.sh inside the test host, from the repository root.
library(Parley, lib.loc = commandArgs(trailingOnly = TRUE)[1])
# The tests' receiving client and its helpers.
source("tests/testthat/helper-testhost.R")

texts <- c("Hello from R: the job is done \u2705",
           sprintf("R %s, %s", getRversion(), format(Sys.time())))
rec <- start_receiver(count = length(texts), timeout = 20)

Sys.setenv(PARLEY_JID = test_jid("sender"), PARLEY_PASSWORD = test_password("sender"))
cat("Sending as", Sys.getenv("PARLEY_JID"), "to", test_jid("receiver"), "...\n")
receipt <- send_message(texts, to = test_jid("receiver"))
print(receipt)

got <- receiver_messages(rec)
cat(test_jid("receiver"), "received", nrow(got), "message(s):\n")
cat(sprintf("  from %s (%s): %s\n", got$from, got$type, got$body), sep = "")

cat("\nAnd with a wrong password:\n")
tryCatch(
  send_message("never sent", to = test_jid("receiver"), password = "not the password"),
  parley_error = function(e) {
    cat(sprintf("  %s: %s\n", class(e)[1], conditionMessage(e)))
  }
)
if (!identical(got$body, texts)) quit(status = 1)

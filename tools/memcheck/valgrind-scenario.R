# Calls of send_message() for a run under valgrind on the test host: a
# successful send, a refused login, and a long call that the script interrupts
# itself, an encrypted send and a kept connection. Each prints one "scenario NAME: OUTCOME" line for the caller to
# check; return values are not relied on.
# Usage: R -d valgrind --vanilla -f valgrind-scenario.R --args LIB

lib <- commandArgs(trailingOnly = TRUE)[1]
suppressPackageStartupMessages(library(Parley, lib.loc = lib))

domain <- Sys.getenv("PARLEY_TEST_DOMAIN")
password <- Sys.getenv("PARLEY_TEST_SENDER_PASSWORD")
if (!nzchar(domain) || !nzchar(password)) stop("run this on the test host")
sender <- paste0("sender@", domain)

scenario <- function(name, expr) {
  started <- Sys.time()
  outcome <- tryCatch({
    force(expr)
    "returned"
  }, error = function(e) paste("error", class(e)[1]),
  interrupt = function(e) "interrupted")
  cat(sprintf("scenario %s: %s after %.1f s\n", name, outcome,
              as.numeric(Sys.time() - started, units = "secs")))
}

# Budgets are generous: everything runs many times slower under valgrind.
scenario("send", send_message(c("valgrind one", "valgrind two"),
                              to = paste0("receiver@", domain),
                              jid = sender, password = password, timeout = 30))

scenario("wrong-password", send_message("must not arrive", to = paste0("receiver@", domain),
                                        jid = sender, password = "not the password",
                                        timeout = 30))

# Many texts to an account that is never online keep the session busy well
# past the interrupt, which comes from a background shell a few seconds in.
system(sprintf("(sleep %s; kill -INT %d) >/dev/null 2>&1 &",
               Sys.getenv("PARLEY_VALGRIND_INTERRUPT_AFTER", "8"), Sys.getpid()))
scenario("interrupt", send_message(sprintf("text %05d", 1:20000),
                                   to = paste0("nobody@", domain),
                                   jid = sender, password = password, timeout = 120))

# The session after an interrupt must work as before.
scenario("after-interrupt", send_message("valgrind three", to = paste0("receiver@", domain),
                                         jid = sender, password = password,
                                         timeout = 30))

# An encrypted send: keys made, the phone's bundle read, a session built.
scenario("encrypted", send_message("valgrind sealed", to = paste0("phone@", domain),
                                   jid = sender, password = password, timeout = 60,
                                   encryption = "omemo"))

# A kept connection: two sends through it, one collected with its stream open,
# and one left open for R's exit to close.
scenario("connection", {
  con <- parley_connect(jid = sender, password = password, timeout = 30)
  send_message("valgrind four", to = paste0("receiver@", domain), connection = con,
               timeout = 30)
  send_message("valgrind five", to = paste0("receiver@", domain), connection = con,
               timeout = 30)
  rm(con)
  invisible(gc())
})
kept <- parley_connect(jid = sender, password = password, timeout = 30)

# Ctrl-C at any moment of a call, as a script's supervisor or an impatient user
# sends it: the call ends with R's interrupt or with its own parley_error, never
# with an error from what was cut short. PARLEY_INTERRUPT_SEED replays a run;
# the seed is printed.

test_that("a Ctrl-C at a random moment of a failing call ends it with an interrupt or its parley_error", {
  th <- skip_without_test_host()
  skip_if_not(Parley:::omemo_built(), "Parley was built without encryption")
  skip_if_not_installed("callr")
  seed <- as.integer(Sys.getenv("PARLEY_INTERRUPT_SEED", sample.int(1e6, 1)))
  cat("interrupt seed", seed, "\n")
  # In a child R: the Ctrl-Cs must not reach the test runner.
  child <- function(seed, n, jid, to, password) {
    library(Parley)
    set.seed(seed)
    pid <- Sys.getpid()
    # The receiver never published a device list: nothing to encrypt for.
    send <- function() {
      send_message("x", to = to, jid = jid, password = password, encryption = "omemo",
                   timeout = 2)
    }
    quiet <- function() suppressMessages(tryCatch(send(), parley_error = function(e) NULL))
    # The first call makes the account's device; the others take about as long.
    quiet()
    span <- stats::median(replicate(3, system.time(quiet())[["elapsed"]]))
    rows <- data.frame(delay = stats::runif(n, 0, 1.2 * span), outcome = "interrupt",
                       message = "")
    for (i in seq_len(n)) {
      kill <- NULL
      tryCatch({
        kill <- processx::process$new(
          "sh", c("-c", sprintf("sleep %.4f; kill -INT %d", rows$delay[i], pid)))
        got <- tryCatch({
          send()
          c("returned", "")
        },
        interrupt = function(e) c("interrupt", ""),
        parley_error = function(e) c(class(e)[1], ""),
        error = function(e) c(class(e)[1], conditionMessage(e)))
        rows$outcome[i] <- got[1]
        rows$message[i] <- got[2]
      }, interrupt = function(e) NULL)
      # A Ctrl-C that comes after the call is still this row's, not the next's.
      while (!is.null(kill) && tryCatch({
        kill$wait()
        kill$is_alive()
      }, interrupt = function(e) TRUE)) NULL
    }
    # Then an uninterrupted call explains itself as before.
    last <- tryCatch(send(), error = function(e) e)
    list(span = span, rows = rows, last_class = class(last),
         last_message = conditionMessage(last))
  }
  n <- 160
  res <- callr::r(child, args = list(seed = seed, n = n, jid = test_jid("sender"),
                                     to = test_jid("receiver"),
                                     password = test_password("sender")),
                  env = c(callr::rcmd_safe_env(),
                          R_USER_DATA_DIR = tempfile("parley-keys-")),
                  timeout = 60)
  rows <- res$rows
  bad <- rows[!rows$outcome %in% c("interrupt", "parley_error_encryption"), ]
  expect_identical(nrow(bad), 0L,
                   info = paste0("seed ", seed, ": ",
                                 paste(unique(paste(bad$outcome, bad$message)), collapse = "; ")))
  # Both ends were reached often: Ctrl-C came during the calls, not only after.
  expect_gt(sum(rows$outcome == "interrupt"), n / 10)
  expect_gt(sum(rows$outcome == "parley_error_encryption"), n / 10)
  expect_true("parley_error_encryption" %in% res$last_class)
  expect_match(res$last_message, "could not be encrypted", fixed = TRUE)
})

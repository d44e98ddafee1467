# Ctrl-C ends a long call of the native routine early, closes its session,
# and leaves R usable.

test_that("an interrupt ends the call early and the same R sends again", {
  th <- skip_without_test_host()
  skip_if_not_installed("callr")
  to <- test_jid("receiver")
  rec <- start_receiver(to, count = 2, timeout = 20)
  child <- callr::r_bg(function(to, jid, password) {
    library(Parley)
    start <- Sys.time()
    first <- tryCatch(
      .Call("VOVAR__sendMessage", jid, password, to, "before the interrupt", 2L, 60L,
            PACKAGE = "Parley"),
      interrupt = function(e) "interrupted"
    )
    elapsed <- as.numeric(Sys.time() - start, units = "secs")
    .Call("VOVAR__sendMessage", jid, password, to, "after the interrupt", 2L, 2L,
          PACKAGE = "Parley")
    list(first = first, elapsed = elapsed)
  }, args = list(to = to, jid = test_jid("sender"), password = th$sender_password))
  on.exit(child$kill(), add = TRUE)
  # Interrupt once the first message is known to be out.
  deadline <- Sys.time() + 10
  while (!file.exists(rec$out) || length(readLines(rec$out, warn = FALSE)) < 1) {
    if (Sys.time() > deadline) break
    Sys.sleep(0.05)
  }
  Sys.sleep(0.3)
  child$interrupt()
  child$wait(15000)
  expect_false(child$is_alive())
  res <- child$get_result()
  expect_identical(res$first, "interrupted")
  expect_lt(res$elapsed, 10)
  expect_identical(receiver_messages(rec)$body,
                   c("before the interrupt", "after the interrupt"))
})

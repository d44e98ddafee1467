# Network failures raise no R error: the call runs out its budget, returns
# NULL, delivers nothing, and says what happened only in its log lines.

send_and_log <- function(to, messages, ...) {
  log <- capture.output(
    elapsed <- system.time(res <- send_native(messages, to = to, ...))[["elapsed"]]
  )
  list(result = res, elapsed = elapsed, log = log)
}

test_that("failed sessions return NULL after the budget and deliver nothing", {
  th <- skip_without_test_host()
  to <- test_jid("receiver")
  # The test server routes between its own domains, so each of these
  # senders could reach the receiver had its login gone through.
  # Long enough to outlast the four sends below.
  rec <- start_receiver(to, count = 1, timeout = 11)
  cases <- list(
    list(name = "wrong password",
         args = list(jid = test_jid("sender"), password = "not the password"),
         log = "auth ERROR Cannot authenticate with known methods"),
    list(name = "untrusted certificate",
         args = list(jid = test_jid("sender", th$untrusted_domain),
                     password = th$sender_password),
         log = "tls ERROR No certfail handler set, canceling connection attempt"),
    list(name = "server without TLS",
         args = list(jid = test_jid("sender", th$notls_domain),
                     password = th$sender_password),
         log = "xmpp ERROR TLS is not supported, but set as mandatory for this connection"),
    list(name = "nothing listening",
         args = list(jid = test_jid("sender", th$closed_domain),
                     password = th$sender_password, log_level = "debug"),
         log = "connection failed")
  )
  for (case in cases) {
    out <- do.call(send_and_log, c(list(to, paste("must not arrive:", case$name),
                                        timeout = 2), case$args))
    expect_null(out$result)
    # system.time() may round a hair under the budget.
    expect_gte(out$elapsed, 2 - 0.01)
    expect_lt(out$elapsed, 3)
    expect_true(any(grepl(case$log, out$log, fixed = TRUE)),
                label = paste(case$name, "log shows", case$log))
  }
  expect_identical(nrow(receiver_messages(rec)), 0L)
})

test_that("a server without TLS is never sent a login", {
  th <- skip_without_test_host()
  log <- capture.output(
    send_native("never", domain = th$notls_domain, to = test_jid("receiver"),
                   log_level = "debug")
  )
  sent <- grep("SENT:", log, value = TRUE, fixed = TRUE)
  # The stream was opened, so the server was reached...
  expect_true(any(grepl("<stream:stream", sent, fixed = TRUE)))
  expect_true(any(grepl("RECV: <features", log, fixed = TRUE)))
  # ...but nothing of the login went out.
  expect_false(any(grepl("<auth|<response|jabber:iq:auth", sent)))
  expect_false(any(grepl(th$sender_password, log, fixed = TRUE)))
})

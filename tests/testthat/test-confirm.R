# send_message() on the test host: it returns once the server has confirmed
# the messages, with a receipt, and fails with a classed error that says why.

send_confirmed <- function(messages, to = test_jid("receiver"), timeout = 10, ...) {
  send_message(messages, to = to, jid = test_jid("sender"), password = test_password("sender"),
               timeout = timeout, ...)
}

test_that("every text reaches every recipient in order, confirmed in well under a second", {
  skip_without_test_host()
  texts <- c("first <b>&amp;</b> \"q\" 'a'", "caf\u00e9 \u4e2d \U0001F600",
             "tab\tand\nnewline", "", "last")
  to <- c(test_jid("receiver"), test_jid("other"))
  rx <- list(start_receiver(to[1], count = length(texts) + 1, timeout = 4),
             start_receiver(to[2], password = test_password("other"),
                            count = length(texts) + 1, timeout = 4))
  out <- capture_both(send_confirmed(texts, to = to))
  receipt <- out$value
  expect_s3_class(receipt, "parley_receipt")
  expect_lt(out$elapsed, 1)
  expect_identical(out$stdout, character())
  expect_identical(out$stderr, character())
  expect_identical(out$messages, character())
  expect_identical(receipt$to, rep(to, each = length(texts)))
  expect_identical(receipt$index, rep(seq_along(texts), 2))
  expect_identical(receipt$status, rep("accepted", 2 * length(texts)))
  expect_true(all(is.na(receipt$error)))
  expect_false(anyDuplicated(receipt$id) > 0)
  expect_identical(attr(receipt, "domain"), test_host()$domain)
  expect_match(format(receipt), "^10 messages to receiver@.*, other@.* accepted by localhost in 0\\.[0-9]{2} s$")
  for (r in rx) expect_delivered(receiver_messages(r), texts)
})

test_that("a carriage return is written as a character reference", {
  skip_without_test_host()
  rec <- start_receiver(count = 1, timeout = 4)
  out <- capture_both(send_confirmed("carriage\rreturn and\r\nCRLF", log_level = "debug"))
  expect_identical(out$value$status, "accepted")
  expect_match(paste(out$messages, collapse = "\n"),
               "<body>carriage&#13;return and&#13;\nCRLF</body>", fixed = TRUE)
  # Prosody 0.12 forwards it as a raw CR, which the receiver's XML parser
  # reads as a line feed: the server's doing, not ours.
  expect_identical(receiver_messages(rec)$body, "carriage\nreturn and\nCRLF")
})

test_that("a factor and a coloured error message arrive as plain text", {
  skip_without_test_host()
  coloured <- "\033[1m\033[31mError\033[39m\033[22m in `fit()`: \033[33mno data\033[39m"
  rec <- start_receiver(count = 4, timeout = 4)
  receipts <- list(send_confirmed(factor(c("level b", "level a")), timeout = 5),
                   send_confirmed(42.5, timeout = 5), send_confirmed(coloured, timeout = 5))
  expect_identical(unlist(lapply(receipts, `[[`, "status")), rep("accepted", 4))
  expect_identical(receiver_messages(rec)$body,
                   c("level b", "level a", "42.5", "Error in `fit()`: no data"))
})

test_that("fractional budgets are kept, not cut to whole seconds", {
  th <- skip_without_test_host()
  rec <- start_receiver(count = 1, timeout = 4)
  # Half a second is plenty for a login and a round trip here.
  expect_identical(send_confirmed("half a second", timeout = 0.5)$status, "accepted")
  expect_identical(receiver_messages(rec)$body, "half a second")
  for (budget in c(0.6, 1.4)) {
    out <- capture_both(send_message("never", to = test_jid("receiver"), jid = test_jid("sender", th$silent_domain),
                                     password = th$sender_password, timeout = budget))
    expect_s3_class(out$value, "parley_error_timeout")
    expect_gte(out$elapsed, budget)
    expect_lt(out$elapsed, budget + 0.5)
  }
})

test_that("log lines go to standard error as messages, masked, and can be silenced", {
  th <- skip_without_test_host()
  out <- capture_both(send_confirmed("with a log", log_level = "debug",
                                     to = test_jid("nobody")))
  expect_s3_class(out$value, "parley_error_rejected")
  expect_identical(out$stdout, character())
  log <- paste(out$messages, collapse = "\n")
  expect_match(log, "conn DEBUG SENT: <message [^>]*id=\"parley-")
  expect_match(log, "SENT: <auth [^>]*>\\[masked\\]</auth>")
  expect_false(grepl(th$sender_password, log, fixed = TRUE))
  expect_false(grepl(jsonlite::base64_enc(charToRaw(th$sender_password)), log, fixed = TRUE))
  quiet <- capture_both(suppressMessages(
    tryCatch(send_confirmed("quiet", log_level = "debug", to = test_jid("nobody")),
             parley_error = function(e) "failed")
  ))
  expect_identical(quiet$value, "failed")
  expect_identical(quiet$stderr, character())
  expect_identical(quiet$stdout, character())
})

test_that("failures are classed errors that say why, quickly, delivering nothing", {
  th <- skip_without_test_host()
  rec <- start_receiver(count = 1, timeout = 8)
  big <- strrep("x", 300 * 1024)
  sender <- function(domain = th$domain) test_jid("sender", domain)
  cases <- list(
    list(name = "wrong password", jid = sender(), password = "not the password",
         class = "parley_error_auth", msg = "refused the password of sender@localhost \\(not-authorized\\)"),
    list(name = "no TLS", jid = sender(th$notls_domain),
         class = "parley_error_tls", msg = "offers no TLS"),
    list(name = "untrusted certificate", jid = sender(th$untrusted_domain),
         class = "parley_error_tls", msg = "unable to get local issuer certificate"),
    list(name = "expired certificate", jid = sender(th$expired_domain),
         class = "parley_error_tls", msg = "certificate has expired"),
    list(name = "wrong host name", jid = sender(th$wronghost_domain),
         class = "parley_error_tls", msg = "hostname mismatch"),
    list(name = "nothing listening", jid = sender(th$closed_domain),
         class = "parley_error_connect", msg = "closed.test.*port 5222: Connection refused"),
    list(name = "unknown domain", jid = sender("nowhere.test"),
         class = "parley_error_resolve", msg = "nowhere.test"),
    list(name = "unknown recipient", jid = sender(), to = test_jid("nobody"),
         class = "parley_error_rejected", msg = "nobody@localhost \\(service-unavailable\\)"),
    list(name = "malformed recipient", jid = sender(), to = "receiver@local host",
         class = "parley_error_jid", msg = "`to`"),
    list(name = "oversized text", jid = sender(), to = test_jid("nobody"),
         messages = c("small", big, "after"),
         class = "parley_error_stream", msg = "policy-violation")
  )
  for (case in cases) {
    out <- capture_both(send_message(
      case$messages %||% paste("must not arrive:", case$name), to = case$to %||% test_jid("receiver"),
      jid = case$jid, password = case$password %||% th$sender_password, timeout = 5
    ))
    err <- out$value
    expect_s3_class(err, case$class)
    expect_s3_class(err, "parley_error")
    expect_match(conditionMessage(err), case$msg, info = case$name)
    # Quiet: the session's lines are in the condition, not on the console.
    expect_identical(out$stderr, character())
    expect_false(grepl(th$sender_password, conditionMessage(err), fixed = TRUE))
    expect_lt(out$elapsed, 2)
    expect_identical(out$stdout, character())
    if (case$class != "parley_error_jid") {
      expect_s3_class(err$receipt, "parley_receipt")
      expect_false(any(err$receipt$status == "accepted" & err$receipt$index > 1))
    }
  }
  # The oversized text: the small one before it was refused on its own, the
  # server's stream error answered the big one, and nothing after it was sent.
  last <- out$value$receipt
  expect_identical(last$status, c("rejected", "rejected", "not sent"))
  expect_identical(last$error[1:2], c("service-unavailable", "policy-violation: XML stanza is too big"))
  expect_identical(out$value$index, 2L)
  expect_match(conditionMessage(out$value), "It answered text 2 to nobody@localhost, of 307,", fixed = TRUE)
  expect_identical(nrow(receiver_messages(rec)), 0L)
})

test_that("the first accepted text of an oversized batch counts as accepted", {
  skip_without_test_host()
  rec <- start_receiver(count = 2, timeout = 5)
  err <- expect_error(send_confirmed(c("before", strrep("y", 300 * 1024), "after"), timeout = 5),
                      class = "parley_error_stream")
  expect_identical(err$receipt$status, c("accepted", "rejected", "not sent"))
  expect_match(conditionMessage(err), "1 of 3 messages were accepted before", fixed = TRUE)
  expect_identical(receiver_messages(rec)$body, "before")
})

test_that("a server that accepts and says nothing: a timeout at the budget", {
  th <- skip_without_test_host()
  out <- capture_both(send_message("never", to = test_jid("receiver"),
                                   jid = test_jid("sender", th$silent_domain),
                                   password = th$sender_password, timeout = 2))
  expect_s3_class(out$value, "parley_error_timeout")
  expect_match(conditionMessage(out$value), "within 2 s", fixed = TRUE)
  expect_gte(out$elapsed, 2)
  expect_lt(out$elapsed, 2.5)
  expect_identical(out$value$receipt$status, "not sent")
})

test_that("a reset after the first message fails, never claiming the lost ones", {
  th <- skip_without_test_host()
  domain <- th$reset_domain
  rec <- start_receiver(test_jid("receiver", domain), count = 3, timeout = 5)
  out <- capture_both(send_message(c("one", "two", "three"), to = test_jid("receiver", domain),
                                   jid = test_jid("sender", domain),
                                   password = th$sender_password, timeout = 5))
  err <- out$value
  expect_s3_class(err, "parley_error_stream")
  expect_lt(out$elapsed, 2)
  got <- receiver_messages(rec)
  expect_identical(got$body, "one")
  expect_false(any(err$receipt$status[2:3] == "accepted"))
})

test_that("`server` reaches a server whose domain has no SRV record and no address", {
  th <- skip_without_test_host()
  jid <- test_jid("sender", th$nodns_domain)
  expect_error(send_message("x", to = test_jid("receiver"), jid = jid, password = th$sender_password,
                            timeout = 3), class = "parley_error_resolve")
  rec <- start_receiver(count = 3, timeout = 5)
  for (server in c("127.0.0.1:5222", "localhost", "[::1]:5222")) {
    receipt <- send_message(paste("via", server), to = test_jid("receiver"), jid = jid,
                            password = th$sender_password, timeout = 3, server = server)
    expect_identical(receipt$status, "accepted", label = server)
  }
  expect_identical(receiver_messages(rec)$body,
                   c("via 127.0.0.1:5222", "via localhost", "via [::1]:5222"))
  # The certificate is still checked against the JID's domain, not the server's name.
  err <- expect_error(send_message("x", to = test_jid("receiver"),
                                   jid = test_jid("sender", th$untrusted_domain),
                                   password = th$sender_password, timeout = 3,
                                   server = "localhost"),
                      class = "parley_error_tls")
  expect_match(conditionMessage(err), "untrusted.test", fixed = TRUE)
})

test_that("the stream's close goes with the last ping, and the call returns on its reply", {
  skip_without_test_host()
  rec <- start_receiver(count = 1, timeout = 4)
  mark <- server_log_mark()
  out <- capture_both(send_confirmed("one flight", log_level = "debug"))
  expect_identical(out$value$status, "accepted")
  log <- unlist(strsplit(out$messages, "\n", fixed = TRUE))
  ping <- grep("SENT: <iq [^>]*id=\"parley-[0-9a-f]+-p1\"", log)
  close <- grep("SENT: </stream:stream>", log, fixed = TRUE)
  reply <- grep("RECV: <iq [^>]*id=\"parley-[0-9a-f]+-p1\"", log)
  expect_length(close, 1)
  expect_length(reply, 1)
  # Sent before the reply came: the server had both in one flight.
  expect_true(ping < close && close < reply)
  # The server saw a clean close.
  Sys.sleep(0.2)
  expect_true(any(grepl("Received </stream:stream>", server_log_since(mark), fixed = TRUE)))
  expect_identical(receiver_messages(rec)$body, "one flight")
})

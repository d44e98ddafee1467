# Delivery, judged by what an independent client logged in as the recipient
# received.

texts <- c(
  "plain ascii",
  "markup <b>bold</b> & \"quotes\" 'apostrophes' &amp; ]]> <![CDATA[x]]>",
  "caf\u00e9 \u00df \u4e2d\u6587 \u0440\u0443\u0441",
  "emoji \U0001F600\U0001F680 and a flag \U0001F1E9\U0001F1EA",
  "",
  "tab\tand\nnewline",
  "%d %s %n 100%"
)

test_that("every text arrives in order, once, byte for byte, as chat", {
  skip_without_test_host()
  # One more than expected, so that a duplicate would be seen.
  rec <- start_receiver(count = length(texts) + 1, timeout = 8)
  # An empty vector sends nothing: its call comes first, so any stray
  # message would arrive before the real ones.
  send_native(character())
  send_native(texts)
  expect_delivered(receiver_messages(rec), texts)
})

test_that("a recipient and a sender found only through SRV work too", {
  th <- skip_without_test_host()
  domain <- th$srv_domain
  rec <- start_receiver(test_jid("receiver", domain), count = 2, timeout = 8)
  send_native(c("via SRV", "\u00e9 & <ok>"), domain = domain)
  expect_delivered(receiver_messages(rec), c("via SRV", "\u00e9 & <ok>"),
                   from = test_jid("sender", domain))
})

test_that("a burst of 1000 texts under a one-second budget all arrive", {
  skip_without_test_host()
  burst <- sprintf("burst %04d <&> \u00e9", 1:1000)
  rec <- start_receiver(count = length(burst), timeout = 15)
  elapsed <- system.time(
    send_native(burst, timeout = 1)
  )[["elapsed"]]
  expect_delivered(receiver_messages(rec), burst)
  # The queue is drained by a clean close, bounded well under the library's
  # 2 s forced disconnect.
  expect_lt(elapsed, 2.5)
})

test_that("a burst bigger than the budget: what was written arrives, in order", {
  skip_without_test_host()
  # About 8 MB: more than this server reads in the second the call is given.
  # Texts are handed over as the queue drains, so the rest is never sent; what
  # was written (logged as SENT) must all arrive.
  bulk <- sprintf("bulk %03d %s", 1:500, strrep("x", 16000))
  rec <- start_receiver(count = length(bulk), timeout = 6)
  elapsed <- system.time(
    log <- capture.output(send_native(bulk, timeout = 1, log_level = "debug"))
  )[["elapsed"]]
  got <- receiver_messages(rec)
  written <- sum(grepl("^conn DEBUG SENT: <message ", log))
  expect_gt(written, 0)
  expect_identical(nrow(got), written)
  expect_identical(got$body, bulk[seq_len(written)])
  expect_lt(elapsed, 2)
})

test_that("a small burst is not held back by Nagle's algorithm", {
  skip_without_test_host()
  burst <- sprintf("quick %02d", 1:20)
  rec <- start_receiver(count = length(burst), timeout = 8)
  send_native(burst)
  got <- expect_delivered(receiver_messages(rec), burst)
  # With Nagle on, each write after the first waits for a delayed ACK: about
  # 40 ms or more from the first to the last.
  expect_lt(diff(range(got$ts)), 0.025)
})

test_that("the call runs out its budget and returns NULL", {
  skip_without_test_host()
  rec <- start_receiver(count = 1, timeout = 8)
  elapsed <- system.time(
    res <- send_native("budget")
  )[["elapsed"]]
  expect_null(res)
  expect_gte(elapsed, 2)
  expect_lt(elapsed, 2.5)
  expect_identical(receiver_messages(rec)$body, "budget")
})

# Stream management on a kept connection: the server's count confirms each
# send, and a stream that dies under the texts is taken back where the server
# allows, so that every text arrives exactly once.

# A fault server of the project's own (tools/fault-server.py) in front of the
# row's server, on an address of its own: "host:port" for `server`.
start_relay <- function(kind, arg, n) {
  th <- test_host()
  script <- testthat::test_path("..", "..", "tools", "fault-server.py")
  if (!file.exists(script)) testthat::skip("tools/fault-server.py is not beside the tests")
  certs <- dirname(th$ca_file)
  ej <- identical(test_server(), "ejabberd")
  cert <- file.path(certs, if (ej) "ejabberd" else "server")
  upstream <- if (ej) paste0(th$address, ":5222") else "127.0.0.1:5222"
  address <- sprintf("127.0.%d.%d", if (ej) 91 else 90, n)
  ready <- tempfile("relay-ready")
  p <- processx::process$new(
    th$python,
    c(script, "--upstream", upstream, "--cert", paste0(cert, ".pem"),
      "--key", paste0(cert, ".key"), "--ca", th$ca_file, "--log", tempfile("relay-log"),
      "--ready", ready, paste(kind, kind, address, 5222, arg, sep = ",")),
    stdout = "|", stderr = "|", cleanup = TRUE)
  deadline <- Sys.time() + 10
  while (!file.exists(ready) && p$is_alive() && Sys.time() < deadline) Sys.sleep(0.05)
  if (!file.exists(ready)) stop("the relay did not start: ", p$read_all_error(), call. = FALSE)
  list(process = p, server = paste0(address, ":5222"))
}

# What the receiver got so far, a moment after the last send was confirmed: a
# text sent twice went before the confirmation, so it has arrived by then.
received_now <- function(rec, grace = 1) {
  Sys.sleep(grace)
  rec$process$kill()
  read_received(rec$out)
}

test_on_servers("faults under a kept connection: every text arrives exactly once", {
  th <- skip_without_test_host()
  skip_on_server("prosody13", "its test host config loads no stream management")
  # Each relay breaks the stream in its own way, once per connection or per idle
  # second: right behind each text (the server has it, its ack never comes back),
  # by a reset while idle, or by carrying nothing more while idle.
  cases <- list(
    list(kind = "reset", arg = 1, pause = 0, timeout = 3),
    list(kind = "idlecut", arg = 1, pause = 1.5, timeout = 3),
    list(kind = "idlehush", arg = 1, pause = 1.5, timeout = 3)
  )
  for (i in seq_along(cases)) {
    case <- cases[[i]]
    relay <- start_relay(case$kind, case$arg, i)
    texts <- c("one", "two", "three", "four")
    # One more than sent: a text that came twice would be read, not cut off.
    rec <- start_receiver(count = length(texts) + 1, timeout = 3 * (case$pause + case$timeout) + 2)
    con <- parley_connect(jid = test_jid("sender"), password = th$sender_password,
                          server = relay$server, timeout = 3)
    statuses <- character()
    for (batch in list("one", "two", c("three", "four"))) {
      Sys.sleep(case$pause)
      r <- send_message(batch, to = test_jid("receiver"), connection = con,
                        timeout = case$timeout)
      statuses <- c(statuses, r$status)
    }
    expect_identical(statuses, rep("accepted", 4), label = case$kind)
    got <- received_now(rec)
    expect_delivered(got, texts)
    # The stream was taken back, not bound anew: one full address throughout.
    expect_length(unique(got$from), 1L)
    expect_match(format(con), "4 messages sent$")
    parley_disconnect(con)
    relay$process$kill()
  }
})

test_on_servers("a server restarted under a kept connection: a new login, each text once", {
  th <- skip_without_test_host()
  skip_on_server(c("prosody", "prosody13"),
                 "the test host's Prosody processes are not restarted (ejabberd's row is the case)")
  con <- parley_connect(jid = test_jid("sender"), password = th$sender_password, timeout = 3)
  on.exit(parley_disconnect(con))
  first <- send_message("before", to = test_jid("receiver"), connection = con)
  expect_identical(system2(th$ctl, "stop"), 0L)
  expect_identical(system2(th$ctl, "start"), 0L)
  # The session the stream had is gone with the server: it cannot be resumed.
  rec <- start_receiver(count = 4, timeout = 9)
  second <- send_message(c("after", "and after"), to = test_jid("receiver"), connection = con,
                         timeout = 5)
  expect_identical(c(first$status, second$status), rep("accepted", 3))
  got <- received_now(rec)
  # The first was stored for the receiver while it was away, and comes first.
  expect_identical(got$body, c("before", "after", "and after"))
})

test_on_servers("a send on a kept connection is confirmed by the server's count, in one round trip", {
  th <- skip_without_test_host()
  # The test host's Prosody 13 loads no stream management: pings, as before.
  by_count <- !identical(test_server(), "prosody13")
  rec <- start_receiver(count = 3, timeout = 6)
  con <- parley_connect(jid = test_jid("sender"), password = th$sender_password, timeout = 3)
  on.exit(parley_disconnect(con))
  sent_log <- function(texts) {
    lines <- character()
    r <- withCallingHandlers(
      send_message(texts, to = test_jid("receiver"), connection = con, log_level = "debug"),
      parley_log = function(m) {
        lines <<- c(lines, strsplit(conditionMessage(m), "\n", fixed = TRUE)[[1]])
        invokeRestart("muffleMessage")
      })
    list(status = r$status, log = lines)
  }
  first <- sent_log(c("a", "b"))
  second <- sent_log("c")
  expect_identical(c(first$status, second$status), rep("accepted", 3))
  for (log in list(first$log, second$log)) {
    pings <- sum(grepl("SENT: <iq", log, fixed = TRUE) & grepl("urn:xmpp:ping", log, fixed = TRUE))
    requests <- sum(grepl("SENT: <r xmlns='urn:xmpp:sm:3'/>", log, fixed = TRUE))
    if (by_count) {
      # No ping before the texts nor behind them: one ack request, one answer.
      expect_identical(c(pings, requests), c(0L, 1L))
      expect_true(any(grepl("RECV: <a ", log, fixed = TRUE)))
    } else {
      # The stream's check and the confirmation.
      expect_identical(c(pings, requests), c(2L, 0L))
    }
  }
  expect_delivered(received_now(rec), c("a", "b", "c"))
})

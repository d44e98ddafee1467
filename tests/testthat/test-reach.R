# Reaching the server as it is published: Direct TLS (XEP-0368) through its
# _xmpps-client record or `server = "xmpps://..."`, both services' SRV records
# merged and drawn by weight (RFC 2782), and the next address when one accepts
# the connection but never lets the login through.

# The order in which records are tried, as positions in `records` (a data
# frame of port, priority, weight, direct), for one seed.
srv_order <- function(records, seed) {
  core("srv_order", as.integer(records$port), as.integer(records$priority),
       as.integer(records$weight), as.logical(records$direct), as.numeric(seed))
}
records <- function(...) {
  rows <- list(...)
  data.frame(port = vapply(rows, `[[`, 1, 1), priority = vapply(rows, `[[`, 1, 2),
             weight = vapply(rows, `[[`, 1, 3), direct = vapply(rows, `[[`, TRUE, 4))
}
# Each row's first pick over `n` seeds, as shares of the draws.
first_picks <- function(recs, n = 4000) {
  firsts <- vapply(seq_len(n), function(seed) srv_order(recs, seed)[1], 1L)
  tabulate(firsts, nrow(recs)) / n
}

test_that("both services' records merge by priority, Direct TLS first at equal priority", {
  cases <- list(
    list(name = "equal priority: Direct TLS first, whatever the answers' order",
         recs = records(list(5222, 0, 0, FALSE), list(5223, 0, 0, TRUE)), order = c(2L, 1L)),
    list(name = "a lower priority number first, even without Direct TLS",
         recs = records(list(5223, 10, 0, TRUE), list(5222, 5, 0, FALSE)), order = c(2L, 1L)),
    list(name = "priorities interleaved across the services",
         recs = records(list(5222, 20, 0, FALSE), list(443, 10, 0, TRUE),
                        list(5222, 10, 0, FALSE), list(5223, 20, 0, TRUE),
                        list(5222, 0, 0, FALSE)),
         order = c(5L, 2L, 3L, 4L, 1L)),
    list(name = "port 0 leads nowhere",
         recs = records(list(0, 0, 0, TRUE), list(5222, 0, 0, FALSE)), order = 2L),
    list(name = "weight 0 alike: the answer's order",
         recs = records(list(5222, 0, 0, FALSE), list(5223, 0, 0, FALSE), list(5224, 0, 0, FALSE)),
         order = 1:3),
    list(name = "no records", recs = records(), order = integer())
  )
  for (case in cases) {
    for (seed in 1:25) {
      expect_identical(srv_order(case$recs, seed), case$order,
                       label = paste(case$name, "seed", seed))
    }
  }
})

test_that("within a priority the order is RFC 2782's weighted random choice", {
  # Shares of the first pick: (weight + 1 for the first) / (sum + 1), the
  # draw being uniform over 0 to the sum.
  recs <- records(list(5222, 0, 10, FALSE), list(5223, 0, 30, FALSE), list(5224, 0, 60, FALSE))
  expect_lt(max(abs(first_picks(recs) - c(11, 30, 60) / 101)), 0.03)
  # Every draw tries each record once; after the heaviest, the rest by weight.
  orders <- lapply(1:2000, function(seed) srv_order(recs, seed))
  expect_true(all(vapply(orders, function(o) identical(sort(o), 1:3), TRUE)))
  after_heaviest <- vapply(Filter(function(o) o[1] == 3L, orders), `[`, 1L, 2)
  expect_lt(abs(mean(after_heaviest == 2L) - 30 / 41), 0.06)

  # Weight 0 is placed first and drawn only when the draw is 0.
  zero_first <- first_picks(records(list(5222, 0, 0, FALSE), list(5223, 0, 10, FALSE)))
  expect_lt(max(abs(zero_first - c(1, 10) / 11)), 0.03)

  # Weights choose within their group only: Direct TLS, then STARTTLS, then
  # the next priority, however heavy.
  mixed <- records(list(5222, 0, 1000, FALSE), list(5223, 0, 1, TRUE), list(5224, 1, 5000, TRUE),
                   list(5225, 0, 3, TRUE))
  for (seed in 1:300) {
    o <- srv_order(mixed, seed)
    expect_true(setequal(o[1:2], c(2L, 4L)) && identical(o[3:4], c(1L, 3L)),
                label = paste("seed", seed))
  }
  # The draw is the seed's: the same seed, the same order; others vary it.
  expect_identical(srv_order(recs, 7), srv_order(recs, 7))
  expect_gt(length(unique(orders)), 3)
})

test_that("Direct TLS delivers through the SRV record and through xmpps://", {
  th <- skip_without_test_host()
  budget <- 3
  port <- th$direct_tls_port
  rows <- list(
    list(path = "SRV _xmpps-client", domain = th$directtls_domain, server = NULL),
    list(path = "xmpps://127.0.0.1", domain = th$domain,
         server = sprintf("xmpps://127.0.0.1:%d", port)),
    list(path = "xmpps://[::1]", domain = th$domain, server = sprintf("xmpps://[::1]:%d", port))
  )
  # Without a port, 5223 is meant: only where the test host listens there.
  if (identical(port, 5223L)) {
    rows <- c(rows, list(list(path = "xmpps://localhost", domain = th$domain,
                              server = "XMPPS://localhost")))
  }
  domains <- unique(vapply(rows, `[[`, "", "domain"))
  # One receiver per domain; the native routine sends through SRV too.
  receivers <- lapply(domains, function(d) {
    n <- sum(vapply(rows, function(r) r$domain == d, TRUE)) + (d == th$directtls_domain)
    start_receiver(jid = test_jid("receiver", d), count = n, timeout = 15,
                   server = "127.0.0.1:5222")
  })
  names(receivers) <- domains
  for (row in rows) {
    started <- Sys.time()
    receipt <- send_message(row$path, to = test_jid("receiver", row$domain),
                            jid = test_jid("sender", row$domain),
                            password = test_password("sender"), timeout = budget,
                            server = row$server)
    expect_identical(receipt$status, "accepted", label = row$path)
    expect_lt(as.numeric(Sys.time() - started, units = "secs"), budget)
  }
  expect_null(send_native("native over Direct TLS", timeout = 2, domain = th$directtls_domain))
  for (d in domains) {
    bodies <- vapply(Filter(function(r) r$domain == d, rows), `[[`, "", "path")
    if (d == th$directtls_domain) bodies <- c(bodies, "native over Direct TLS")
    expect_delivered(receiver_messages(receivers[[d]]), bodies,
                     from = test_jid("sender", d))
  }
})

test_that("a certificate is refused over Direct TLS as over STARTTLS, and no other address is tried", {
  th <- skip_without_test_host()
  port <- th$direct_tls_port
  attempt <- function(domain, server) {
    started <- Sys.time()
    e <- tryCatch(send_message("never", to = test_jid("receiver", domain),
                               jid = test_jid("sender", domain),
                               password = test_password("sender"), timeout = 3,
                               server = server),
                  error = function(e) e)
    e$elapsed <- as.numeric(Sys.time() - started, units = "secs")
    e
  }
  # direct: a Direct TLS path to the domain; starttls: the domain over STARTTLS.
  # localhost resolves to two addresses: a refused certificate at the first
  # one must end the call.
  rows <- list(
    list(name = "untrusted CA, xmpps://localhost", domain = th$untrusted_domain,
         direct = sprintf("xmpps://localhost:%d", port), starttls = NULL),
    list(name = "another name, xmpps://127.0.0.1", domain = th$wronghost_domain,
         direct = sprintf("xmpps://127.0.0.1:%d", port), starttls = NULL),
    list(name = "untrusted CA, through SRV", domain = th$dtrogue_domain, direct = NULL,
         starttls = list(domain = th$untrusted_domain))
  )
  for (row in rows) {
    direct <- attempt(row$domain, row$direct)
    starttls <- attempt(row$starttls$domain %||% row$domain, NULL)
    for (e in list(direct, starttls)) {
      expect_s3_class(e, "parley_error_tls")
      expect_identical(e$detail, "certificate", label = row$name)
      expect_identical(e$receipt$status, "not sent", label = row$name)
      expect_length(e$tried, 1)
      expect_lt(e$elapsed, 1)
    }
    expect_match(direct$host, "(Direct TLS)", fixed = TRUE, label = row$name)
    expect_true(nzchar(direct$condition), label = row$name)
    expect_identical(direct$condition, starttls$condition, label = row$name)
  }
})

test_that("a STARTTLS connection to a Direct TLS port is told to try xmpps://", {
  th <- skip_without_test_host()
  port <- th$direct_tls_port
  rows <- list(
    list(server = sprintf("127.0.0.1:%d", port), class = "parley_error_stream",
         detail = "reset_before_stream", hint = sprintf("xmpps://127.0.0.1:%d", port)),
    list(server = sprintf("[::1]:%d", port), class = "parley_error_stream",
         detail = "reset_before_stream", hint = sprintf("xmpps://[::1]:%d", port)),
    # Closed after the stream opened (at the TLS handshake), or never open:
    # no hint.
    list(domain = th$tlsclose_domain, class = "parley_error_tls", detail = "tls_handshake"),
    list(domain = th$closed_domain, class = "parley_error_connect", detail = "refused")
  )
  for (row in rows) {
    domain <- row$domain %||% th$domain
    label <- row$server %||% domain
    e <- tryCatch(send_message("never", to = test_jid("receiver", domain),
                               jid = test_jid("sender", domain),
                               password = test_password("sender"), timeout = 2,
                               server = row$server),
                  error = function(e) e)
    expect_s3_class(e, row$class)
    expect_identical(e$detail, row$detail, label = label)
    if (is.null(row$hint)) {
      expect_false(grepl("xmpps://", conditionMessage(e), fixed = TRUE), label = label)
    } else {
      expect_match(conditionMessage(e), paste0('server = "', row$hint, '"'), fixed = TRUE,
                   label = label)
    }
  }
  out <- capture_both(parley_sitrep(jid = test_jid("sender"), password = test_password("sender"),
                                     timeout = 2, server = sprintf("127.0.0.1:%d", port)))
  expect_false(out$value$ok)
  hint <- sprintf('server = "xmpps://127.0.0.1:%d"', port)
  expect_match(out$value$problems$fix, hint, fixed = TRUE, all = FALSE)
  expect_match(paste(c(out$stdout, out$stderr), collapse = "\n"), hint, fixed = TRUE)
})

test_on_servers("a port that expects the other way into TLS is named, with no stale errno", {
  th <- skip_without_test_host()
  address <- if (is.null(th$address)) "127.0.0.1" else th$address
  direct <- sprintf("%s:%d", address, th$direct_tls_port)
  starttls <- sprintf("%s:5222", address)
  to_direct <- sprintf('server = "xmpps://%s"', direct)
  to_starttls <- sprintf('server = "%s"', starttls)
  rows <- list(
    list(server = direct, class = "parley_error_stream", detail = "reset_before_stream",
         text = "Connection reset by peer", hint = to_direct, not = to_starttls),
    # The server answers a ClientHello with its XML.
    list(server = paste0("xmpps://", starttls), class = "parley_error_tls", detail = "not_tls",
         text = "wrong version number", hint = to_starttls, not = to_direct)
  )
  for (row in rows) {
    e <- tryCatch(send_message("never", to = test_jid("receiver"), jid = test_jid("sender"),
                               password = test_password("sender"), timeout = 2,
                               server = row$server),
                  error = function(e) e)
    expect_s3_class(e, row$class)
    expect_identical(e$detail, row$detail, label = row$server)
    expect_identical(e$text, row$text, label = row$server)
    msg <- conditionMessage(e)
    expect_match(msg, row$hint, fixed = TRUE, label = row$server)
    expect_false(grepl(row$not, msg, fixed = TRUE), label = row$server)
    # What the library hands over for a failed handshake: OpenSSL's code 1,
    # or its own abort.
    expect_false(grepl("Operation not permitted|Software caused connection abort", msg),
                 label = row$server)
    # parley_sitrep() gives the same way out.
    capture.output(s <- parley_sitrep(jid = test_jid("sender"), password = test_password("sender"),
                                      timeout = 2, server = row$server))
    expect_true(any(grepl(row$hint, s$problems$fix, fixed = TRUE)), label = row$server)
  }
})

test_that("a failed TLS handshake shows a system error only where there was one", {
  th <- skip_without_test_host()
  # Accepts, reads the ClientHello, and resets the connection (RST).
  listener <- processx::process$new(th$python, c("-c", paste(sep = "\n",
    "import socket, struct, sys",
    "s = socket.socket()",
    "s.bind(('127.0.0.1', 0))",
    "s.listen()",
    "print(s.getsockname()[1], flush=True)",
    "while True:",
    "    c, _ = s.accept()",
    "    c.recv(4096)",
    "    c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack('ii', 1, 0))",
    "    c.close()")), stdout = "|")
  on.exit(listener$kill(), add = TRUE)
  # Python may take seconds to start on a loaded machine.
  port <- integer()
  started <- Sys.time()
  while (!length(port) && listener$is_alive() && Sys.time() - started < 30) {
    listener$poll_io(1000)
    port <- as.integer(listener$read_output_lines())
  }
  expect_length(port, 1L)
  rows <- list(
    list(name = "reset during the handshake", server = sprintf("xmpps://127.0.0.1:%d", port),
         domain = th$domain, text = "Connection reset by peer"),
    # A clean close (FIN) after <proceed/>: no system error, only OpenSSL's words.
    list(name = "closed during the handshake", server = NULL, domain = th$tlsclose_domain,
         text = NULL)
  )
  for (row in rows) {
    e <- tryCatch(send_message("never", to = test_jid("receiver", row$domain),
                               jid = test_jid("sender", row$domain),
                               password = test_password("sender"), timeout = 2,
                               server = row$server),
                  error = function(e) e)
    expect_s3_class(e, "parley_error_tls")
    expect_identical(e$detail, "tls_handshake", label = row$name)
    if (!is.null(row$text)) expect_identical(e$text, row$text, label = row$name)
    expect_false(e$text %in% c("Operation not permitted", "Software caused connection abort",
                               "Input/output error"), label = row$name)
    expect_false(grepl("STARTTLS", conditionMessage(e), fixed = TRUE), label = row$name)
  }
})

test_that("a login that is slow at the first address goes on beside the next, and is kept", {
  th <- skip_without_test_host()
  budget <- 4
  domain <- th$slowlogin_domain
  rec <- start_receiver(count = 2, timeout = 10)
  for (path in c("R", "native")) {
    mark <- fault_log_mark()
    started <- Sys.time()
    out <- send_by(path, paste("slow but there", path), domain = domain, budget = budget,
                   to = test_jid("receiver"))
    elapsed <- as.numeric(Sys.time() - started, units = "secs")
    if (path == "R") {
      expect_identical(out$value$status, "accepted")
      # The login took about ten of the relays' waits, past the first address's
      # share (half the budget), and the call did not wait for the second's.
      expect_gt(elapsed, 8 * th$slow_secs)
      expect_lt(elapsed, budget)
    }
    log <- fault_log_wait(mark, "closed", timeout = 2)
    accepted <- grep(" accepted$", log, value = TRUE)
    # The second address was tried once the first one's share was over, and
    # let go when the first logged in.
    expect_length(accepted, 2)
    at <- as.numeric(sub(" .*$", "", accepted))
    expect_gt(diff(at), budget / 2 - 0.3, label = path)
    second <- strsplit(accepted[2], " ", fixed = TRUE)[[1]][2:3]
    first <- strsplit(accepted[1], " ", fixed = TRUE)[[1]][2:3]
    closed <- grep(" closed$", fault_log_wait(mark, paste(c(first, "closed"), collapse = " "),
                                              timeout = 3), value = TRUE)
    expect_identical(sub("^[^ ]+ ", "", sub(" closed$", "", closed))[1], paste(second, collapse = " "),
                     label = path)
  }
  expect_delivered(receiver_messages(rec), paste("slow but there", c("R", "native")),
                   from = test_jid("sender", domain))
})

test_that("SRV targets that accept and then stall or close are passed over, and each text arrives once", {
  th <- skip_without_test_host()
  budget <- 3
  domain <- th$halfdead_domain
  # More than will come: the receiver waits its whole time for a second copy.
  rec <- start_receiver(jid = test_jid("receiver", domain), count = 3, timeout = 10,
                        server = "127.0.0.1:5222")
  mark <- fault_log_mark()
  started <- Sys.time()
  receipt <- send_message("R", to = test_jid("receiver", domain), jid = test_jid("sender", domain),
                          password = test_password("sender"), timeout = budget)
  elapsed <- as.numeric(Sys.time() - started, units = "secs")
  expect_identical(receipt$status, "accepted")
  expect_lt(elapsed, budget)
  started <- Sys.time()
  expect_null(send_native("native", timeout = budget, domain = domain))
  expect_lt(as.numeric(Sys.time() - started, units = "secs"), budget + 1)
  expect_delivered(receiver_messages(rec), c("R", "native"), from = test_jid("sender", domain))

  # Each call went through the three in priority order: the silent Direct TLS
  # target, the silent STARTTLS one, the one that closes at the handshake.
  log <- fault_log_since(mark)
  accepted <- grep(" accepted", log, value = TRUE)
  who <- vapply(strsplit(accepted, " ", fixed = TRUE), `[`, "", 2)
  expect_identical(who, rep(c("hddirect", "hdsilent", "hdclose"), 2))
  expect_false(is.unsorted(as.numeric(sub(" .*", "", accepted))))
  # The Direct TLS target was sent a ClientHello, not a stream header.
  expect_match(fault_log_wait(mark, "client closed after sending [1-9]", "hddirect"),
               "client closed after sending [1-9]", all = FALSE)
})

test_that("when every address fails, the error names each of them", {
  th <- skip_without_test_host()
  budget <- 3
  domain <- th$alldead_domain
  started <- Sys.time()
  e <- tryCatch(send_message("never", to = test_jid("receiver", domain),
                             jid = test_jid("sender", domain),
                             password = test_password("sender"), timeout = budget),
                error = function(e) e)
  elapsed <- as.numeric(Sys.time() - started, units = "secs")
  expect_s3_class(e, "parley_error_connect")
  expect_identical(e$detail, "targets_failed")
  expect_lt(elapsed, budget)
  names <- paste0(c("dt.", "closing.", "down."), domain)
  expect_length(e$tried, 3)
  for (i in seq_along(names)) {
    expect_match(e$tried[i], names[i], fixed = TRUE)
    expect_match(conditionMessage(e), names[i], fixed = TRUE)
  }
  expect_match(e$tried[1], "(Direct TLS)", fixed = TRUE)
  expect_match(conditionMessage(e), "Could not log in at any XMPP server", fixed = TRUE)
  started <- Sys.time()
  expect_null(send_native("never", timeout = budget, domain = domain))
  expect_lt(as.numeric(Sys.time() - started, units = "secs"), budget + 1)
})

test_that("after the login no other address is tried: nothing is sent twice", {
  th <- skip_without_test_host()
  domain <- th$afterlogin_domain
  rec <- start_receiver(jid = test_jid("receiver", domain), count = 10, timeout = 8,
                        server = "127.0.0.1:5222")
  mark <- fault_log_mark()
  texts <- c("one", "two", "three")
  e <- tryCatch(send_message(texts, to = test_jid("receiver", domain),
                             jid = test_jid("sender", domain),
                             password = test_password("sender"), timeout = 3),
                error = function(e) e)
  expect_s3_class(e, "parley_error_stream")
  expect_identical(e$detail, "connection_lost")
  expect_null(send_native(texts, timeout = 3, domain = domain))
  # The relay let one message through per call before the reset.
  got <- receiver_messages(rec)
  expect_delivered(got, c("one", "one"), from = test_jid("sender", domain))
  expect_length(grep("hdreset .* accepted", fault_log_since(mark)), 2)
})

test_that("a resolver that never answers the Direct TLS question costs a resend, not the call", {
  th <- skip_without_test_host()
  skip_if_not_installed("callr")
  budget <- 3
  domain <- paste0("xmppsdrop.", th$dns_zone)
  rec <- start_receiver(jid = test_jid("receiver", domain), count = 1, timeout = 15,
                        server = "127.0.0.1:5222")
  res <- with_resolver(th$dns_resolver, function(domain, password, budget) {
    library(Parley)
    started <- Sys.time()
    r <- send_message("dropped", to = paste0("receiver@", domain),
                      jid = paste0("sender@", domain), password = password, timeout = budget)
    list(status = r$status, elapsed = as.numeric(Sys.time() - started, units = "secs"))
  }, args = list(domain = domain, password = th$sender_password, budget = budget))
  expect_identical(res$status, "accepted")
  # The other question's answer, then one resend (after 1 s) and half a second.
  expect_gt(res$elapsed, 1)
  expect_lt(res$elapsed, budget)
  expect_delivered(receiver_messages(rec), "dropped", from = test_jid("sender", domain))
})

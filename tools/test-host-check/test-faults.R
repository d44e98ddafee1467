# The test host's fault servers and fault set-ups, checked without Parley (Python
# sockets and the slixmpp fixtures): a Parley test that meets a fault means
# something only if the fault is there, where it should be and nowhere else.

# tlshold.test needs its whole hold to show; its probe runs while the others do.
hold_probe <- if (!is.null(test_host())) {
  start_fault_probe(test_host()$tlshold_domain, wait = test_host()$tlshold_secs + 5)
}

# The parts of a probe result that say where and how it ended.
probe_end <- function(got) {
  last <- got$steps[length(got$steps)]
  list(step = last, outcome = got[[last]], secs = got[[paste0(last, "_s")]],
       before = unlist(got[got$steps[-length(got$steps)]], use.names = FALSE))
}

test_that("each fault server ends a connection at the step, and in the way, it claims", {
  th <- skip_without_test_host()
  cases <- list(
    # domain, stage, wait, step it ends at, outcome there
    list(th$silent_domain, "listen", 1, "reply", "timeout"),
    list(th$dropsyn_domain, "connect", 1, "connect", "timeout"),
    list(th$closed_domain, "connect", 1, "connect", "refused"),
    list(th$tlsclose_domain, "tls", 2, "handshake", "eof"),
    list(th$tlsstall_domain, "tls", 1.5, "handshake", "timeout"),
    list(th$tlsslow_domain, "tls", th$tlsslow_secs + 1.5, "tls_features", "ok"),
    list(th$expired_domain, "tls", 2, "handshake", "cert: certificate has expired"),
    list(th$wronghost_domain, "tls", 2, "handshake",
         "cert: Hostname mismatch, certificate is not valid for 'wronghost.test'.")
  )
  mark <- fault_log_mark()
  probes <- lapply(cases, function(x) start_fault_probe(x[[1]], x[[2]], x[[3]]))
  for (i in seq_along(cases)) {
    x <- cases[[i]]
    got <- fault_probe_result(probes[[i]])
    end <- probe_end(got)
    expect_identical(end$step, x[[4]], label = x[[1]])
    expect_identical(end$outcome, x[[5]], label = x[[1]])
    # Every step before the fault went through.
    expect_true(all(end$before == "ok"), label = x[[1]])
    if (x[[5]] == "timeout") {
      expect_gte(end$secs, x[[3]] - 0.05, label = x[[1]])
    } else {
      expect_lt(end$secs, 1, label = x[[1]])
    }
    if (x[[1]] == th$tlsslow_domain) {
      expect_gte(got$handshake_s, th$tlsslow_secs - 0.05)
      expect_lt(got$handshake_s, th$tlsslow_secs + 1)
    }
  }
  # The silent listener read what it got; tlsclose closed only once the
  # ClientHello was in; tlsstall kept the connection until the probe closed it.
  expect_match(fault_log_wait(mark, "client closed after", "silent"),
               "client closed after sending [1-9][0-9]* bytes", all = FALSE)
  expect_match(fault_log_since(mark, "tlsclose"),
               "client TLS bytes \\([1-9][0-9]*\\); closing with FIN", all = FALSE)
  stall <- fault_log_wait(mark, " closed$", "tlsstall")
  expect_match(stall[2], "<proceed/> relayed$")
  expect_match(stall[3], "client closed$")
})

test_that("reset.test relays the first message, then resets the sender", {
  th <- skip_without_test_host()
  d <- th$reset_domain
  rx <- start_receiver(test_jid("receiver", d), count = 3, timeout = 1.5, server = "127.0.0.1:5222")
  mark <- fault_log_mark()
  input <- tempfile(fileext = ".json")
  on.exit(unlink(input))
  writeLines(jsonlite::toJSON(c("one", "two", "three")), input)
  # Through the fault server, found by DNS; --debug shows how the connection ended.
  sent <- processx::run(th$python, c(
    test_fixture("xmpp_send.py"), "--jid", test_jid("sender", d),
    "--password", test_password("sender"), "--to", test_jid("receiver", d), "--debug"
  ), stdin = input, error_on_status = FALSE, timeout = 20)
  got <- receiver_messages(rx)
  expect_identical(got$body, c("one", "two", "three")[seq_len(th$reset_after)])
  expect_match(sent$stderr, "connection_lost: (ConnectionResetError(104", fixed = TRUE)
  expect_match(fault_log_wait(mark, "resetting", "reset"),
               sprintf("relayed %d message\\(s\\); resetting the client", th$reset_after),
               all = FALSE)
  # The reset is an RST on the wire, not a clean close.
  probe <- fault_probe(d, message = TRUE)
  expect_identical(probe$after_message, "reset")
  expect_lt(probe$after_message_s, 1)
})

test_that("a login through the slow-TLS, IPv6-first and SRV-fallback set-ups works", {
  th <- skip_without_test_host()
  srv <- function(domain) {
    res <- processx::run(th$python, c("-c", paste(
      "import asyncio, sys, aiodns",
      "async def srv(name):",
      "    return await aiodns.DNSResolver().query(name, 'SRV')",
      "r = sorted(asyncio.run(srv(sys.argv[1])), key=lambda x: x.priority)",
      "print(*[f'{x.host}:{x.port}' for x in r])",
      sep = "\n"
    ), paste0("_xmpp-client._tcp.", domain)))
    strsplit(trimws(res$stdout), " ")[[1]]
  }
  addresses <- function(name) {
    unique(sub(" .*", "", system2("getent", c("ahosts", name), stdout = TRUE)))
  }
  # v6first: the SRV target's first address is ::1, where nothing listens.
  v6 <- th$v6first_domain
  expect_identical(srv(v6), paste0("xmpp.", v6, ":5310"))
  expect_identical(addresses(paste0("xmpp.", v6)), c("::1", "127.0.0.1"))
  expect_identical(fault_probe(v6, "connect", address = "[::1]:5310")$connect, "refused")
  # srvfallback: the preferred target refuses, the next one is the server.
  fb <- th$srvfallback_domain
  targets <- srv(fb)
  expect_identical(targets, paste0(c("down.", "xmpp."), fb, ":5222"))
  expect_identical(fault_probe(fb, "connect", address = targets[1])$connect, "refused")
  expect_identical(addresses(paste0("xmpp.", fb)), "127.0.0.1")

  # Where each login goes: tlsslow through DNS alone, the others to the address a
  # client that falls back reaches (slixmpp, given a name, would check the
  # certificate against it rather than the domain).
  cases <- list(list(th$tlsslow_domain, NULL), list(v6, "127.0.0.1:5310"),
                list(fb, "127.0.0.1:5222"))
  mark <- fault_log_mark()
  for (x in cases) {
    rx <- start_receiver(test_jid("receiver", x[[1]]), server = "127.0.0.1:5222")
    t0 <- Sys.time()
    send_with_slixmpp("through the fault set-up", to = test_jid("receiver", x[[1]]),
                      jid = test_jid("sender", x[[1]]), server = x[[2]])
    secs <- as.numeric(Sys.time() - t0, units = "secs")
    expect_delivered(receiver_messages(rx), "through the fault set-up",
                     from = test_jid("sender", x[[1]]))
    if (x[[1]] == th$tlsslow_domain) expect_gte(secs, th$tlsslow_secs)
  }
  log <- fault_log_since(mark)
  expect_match(log, "tlsslow .* holding the server's first TLS bytes", all = FALSE)
  expect_match(log, "v6first .* accepted", all = FALSE)
})

test_that("every fault domain has the usual accounts, for a client that avoids the fault", {
  th <- skip_without_test_host()
  # expired and wronghost are left out: their fault is Prosody's own certificate.
  domains <- unlist(th[paste0(c("tlsclose", "tlsstall", "tlshold", "reset", "silent",
                                "dropsyn"), "_domain")])
  logins <- lapply(domains, function(d) {
    processx::process$new(th$python, c(
      test_fixture("xmpp_send.py"), "--jid", test_jid("sender", d),
      "--password", test_password("sender"), "--to", test_jid("other", d),
      "--server", "127.0.0.1:5222", "login check"
    ), stderr = "|", cleanup = TRUE)
  })
  for (i in seq_along(logins)) {
    logins[[i]]$wait(20000)
    expect_identical(logins[[i]]$get_exit_status(), 0L, label = domains[[i]])
  }
})

test_that("with_silent_resolver runs a function where name queries go unanswered", {
  th <- skip_without_test_host()
  mark <- fault_log_mark()
  got <- with_silent_resolver(function(name) {
    t0 <- Sys.time()
    status <- system2("getent", c("ahosts", name), stdout = FALSE, stderr = FALSE)
    list(resolv = readLines("/etc/resolv.conf"), status = status,
         secs = as.numeric(Sys.time() - t0, units = "secs"), libpaths = .libPaths())
  }, list(th$expired_domain), resolv_options = "timeout:1 attempts:1")
  expect_identical(got$resolv, c(paste("nameserver", th$silent_resolver),
                                 "options timeout:1 attempts:1"))
  expect_false(identical(got$status, 0L))
  # It waited out the resolver's timeout: no quick negative answer.
  expect_gte(got$secs, 0.9)
  expect_lt(got$secs, 5)
  expect_identical(got$libpaths, .libPaths())
  expect_match(fault_log_wait(mark, "not answered", "resolver"),
               "query of [0-9]+ bytes, not answered", all = FALSE)
  # Only the child saw it: here the test resolver still answers.
  expect_identical(readLines("/etc/resolv.conf"), "nameserver 127.0.0.1")
  expect_identical(system2("getent", c("ahosts", th$expired_domain), stdout = FALSE), 0L)
})

test_that("the silent resolver leaves a query over TCP unanswered too", {
  th <- skip_without_test_host()
  # Asked directly: glibc's own TCP queries (options use-vc) would wait for ever.
  mark <- fault_log_mark()
  res <- processx::run(th$python, c("-c", paste(
    "import socket, struct, sys",
    "q = struct.pack('>HHHHHH', 1, 0x0100, 1, 0, 0, 0) + b'\\x07expired\\x04test\\x00\\x00\\x01\\x00\\x01'",
    "s = socket.create_connection((sys.argv[1], 53), timeout=1)",
    "s.sendall(struct.pack('>H', len(q)) + q)",
    "try:",
    "    print('answered', len(s.recv(512)))",
    "except TimeoutError:",
    "    print('unanswered')",
    sep = "\n"
  ), th$silent_resolver))
  expect_identical(trimws(res$stdout), "unanswered")
  expect_match(fault_log_wait(mark, "client closed", "resolver"),
               "client closed after sending 32 bytes", all = FALSE)
})

test_that("open_fds() and blocked_signals() see what a process holds", {
  python <- Sys.getenv("PARLEY_TEST_PYTHON", "/usr/bin/python3")
  skip_if_not(file.exists(python), "no Python")
  p <- processx::process$new(python, c("-c", paste(
    "import signal, socket, time",
    "signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGPIPE, signal.SIGUSR1})",
    "s = socket.socket()",
    "print('ready', flush=True)",
    "time.sleep(30)",
    sep = "\n"
  )), stdout = "|", cleanup = TRUE)
  on.exit(p$kill())
  p$poll_io(5000)
  expect_identical(p$read_output_lines(), "ready")
  expect_identical(blocked_signals(signal_mask(p$get_pid())), c(10L, 13L))
  expect_true(any(grepl("^socket:", open_fd_targets(p$get_pid()))))

  # This R process: one more file open is one more descriptor, and none is
  # counted for the listing itself.
  n <- open_fds()
  con <- file(tempfile(), "w")
  expect_identical(open_fds(), n + 1L)
  close(con)
  expect_identical(open_fds(), n)
  expect_identical(open_fds(), length(list.files("/proc/self/fd")) - 1L)

  masks <- list("0000000000000000" = integer(), "0000000000001000" = 13L,
                "0000000000010002" = c(2L, 17L), "8000000000000001" = c(1L, 64L))
  for (m in names(masks)) expect_identical(blocked_signals(m), masks[[m]], label = m)
  expect_error(blocked_signals("not hex"), "not a hex signal mask")
})

test_that("tlshold.test holds the server's first TLS bytes for its hold, then relays", {
  th <- skip_without_test_host()
  got <- fault_probe_result(hold_probe)
  expect_identical(got$handshake, "ok")
  expect_gte(got$handshake_s, th$tlshold_secs - 0.05)
  expect_lt(got$handshake_s, th$tlshold_secs + 1)
  expect_identical(got$tls_features, "ok")
})

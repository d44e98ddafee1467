# The server's SRV look-up under hostile and odd replies, from the test host's
# scripted resolver (tools/dns-server.py), the child's only nameserver: forged
# replies lead to a target that logs every connection, the good answers to Prosody.

# Runs each row's scenario in a child whose nameservers are `nameservers`, through
# send_message() and the native routine, and returns per row what each call gave,
# how long it took, and the scripted resolver's log lines meanwhile.
resolve_rows <- function(rows, nameservers, budget = 2) {
  th <- test_host()
  with_resolver(nameservers, function(rows, password, budget, log) {
    library(Parley)
    lapply(rows, function(row) {
      jid <- paste0("sender@", row$domain)
      to <- paste0("receiver@", row$domain)
      mark <- file.size(log)
      started <- Sys.time()
      r <- tryCatch(send_message(row$scenario, to = to, jid = jid, password = password,
                                 timeout = budget, log_level = "error"),
                    error = function(e) e)
      elapsed <- as.numeric(Sys.time() - started, units = "secs")
      started <- Sys.time()
      native <- .Call("VOVAR__sendMessage", jid, password, to, "native", 3L,
                      as.integer(budget), PACKAGE = "Parley")
      elapsed_native <- as.numeric(Sys.time() - started, units = "secs")
      Sys.sleep(0.1)  # the resolver's last lines
      con <- file(log, "rb")
      seek(con, mark)
      lines <- readLines(con, warn = FALSE)
      close(con)
      list(scenario = row$scenario,
           status = if (inherits(r, "error")) NA_character_ else r$status,
           class = if (inherits(r, "error")) class(r)[1] else NA_character_,
           message = if (inherits(r, "error")) conditionMessage(r) else NA_character_,
           elapsed = elapsed, native = native, elapsed_native = elapsed_native,
           log = lines)
    })
  }, args = list(rows = rows, password = th$sender_password, budget = budget,
                 log = th$dns_log))
}

dns_domain <- function(scenario) paste0(scenario, ".", test_host()$dns_zone)

# Runs `rows` (resolve_rows) with a receiver for each row that is to deliver,
# and checks what each call gave. A row: scenario; deliver (the good answer
# reached Prosody: a forged one leads to a listener that logs the connection)
# or the error's class; lines the scripted resolver must (log) or must not
# (nolog) show.
expect_rows <- function(rows, nameservers, budget) {
  srv <- function(s) paste0("SRV _xmpp-client._tcp.", dns_domain(s), " \\+edns: ", s)
  rows <- lapply(rows, function(r) c(r, domain = dns_domain(r$scenario)))
  receivers <- list()
  for (row in rows) {
    if (isTRUE(row$deliver)) {
      receivers[[row$scenario]] <- start_receiver(
        jid = test_jid("receiver", row$domain), count = 2, timeout = 40,
        server = "127.0.0.1:5222")
    }
  }
  got <- resolve_rows(rows, nameservers, budget)
  for (i in seq_along(got)) {
    row <- rows[[i]]
    res <- got[[i]]
    label <- row$scenario
    expect_identical(res$scenario, row$scenario)
    expect_null(res$native, label = label)
    expect_lt(res$elapsed, budget + 1, label = label)
    expect_lt(res$elapsed_native, budget + 1, label = label)
    expect_true(any(grepl(srv(row$scenario), res$log)), label = paste(label, "asked with EDNS"))
    expect_false(any(grepl("forged target connected", res$log)),
                 label = paste(label, "connected to the forged target"))
    for (pattern in row$log) {
      expect_true(any(grepl(pattern, res$log)), label = paste(label, "log:", pattern))
    }
    for (pattern in row$nolog) {
      expect_false(any(grepl(pattern, res$log)), label = paste(label, "log:", pattern))
    }
    if (isTRUE(row$deliver) && row$scenario == "nextns" && sanitizer_slack() > 0) {
      # Under ASan the second nameserver's answer has not come within the
      # budget in two runs; the plain run checks the delivery.
      receiver_messages(receivers[[label]])
    } else if (isTRUE(row$deliver)) {
      expect_identical(res$status, "accepted", label = label)
      expect_identical(receiver_messages(receivers[[label]])$body, c(label, "native"),
                       label = label)
    } else {
      expect_identical(res$class, row$class, label = label)
      # At once, not at the budget's end (the native routine always runs it out).
      expect_lt(res$elapsed, 1, label = label)
    }
  }
}

test_that("only the queried server's answer to our question leads anywhere", {
  th <- skip_without_test_host()
  skip_if_not_installed("callr")
  budget <- 2 + sanitizer_slack()
  expect_rows(list(
    list(scenario = "good", deliver = TRUE),
    list(scenario = "mixedcase", deliver = TRUE),  # names compare without case
    list(scenario = "wrongport", deliver = TRUE),
    list(scenario = "wrongaddr", deliver = TRUE),
    list(scenario = "wrongid", deliver = TRUE),
    list(scenario = "wrongname", deliver = TRUE),
    list(scenario = "wrongtype", deliver = TRUE),  # asked for A
    list(scenario = "wrongclass", deliver = TRUE)
  ), th$dns_resolver, budget)
  expect_rows(list(
    list(scenario = "notreply", deliver = TRUE),   # a query, not a reply
    list(scenario = "twoq", deliver = TRUE),       # two questions
    # Shorter than a header, or cut inside the question: nobody's answer.
    list(scenario = "short", deliver = TRUE),
    list(scenario = "cutq", deliver = TRUE),
    # Truncated: asked again over TCP, the UDP reply's forged record unused.
    list(scenario = "tc", deliver = TRUE, log = "tcp SRV _xmpp-client._tcp.tc"),
    list(scenario = "port0", deliver = TRUE),
    # Direct TLS first at equal priority, a lower priority number before it:
    # either way the other service's record is the forged one.
    list(scenario = "dtfirst", deliver = TRUE, log = "SRV _xmpps-client._tcp.dtfirst"),
    list(scenario = "dtlast", deliver = TRUE, log = "SRV _xmpps-client._tcp.dtlast"),
    # A server that knows no EDNS: asked again without, whether or not its
    # FORMERR repeats the question.
    list(scenario = "formerr", deliver = TRUE,
         log = "SRV _xmpp-client\\._tcp\\.formerr\\.[a-z.]+: formerr"),
    list(scenario = "formerrnoq", deliver = TRUE,
         log = "SRV _xmpp-client\\._tcp\\.formerrnoq\\.[a-z.]+: formerrnoq")
  ), th$dns_resolver, budget)
})

test_that("broken answers, refusals and no records fail at once, and the domain itself is asked", {
  th <- skip_without_test_host()
  skip_if_not_installed("callr")
  budget <- 2 + sanitizer_slack()
  # Malformed or refused: that server failed at once, so the domain itself is
  # looked up (it has no address) instead of waiting out the budget; so it is
  # with no SRV record at all.
  rows <- lapply(c("ancount", "partial", "big", "loop", "servfail", "refused", "empty", "txt"),
                 function(s) list(scenario = s, class = "parley_error_resolve",
                                  log = paste0(" A ", s, "\\.")))
  expect_rows(c(rows, list(
    # "." on port 0: no service, and no look-up of the domain either.
    list(scenario = "dot", class = "parley_error_resolve", nolog = "A dot\\.")
  )), th$dns_resolver, budget)
  # The first nameserver's reply is malformed, the second's good one comes later.
  expect_rows(list(list(scenario = "nextns", deliver = TRUE)),
              c(th$dns_resolver, th$dns_second_resolver), budget)
})

test_that("80 targets whose addresses never come leave no threads or descriptors behind", {
  th <- skip_without_test_host()
  skip_if_not_installed("callr")
  budget <- 2
  res <- with_resolver(th$dns_resolver, function(many, warm, password, budget) {
    library(Parley)
    threads <- function() length(list.files("/proc/self/task"))
    fds <- function() length(list.files("/proc/self/fd"))
    # Whatever the first look-up loads for good (NSS modules) is not left behind.
    try(send_message("x", to = paste0("receiver@", warm), jid = paste0("sender@", warm),
                     password = password, timeout = budget), silent = TRUE)
    before <- c(threads = threads(), fds = fds())
    calls <- lapply(1:5, function(i) {
      started <- Sys.time()
      e <- tryCatch(send_message("x", to = paste0("receiver@", many),
                                 jid = paste0("sender@", many), password = password,
                                 timeout = budget),
                    error = function(e) e)
      list(class = class(e)[1], message = conditionMessage(e),
           elapsed = as.numeric(Sys.time() - started, units = "secs"),
           threads = threads(), fds = fds())
    })
    list(before = before, calls = calls)
  }, args = list(many = dns_domain("many"), warm = dns_domain("ancount"),
                 password = th$sender_password, budget = budget))
  many <- dns_domain("many")
  named <- paste0("t0", 1:3, ".", many, collapse = ", ")
  for (call in res$calls) {
    expect_identical(call$class, "parley_error_timeout")
    expect_lt(call$elapsed, budget + 1)
    expect_match(call$message, paste(named, "and 29 more (the first 32 targets of 80 SRV records)"),
                 fixed = TRUE)
    expect_false(grepl(paste0("t04.", many), call$message, fixed = TRUE))
    # Nothing runs on once a call has returned.
    expect_identical(c(threads = call$threads, fds = call$fds), res$before)
  }
})

# What the scripted resolver's log says of address queries (A and AAAA) for
# `domain` and the names under it: the names asked, once per query.
address_queries <- function(lines, domain) {
  pattern <- paste0(" (A|AAAA) (([a-z0-9]+\\.)?", gsub(".", "\\.", domain, fixed = TRUE),
                    ")( \\+edns)?:")
  hits <- regmatches(lines, regexec(pattern, lines))
  vapply(Filter(length, hits), `[[`, "", 3)
}

# Calls that the test child makes in turn through send_message(): each is a
# domain (the sender and receiver there), a text, a budget and, optionally,
# when to interrupt the call as Ctrl-C would. Returns per call what it gave, how
# long it took, the scripted resolver's lines meanwhile and the child's threads
# and descriptors after it.
resolve_calls <- function(calls, password, log) {
  library(Parley)
  threads <- function() length(list.files("/proc/self/task"))
  fds <- function() length(list.files("/proc/self/fd"))
  lapply(calls, function(call) {
    mark <- file.size(log)
    if (!is.null(call$interrupt)) {
      system(sprintf("(sleep %s; kill -INT %d) >/dev/null 2>&1 &", call$interrupt, Sys.getpid()))
    }
    started <- Sys.time()
    r <- tryCatch(send_message(call$text, to = paste0("receiver@", call$domain),
                               jid = paste0("sender@", call$domain), password = password,
                               timeout = call$budget, log_level = "error"),
                  error = function(e) e, interrupt = function(e) "interrupted")
    elapsed <- as.numeric(Sys.time() - started, units = "secs")
    Sys.sleep(0.1)  # the resolver's last lines
    con <- file(log, "rb")
    seek(con, mark)
    lines <- readLines(con, warn = FALSE)
    close(con)
    list(status = if (is.list(r) && !inherits(r, "error")) r$status else NA_character_,
         class = if (inherits(r, "error")) class(r)[1]
                 else if (is.character(r)) r else NA_character_,
         message = if (inherits(r, "error")) conditionMessage(r) else NA_character_,
         elapsed = elapsed, log = lines, threads = threads(), fds = fds())
  })
}

test_that("of 3,200 SRV targets only the first 32 are looked up, and no later call waits for them", {
  th <- skip_without_test_host()
  skip_if_not_installed("callr")
  budget <- 2 + sanitizer_slack()
  cap <- 32
  flood <- dns_domain("flood")      # its names' address queries are never answered
  floodnx <- dns_domain("floodnx")  # the same answer; its names get NXDOMAIN at once
  good <- dns_domain("good")
  rx <- start_receiver(jid = test_jid("receiver", good), count = 2, timeout = 40,
                       server = "127.0.0.1:5222")
  calls <- list(
    # Whatever the first look-up loads for good (NSS modules) is not timed.
    warm = list(domain = dns_domain("ancount"), text = "x", budget = budget),
    floodnx = list(domain = floodnx, text = "x", budget = budget),
    flood = list(domain = flood, text = "x", budget = budget),
    good = list(domain = good, text = "after flood", budget = budget),
    # Interrupted while its first name is asked, with a budget that this
    # name's waits would take to run out.
    stopped = list(domain = flood, text = "x", budget = 30, interrupt = 0.5),
    good_after_stop = list(domain = good, text = "after an interrupt", budget = budget)
  )
  got <- with_resolver(th$dns_resolver, resolve_calls,
                       args = list(calls = calls, password = th$sender_password,
                                   log = th$dns_log))
  names(got) <- names(calls)
  p_names <- sprintf("p%02d", 0:15)  # priority 0: RFC 2782 tries them first

  # NXDOMAIN at once: 32 targets and the domain itself asked, the 16 of
  # priority 0 among them, and the call ends at once.
  nx <- got$floodnx
  expect_identical(nx$class, "parley_error_resolve")
  expect_match(nx$message, paste0("could not resolve p[0-9]{2}\\.", floodnx))
  expect_lt(nx$elapsed, 1 + sanitizer_slack())
  asked <- address_queries(nx$log, floodnx)
  expect_lte(length(asked), 2 * (cap + 1))
  targets <- setdiff(unique(asked), floodnx)
  expect_lte(length(targets), cap)
  expect_true(floodnx %in% asked)
  expect_true(all(paste0(p_names, ".", floodnx) %in% targets))

  # Never answered: the budget runs out on the first target of priority 0,
  # with a message that names the cut.
  f <- got$flood
  expect_identical(f$class, "parley_error_timeout")
  expect_lt(f$elapsed, budget + 1)
  expect_match(f$message, paste0("no answer from the resolver for p[0-9]{2}\\.", flood))
  expect_match(f$message, "and 29 more (the first 32 targets of 3200 SRV records)", fixed = TRUE)
  asked <- address_queries(f$log, flood)
  expect_gt(length(asked), 0)
  expect_lte(length(asked), 2 * (cap + 1))
  expect_true(all(sub("\\..*", "", asked) %in% p_names))

  # The next call does not wait for what the bad one left running.
  for (name in c("good", "good_after_stop")) {
    expect_identical(got[[name]]$status, "accepted", label = name)
    expect_lt(got[[name]]$elapsed, 1 + sanitizer_slack(), label = name)
  }
  expect_identical(got$stopped$class, "interrupted")
  expect_lt(got$stopped$elapsed, 2 + sanitizer_slack())
  expect_delivered(receiver_messages(rx), c("after flood", "after an interrupt"),
                   from = test_jid("sender", good))
})

test_that("interrupted calls leave no look-up running, and the next call is not held up", {
  th <- skip_without_test_host()
  skip_if_not_installed("callr")
  budget <- 5
  flood <- dns_domain("flood")
  good <- dns_domain("good")
  rx <- start_receiver(jid = test_jid("receiver", good), count = 1, timeout = 40,
                       server = "127.0.0.1:5222")
  stopped <- rep(list(list(domain = flood, text = "x", budget = budget, interrupt = 0.3)), 10)
  got <- with_resolver(th$dns_resolver, function(calls, password, log, resolve_calls) {
    threads <- function() length(list.files("/proc/self/task"))
    fds <- function() length(list.files("/proc/self/fd"))
    # Whatever the first look-up loads for good (NSS modules) is not counted.
    resolve_calls(calls["warm"], password, log)
    before <- c(threads = threads(), fds = fds())
    list(before = before, calls = resolve_calls(calls[names(calls) != "warm"], password, log))
  }, args = list(calls = c(list(warm = list(domain = dns_domain("ancount"), text = "x",
                                            budget = 2)),
                           stopped,
                           list(good = list(domain = good, text = "after ten interrupts",
                                            budget = budget))),
                 password = th$sender_password, log = th$dns_log,
                 resolve_calls = resolve_calls))
  calls <- got$calls
  n <- length(calls)
  for (i in seq_len(n)) {
    call <- calls[[i]]
    label <- if (i < n) paste("interrupted call", i) else "the call after them"
    expect_identical(c(threads = call$threads, fds = call$fds), got$before, label = label)
    if (i == n) break
    expect_identical(call$class, "interrupted", label = label)
    expect_lt(call$elapsed, 1.5 + sanitizer_slack(), label = label)
    # Each asks its first name itself: none waits for what earlier ones left.
    expect_gt(length(address_queries(call$log, flood)), 0, label = label)
  }
  expect_identical(calls[[n]]$status, "accepted")
  expect_lt(calls[[n]]$elapsed, 1 + sanitizer_slack())
  expect_delivered(receiver_messages(rx), "after ten interrupts", from = test_jid("sender", good))
})

# Network faults, from the test host's fault servers: every call, native or
# not, keeps its budget (plus a second at most), raises no error from the
# native routine, and leaves the R process as it found it.

paths <- c("native", "R")

test_on_servers("faults keep the budget and leave descriptors and signals as they were", {
  th <- skip_without_test_host()
  skip_on_server("ejabberd", "the fault servers relay to Prosody")
  budget <- 2
  rows <- list(
    list(name = "close during the TLS handshake", domain = th$tlsclose_domain,
         class = "parley_error_tls"),
    list(name = "stall after <proceed/>", domain = th$tlsstall_domain,
         class = "parley_error_timeout"),
    list(name = "first TLS record held 12 s", domain = th$tlshold_domain,
         class = "parley_error_timeout"),
    list(name = "SYNs dropped", domain = th$dropsyn_domain, class = "parley_error_timeout"),
    # Nothing is ever handed over; the timeout comes at the budget, not later.
    list(name = "accepts, never speaks", domain = th$silent_domain,
         class = "parley_error_timeout", msg = "within 2 s", status = "not sent", late = 0.5)
  )
  fds <- open_fds()
  mask <- signal_mask()
  for (row in rows) {
    for (path in paths) {
      label <- paste(row$name, "-", path)
      out <- send_by(path, "fault", row$domain, budget = budget, log_level = "error")
      res <- out$value
      elapsed <- out$elapsed
      if (path == "native") {
        expect_null(res, label = label)
        expect_gte(elapsed, budget - 0.05)
      } else {
        expect_s3_class(res, row$class)
        expect_false(any(res$receipt$status == "accepted"), label = label)
        if (!is.null(row$msg)) expect_match(conditionMessage(res), row$msg, fixed = TRUE)
        if (!is.null(row$status)) expect_identical(res$receipt$status, row$status, label = label)
        if (!is.null(row$late)) {
          expect_gte(elapsed, budget)
          expect_lt(elapsed, budget + row$late, label = label)
        }
      }
      expect_lt(elapsed, budget + 1, label = label)
      expect_identical(open_fds(), fds, label = paste(label, "open descriptors"))
      expect_identical(signal_mask(), mask, label = paste(label, "signal mask"))
    }
  }
  # SIGPIPE was ignored, not blocked, and nothing of it is left pending.
  expect_false(13L %in% blocked_signals())
  pending <- sub("^ShdPnd:\\s*", "", grep("^ShdPnd:", readLines("/proc/self/status"),
                                           value = TRUE))
  expect_false(13L %in% blocked_signals(pending))
  # The same R still sends.
  rec <- start_receiver(count = 1, timeout = 4)
  expect_identical(send_message("after the faults", to = test_jid("receiver"),
                                jid = test_jid("sender"),
                                password = th$sender_password)$status, "accepted")
  expect_identical(receiver_messages(rec)$body, "after the faults")
})

test_that("a slow login, a refused first address and a dead SRV target still deliver", {
  th <- skip_without_test_host()
  budget <- 3
  # The TLS hold leaves about a second of the budget; [::1] refuses before
  # 127.0.0.1 answers; the first SRV target refuses.
  # The receiver is on localhost: slixmpp itself tries only one address.
  for (domain in c(th$tlsslow_domain, th$v6first_domain, th$srvfallback_domain)) {
    rec <- start_receiver(count = 2, timeout = 8)
    r <- send_by("R", "confirmed", domain, to = test_jid("receiver"), budget = budget,
                 log_level = "error")
    expect_identical(r$value$status, "accepted", label = domain)
    expect_lt(r$elapsed, budget)
    native <- send_by("native", "native", domain, to = test_jid("receiver"), budget = budget,
                      log_level = "error")
    expect_lt(native$elapsed, budget + 1)
    expect_identical(receiver_messages(rec)$body, c("confirmed", "native"), label = domain)
  }
})

test_that("a resolver that never answers counts against the budget", {
  th <- skip_without_test_host()
  skip_if_not_installed("callr")
  res <- with_silent_resolver(function(domains, password, budget) {
    library(Parley)
    run <- function(path, domain) {
      jid <- paste0("sender@", domain)
      to <- paste0("receiver@", domain)
      started <- Sys.time()
      out <- tryCatch(
        if (path == "native") {
          .Call("VOVAR__sendMessage", jid, password, to, "x", 3L, as.integer(budget),
                PACKAGE = "Parley")
        } else {
          send_message("x", to = to, jid = jid, password = password, timeout = budget)
        },
        error = function(e) class(e)[1]
      )
      list(path = path, domain = domain, out = out,
           elapsed = as.numeric(Sys.time() - started, units = "secs"))
    }
    fds <- length(list.files("/proc/self/fd"))
    rows <- list()
    for (domain in domains) for (path in c("native", "R")) rows[[length(rows) + 1]] <- run(path, domain)
    list(rows = rows, fds_before = fds, fds_after = length(list.files("/proc/self/fd")))
  }, args = list(domains = c(th$domain, th$srv_domain), password = th$sender_password,
                 budget = 2))
  for (row in res$rows) {
    label <- paste(row$domain, row$path)
    expect_lt(row$elapsed, 3 + sanitizer_slack(), label = label)
    expect_gte(row$elapsed, 1.9)
    if (row$path == "native") {
      expect_null(row$out, label = label)
    } else {
      expect_identical(row$out, "parley_error_timeout", label = label)
    }
  }
  expect_identical(res$fds_after, res$fds_before)
})

test_that("Ctrl-C is answered within a second wherever the call is blocked or waiting; R sends again", {
  th <- skip_without_test_host()
  skip_if_not_installed("callr")
  cases <- list(
    list(domain = th$tlsstall_domain), list(domain = th$tlshold_domain),
    list(domain = th$dropsyn_domain), list(domain = th$silent_domain),
    # Its text is out and it waits out its budget: only the native routine
    # does (send_message() returns once confirmed).
    list(domain = th$domain, text = "before the interrupt", paths = "native")
  )
  # Runs each case by its callers; then, with `after`, sends by both again.
  child <- function(cases, password, after = NULL) {
    library(Parley)
    one <- function(path, domain, text) {
      jid <- paste0("sender@", domain)
      to <- paste0("receiver@", domain)
      # Interrupts this process a second from now, as Ctrl-C would.
      system(sprintf("(sleep 1; kill -INT %d) >/dev/null 2>&1 &", Sys.getpid()))
      started <- Sys.time()
      out <- tryCatch(
        if (path == "native") {
          .Call("VOVAR__sendMessage", jid, password, to, text, 3L, 30L, PACKAGE = "Parley")
        } else {
          send_message(text, to = to, jid = jid, password = password, timeout = 30)
        },
        interrupt = function(e) "interrupted", error = function(e) conditionMessage(e)
      )
      list(domain = domain, path = path, out = out,
           elapsed = as.numeric(Sys.time() - started, units = "secs"))
    }
    rows <- list()
    for (case in cases) {
      text <- if (is.null(case$text)) "x" else case$text
      for (path in if (is.null(case$paths)) c("native", "R") else case$paths) {
        rows[[length(rows) + 1]] <- one(path, case$domain, text)
      }
    }
    if (!is.null(after)) {
      .Call("VOVAR__sendMessage", after$jid, password, after$to, "after the interrupt", 3L, 2L,
            PACKAGE = "Parley")
      send_message("after the interrupt", to = after$to, jid = after$jid, password = password,
                   timeout = 5)
    }
    rows
  }
  rec <- start_receiver(count = 3, timeout = 40)
  rows <- callr::r(child, args = list(cases = cases, password = th$sender_password,
                                      after = list(jid = test_jid("sender"),
                                                   to = test_jid("receiver"))),
                   timeout = 60)
  resolver_rows <- with_silent_resolver(child, args = list(
    cases = list(list(domain = th$srv_domain)), password = th$sender_password))
  for (row in c(rows, resolver_rows)) {
    label <- paste(row$domain, row$path)
    expect_identical(row$out, "interrupted", label = label)
    expect_lt(row$elapsed, 2, label = label)
  }
  expect_identical(receiver_messages(rec)$body,
                   c("before the interrupt", "after the interrupt", "after the interrupt"))
})

test_that("a million texts keep the budget and the memory bounded", {
  th <- skip_without_test_host()
  skip_if_not_installed("callr")
  res <- callr::r(function(jid, password, to) {
    library(Parley)
    peak <- function() {
      line <- grep("^VmHWM:", readLines("/proc/self/status"), value = TRUE)
      as.numeric(gsub("[^0-9]", "", line)) / 1024
    }
    texts <- sprintf("short text %07d", seq_len(1e6))
    base <- peak()
    t_native <- system.time(
      .Call("VOVAR__sendMessage", jid, password, to, texts, 3L, 1L, PACKAGE = "Parley")
    )[["elapsed"]]
    after_native <- peak()
    t_r <- system.time(
      err <- tryCatch(send_message(texts, to = to, jid = jid, password = password, timeout = 1),
                      error = function(e) e)
    )[["elapsed"]]
    # R's own bookkeeping after the deadline, on this host at this moment: a
    # receipt of a million rows and the collection of what it replaced.
    t_rows <- system.time({
      r <- Parley:::new_receipt(to, 1e6L, err$receipt$id, rep(3L, 1e6), err$receipt$error)
      rm(r)
      gc()
    })[["elapsed"]]
    list(t_native = t_native, t_r = t_r, t_rows = t_rows, base = base, native = after_native,
         r = peak(), class = class(err)[1], statuses = table(err$receipt$status))
  }, args = list(jid = test_jid("sender"), password = th$sender_password,
                 to = test_jid("nobody")), timeout = 60)
  # Sanitized builds run the R-side preparation several times slower.
  slack <- 1 + sanitizer_slack(3)
  expect_lt(res$t_native, 1 + slack)
  # A call that ignored its budget would take minutes for a million texts.
  expect_lt(res$t_r, 1 + slack + 2 * res$t_rows)
  # ASan keeps freed memory in quarantine and pads every allocation: the rise
  # it shows is not the package's own.
  bound <- if (nzchar(Sys.getenv("PARLEY_SANITIZERS"))) 400 else 300
  expect_lt(res$native - res$base, bound)
  expect_lt(res$r - res$base, bound)
  expect_identical(res$class, "parley_error_timeout")
  # Some went out and were answered; most were never handed over.
  expect_gt(res$statuses[["rejected"]], 0)
  expect_gt(res$statuses[["not sent"]], 5e5)
})

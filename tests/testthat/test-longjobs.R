# Long jobs told as they go: a progressr handler whose message is corrected in
# place, and a logger appender that sends batches of lines. Judged by what
# the receiving client got.

# The warnings of class parley_warning that `expr` raised (muffled), and its value.
parley_warnings <- function(expr) {
  warnings <- list()
  value <- withCallingHandlers(expr, parley_warning = function(w) {
    warnings[[length(warnings) + 1L]] <<- w
    invokeRestart("muffleWarning")
  })
  list(value = value, warnings = warnings)
}

# A job of `steps` steps of `pause` seconds each that fails before step
# `fail_at`; the progressor's message is `message`.
progress_job <- function(steps, pause, message = NULL, fail_at = Inf) {
  p <- if (is.null(message)) progressr::progressor(steps)
       else progressr::progressor(steps, message = message)
  for (i in seq_len(steps)) {
    if (i == fail_at) stop("step ", i, " failed")
    Sys.sleep(pause)
    p()
  }
  "result"
}

# A logger namespace of the tests' own, showing level and message only.
log_setup <- function(appender, namespace) {
  logger::log_threshold(logger::INFO, namespace = namespace)
  logger::log_layout(function(level, msg, ...) paste(attr(level, "level"), msg),
                     namespace = namespace)
  logger::log_appender(appender, namespace = namespace)
}

test_that("progress arrives as one message corrected in place, ending in done or stopped", {
  skip_if_not_installed("progressr")
  th <- skip_without_test_host()
  rec <- start_receiver(count = 100, timeout = 4)
  mark <- server_log_mark()
  interval <- 0.2
  handler <- handler_parley(to = test_jid("receiver"), interval = interval,
                            jid = test_jid("sender"), password = th$sender_password,
                            timeout = 3)
  # One handler for both runs: the second must start a message of its own.
  cases <- list(
    list(message = "Fitting models", fail_at = Inf, label = "Fitting models",
         end = "done in [0-9.]+ s$"),
    list(message = NULL, fail_at = 4, label = "Progress",
         end = "stopped at 37% \\(3 of 8\\) after [0-9.]+ s$")
  )
  outcomes <- lapply(cases, function(case) {
    tryCatch(
      progressr::with_progress(progress_job(8, 0.12, case$message, case$fail_at),
                               handlers = handler, enable = TRUE),
      error = function(e) conditionMessage(e))
  })
  expect_identical(outcomes, list("result", "step 4 failed"))
  got <- receiver_messages(rec)
  firsts <- which(is.na(got$replace))
  expect_length(firsts, 2L)
  for (k in seq_along(cases)) {
    case <- cases[[k]]
    run <- got[got$id == got$id[firsts[k]] | got$replace %in% got$id[firsts[k]], ]
    label <- case$label
    expect_identical(run$replace, c(NA, rep(got$id[firsts[k]], nrow(run) - 1L)), label = label)
    expect_length(unique(run$from), 1L)
    expect_match(run$body[1], paste0("^", label, ": 12% \\(1 of 8\\), [0-9.]+ s elapsed, ",
                                     "about [0-9]+ s left$"))
    middle <- run$body[-c(1L, nrow(run))]
    expect_match(middle, paste0("^", label, ": [0-9]+% \\([2-7] of 8\\), [0-9.]+ s elapsed, ",
                                "about [0-9]+ s left$"), all = TRUE)
    counts <- as.integer(sub("^.*\\(([0-9]) of 8\\).*$", "\\1", run$body[-nrow(run)]))
    expect_false(is.unsorted(counts, strictly = TRUE), label = label)
    expect_match(run$body[nrow(run)], paste0("^", label, ": ", case$end))
    # At most one send per interval, the end aside; about 1 s of work at 0.2 s.
    gaps <- diff(run$ts[-nrow(run)])
    # Arrival times: the server may pass two sends on closer together than they
    # left; a handler that ignored the interval shows in the count below.
    expect_true(all(gaps > interval / 2 - sanitizer_slack(0.05)),
                label = paste(label, format(gaps)))
    expect_lte(nrow(run), 7L)
    expect_gte(nrow(run), 3L)
    expect_true(closed_cleanly(mark, run$from[1]), label = label)
  }
  # One login per run, each run's connection closed at its end.
  expect_identical(logins_since(mark, test_jid("sender")), 2L)
})

test_that("a progress handler that cannot send warns once and the job goes on", {
  skip_if_not_installed("progressr")
  th <- skip_without_test_host()
  cases <- list(
    list(jid = test_jid("sender"), password = "wrong", class = "parley_error_auth"),
    list(jid = test_jid("sender", th$closed_domain), password = th$sender_password,
         class = "parley_error_connect")
  )
  for (case in cases) {
    # Every update is due (interval 0) and fails: one warning for the run.
    handler <- handler_parley(to = test_jid("receiver"), interval = 0, jid = case$jid,
                              password = case$password, timeout = 2)
    res <- parley_warnings(
      progressr::with_progress(progress_job(4, 0), handlers = handler, enable = TRUE)
    )
    expect_identical(res$value, "result")
    expect_length(res$warnings, 1L)
    expect_s3_class(res$warnings[[1]]$error, case$class)
    expect_match(conditionMessage(res$warnings[[1]]), "^The notification was not sent")
  }
})

test_that("log lines within a batch arrive as one message, later ones in the next", {
  skip_if_not_installed("logger")
  skip_if_not_installed("later")
  th <- skip_without_test_host()
  rec <- start_receiver(count = 2, timeout = 8)
  mark <- server_log_mark()
  ns <- "parley-test-batch"
  on.exit(logger::log_appender(function(lines) NULL, namespace = ns))
  log_setup(appender_parley(to = test_jid("receiver"), batch = 1, jid = test_jid("sender"),
                            password = th$sender_password, timeout = 3), ns)
  t_first <- as.numeric(Sys.time())
  logger::log_info("one", namespace = ns)
  logger::log_debug("below the threshold", namespace = ns)
  logger::log_warn("two", namespace = ns)
  logger::log_error("three", namespace = ns)
  Sys.sleep(1.1)
  # The window is over: this line sends the batch at the latest, and opens the next.
  t_four <- as.numeric(Sys.time())
  logger::log_info("four", namespace = ns)
  # Its batch goes when its time is up, through later's event loop.
  until <- Sys.time() + 2
  while (Sys.time() < until) later::run_now(0.1)
  got <- receiver_messages(rec)
  expect_delivered(got, c("INFO one\nWARN two\nERROR three", "INFO four"))
  expect_gte(got$ts[1], t_first + 1 - 0.05)
  expect_gte(got$ts[2], t_four + 1 - 0.05)
  expect_length(unique(got$from), 1L)
  expect_identical(logins_since(mark, test_jid("sender")), 1L)
})

test_that("a batch still pending when a script ends is sent", {
  skip_if_not_installed("logger")
  th <- skip_without_test_host()
  rec <- start_receiver(count = 2, timeout = 15)
  mark <- server_log_mark()
  res <- run_script(c(
    "logger::log_layout(function(level, msg, ...) paste(attr(level, 'level'), msg))",
    "logger::log_appender(appender_parley(batch = 0.5, timeout = 3))",
    "logger::log_info('a')",
    "logger::log_info('b')",
    "Sys.sleep(0.7)",
    # Sends a and b, and is itself pending when the script ends.
    "logger::log_info('c')",
    "cat(format(as.numeric(Sys.time()), digits = 15), '\\n')"
  ), env = sender_env())
  expect_identical(res$status, 0L, label = res$stderr)
  logged_c <- as.numeric(res$stdout)
  got <- receiver_messages(rec)
  expect_delivered(got, c("INFO a\nINFO b", "INFO c"))
  expect_lte(got$ts[1], logged_c)
  expect_length(unique(got$from), 1L)
  expect_identical(logins_since(mark, test_jid("sender")), 1L)
  expect_true(closed_cleanly(mark, got$from[1]))
})

test_that("lines logged by a send itself wait for the next batch", {
  skip_if_not_installed("logger")
  th <- skip_without_test_host()
  rec <- start_receiver(count = 100, timeout = 5)
  # Every message (the library's log lines of each send among them) is logged,
  # and every log call sends at once.
  res <- run_script(c(
    "logger::log_layout(function(level, msg, ...) paste(attr(level, 'level'), msg))",
    "logger::log_appender(appender_parley(batch = 0, timeout = 3, log_level = 'debug'))",
    "logger::log_messages()",
    "logger::log_info('x')",
    "logger::log_info('y')",
    "cat('returned\\n')"
  ), env = sender_env(), timeout = 20)
  expect_identical(res$status, 0L, label = res$stderr)
  expect_identical(res$stdout, "returned\n")
  got <- receiver_messages(rec)
  expect_identical(got$body[1], "INFO x")
  lines <- unlist(strsplit(got$body, "\n", fixed = TRUE))
  expect_identical(sum(lines == "INFO y"), 1L)
  expect_true(any(grepl("SENT: <iq id=\"parley-alive", lines, fixed = TRUE)))
  # One send per log call and per end-of-session flush.
  expect_lte(nrow(got), 4L)
  expect_false(any(grepl(th$sender_password, got$body, fixed = TRUE)))
})

test_that("an appender that cannot send warns once and logging returns as usual", {
  skip_if_not_installed("logger")
  th <- skip_without_test_host()
  cases <- list(
    list(jid = test_jid("sender"), password = "wrong", class = "parley_error_auth"),
    list(jid = test_jid("sender", th$closed_domain), password = th$sender_password,
         class = "parley_error_connect")
  )
  ns <- "parley-test-failing"
  on.exit(logger::log_appender(function(lines) NULL, namespace = ns))
  for (case in cases) {
    log_setup(appender_parley(to = test_jid("receiver"), batch = 0, jid = case$jid,
                              password = case$password, timeout = 2), ns)
    res <- parley_warnings({
      logger::log_error("disk full", namespace = ns)
      logger::log_error("still full", namespace = ns)
      "went on"
    })
    expect_identical(res$value, "went on")
    expect_length(res$warnings, 1L)
    expect_s3_class(res$warnings[[1]]$error, case$class)
  }
})

test_that("handler and appender check their settings when they are made", {
  skip_if_not_installed("progressr")
  cases <- list(
    list(quote(handler_parley(to = "me at example.org", jid = "b@example.org",
                              password = "pw")), "to"),
    list(quote(handler_parley(to = "me@example.org", interval = -1, jid = "b@example.org",
                              password = "pw")), "interval"),
    list(quote(handler_parley(to = "me@example.org", jid = "b@example.org",
                              password = "pw", pasword = "typo")), "..."),
    list(quote(handler_parley(to = "me@example.org", jid = "", password = "pw")), "jid"),
    list(quote(appender_parley(to = "me@example.org", batch = NA, jid = "b@example.org",
                               password = "pw")), "batch"),
    list(quote(appender_parley(to = "me@example.org", jid = "b@example.org",
                               password = "pw", timeout = -1)), "timeout"),
    list(quote(appender_parley(to = character(), jid = "b@example.org", password = "pw")),
         "to")
  )
  for (case in cases) {
    err <- expect_error(eval(case[[1]]), class = "parley_error_argument")
    expect_identical(err$argument, case[[2]], label = deparse(case[[1]]))
  }
  # What logger shows of the appender leaves the password out.
  app <- appender_parley(to = "me@example.org", jid = "b@example.org", password = "s3cret")
  expect_false(grepl("s3cret", attr(app, "generator"), fixed = TRUE))
  expect_match(attr(app, "generator"), "^appender_parley\\(")
})

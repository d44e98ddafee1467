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

# The messages of one run: its first (by the start of its text) and the
# corrections of it.
progress_run <- function(got, start) {
  first <- which(is.na(got$replace) & startsWith(got$body, start))
  if (length(first) != 1L) return(got[0, ])
  got[seq_len(nrow(got)) == first | got$replace %in% got$id[first], ]
}

# A logger namespace of the tests' own, showing level and message only.
log_setup <- function(appender, namespace) {
  logger::log_threshold(logger::INFO, namespace = namespace)
  logger::log_layout(function(level, msg, ...) paste(attr(level, "level"), msg),
                     namespace = namespace)
  logger::log_appender(appender, namespace = namespace)
}

test_that("progress arrives as one message corrected in place, no correction within a second", {
  skip_if_not_installed("progressr")
  th <- skip_without_test_host()
  rec <- start_receiver(count = 8, timeout = 15)
  mark <- server_log_mark()
  handler <- handler_parley(to = test_jid("receiver"), interval = 0.2,
                            jid = test_jid("sender"), password = th$sender_password,
                            timeout = 3)
  # One handler for every run: each starts a message of its own. A 3 s job
  # sends its first message after a second and corrects it a second apart
  # however small `interval`; a job ended within the first second sends its
  # end alone; one that ends soon after its first message waits to correct it.
  cases <- list(
    list(label = "Fitting models", steps = 10, pause = 0.3, fail_at = Inf, sends = 3L,
         first = "^Fitting models: [0-9]+% \\([45] of 10\\), [0-9.]+ s elapsed, about [0-9]+ s left$",
         end = "^Fitting models: done in 3\\.[0-9] s$"),
    list(label = "Quick job", steps = 20, pause = 0, fail_at = Inf, sends = 1L,
         first = "^Quick job: done in 0\\.[0-9] s$"),
    list(label = "Quick failure", steps = 5, pause = 0.05, fail_at = 4, sends = 1L,
         first = "^Quick failure: stopped at 60% \\(3 of 5\\) after 0\\.[0-9] s: step 4 failed$"),
    # The same error as the run before: still told.
    list(label = "Failing again", steps = 5, pause = 0, fail_at = 4, sends = 1L,
         first = "^Failing again: stopped at 60% \\(3 of 5\\) after 0\\.[0-9] s: step 4 failed$"),
    list(label = "Just over", steps = 5, pause = 0.27, fail_at = Inf, sends = 2L,
         first = "^Just over: 80% \\(4 of 5\\), 1\\.[0-9] s elapsed, about [0-9] s left$",
         end = "^Just over: done in 1\\.[0-9] s$")
  )
  ran <- lapply(cases, function(case) {
    t0 <- as.numeric(Sys.time())
    value <- tryCatch(
      progressr::with_progress(progress_job(case$steps, case$pause, case$label, case$fail_at),
                               handlers = handler, enable = TRUE),
      error = function(e) conditionMessage(e))
    list(value = value, start = t0, end = as.numeric(Sys.time()))
  })
  expect_identical(vapply(ran, `[[`, "", "value"),
                   c("result", "result", "step 4 failed", "step 4 failed", "result"))
  got <- receiver_messages(rec)
  expect_identical(sum(is.na(got$replace)), length(cases))
  for (k in seq_along(cases)) {
    case <- cases[[k]]
    run <- progress_run(got, paste0(case$label, ":"))
    label <- paste(case$label, paste(format(run$ts - ran[[k]]$start, digits = 3), run$body,
                                     collapse = " | "))
    expect_identical(nrow(run), case$sends, label = label)
    expect_match(run$body[1], case$first, label = label)
    if (!is.null(case$end)) expect_match(run$body[nrow(run)], case$end, label = label)
    expect_identical(run$replace[-1], rep(run$id[1], nrow(run) - 1L), label = label)
    expect_length(unique(run$from), 1L)
    # Nothing within the first second; each correction a second after the send before.
    expect_true(case$sends == 1L || run$ts[1] - ran[[k]]$start >= 1 - 0.05, label = label)
    expect_true(all(diff(run$ts) >= 1 - 0.05), label = label)
    counts <- suppressWarnings(as.integer(sub("^.*\\(([0-9]+) of.*$", "\\1", run$body)))
    expect_false(is.unsorted(counts[!is.na(counts)], strictly = TRUE), label = label)
    # The end is sent before the job returns.
    expect_lte(run$ts[nrow(run)], ran[[k]]$end + 0.05)
  }
  # One login per run, each run's connection closed at its end.
  expect_identical(logins_since(mark, test_jid("sender")), length(cases))
  expect_true(all(vapply(unique(got$from), closed_cleanly, TRUE, mark = mark)))
})

test_that("a failed job's end says what the error said, where R tells it", {
  skip_if_not_installed("progressr")
  th <- skip_without_test_host()
  rec <- start_receiver(count = 6, timeout = 25)
  # A job that fails at step 3 of 5; what its end should say after the time.
  job <- function(label, failure) {
    c("progressr::with_progress({",
      sprintf("  p <- progressr::progressor(5, message = '%s')", label),
      sprintf("  for (i in 1:5) { if (i == 3) %s; p() }", failure),
      "})")
  }
  caught <- function(code) c("r <- tryCatch({", code, "}, error = function(e) NULL)")
  cases <- list(
    list(label = "uncaught stop", failure = "stop('disk full')", why = ": disk full"),
    list(label = "uncaught condition",
         failure = "stop(errorCondition('no rows left', class = 'x'))", why = ": no rows left"),
    list(label = "uncaught rlang", failure = "rlang::abort(c('bad fit', i = 'fewer knots'))",
         why = ": bad fit\n. fewer knots"),
    list(label = "caught stop", failure = "stop('disk full')", why = ": disk full",
         caught = TRUE),
    list(label = "caught base error", failure = "log('a')", caught = TRUE,
         why = ": non-numeric argument to mathematical function"),
    # A condition object that is caught leaves no trace: the time ends the text.
    list(label = "caught condition", failure = "stop(errorCondition('gone', class = 'x'))",
         why = "", caught = TRUE)
  )
  setup <- c("progressr::handlers(handler_parley(interval = 60, timeout = 3))",
             "options(progressr.enable = TRUE)")
  # Uncaught errors end a script each; the caught ones share one.
  scripts <- lapply(Filter(function(case) is.null(case$caught), cases),
                    function(case) c(setup, job(case$label, case$failure)))
  scripts <- c(scripts, list(c(setup, unlist(lapply(
    Filter(function(case) isTRUE(case$caught), cases),
    function(case) caught(job(case$label, case$failure)))), "cat('went on\\n')")))
  for (code in scripts) {
    res <- run_script(code, env = sender_env(), timeout = 20)
    expect_identical(res$status, if (any(grepl("went on", code))) 0L else 1L, label = res$stderr)
  }
  got <- receiver_messages(rec)
  for (case in cases) {
    run <- progress_run(got, paste0(case$label, ":"))
    # Each job ends within a second: its end is its only message.
    expect_identical(nrow(run), 1L, label = case$label)
    expect_match(run$body, paste0("^", case$label, ": stopped at 40% \\(2 of 5\\) after ",
                                  "0\\.[0-9] s", case$why, "$"), label = case$label)
  }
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

test_that("a log line after a quiet window goes at once, later ones wait for the window's end", {
  skip_if_not_installed("logger")
  skip_if_not_installed("later")
  th <- skip_without_test_host()
  rec <- start_receiver(count = 4, timeout = 10)
  mark <- server_log_mark()
  ns <- "parley-test-batch"
  on.exit(logger::log_appender(function(lines) NULL, namespace = ns))
  log_setup(appender_parley(to = test_jid("receiver"), batch = 1, jid = test_jid("sender"),
                            password = th$sender_password, timeout = 3), ns)
  at <- function() as.numeric(Sys.time())
  # later's event loop runs (as at an idle console): a window's lines go at its end.
  loop <- function(seconds) {
    until <- at() + seconds
    while (at() < until) later::run_now(0.05)
  }
  t <- c(one = at())
  logger::log_info("one", namespace = ns)
  logger::log_debug("below the threshold", namespace = ns)
  logger::log_warn("two", namespace = ns)
  logger::log_error("three", namespace = ns)
  loop(1.4)
  # The window opened by the end of the last one is not over yet.
  t["four"] <- at()
  logger::log_info("four", namespace = ns)
  loop(1)
  # No event loop and more than a window of quiet: sent at once.
  Sys.sleep(1.2)
  t["five"] <- at()
  logger::log_info("five", namespace = ns)
  got <- receiver_messages(rec)
  expect_delivered(got, c("INFO one", "WARN two\nERROR three", "INFO four", "INFO five"))
  slack <- 0.05 + sanitizer_slack(0.5)
  cases <- list(
    list(what = "one, at once", ts = got$ts[1], from = t[["one"]], to = t[["one"]] + 0.5),
    list(what = "two and three, a window after one", ts = got$ts[2],
         from = t[["one"]] + 1 - slack, to = t[["four"]]),
    list(what = "four, a window after two and three", ts = got$ts[3],
         from = got$ts[2] + 1 - slack, to = got$ts[2] + 1.5),
    list(what = "five, at once", ts = got$ts[4], from = t[["five"]], to = t[["five"]] + 0.5)
  )
  for (case in cases) {
    expect_true(case$ts >= case$from - 0.01 && case$ts <= case$to + slack,
                label = paste(case$what, format(case$ts - t[["one"]], digits = 3)))
  }
  expect_length(unique(got$from), 1L)
  expect_identical(logins_since(mark, test_jid("sender")), 1L)
})

test_that("in a script, a line after quiet goes at once and the lines of its window follow", {
  skip_if_not_installed("logger")
  th <- skip_without_test_host()
  rec <- start_receiver(count = 3, timeout = 15)
  mark <- server_log_mark()
  res <- run_script(c(
    "logger::log_layout(function(level, msg, ...) paste(attr(level, 'level'), msg))",
    "logger::log_appender(appender_parley(batch = 1.5, timeout = 3))",
    "at <- function(what) cat(what, format(as.numeric(Sys.time()), digits = 15), '\\n')",
    # A warning, then work: the warning must not wait for the work.
    "at('a'); logger::log_warn('a')",
    "logger::log_info('b')",
    "logger::log_info('c')",
    "Sys.sleep(1.6)",
    # After the window: b and c go with it, at once.
    "at('d'); logger::log_info('d')",
    "Sys.sleep(0.3)",
    # Within the window d opened, with no event loop: sent when the script ends.
    "logger::log_info('e')",
    "at('end')"
  ), env = sender_env())
  expect_identical(res$status, 0L, label = res$stderr)
  lines <- strsplit(trimws(strsplit(res$stdout, "\n")[[1]]), " ")
  t <- stats::setNames(as.numeric(vapply(lines, `[`, "", 2)), vapply(lines, `[`, "", 1))
  got <- receiver_messages(rec)
  expect_delivered(got, c("WARN a", "INFO b\nINFO c\nINFO d", "INFO e"))
  slack <- 0.5 + sanitizer_slack(1)
  expect_true(got$ts[1] >= t[["a"]] && got$ts[1] < t[["a"]] + slack,
              label = paste("a after", got$ts[1] - t[["a"]]))
  expect_true(got$ts[2] >= t[["d"]] && got$ts[2] < t[["d"]] + slack,
              label = paste("b, c, d after", got$ts[2] - t[["d"]]))
  expect_gte(got$ts[3], t[["end"]])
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
  # The kept connection's own lines of a send: its liveness ping, or with
  # stream management its ack request.
  expect_true(any(grepl("SENT: <iq id=\"parley-alive|SENT: <r xmlns='urn:xmpp:sm:3'/>", lines)))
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

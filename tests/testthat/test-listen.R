# notify_when_done(listen = TRUE): while the job runs, its recipient asks for its
# status or stops it, from a real client (fixtures/talker.py); nobody else does.

# The person at the other end: says `words` to the bot, one after each answer
# (the first again and again until the job listens); `stranger` (another
# account) says `stranger_words` right after the first answer.
start_talker <- function(words, domain = test_host()$domain, stranger = NULL,
                         stranger_words = character(), stranger_flood = 0, gap = 0.2,
                         timeout = 6) {
  args <- c("--jid", test_jid("phone", domain), "--password", test_password("phone"),
            "--to", test_jid("sender", domain), "--timeout", timeout, "--gap", gap)
  for (w in words) args <- c(args, "--say", w)
  if (!is.null(stranger)) {
    args <- c(args, "--stranger", test_jid(stranger, domain),
              "--stranger-password", test_password(stranger))
    for (w in stranger_words) args <- c(args, "--stranger-say", w)
    if (stranger_flood > 0) args <- c(args, "--stranger-flood", stranger_flood)
  }
  start_client("talker.py", args, test_jid("phone", domain), 0, timeout)
}

# The job, as the bot; the value, or "interrupted", with its time and log.
listening_job <- function(expr, label = "fit", domain = test_host()$domain,
                          to = test_jid("phone", domain)) {
  log <- character()
  t0 <- Sys.time()
  value <- withCallingHandlers(
    tryCatch(
      notify_when_done(expr, label = label, listen = TRUE, to = to,
                       jid = test_jid("sender", domain), password = test_password("sender"),
                       timeout = 3, log_level = "info"),
      interrupt = function(i) "interrupted"),
    parley_log = function(m) {
      log <<- c(log, conditionMessage(m))
      invokeRestart("muffleMessage")
    })
  list(value = value, took = as.numeric(Sys.time() - t0, units = "secs"),
       log = paste(log, collapse = ""))
}

bodies <- function(rx) {
  got <- receiver_messages(rx)
  got[!is.na(got$body) & got$type != "error", ]
}

threads <- function() length(list.files("/proc/self/task"))
sockets <- function() {
  links <- Sys.readlink(list.files("/proc/self/fd", full.names = TRUE))
  sum(startsWith(links, "socket:"))
}

test_on_servers("status, stop and no, stop and yes: the job answers its recipient", {
  skip_without_test_host()
  domain <- test_host()$domain
  phone <- test_jid("phone", domain)
  bot <- tolower(test_jid("sender", domain))
  rows <- list(
    list(words = "status", value = 1, ends = "^fit finished in [34]\\.[0-9] s$",
         answers = "^fit: running for [0-9.]+ s$"),
    list(words = c("status", "stop", "no"), value = 1, ends = "^fit finished in [34]\\.[0-9] s$",
         answers = c("^fit: running for", "^Stop fit\\? yes / no$", "^fit goes on\\.$")),
    list(words = c("status", "stop", "yes"), value = "interrupted",
         ends = paste0("^fit stopped from ", phone, " after [0-9.]+ s$"),
         answers = c("^fit: running for", "^Stop fit\\? yes / no$", "^Stopping fit\\.$"))
  )
  for (row in rows) {
    label <- paste(row$words, collapse = ", ")
    rx <- start_talker(row$words, domain)
    before <- c(threads = threads(), sockets = sockets())
    during <- NA
    job <- listening_job({ Sys.sleep(1.2); during <- threads(); Sys.sleep(1.8); 1 }, domain = domain)
    # It listened beside R (with its watchdog), not in R's thread.
    if (!is.na(during)) expect_gt(during, before[["threads"]])
    # The thread ended and joined (its look-up threads too), its socket closed.
    expect_identical(c(threads = threads(), sockets = sockets()), before, label = label)
    expect_identical(job$value, row$value, label = label)
    # An interrupted job ends at once, not when its sleep would have.
    if (identical(row$value, "interrupted")) expect_lt(job$took, 2.9)
    got <- bodies(rx)
    expect_identical(unique(tolower(bare_jid(got$from))), bot, label = label)
    n <- nrow(got)
    # The answers, one for each word (the first word may have been said twice),
    # then the notification.
    answers <- got$body[-n]
    first <- rle(grepl("^fit: running", answers))$lengths[1]
    answers <- answers[first:length(answers)]
    expect_identical(length(answers), length(row$answers),
                     label = paste(label, paste(got$body, collapse = " | ")))
    for (k in seq_along(row$answers)) expect_match(answers[k], row$answers[k], label = label)
    expect_match(got$body[n], row$ends, label = label)
    # (The first word may have come before the job listened, and been stored.)
    expect_no_match(job$log, "other senders|copies|errors")
  }
})

test_on_servers("another sender's stop and yes, and a flood of them, are dropped and counted", {
  skip_without_test_host()
  domain <- test_host()$domain
  rx <- start_talker("status", domain, stranger = "other", stranger_words = c("stop", "yes"),
                     stranger_flood = 300)
  job <- listening_job({ Sys.sleep(2.5); 1 }, domain = domain)
  expect_identical(job$value, 1)
  # The flood cost the job no time.
  expect_lt(job$took, 3.5)
  got <- bodies(rx)
  from_bot <- got[tolower(bare_jid(got$from)) == tolower(test_jid("sender", domain)), ]
  # The phone's status answered (once or twice), the stranger never, then the end.
  n <- nrow(from_bot)
  expect_match(from_bot$body[-n], "^fit: running for [0-9.]+ s$")
  expect_match(from_bot$body[n], "^fit finished in 2\\.[0-9] s$")
  expect_match(job$log, "listening: dropped 302 messages from other senders than the recipients",
               fixed = TRUE)
})

test_on_servers("with two recipients, only the one who said stop confirms it", {
  skip_without_test_host()
  domain <- test_host()$domain
  # The second recipient says yes right after the bot asked the first.
  rx <- start_talker("stop", domain, stranger = "other", stranger_words = "yes")
  job <- listening_job({ Sys.sleep(2.5); 1 }, domain = domain,
                       to = c(test_jid("phone", domain), test_jid("other", domain)))
  expect_identical(job$value, 1)
  # Both record into one file: the phone's question, the other's refusal.
  got <- bodies(rx)
  said <- paste(got$body, collapse = " | ")
  expect_true(any(grepl("^Stop fit\\? yes / no$", got$body)), info = said)
  expect_true(any(grepl("^Nothing to confirm", got$body)), info = said)
  expect_false(any(grepl("^Stopping", got$body)), info = said)
})

test_on_servers("status carries the latest progress of handler_parley()", {
  skip_without_test_host()
  skip_if_not_installed("progressr")
  domain <- test_host()$domain
  phone <- test_jid("phone", domain)
  handler <- handler_parley(to = phone, interval = 60, jid = test_jid("sender", domain),
                            password = test_password("sender"), timeout = 3)
  # The second status comes a second and a half after the first answer.
  rx <- start_talker(c("status", "status"), domain, gap = 1.5)
  job <- listening_job(progressr::with_progress({
    p <- progressr::progressor(5, message = "Fitting")
    for (i in 1:5) {
      Sys.sleep(0.6)
      p()
    }
    1
  }, handlers = handler, enable = TRUE), domain = domain)
  expect_identical(job$value, 1)
  got <- bodies(rx)
  status <- got$body[startsWith(got$body, "fit: running")]
  expect_match(status[length(status)],
               "^fit: running for [0-9.]+ s\nFitting: [0-9]+% \\([1-4] of 5\\), [0-9.]+ s elapsed")
})

test_that("listen is TRUE or FALSE, checked before the computation runs", {
  ran <- FALSE
  for (bad in list(NA, "yes", c(TRUE, TRUE), 1)) {
    err <- tryCatch(notify_when_done(ran <- TRUE, to = "me@example.org", jid = "bot@example.org",
                                     password = "unused", listen = bad),
                    parley_error_argument = function(e) e)
    expect_s3_class(err, "parley_error_argument")
    expect_identical(err$argument, "listen")
  }
  expect_false(ran)
})

test_on_servers("a stop and yes stored before the job listened stop nothing", {
  skip_without_test_host()
  domain <- test_host()$offline_domain
  empty_store(domain)
  fill_store(c("stop", "yes"), domain = domain)
  rx <- start_talker("status", domain)
  job <- listening_job({ Sys.sleep(2); 1 }, domain = domain)
  expect_identical(job$value, 1)
  got <- bodies(rx)
  expect_match(got$body[nrow(got)], "^fit finished in 2\\.[0-9] s$")
  expect_false(any(grepl("^Stop", got$body)))
  expect_match(job$log, "listening: dropped [2-9] messages that the server had stored")
})

test_that("a job that could not listen still runs, and says so once it ended", {
  skip_without_test_host()
  domain <- test_host()$domain
  warnings <- list()
  value <- withCallingHandlers(
    notify_when_done({ Sys.sleep(1); 2 }, listen = TRUE, to = test_jid("phone", domain),
                     jid = test_jid("sender", domain), password = "wrong", timeout = 2,
                     spool = FALSE),
    warning = function(w) {
      warnings[[length(warnings) + 1L]] <<- w
      invokeRestart("muffleWarning")
    })
  expect_identical(value, 2)
  listened <- Filter(function(w) inherits(w, "parley_warning_not_listened"), warnings)
  expect_length(listened, 1L)
  expect_match(conditionMessage(listened[[1]]), "^The job did not listen: could not log in: ")
})

test_on_servers("a kept connection that listens answers status, and stop and yes interrupt R", {
  skip_without_test_host()
  domain <- test_host()$domain
  rx <- start_talker(c("status", "stop", "yes"), domain)
  before <- c(threads = threads(), sockets = sockets())
  con <- parley_connect(jid = test_jid("sender", domain), password = test_password("sender"),
                        timeout = 3, listen = TRUE, to = test_jid("phone", domain),
                        label = "the sweep")
  t0 <- Sys.time()
  value <- tryCatch({ Sys.sleep(5); "slept" }, interrupt = function(i) "interrupted")
  took <- as.numeric(Sys.time() - t0, units = "secs")
  # The connection still sends after the stop; closing it ends the listening.
  r <- send_message("still here", to = test_jid("phone", domain), connection = con)
  expect_equal(r$status, "accepted")
  parley_disconnect(con)
  expect_identical(value, "interrupted")
  expect_lt(took, 4.5)
  expect_identical(c(threads = threads(), sockets = sockets()), before)
  got <- bodies(rx)
  said <- paste(got$body, collapse = " | ")
  expect_true(any(grepl("^the sweep: running for [0-9.]+ s$", got$body)), info = said)
  expect_true(any(grepl("^Stop the sweep\\? yes / no$", got$body)), info = said)
  expect_true(any(grepl("^Stopping the sweep\\.$", got$body)), info = said)
  expect_true("still here" %in% got$body, info = said)
})

test_that("a connection's listen and label are checked before any login", {
  for (bad in list(NA, "yes", 1)) {
    err <- tryCatch(parley_connect(jid = "bot@example.org", password = "unused", listen = bad),
                    parley_error_argument = function(e) e)
    expect_identical(err$argument, "listen")
  }
  err <- tryCatch(parley_connect(jid = "bot@example.org", password = "unused", listen = TRUE,
                                 to = "me@example.org", label = NA_character_),
                  parley_error_argument = function(e) e)
  expect_identical(err$argument, "label")
  err <- tryCatch(parley_connect(jid = "bot@example.org", password = "unused", listen = TRUE,
                                 to = ""),
                  parley_error_argument = function(e) e)
  expect_identical(err$argument, "to")
})

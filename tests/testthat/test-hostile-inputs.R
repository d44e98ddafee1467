# Odd strings, odd files and careless callers: each is refused before any
# network with a parley_error, or sent exactly; never garbled, never a crash.

offline_send <- function(messages, ...) {
  send_message(messages, to = "me@parley.invalid", jid = "bot@parley.invalid",
               password = "pw", timeout = 0, ...)
}

test_that("strings that are not UTF-8 text are refused, latin1 is converted", {
  bad <- "caf\xed\xa0\x80"         # a surrogate: not UTF-8
  as_bytes <- "caf\xc3\xa9"
  Encoding(as_bytes) <- "bytes"
  latin1 <- iconv("caf\u00e9", "UTF-8", "latin1")
  rows <- list(
    list(name = "invalid UTF-8 text", call = quote(offline_send(c("ok", bad))),
         argument = "messages[2]"),
    list(name = "bytes encoding", call = quote(offline_send(as_bytes)), argument = "messages"),
    list(name = "invalid recipient", call = quote(send_message("x", to = paste0("me", bad, "@x.org"),
                                                                jid = "bot@x.org", password = "pw")),
         argument = "to", class = "parley_error_jid"),
    list(name = "invalid password", call = quote(send_message("x", to = "me@x.org", jid = "bot@x.org",
                                                               password = bad)),
         argument = "password")
  )
  for (row in rows) {
    err <- tryCatch(eval(row$call), error = function(e) e)
    expect_s3_class(err, row$class %||% "parley_error_argument")
    expect_identical(err$argument, row$argument, label = row$name)
    expect_match(conditionMessage(err), "not valid UTF-8", fixed = TRUE, label = row$name)
    # Shown as bytes, never as text it is not.
    expect_false(grepl("\xed", conditionMessage(err), fixed = TRUE, useBytes = TRUE))
  }
  expect_identical(Parley:::as_texts(latin1), "caf\u00e9")
  expect_identical(Encoding(Parley:::as_texts(latin1)), "UTF-8")
})

test_that("a file name that is not UTF-8 is a parley_error_file naming it", {
  dir <- withr::local_tempdir()
  name <- paste0(dir, "/r\xe9sum\xe9.csv")
  writeLines("a", name)
  err <- expect_error(send_file(name, to = "me@parley.invalid", jid = "bot@parley.invalid",
                                password = "pw"), class = "parley_error_file")
  expect_match(conditionMessage(err), "r<e9>sum<e9>.csv", fixed = TRUE)
})

test_that("a cron job in the C locale sends its non-ASCII texts exactly", {
  skip_without_test_host()
  rec <- start_receiver(count = 2, timeout = 10)
  data <- withr::local_tempfile(fileext = ".txt")
  writeLines(enc2utf8("Temp\u00e9rature 21\u00b0C"), data, useBytes = TRUE)
  script <- c(sprintf("line <- readLines(%s)", deparse(data)),
              "send_message(c('caf\u00e9 cr\u00e8me \u4e2d\u6587', line))")
  res <- run_script(enc2utf8(script), env = c(sender_env(), LC_ALL = "C", LANG = "C"))
  expect_identical(res$status, 0L, label = res$stderr)
  expect_identical(receiver_messages(rec)$body,
                   c("caf\u00e9 cr\u00e8me \u4e2d\u6587", "Temp\u00e9rature 21\u00b0C"))
})

test_that("notify_when_done(): only errors that end the expression count, cleanly worded", {
  th <- skip_without_test_host()
  withr::local_envvar(sender_env())
  rec <- start_receiver(count = 2, timeout = 8)
  # In a script: testthat (and callr) take any signalled error for a failure.
  res <- run_script(c("value <- notify_when_done({",
                      "  signalCondition(simpleError('only signalled'))", "  42",
                      "}, label = 'signalled')", "cat(value)"), env = sender_env())
  expect_identical(res$stdout, "42")
  # A lone ESC and a backspace in the error would make the notification
  # unsendable; they are dropped from the generated text only.
  err <- tryCatch(notify_when_done(stop("db\033 down\b now"), label = "job"),
                  error = function(e) e)
  expect_identical(conditionMessage(err), "db\033 down\b now")
  got <- receiver_messages(rec)$body
  expect_match(got[1], "^signalled finished in ")
  expect_match(got[2], "^job failed after [0-9.]+ s: db down now$")
})

test_that("Ctrl-C during the failure notification ends it; the error still comes", {
  th <- skip_without_test_host()
  skip_if_not_installed("callr")
  # The silent server holds the notification until its budget: time for Ctrl-C.
  child <- function(jid, password, direct) {
    library(Parley)
    system(sprintf("(sleep 1; kill -INT %d) >/dev/null 2>&1 &", Sys.getpid()))
    f <- function() stop("original")
    started <- Sys.time()
    out <- tryCatch(
      if (direct) notify_when_done(stop("original"), to = "me@localhost", jid = jid,
                                   password = password, timeout = 4)
      else notify_when_done(f(), to = "me@localhost", jid = jid, password = password,
                            timeout = 4),
      error = function(e) conditionMessage(e),
      interrupt = function(i) "interrupt"
    )
    list(out = out, elapsed = as.numeric(Sys.time() - started, units = "secs"))
  }
  for (direct in c(TRUE, FALSE)) {
    res <- callr::r(child, args = list(jid = test_jid("sender", th$silent_domain),
                                       password = th$sender_password, direct = direct))
    expect_identical(res$out, "original", label = paste("direct:", direct))
    expect_lt(res$elapsed, 3)
  }
})

test_that("the cheap UTF-8 test agrees with R's on the edges", {
  cases <- c("plain", "caf\u00e9", "\U0001F600", NA, "caf\xe9", "\xed\xa0\x80",
             "\xc0\x80", "\xf4\x90\x80\x80", "\xe2\x82", "a\x80b")
  for (x in cases) {
    expect_identical(Parley:::utf8_ready(x), is.na(x) || validUTF8(x), label = x)
  }
  latin1 <- iconv("caf\u00e9", "UTF-8", "latin1")
  expect_false(Parley:::utf8_ready(c("ok", latin1)))
})

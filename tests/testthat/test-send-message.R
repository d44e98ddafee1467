# send_message()'s arguments, checked before any network: a long budget
# shows that nothing was attempted.

offline <- function(to = "me@parley.invalid", messages = "hi", ...) {
  send_message(messages, to = to, jid = "bot@parley.invalid", password = "pw", ...)
}

test_that("the account, password and recipient come from the environment", {
  withr::local_envvar(PARLEY_JID = NA, PARLEY_PASSWORD = NA, PARLEY_TO = NA)
  expect_error(send_message("hi", to = "me@parley.invalid", password = "pw"),
               "PARLEY_JID", fixed = TRUE)
  expect_error(send_message("hi", to = "me@parley.invalid", jid = "a@parley.invalid"),
               "PARLEY_PASSWORD", fixed = TRUE)
  expect_error(send_message(messages = "hi", jid = "a@parley.invalid", password = "pw"),
               "PARLEY_TO", fixed = TRUE)
  Sys.setenv(PARLEY_JID = "a@parley.invalid", PARLEY_PASSWORD = "pw",
             PARLEY_TO = "me@parley.invalid")
  receipt <- send_message(messages = character())
  expect_identical(unique(receipt$to), character())
  expect_s3_class(receipt, "parley_receipt")
})

test_that("malformed addresses are parley_error_jid errors naming the argument", {
  cases <- list(
    list(to = "me at example.org", arg = "`to`", why = "has no \"@\""),
    list(to = "me@", arg = "`to`", why = "no domain"),
    list(to = "@example.org", arg = "`to`", why = "empty local part"),
    list(to = "me@exa mple.org", arg = "`to`", why = "cannot hold"),
    list(to = "me@example..org", arg = "`to`", why = "empty label"),
    list(to = "me@example.org/", arg = "`to`", why = "empty resource"),
    list(to = "m<e@example.org", arg = "`to`", why = "local part"),
    list(to = paste0(strrep("a", 1024), "@example.org"), arg = "`to`", why = "1023"),
    list(to = paste0("me@", strrep("a", 64), ".org"), arg = "`to`", why = "63"),
    list(to = c("ok@example.org", "bad@@example.org"), arg = "`to[2]`", why = "cannot hold"),
    list(jid = "example.org", arg = "`jid`", why = "looks like name@example.org"),
    list(to = "example.org", arg = "`to`", why = "looks like name@example.org"),
    list(jid = "bot@ex\tample.org", arg = "`jid`", why = "control")
  )
  for (case in cases) {
    args <- list(to = case$to %||% "me@example.org", messages = "hi",
                 jid = case$jid %||% "bot@example.org", password = "pw", timeout = 30)
    elapsed <- system.time(
      err <- expect_error(do.call(send_message, args), class = "parley_error_jid")
    )[["elapsed"]]
    expect_s3_class(err, "parley_error_argument")
    expect_match(conditionMessage(err), case$arg, fixed = TRUE)
    expect_match(conditionMessage(err), case$why, fixed = TRUE)
    expect_lt(elapsed, 1)
  }
  # Addresses the rules allow.
  for (to in c("me@example.org", "me@example.org/phone",
               "caf\u00e9@\u00e9xample.org", "me@[::1]", "me@127.0.0.1", "me@example.org.")) {
    expect_s3_class(offline(to, character()), "parley_receipt")
  }
})

test_that("other arguments are checked and named", {
  bad <- list(
    list(call = quote(offline(log_level = "loud")), msg = "`log_level`"),
    list(call = quote(offline(log_level = 4)), msg = "`log_level`"),
    list(call = quote(offline(timeout = -1)), msg = "`timeout`"),
    list(call = quote(offline(timeout = NA)), msg = "`timeout`"),
    list(call = quote(offline(timeout = "10")), msg = "`timeout`"),
    list(call = quote(offline(messages = c("a", NA))), msg = "`messages[2]` is NA"),
    list(call = quote(offline(to = c("a@b", NA))), msg = "`to`"),
    list(call = quote(offline(server = "host:99999")), msg = "`server`"),
    list(call = quote(offline(server = "a b")), msg = "`server`"),
    list(call = quote(offline(server = c("a", "b"))), msg = "`server`")
  )
  for (case in bad) {
    expect_error(eval(case$call), case$msg, fixed = TRUE, class = "parley_error_argument")
  }
  for (level in list("debug", "INFO", "warn", "warning", "error", 0, 3L)) {
    expect_s3_class(offline(messages = character(), log_level = level), "parley_receipt")
  }
})

test_that("a password too long for a login in any budget is refused unseen", {
  secret <- paste0("s3cr3t", strrep("x", 2000))
  err <- expect_error(send_message("hi", to = "me@parley.invalid", jid = "bot@parley.invalid",
                                   password = secret, timeout = 30),
                      "longer than 1024 bytes", fixed = TRUE)
  expect_false(grepl("s3cr3t", conditionMessage(err), fixed = TRUE))
  # The native routine refuses it too, before any network.
  elapsed <- system.time(
    expect_error(.Call("VOVAR__sendMessage", "bot@parley.invalid", secret,
                       "me@parley.invalid", "hi", 3L, 30L, PACKAGE = "Parley"),
                 "longer than 1024 bytes", fixed = TRUE, class = "std::invalid_argument")
  )[["elapsed"]]
  expect_lt(elapsed, 1)
})

test_that("nothing to send returns an empty receipt at once, without network", {
  elapsed <- system.time(
    res <- withVisible(offline(c("a@parley.invalid", "b@parley.invalid"), character(),
                               timeout = 30))
  )[["elapsed"]]
  expect_false(res$visible)
  expect_lt(elapsed, 0.5)
  expect_identical(nrow(res$value), 0L)
  expect_identical(names(res$value), c("to", "index", "part", "id", "status", "error"))
  expect_identical(attr(res$value, "domain"), "parley.invalid")
  expect_output(print(res$value), "No messages sent")
  expect_s3_class(offline(messages = NULL), "parley_receipt")
})

test_that("an empty budget fails at once, with every message not sent", {
  elapsed <- system.time(
    err <- expect_error(offline(messages = c("a", "b"), timeout = 0),
                        class = "parley_error_timeout")
  )[["elapsed"]]
  expect_lt(elapsed, 0.5)
  expect_identical(err$receipt$status, c("not sent", "not sent"))
  expect_identical(err$receipt$index, 1:2)
})

test_that("texts that XML cannot carry are refused; escape sequences are not", {
  expect_error(offline(messages = c("fine", "bell\a"), timeout = 0),
               "messages[2] holds U+0007", fixed = TRUE)
  # ANSI colours are removed, so this reaches the budget check, not the text check.
  coloured <- "\033[1m\033[31mError\033[39m\033[22m in \033]8;;file:///x\a`f()`\033]8;;\a"
  expect_error(offline(messages = coloured, timeout = 0), class = "parley_error_timeout")
  expect_identical(Parley:::strip_ansi(coloured), "Error in `f()`")
  # What a terminal would not print goes; an ESC that starts nothing stays, for
  # the text check to name.
  cases <- c(
    "\033]8;id=1;https://x.org\033\\link\033]8;;\033\\ end" = "link end",
    "\033]0;window title\atext" = "text",
    "a\033[2K\033[1;2Hb\033[?25l" = "ab",
    "up\033M\033Ddown" = "updown",
    "\u00e9t\u00e9 \u001b[1m\u00fc\u001b[22m" = "\u00e9t\u00e9 \u00fc",
    "a\033(Bb" = "a\033(Bb",
    "plain" = "plain"
  )
  expect_identical(Parley:::strip_ansi(names(cases)), unname(cases))
  expect_identical(Parley:::strip_ansi(c("\033[1ma", NA)), c("a", NA))
  # A notification's text made from an error keeps the words, whatever else it held.
  expect_identical(Parley:::sendable_text("\033[31mdb\033 down\b now\033]0;t\a\033[39m"),
                   "db down now")
  expect_error(offline(messages = "a\033(Bb", timeout = 0), "messages[1] holds U+001B",
               fixed = TRUE)
  expect_identical(Parley:::as_texts(factor(c("b", "a"))), c("b", "a"))
  expect_identical(Parley:::as_texts(c(1.5, 2)), c("1.5", "2"))
})

test_that("texts without an escape are taken as they are, without loading cli", {
  skip_if_not_installed("callr")
  loaded <- callr::r(function() {
    texts <- c("plain", "caf\u00e9", "```\n  x\n```")
    stopifnot(identical(Parley:::strip_ansi(texts), texts))
    "cli" %in% loadedNamespaces()
  }, libpath = .libPaths())
  expect_false(loaded)
})

test_that("a receipt prints as one line", {
  r <- Parley:::new_receipt(c("me@example.org"), 2L, c("x-1", "x-2"), c(2L, 2L),
                            domain = "example.org", elapsed = 0.123)
  expect_identical(format(r), "2 messages to me@example.org accepted by example.org in 0.12 s")
  r <- Parley:::new_receipt(c("a@x.org", "b@x.org"), 2L, paste0("x-", 1:4), c(2L, 3L, 1L, 0L),
                            c(NA, "service-unavailable", NA, NA), domain = "x.org",
                            elapsed = 1)
  expect_identical(format(r), paste("1 of 4 messages to a@x.org, b@x.org accepted",
                                    "(1 rejected, 1 unconfirmed, 1 not sent) by x.org in 1.00 s"))
  expect_identical(r$index, c(1L, 2L, 1L, 2L))
})

test_that("a report of the wrong shape from the routine is an internal error", {
  fields <- list(status = "integer", error = "character", id = "character",
                 failure = "character", detail = "character", what = "character",
                 host = "character", condition = "character", text = "character", domain = "character",
                 log = "character", log_dropped = "double")
  good <- list(status = 2L, error = NA_character_, id = "p-1", failure = NA_character_,
               detail = "", what = "", host = "", condition = "", text = "", domain = "x.org",
               log = character(), log_dropped = 0)
  expect_silent(Parley:::check_shape(good, fields, 1L))
  for (bad in list(good[-1], modifyList(good, list(status = 2)),
                   modifyList(good, list(domain = c("a", "b"))))) {
    expect_error(Parley:::check_shape(bad, fields, 1L), class = "rlang_error")
  }
  expect_error(Parley:::check_shape(good, fields, 2L), "wrong shape")
})

test_that("objects print at a phone's width, without blank lines at the block's ends", {
  skip_without_test_host()
  rx <- start_receiver(count = 3, timeout = 6)
  withr::local_options(width = 200)
  fit <- summary(lm(mpg ~ ., mtcars))
  send_message(fit, to = test_jid("receiver"), jid = test_jid("sender"),
               password = test_password("sender"), timeout = 3)
  send_message(head(mtcars), to = test_jid("receiver"), jid = test_jid("sender"),
               password = test_password("sender"), timeout = 3)
  withr::with_options(list(parley.print_width = 80), {
    send_message(head(mtcars), to = test_jid("receiver"), jid = test_jid("sender"),
                 password = test_password("sender"), timeout = 3)
  })
  # The caller's own width is left as it was.
  expect_equal(getOption("width"), 200)
  got <- receiver_messages(rx)$body
  blocks <- lapply(strsplit(got, "\n", fixed = TRUE), function(l) l[-c(1, length(l))])
  # A model summary's fixed lines ("Multiple R-squared: ...") run a little over.
  for (i in 1:2) {
    expect_lte(max(nchar(blocks[[i]])), c(60, 50)[i])
    expect_true(nzchar(trimws(blocks[[i]][1])) && nzchar(trimws(utils::tail(blocks[[i]], 1))))
  }
  # Every column is still there, in more blocks of rows.
  expect_true(all(vapply(names(mtcars), function(n) any(grepl(n, blocks[[2]], fixed = TRUE)), NA)))
  expect_match(got[1], "Pr(>|t|)", fixed = TRUE)
  expect_gt(max(nchar(blocks[[3]])), 50)
  expect_lte(max(nchar(blocks[[3]])), 80)
})

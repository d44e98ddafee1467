# Every exported function's bad arguments and missing settings: a
# parley_error_argument (or its subclass) naming the argument, with a receipt,
# raised before any connection. These need no test host. On the host the
# account is on its silent server, which accepts and never answers: a call
# that reached it would last its 30 s budget and show in the fault log.
# Without it, the account's server is a loopback port where nothing listens:
# a call that got that far would fail as a connection, not as an argument.

expect_argument_errors <- function(fun, base, cases) {
  th <- test_host()
  withr::local_envvar(PARLEY_JID = NA, PARLEY_PASSWORD = NA, PARLEY_TO = NA,
                      PARLEY_ROOM = NA)
  withr::local_options(keyring_backend = "env")
  if (!is.null(th)) mark <- fault_log_mark()
  for (case in cases) {
    args <- base
    args[names(case$set)] <- case$set
    args[case$drop] <- NULL
    label <- paste(deparse(substitute(fun)), case$name)
    elapsed <- system.time(
      err <- tryCatch(do.call(fun, args), error = function(e) e)
    )[["elapsed"]]
    expect_s3_class(err, case$class %||% "parley_error_argument")
    expect_s3_class(err, "parley_error_argument")
    expect_s3_class(err, "parley_error")
    expect_identical(err$argument, case$argument, label = label)
    expect_s3_class(err$receipt, "parley_receipt")
    expect_true(all(err$receipt$status == "not sent"), label = label)
    expect_match(conditionMessage(err), case$says, fixed = TRUE, label = label)
    expect_lt(elapsed, 1)
  }
  if (!is.null(th)) {
    expect_identical(fault_log_since(mark, "silent"), character(), label = "connections")
  }
}

account <- function() {
  th <- test_host()
  if (is.null(th)) {
    return(list(jid = "sender@parley.invalid", password = "pw", timeout = 30,
                server = "127.0.0.1:1"))
  }
  list(jid = test_jid("sender", th$silent_domain), password = "pw", timeout = 30)
}

# Rows that every sender shares: the account and the call's settings.
settings_cases <- list(
  list(name = "no jid", drop = "jid", argument = "jid", says = "PARLEY_JID"),
  list(name = "no password", drop = "password", argument = "password",
       says = "keyring::key_set(\"parley\""),
  list(name = "domain jid", set = list(jid = "example.org"), argument = "jid",
       class = "parley_error_jid", says = "name@example.org"),
  list(name = "log level", set = list(log_level = "verbose"), argument = "log_level",
       says = "\"verbose\""),
  list(name = "timeout", set = list(timeout = -1), argument = "timeout", says = "`timeout`"),
  list(name = "server", set = list(server = "a b"), argument = "server", says = "`server`"),
  list(name = "long password", set = list(password = strrep("x", 2000)),
       argument = "password", says = "longer than 1024 bytes")
)

test_that("send_message(): bad arguments and missing settings", {
  base <- c(list(messages = "hi", to = "me@example.org"), account())
  expect_argument_errors(send_message, base, c(settings_cases, list(
    list(name = "no messages", drop = "messages", argument = "messages",
         says = "send_message(\"Job done\")"),
    list(name = "message first", set = list(messages = "Job done", to = NULL),
         argument = "to", says = "PARLEY_TO"),
    list(name = "no to", drop = "to", argument = "to", says = "PARLEY_TO"),
    list(name = "domain to", set = list(to = "example.org"), argument = "to",
         class = "parley_error_jid", says = "looks like name@example.org"),
    list(name = "space", set = list(to = "me@example.org "), argument = "to",
         class = "parley_error_jid", says = "has a space at its end"),
    list(name = "second to", set = list(to = c("a@example.org", " b@example.org")),
         argument = "to[2]", class = "parley_error_jid", says = "has a space at its start"),
    list(name = "NA text", set = list(messages = c("a", NA)), argument = "messages",
         says = "`messages[2]` is NA"),
    list(name = "bell", set = list(messages = c("fine", "bell\a")), argument = "messages",
         says = "messages[2] holds U+0007")
  )))
})

test_that("send_file() and send_plot(): bad arguments and missing settings", {
  csv <- withr::local_tempfile(fileext = ".csv", lines = "a,b")
  fifo <- withr::local_tempfile()
  system2("mkfifo", fifo)
  base <- c(list(paths = csv, to = "me@example.org"), account())
  expect_argument_errors(send_file, base, c(settings_cases, list(
    list(name = "no paths", drop = "paths", argument = "paths", says = "send_file(\"report.csv\")"),
    list(name = "missing file", set = list(paths = c(csv, "no-such.csv")),
         argument = "paths[2]", class = "parley_error_file", says = "does not exist"),
    list(name = "directory", set = list(paths = tempdir()), argument = "paths[1]",
         class = "parley_error_file", says = "is a directory"),
    list(name = "fifo", set = list(paths = fifo), argument = "paths[1]",
         class = "parley_error_file", says = "is not a regular file"),
    list(name = "device", set = list(paths = "/dev/zero"), argument = "paths[1]",
         class = "parley_error_file", says = "is not a regular file"),
    list(name = "no to", drop = "to", argument = "to", says = "PARLEY_TO")
  )))
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)
  base <- c(list(plot = quote(plot(cars)), to = "me@example.org"), account())
  expect_argument_errors(send_plot, base, c(settings_cases, list(
    list(name = "draws nothing", set = list(plot = quote(invisible(1))), argument = "plot",
         says = "send_plot(plot(cars))"),
    list(name = "drawing fails", set = list(plot = quote(stop("no data"))), argument = "plot",
         says = "could not be drawn"),
    list(name = "no display list", drop = "plot", argument = "plot",
         says = "send_plot(plot(cars))"),
    list(name = "width", set = list(width = 0), argument = "width", says = "`width`"),
    list(name = "no to", drop = "to", argument = "to", says = "PARLEY_TO")
  )))
})

test_that("send_groupchat(): bad arguments and missing settings", {
  base <- c(list(messages = "hi", room = "team@conference.example.org"), account())
  expect_argument_errors(send_groupchat, base, c(settings_cases, list(
    list(name = "no room", drop = "room", argument = "room", says = "PARLEY_ROOM"),
    list(name = "room with nick", set = list(room = "team@conference.example.org/me"),
         argument = "room", class = "parley_error_jid", says = "has a resource"),
    list(name = "room domain", set = list(room = "conference.example.org"),
         argument = "room", class = "parley_error_jid", says = "has no \"@\""),
    list(name = "nick", set = list(nick = ""), argument = "nick", says = "`nick`")
  )))
})

test_that("the wrappers check their settings before the computation runs", {
  flag <- new.env()
  flag$ran <- FALSE
  for (fun in list(notify_when_done, notify_on_error)) {
    base <- c(list(to = "me@example.org"), account())
    if (identical(fun, notify_when_done)) {
      base <- c(list(expr = call("assign", "ran", TRUE, envir = flag)), base)
    }
    expect_argument_errors(fun, base, c(settings_cases, list(
      list(name = "no to", drop = "to", argument = "to", says = "PARLEY_TO"),
      list(name = "label", set = list(label = NA_character_), argument = "label",
           says = "`label`"),
      list(name = "unknown", set = list(tmeout = 3), argument = "...", says = "tmeout")
    )))
  }
  expect_false(flag$ran)
})

test_that("the password comes from the keyring when PARLEY_PASSWORD is unset", {
  skip_if_not_installed("keyring")
  withr::local_envvar(PARLEY_PASSWORD = NA)
  withr::local_options(keyring_backend = "env")
  jid <- "bot@parley.invalid"
  keyring::key_set_with_value("parley", username = jid, password = "from-the-keyring")
  withr::defer(keyring::key_delete("parley", username = jid))
  # Found, so the call goes on to the (empty) budget.
  err <- expect_error(send_message("hi", to = "me@parley.invalid", jid = jid, timeout = 0),
                      class = "parley_error_timeout")
  expect_identical(Parley:::check_password("", jid), "from-the-keyring")
  # Another account has no entry.
  expect_error(Parley:::check_password("", "other@parley.invalid"),
               class = "parley_error_argument")
})

test_that("a condition's call names only the function, never the password", {
  cfg <- list("hi", to = "me@parley.invalid", jid = "bot@parley.invalid",
              password = "s3cr3t-pw", timeout = 0)
  err <- tryCatch(do.call("send_message", cfg), error = function(e) e)
  expect_identical(conditionCall(err), quote(send_message()))
  shown <- paste(c(format(err), utils::capture.output(print(err))), collapse = "\n")
  expect_false(grepl("s3cr3t-pw", shown, fixed = TRUE))
})

test_that("PARLEY_TO lists recipients by one rule in every function", {
  skip_if_not_installed("withr")
  withr::local_envvar(PARLEY_JID = "bot@parley.invalid", PARLEY_PASSWORD = "pw")
  csv <- withr::local_tempfile(fileext = ".csv")
  writeLines("a,b", csv)
  a <- "a@parley.invalid"
  b <- "b@parley.invalid"
  rows <- list(
    list(value = paste0(a, ",", b), to = c(a, b)),
    list(value = paste(a, b), to = c(a, b)),
    list(value = paste0(a, ", ", b), to = c(a, b)),
    list(value = paste0(" ", a, " ,\t", b, "\n"), to = c(a, b)),
    list(value = paste0(a, ",", b, ","), to = c(a, b)),
    list(value = a, to = a),
    list(value = paste0(a, ", b@"), argument = "to[2]", says = "\"b@\" has no domain"),
    list(value = ", ,", argument = "to", says = "set PARLEY_TO")
  )
  # A budget of 0 stops each call before any connection; its receipt still
  # lists the recipients it was given.
  recipients <- list(
    send_message = function() send_message("hi", timeout = 0),
    send_file = function() send_file(csv, timeout = 0),
    notify_when_done = function() {
      w <- tryCatch(notify_when_done(1, timeout = 0), warning = function(w) w)
      if (inherits(w, "warning")) stop(w$error)
      w
    }
  )
  for (row in rows) {
    withr::local_envvar(PARLEY_TO = row$value)
    for (fun in names(recipients)) {
      label <- paste(fun, encodeString(row$value, quote = "\""))
      err <- tryCatch(recipients[[fun]](), error = function(e) e)
      if (is.null(row$argument)) {
        expect_s3_class(err, "parley_error_timeout")
        expect_identical(unique(err$receipt$to), row$to, label = label)
      } else {
        expect_s3_class(err, "parley_error_argument")
        expect_identical(err$argument, row$argument, label = label)
        expect_match(conditionMessage(err), row$says, fixed = TRUE, label = label)
      }
    }
    out <- utils::capture.output(report <- parley_sitrep(timeout = 0))
    about_to <- grep("PARLEY_TO", report$problems$problem, value = TRUE)
    if (is.null(row$argument)) {
      expect_identical(about_to, character(), label = row$value)
    } else if (row$argument == "to[2]") {
      expect_match(about_to, "`PARLEY_TO[2]` is not a valid XMPP address: \"b@\"", fixed = TRUE,
                   label = row$value)
    }
  }
  # The functions that take one recipient say why a list does not do.
  withr::local_envvar(PARLEY_TO = paste(a, b))
  err <- expect_error(parley_invite(timeout = 0), class = "parley_error_argument")
  expect_match(conditionMessage(err), "PARLEY_TO names 2")
})

test_that("a locked keyring is named as such, with how a script unlocks it", {
  skip_if_not_installed("keyring")
  home <- withr::local_tempdir()
  jid <- "bot@parley.invalid"
  # A script with no terminal, as under Rscript or cron.
  res <- run_script(c(
    paste0("jid <- '", jid, "'"),
    "Sys.unsetenv(c('PARLEY_PASSWORD', 'PARLEY_TO'))",
    "kb <- keyring::backend_file$new()",
    "kb$keyring_create('parley-test', password = 'ring-pw')",
    "kb$set_with_value('parley', username = jid, password = 'pw-in-ring', keyring = 'parley-test')",
    "kb$keyring_lock('parley-test')",
    "options(keyring_backend = 'file', keyring_keyring = 'parley-test')",
    "send <- function() tryCatch(send_message('hi', to = 'me@parley.invalid', jid = jid,",
    "                                         timeout = 0), error = function(e) e)",
    "e <- send()",
    "cat('class:', class(e), '\\n')",
    "cat('argument:', e$argument, '\\n')",
    "cat('message:', conditionMessage(e), '\\n')",
    "r <- parley_sitrep(jid = jid, timeout = 0)",
    "cat('sitrep:', r$problems$problem, r$problems$fix, sep = '\\n')",
    # Done as the message says, the password is found.
    "keyring::keyring_unlock('parley-test', password = 'ring-pw')",
    "cat('unlocked:', class(send()), '\\n')"
  ), env = c(HOME = home, XDG_CONFIG_HOME = home))
  expect_identical(res$status, 0L, label = res$stderr)
  out <- strsplit(res$stdout, "\n")[[1]]
  message <- paste(out[seq(grep("^message:", out), grep("^sitrep:", out) - 1L)],
                   collapse = "\n")
  sitrep <- paste(out[seq(grep("^sitrep:", out), grep("^unlocked:", out) - 1L)],
                  collapse = "\n")
  expect_match(grep("^class:", out, value = TRUE), "parley_error_argument")
  expect_match(grep("^argument:", out, value = TRUE), "password")
  unlock <- "keyring::keyring_unlock(\"parley-test\", password = Sys.getenv(\"KEYRING_PASSWORD\"))"
  for (text in list(message, sitrep)) {
    expect_match(text, "the keyring \"parley-test\" (file backend) is locked", fixed = TRUE)
    expect_match(text, unlock, fixed = TRUE)
    expect_match(text, "set PARLEY_PASSWORD", fixed = TRUE)
    expect_no_match(text, "none was found there", fixed = TRUE)
  }
  expect_match(grep("^unlocked:", out, value = TRUE), "parley_error_timeout")
})

# What a person reads: the notification's text, the help as text, a failed
# notification's warning, and an error under Rscript.

test_that("a wrapper's default label reads as the code it names", {
  th <- skip_without_test_host()
  rec <- start_receiver(count = 2, timeout = 15)
  failing <- run_script('notify_when_done({ Sys.sleep(0.5); log(-1); stop("singular matrix") })',
                        env = sender_env())
  fine <- run_script(c("each <- function(x, f) lapply(x, f)",
                       "x <- notify_when_done(each(1:3, function(i) { i + 1; i * 2 }))"),
                     env = sender_env())
  expect_identical(failing$status, 1L)
  expect_identical(fine$status, 0L, label = fine$stderr)
  got <- receiver_messages(rec)$body
  expect_length(got, 2L)
  expect_match(got[1], "^\\{ Sys.sleep\\(0.5\\); log\\(-1\\); \\.\\.\\. \\} failed after 0\\.[5-9] s: singular matrix$")
  expect_match(got[2], "^each\\(1:3, function\\(i\\) \\{ i \\+ 1; i \\* 2 \\}\\) finished in")
})

test_that("notify_on_error() says how long the script ran and the warnings R lists under 'In addition'", {
  th <- skip_without_test_host()
  time <- "[0-9.]+ s"
  cases <- list(
    # The time is the script's: the second before notify_on_error() counts.
    list(name = "read.csv() of a missing file",
         script = c("Sys.sleep(1.5)", "notify_on_error(label = 'f7b.R')",
                    "orders <- read.csv('no-such.csv')"),
         sent = paste0("^f7b\\.R failed after ([2-9]|1\\.[5-9])[0-9.]* s: cannot open the connection ",
                       "\\(cannot open file 'no-such\\.csv': No such file or directory\\)$"),
         in_addition = "cannot open file 'no-such.csv': No such file or directory"),
    # R reported those when their call ended.
    list(name = "warnings of an earlier call",
         script = c("notify_on_error(label = 'earlier')", "x <- as.integer('a')",
                    "warning('on its own')", "stop('later')"),
         sent = paste0("^earlier failed after ", time, ": later$")),
    list(name = "muffled and caught ones left out",
         script = c("notify_on_error(label = 'muffled')",
                    "f <- function() {",
                    "  suppressWarnings(as.integer('a'))",
                    "  tryCatch(warning('caught'), warning = function(w) NULL)",
                    "  warning('kept')",
                    "  stop('boom')",
                    "}", "f()"),
         sent = paste0("^muffled failed after ", time, ": boom \\(kept\\)$")),
    list(name = "many warnings: the last three",
         script = c("notify_on_error(label = 'many')",
                    "f <- function() { for (i in 1:5) warning('w', i); stop('boom') }", "f()"),
         sent = paste0("^many failed after ", time,
                       ": boom \\(5 warnings, the last 3: w3; w4; w5\\)$")),
    # The warning is the error's message already.
    list(name = "warning made an error",
         script = c("notify_on_error(label = 'warn2')", "options(warn = 2)",
                    "x <- as.integer('a')"),
         sent = paste0("^warn2 failed after ", time,
                       ": \\(converted from warning\\) NAs introduced by coercion$")),
    # The message's first line takes them; its hints follow.
    list(name = "a message of several lines",
         script = c("notify_on_error(label = 'lines')",
                    "f <- function() { warning('first'); rlang::abort(c('headline', i = 'a hint')) }",
                    "f()"),
         sent = paste0("^lines failed after ", time, ": headline \\(first\\)\n.*a hint$"))
  )
  rec <- start_receiver(count = length(cases) + 1L, timeout = 25)
  results <- lapply(cases, function(case) run_script(case$script, env = sender_env()))
  try(send_message("end", to = test_jid("receiver"), jid = test_jid("sender"),
                   password = th$sender_password), silent = TRUE)
  got <- receiver_messages(rec)$body
  expect_length(got, length(cases) + 1L)
  for (k in seq_along(cases)) {
    expect_identical(results[[k]]$status, 1L, label = cases[[k]]$name)
    expect_match(got[k], cases[[k]]$sent, label = cases[[k]]$name)
    if (!is.null(cases[[k]]$in_addition)) {
      # What R itself said about the same failure.
      expect_match(results[[k]]$stderr, "In addition: Warning message:", fixed = TRUE)
      expect_match(results[[k]]$stderr, cases[[k]]$in_addition, fixed = TRUE)
    }
  }
  expect_identical(got[length(got)], "end")
})

test_that("the wrappers' help reads the same as text as in HTML", {
  db <- tools::Rd_db("Parley", lib.loc = dirname(system.file(package = "Parley")))
  # Inline HTML from the help's source shows in HTML only.
  html_only <- function(rd) {
    found <- FALSE
    walk <- function(x) {
      tag <- attr(x, "Rd_tag")
      if (identical(tag, "\\out") || identical(tag, "\\if") && identical(x[[1]][[1]][1], "html")) {
        found <<- TRUE
      }
      if (is.list(x)) lapply(x, walk)
    }
    walk(rd)
    found
  }
  expect_identical(names(Filter(html_only, db)), character())
  text <- function(topic) {
    out <- utils::capture.output(tools::Rd2txt(db[[paste0(topic, ".Rd")]],
                                               options = list(width = 1000, underline_titles = FALSE)))
    gsub("[[:space:]]+", " ", paste(out, collapse = " "))
  }
  on_error <- text("notify_on_error")
  expect_match(on_error, "\"<label> failed after <time>: <message> (<warnings>)\"", fixed = TRUE)
  # The document's form, without the warnings.
  expect_match(on_error, "\"<label> failed after <time>: <message>\"", fixed = TRUE)
  expect_match(on_error, "cannot open the connection (cannot open file 'x.csv'", fixed = TRUE)
  expect_match(text("notify_when_done"), "\"{ Sys.sleep(0.5); log(-1); ... }\"", fixed = TRUE)
})

test_that("a notification that was not sent says why once", {
  offline <- "to = 'me@parley.invalid', jid = 'bot@parley.invalid', password = 'pw', timeout = 0, spool = FALSE"
  headline <- "No confirmation from parley.invalid within 0 s"
  cases <- list(
    list(name = "R's warning after the call",
         script = sprintf("x <- notify_when_done(1 + 1, %s)", offline), status = 0L),
    list(name = "a warning inside a function (warn = 1)",
         script = c("options(warn = 1)", sprintf("f <- function() notify_when_done(1 + 1, %s)", offline),
                    "x <- f()"), status = 0L),
    list(name = "warnings as errors: a message",
         script = c("options(warn = 2)", sprintf("x <- notify_when_done(1 + 1, %s)", offline)),
         status = 0L),
    list(name = "notify_on_error(): a message before R's error",
         script = c(sprintf("notify_on_error(label = 'nightly', %s)", offline), "stop('db down')"),
         status = 1L)
  )
  for (case in cases) {
    res <- run_script(case$script)
    expect_identical(res$status, case$status, label = case$name)
    expect_match(res$stderr, paste0("The notification was not sent: ", headline), fixed = TRUE,
                 label = case$name)
    said <- gregexpr(headline, res$stderr, fixed = TRUE)[[1]]
    expect_identical(sum(said > 0), 1L, label = paste(case$name, res$stderr))
    expect_no_match(res$stderr, "Caused by", fixed = TRUE, label = case$name)
    # What to do is still said.
    expect_match(res$stderr, "Give the call more time with `timeout`", fixed = TRUE,
                 label = case$name)
  }
  # Handlers still get the error, as both fields.
  w <- tryCatch(notify_when_done(1, to = "me@parley.invalid", jid = "bot@parley.invalid",
                                 password = "pw", timeout = 0, spool = FALSE),
                warning = function(w) w)
  expect_s3_class(w, "parley_warning")
  expect_s3_class(w$error, "parley_error_timeout")
  expect_identical(w$parent, w$error)
  expect_identical(length(strsplit(conditionMessage(w), headline, fixed = TRUE)[[1]]), 2L)
})

test_that("an argument error under Rscript shows the caller's frames, none of the package's", {
  account <- "jid = 'bot@parley.invalid', password = 'pw'"
  cases <- list(
    list(name = "top level", fun = "send_message", says = "`timeout` must be",
         script = sprintf("send_message('hi', to = 'me@parley.invalid', %s, timeout = -1)", account),
         frames = character()),
    list(name = "missing setting, two calls deep", fun = "notify_when_done",
         says = "`to` is missing",
         script = c(sprintf("g <- function() notify_when_done(1, to = '', %s)", account),
                    "f <- function() g()", "f()"),
         frames = c("global f()", "global g()")),
    list(name = "under lapply()", fun = "send_file", says = "does not exist",
         script = c(sprintf(paste("h <- function(files) lapply(files, function(f)",
                                  "send_file(f, to = 'me@parley.invalid', %s))"), account),
                    "h('no-such.csv')"),
         frames = c("global h(\"no-such.csv\")", "base::lapply(")),
    list(name = "unknown argument", fun = "notify_on_error", says = "tmeout",
         script = c("setup <- function() notify_on_error(to = 'me@parley.invalid', tmeout = 3)",
                    "setup()"),
         frames = "global setup()"),
    list(name = "bad jid", fun = "send_groupchat", says = "has a resource",
         script = sprintf("send_groupchat('hi', room = 'team@conference.parley.invalid/me', %s)",
                          account),
         frames = character()),
    # A wrapper's expression is the caller's code: its frames show.
    list(name = "inside a wrapper's expression", fun = "send_message",
         says = "`log_level` must be",
         script = c(sprintf(paste("report <- function() send_message('hi', to = 'me@parley.invalid',",
                                  "%s, log_level = 'loud')"), account),
                    "options(warn = 1)",
                    sprintf("notify_when_done(report(), to = 'me@parley.invalid', %s, timeout = 0, spool = FALSE)",
                            account)),
         frames = c("Parley::notify_when_done(", "global report()"))
  )
  for (case in cases) {
    res <- run_script(case$script)
    err <- res$stderr
    expect_identical(res$status, 1L, label = case$name)
    expect_match(err, paste0("Error in `", case$fun, "()`:"), fixed = TRUE, label = case$name)
    expect_match(err, case$says, fixed = TRUE, label = case$name)
    expect_no_match(err, "Parley:::|abort|rlang::|check_|notifier|\\(local\\)", label = paste(case$name, err))
    # The function called shows last, after the caller's own frames.
    trace <- sub("^.*Backtrace:\n", "", err)
    shown <- regmatches(trace, gregexpr("[0-9]+\\. [^\n]*", trace))[[1]]
    expect_match(shown[length(shown)], paste0("Parley::", case$fun, "("), fixed = TRUE,
                 label = paste(case$name, err))
    for (frame in case$frames) expect_match(trace, frame, fixed = TRUE, label = case$name)
  }
})

# notify_when_done(): the value or the original error comes back unchanged,
# and the receiver is told how it went.

test_that("success and failure are reported; the value and the error come back unchanged", {
  th <- skip_without_test_host()
  withr::local_envvar(PARLEY_JID = test_jid("sender"), PARLEY_PASSWORD = th$sender_password,
                      PARLEY_TO = test_jid("receiver"))
  rec <- start_receiver(count = 3, timeout = 6)
  boom <- function() stop(structure(class = c("fit_error", "error", "condition"),
                                    list(message = "\033[31mno convergence\033[39m",
                                         call = quote(fit(x)))))
  value <- withVisible(notify_when_done({ Sys.sleep(0.2); 40 + 2 }, label = "model fit"))
  expect_identical(value, list(value = 42, visible = TRUE))
  hidden <- withVisible(notify_when_done(invisible("quiet")))
  expect_identical(hidden, list(value = "quiet", visible = FALSE))
  err <- tryCatch(notify_when_done(boom(), label = "fit"), error = function(e) e)
  original <- tryCatch(boom(), error = function(e) e)
  expect_identical(err, original)
  got <- receiver_messages(rec)$body
  expect_length(got, 3)
  expect_match(got[1], "^model fit finished in 0\\.[2-9] s$")
  expect_match(got[2], "^invisible\\(\"quiet\"\\) finished in 0\\.[0-9] s$")
  expect_match(got[3], "^fit failed after 0\\.[0-9] s: no convergence$")
})

test_that("a notification that cannot be sent is a warning; the value still comes back", {
  th <- skip_without_test_host()
  w <- NULL
  value <- withCallingHandlers(
    notify_when_done(1 + 1, to = test_jid("receiver"), jid = test_jid("sender"),
                     password = "not the password"),
    warning = function(cond) {
      w <<- cond
      invokeRestart("muffleWarning")
    }
  )
  expect_identical(value, 2)
  expect_s3_class(w, "parley_warning")
  expect_s3_class(w$error, "parley_error_auth")
  expect_match(conditionMessage(w), "not-authorized", fixed = TRUE)
  # The original error wins over a failed notification of it.
  expect_error(
    suppressWarnings(notify_when_done(stop("original"), to = test_jid("receiver"),
                                      jid = test_jid("sender"), password = "wrong")),
    "original", fixed = TRUE
  )
})

test_that("an interrupt is not reported as a failure", {
  th <- skip_without_test_host()
  skip_if_not_installed("callr")
  rec <- start_receiver(count = 1, timeout = 4)
  out <- callr::r(function(to, jid, password) {
    library(Parley)
    tryCatch(
      notify_when_done({
        system(sprintf("(sleep 0.5; kill -INT %d) >/dev/null 2>&1 &", Sys.getpid()))
        Sys.sleep(10)
      }, to = to, jid = jid, password = password),
      interrupt = function(e) "interrupted"
    )
  }, args = list(to = test_jid("receiver"), jid = test_jid("sender"),
                 password = th$sender_password))
  expect_identical(out, "interrupted")
  expect_identical(nrow(receiver_messages(rec)), 0L)
})

test_that("durations and labels read as people write them", {
  expect_identical(vapply(c(0.42, 12, 192, 7500, 90061), Parley:::human_duration, ""),
                   c("0.4 s", "12 s", "3 min 12 s", "2 h 5 min", "1 d 1 h"))
  # As a script's parser (no source kept) and the console's (kept) give them.
  labels <- list(
    list(code = "fit(x)", label = "fit(x)"),
    list(code = "fit_model(data = big_table, formula = y ~ x + z, family = binomial())",
         label = "fit_model(data = big_table, formula =..."),
    list(code = "{ Sys.sleep(0.5); log(-1); stop('singular matrix') }",
         label = "{ Sys.sleep(0.5); log(-1); ... }"),
    list(code = "{\n  x <- load_data()\n  fit(x)\n}", label = "{ x <- load_data(); fit(x) }"),
    list(code = "{}", label = "{}"),
    # A statement too long to show whole is cut within it.
    list(code = "{ fit_a_model_with_a_long_name(big_table, y ~ x); save(fit) }",
         label = "{ fit_a_model_with_a_long_name(big_ta..."),
    list(code = "for (f in files) { x <- read(f); check(x) }",
         label = "for (f in files) { x <- read(f); chec..."),
    list(code = "if (ok) {\n  run()\n} else {\n  retry()\n}",
         label = "if (ok) { run() } else { retry() }"),
    list(code = "lapply(x, function(i) {\n  i + 1\n})", label = "lapply(x, function(i) { i + 1 })"),
    list(code = "x[, 1]", label = "x[, 1]")
  )
  for (row in labels) {
    for (keep in c(FALSE, TRUE)) {
      expr <- parse(text = row$code, keep.source = keep)[[1]]
      expect_identical(Parley:::expression_label(expr), row$label,
                       label = paste(row$code, if (keep) "(source kept)"))
    }
  }
})

test_that("with warnings as errors, a failed notification costs neither value nor error", {
  withr::local_options(warn = 2)
  offline <- list(to = "me@parley.invalid", jid = "bot@parley.invalid", password = "pw",
                  timeout = 0)
  expect_message(
    value <- do.call(notify_when_done, c(list(quote(40 + 2)), offline)),
    "The notification was not sent"
  )
  expect_identical(value, 42)
  err <- tryCatch(
    suppressMessages(do.call(notify_when_done, c(list(quote(stop("original"))), offline))),
    error = function(e) e
  )
  expect_identical(conditionMessage(err), "original")
})

test_that("with warnings as errors, the expression's own warning is its failure, reported once", {
  th <- skip_without_test_host()
  rec <- start_receiver(count = 4, timeout = 20)
  first_line <- function(res) strsplit(res$stderr, "\n", fixed = TRUE)[[1]][1]
  # Each case as a script without the wrapper and with it: R's error must read
  # the same, and the receiver get one failure per wrapped run.
  cases <- list(
    list(label = "top level", bare = "as.integer('a')",
         wrapped = "notify_when_done(as.integer('a'), label = 'top level')"),
    list(label = "in a function", bare = c("f <- function() as.integer('a')", "f()"),
         wrapped = c("f <- function() notify_when_done(as.integer('a'), label = 'in a function')",
                     "f()")),
    list(label = "deeper", bare = c("g <- function() as.integer('a')", "g()"),
         wrapped = "notify_when_done(g(), label = 'deeper')")
  )
  for (case in cases) {
    bare <- run_script(c("options(warn = 2)", case$bare, "cat('after\\n')"))
    wrapped <- run_script(c("options(warn = 2)", "g <- function() as.integer('a')",
                            case$wrapped, "cat('after\\n')"), env = sender_env())
    expect_identical(wrapped$status, 1L, label = case$label)
    expect_identical(wrapped$stdout, "", label = case$label)
    expect_identical(first_line(wrapped), first_line(bare), label = case$label)
    expect_match(first_line(bare), "(converted from warning) NAs introduced by coercion",
                 fixed = TRUE)
  }
  # Something after the runs, so that a message too many shows.
  # A receiver that already got its count has left: the count check says so.
  try(send_message("end", to = test_jid("receiver"), jid = test_jid("sender"),
                   password = th$sender_password), silent = TRUE)
  got <- receiver_messages(rec)$body
  expect_length(got, 4L)
  for (k in seq_along(cases)) {
    expect_match(got[k], paste0("^", cases[[k]]$label, " failed after [0-9.]+ s: ",
                                "\\(converted from warning\\) NAs introduced by coercion$"))
  }
  expect_identical(got[4], "end")
})

# The everyday calls as scripts write them: the message first, objects as one
# monospaced message, plots from code under Rscript, quiet failures, and a
# script that reports its own error.

test_that("objects arrive as one preformatted message; vectors as one per element", {
  skip_without_test_host()
  withr::local_envvar(sender_env())
  rec <- start_receiver(count = 5, timeout = 8)
  df <- head(mtcars[, 1:4], 3)
  tab <- table(c("a", "b", "a"))
  fit <- summary(lm(mpg ~ wt, mtcars))
  r1 <- send_message(df)
  r2 <- send_message(tab)
  r3 <- send_message(c("one", "two"))
  r4 <- send_message(fit)
  expect_identical(c(nrow(r1), nrow(r2), nrow(r3), nrow(r4)), c(1L, 1L, 2L, 1L))
  got <- receiver_messages(rec)$body
  # As R prints them 50 characters wide, without blank lines at the ends.
  printed <- function(x) {
    lines <- withr::with_options(list(width = 50), utils::capture.output(print(x)))
    keep <- which(nzchar(trimws(lines)))
    paste(c("```", lines[min(keep):max(keep)], "```"), collapse = "\n")
  }
  expect_identical(got, c(printed(df), printed(tab), "one", "two", printed(fit)))
  expect_match(got[1], "Mazda RX4 Wag", fixed = TRUE)
})

test_that("send_plot(<code>) under Rscript arrives as a PNG of the asked size", {
  skip_without_test_host()
  dir <- withr::local_tempdir()
  # Two plots and a text: the receiver stays until all three came.
  rec <- start_receiver(count = 3, timeout = 15, download = dir)
  res <- run_script(c(
    "x <- c(-1, 0.5, 2)",
    "send_plot(plot(cars), width = 600, height = 400)",
    "send_plot({ hist(x); abline(v = 0) }, messages = 'histogram')",
    # No display list on Rscript's own device (pdf() on Rplots.pdf, here in the
    # script's temp dir, not the tests' folder): the error says what to pass.
    "grDevices::pdf(tempfile(fileext = '.pdf'))",
    "plot(cars)",
    "e <- tryCatch(send_plot(), parley_error_argument = function(e) e)",
    "cat(conditionMessage(e))"
  ), env = sender_env())
  expect_identical(res$status, 0L, label = res$stderr)
  expect_match(res$stdout, "send_plot(plot(cars))", fixed = TRUE)
  got <- receiver_messages(rec)
  files <- got[!is.na(got$file), ]
  expect_identical(nrow(files), 2L)
  expect_equal(unname(png_size(files$file[1])), c(600, 400))
  expect_equal(unname(png_size(files$file[2])), c(1050, 750))
  expect_true("histogram" %in% got$body)
})

test_that("a default plot's text can be read in a phone's preview", {
  skip_without_test_host()
  skip_if_not_installed("png")
  dir <- withr::local_tempdir()
  rec <- start_receiver(count = 1, timeout = 8, download = dir)
  send_plot({ par(mar = c(0, 0, 0, 0)); plot.new(); text(0.5, 0.5, "HHHH") },
            to = test_jid("receiver"), jid = test_jid("sender"),
            password = test_password("sender"), timeout = 5)
  got <- receiver_messages(rec)
  img <- png::readPNG(got$file)
  dark <- which(rowSums(img[, , 1] < 0.5) > 0)
  # A 12-point capital, scaled to a preview 290 px wide (Converse's); 150
  # ppi gave it 5 px.
  tall <- (diff(range(dark)) + 1) * 290 / ncol(img[, , 1])
  expect_gte(tall, 7.5)
})

test_that("a wrong password under Rscript prints the error and nothing else", {
  th <- skip_without_test_host()
  env <- sender_env()
  env[["PARLEY_PASSWORD"]] <- "not the password"
  res <- run_script(c(
    "e <- tryCatch(send_message('never'), parley_error = function(e) e)",
    "saveRDS(list(class = class(e), log = e$log), Sys.getenv('OUT'))",
    "send_message('never')"
  ), env = c(env, OUT = out <- tempfile()))
  expect_identical(res$status, 1L)
  caught <- readRDS(out)
  expect_true("parley_error_auth" %in% caught$class)
  expect_true(any(grepl("auth ERROR", caught$log)))
  lines <- strsplit(res$stderr, "\n", fixed = TRUE)[[1]]
  expect_match(lines[1], "^Error in `send_message\\(\\)`:$")
  expect_match(lines[2], paste0("localhost refused the password of ", test_jid("sender"),
                                " (not-authorized)"), fixed = TRUE)
  expect_false(any(grepl("auth ERROR|DEBUG|WARN", lines)))
  expect_identical(res$stdout, "")
  # The caller's level shows the session's lines again.
  res <- run_script("try(send_message('never', log_level = 'warn'))", env = env)
  expect_match(res$stderr, "auth ERROR Cannot authenticate", fixed = TRUE)
})

test_that("notify_on_error(): the error is sent, no later line runs, exit status 1", {
  skip_without_test_host()
  rec <- start_receiver(count = 1, timeout = 10)
  res <- run_script(c(
    "notify_on_error()",
    "try(stop('caught, not sent'), silent = TRUE)",
    "invisible(tryCatch(stop('handled'), error = function(e) NULL))",
    "cat('before\\n')",
    "stop('db down')",
    "cat('after\\n')"
  ), env = sender_env())
  expect_identical(res$status, 1L)
  expect_identical(res$stdout, "before\n")
  expect_match(res$stderr, "Error: db down", fixed = TRUE)
  got <- receiver_messages(rec)$body
  expect_identical(length(got), 1L)
  expect_match(got, "^script-.*\\.R failed after [0-9.]+ s: db down$")
})

test_that("notify_on_error() keeps the error when the notification fails", {
  skip_without_test_host()
  env <- sender_env()
  env[["PARLEY_PASSWORD"]] <- "not the password"
  res <- run_script(c("notify_on_error(label = 'nightly')", "stop('db down')",
                      "cat('after\\n')"), env = env)
  expect_identical(res$status, 1L)
  expect_identical(res$stdout, "")
  expect_match(res$stderr, "Error: db down", fixed = TRUE)
  expect_match(res$stderr, "The notification was not sent", fixed = TRUE)
})

test_that("notify_when_done() lets R report an error as it would without it", {
  skip_without_test_host()
  rec <- start_receiver(count = 2, timeout = 10)
  bare <- run_script("stop('db down')")
  wrapped <- run_script("notify_when_done(stop('db down'))", env = sender_env())
  in_fun <- run_script(c("f <- function() notify_when_done(stop('db down'))", "f()"),
                       env = sender_env())
  expect_identical(wrapped$status, 1L)
  first_line <- function(res) strsplit(res$stderr, "\n", fixed = TRUE)[[1]][1]
  expect_identical(first_line(wrapped), first_line(bare))
  expect_identical(first_line(bare), "Error: db down")
  expect_identical(first_line(in_fun), "Error in f() : db down")
  got <- receiver_messages(rec)$body
  expect_match(got, "^stop\\(\"db down\"\\) failed after [0-9.]+ s: db down$")
})

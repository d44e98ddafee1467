# notify_on_error() and notify_when_done() in one script, and notify_on_error()
# in a document: one message per failure, from the innermost wrapper that saw
# it, and nothing left behind once a document is rendered.

# Runs each case's script in turn, then sends "end" itself, so that a message
# too many takes the place of a later one; returns the bodies received.
received_from_scripts <- function(cases, timeout = 25) {
  th <- test_host()
  expected <- sum(lengths(lapply(cases, `[[`, "sent")))
  rec <- start_receiver(count = expected + 1L, timeout = timeout)
  results <- lapply(cases, function(case) run_script(case$script, env = sender_env()))
  # A receiver that already got its count has left: the count check says so.
  try(send_message("end", to = test_jid("receiver"), jid = test_jid("sender"),
                   password = th$sender_password), silent = TRUE)
  list(results = results, got = receiver_messages(rec)$body)
}

# Checks each script's exit status and output, and that the bodies received
# match, in order, the patterns of the cases' `sent`.
expect_one_message_per_failure <- function(cases, run) {
  for (k in seq_along(cases)) {
    res <- run$results[[k]]
    expect_identical(res$status, cases[[k]]$status, label = paste(cases[[k]]$name, res$stderr))
    if (!is.null(cases[[k]]$stdout)) {
      expect_identical(res$stdout, cases[[k]]$stdout, label = cases[[k]]$name)
    }
  }
  patterns <- c(unlist(lapply(cases, `[[`, "sent")), "^end$")
  got <- run$got
  expect_identical(length(got), length(patterns), label = paste(got, collapse = " | "))
  n <- min(length(got), length(patterns))
  for (i in seq_len(n)) expect_match(got[i], patterns[i])
}

test_that("a script with both wrappers sends one message per failure", {
  skip_without_test_host()
  recipe <- c("notify_on_error(label = 'nightly.R')",
              "import_orders <- function() stop('db down')")
  cases <- list(
    list(name = "the cron recipe", status = 1L, stdout = "",
         script = c(recipe, "rows <- notify_when_done(import_orders(), label = 'nightly import')",
                    "cat('after\\n')"),
         sent = "^nightly import failed after [0-9.]+ s: db down$"),
    list(name = "stop() in the expression itself", status = 1L,
         script = c(recipe, "notify_when_done(stop('no input'), label = 'direct')"),
         sent = "^direct failed after [0-9.]+ s: no input$"),
    list(name = "warning turned error", status = 1L,
         script = c(recipe, "options(warn = 2)",
                    "notify_when_done(as.integer('a'), label = 'coercion')"),
         sent = "^coercion failed after [0-9.]+ s: \\(converted from warning\\) NAs"),
    list(name = "nested wrappers", status = 1L,
         script = c(recipe, paste("notify_when_done(notify_when_done(import_orders(),",
                                  "label = 'inner'), label = 'outer')")),
         sent = "^inner failed after [0-9.]+ s: db down$"),
    list(name = "nested, stop() in the inner expression", status = 1L,
         script = c(recipe, paste("notify_when_done(notify_when_done(stop('no input'),",
                                  "label = 'inner'), label = 'outer')")),
         sent = "^inner failed after [0-9.]+ s: no input$"),
    # Once the wrapper has ended, the script's own errors are the global handler's.
    list(name = "an error after the wrapper", status = 1L, stdout = "",
         script = c(recipe, "x <- notify_when_done(1 + 1, label = 'sum')", "stop('later')",
                    "cat('after\\n')"),
         sent = c("^sum finished in [0-9.]+ s$", "^nightly\\.R failed after [0-9.]+ s: later$")),
    # A failure caught around the wrapper is still the wrapper's to report, and
    # the global handler reports nothing.
    list(name = "caught around the wrapper", status = 0L, stdout = "caught\n",
         script = c(recipe, paste("tryCatch(notify_when_done(import_orders(), label = 'caught'),",
                                  "error = function(e) cat('caught\\n'))")),
         sent = "^caught failed after [0-9.]+ s: db down$")
  )
  expect_one_message_per_failure(cases, received_from_scripts(cases))
})

test_that("notify_on_error() in a document reports the render's failure and leaves nothing behind", {
  skip_without_test_host()
  skip_if_not_installed("knitr")
  dir <- withr::local_tempdir()
  document <- function(name, ...) {
    path <- file.path(dir, name)
    writeLines(c("```{r setup}", "Parley::notify_on_error(label = 'nightly report')", "```",
                 "", ...), path)
    normalizePath(path)
  }
  broken <- document("broken.Rmd", "```{r boom, error = FALSE}", "stop('chunk broke')", "```")
  fine <- document("fine.Rmd", "```{r shown, error = TRUE}", "stop('shown in the output')",
                   "```", "", "```{r wrapped, error = TRUE}",
                   "notify_when_done(stop('its own'), label = 'wrapped')", "```")
  knit <- function(path) {
    sprintf("invisible(try(knitr::knit('%s', output = tempfile(), quiet = TRUE), silent = TRUE))",
            path)
  }
  # What the driver finds after the render, then an error of its own.
  after <- c("cat(is.null(getOption('error')), is.null(knitr::opts_chunk$get('calling.handlers')))",
             "stop('unrelated')")
  cases <- list(
    list(name = "failed render under try()", status = 1L, stdout = "TRUE TRUE",
         script = c(knit(broken), after),
         sent = "^nightly report failed after [0-9.]+ s: chunk broke$"),
    # Errors the document shows, and one a wrapper reported, do not stop it.
    list(name = "render that went on", status = 1L, stdout = "TRUE TRUE",
         script = c("library(Parley)", knit(fine), after),
         sent = "^wrapped failed after [0-9.]+ s: its own$"),
    # The driver's own handler stays silent for the document's failure.
    list(name = "driver with its own handler", status = 1L, stdout = "",
         script = c("notify_on_error(label = 'driver')",
                    sprintf("knitr::knit('%s', output = tempfile(), quiet = TRUE)", broken),
                    "cat('after\\n')"),
         sent = "^nightly report failed after [0-9.]+ s: chunk broke$"),
    list(name = "driver's handler after the render", status = 1L, stdout = "TRUE",
         script = c("notify_on_error(label = 'driver')", knit(broken),
                    "cat(is.null(knitr::opts_chunk$get('calling.handlers')))",
                    "stop('its own error')"),
         sent = c("^nightly report failed after [0-9.]+ s: chunk broke$", "^driver failed after [0-9.]+ s: its own error$"))
  )
  if (requireNamespace("rmarkdown", quietly = TRUE) && rmarkdown::pandoc_available()) {
    cases <- c(cases, list(list(
      name = "rmarkdown::render() under try()", status = 1L, stdout = "TRUE TRUE",
      script = c(sprintf(paste("try(rmarkdown::render('%s', output_format = 'md_document',",
                               "output_dir = tempdir(), quiet = TRUE), silent = TRUE)"), broken),
                 after),
      sent = "^nightly report failed after [0-9.]+ s: chunk broke$"
    )))
  }
  expect_one_message_per_failure(cases, received_from_scripts(cases, timeout = 30))
})

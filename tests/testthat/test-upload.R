# send_file() and send_plot() on the test host's upload service, judged by a
# receiver that downloads what it gets.

sha256 <- function(path) {
  out <- system2("sha256sum", shQuote(path), stdout = TRUE)
  sub(" .*$", "", out)
}

send_files <- function(paths, ..., domain = test_host()$domain) {
  send_file(paths, to = test_jid("receiver"), jid = test_jid("sender", domain),
            password = test_password("sender"), timeout = 8, ...)
}

test_that("files arrive byte for byte, as link and out-of-band data, after the texts", {
  skip_without_test_host()
  skip_if_not_installed("curl")
  dir <- withr::local_tempdir()
  png <- file.path(dir, "curve.png")
  grDevices::png(png, width = 300, height = 200)
  plot(1:10)
  grDevices::dev.off()
  csv <- file.path(dir, "numbers.csv")
  write.csv(data.frame(x = 1:50, y = sqrt(1:50)), csv, row.names = FALSE)
  empty <- file.path(dir, "empty.txt")
  file.create(empty)
  files <- c(png, csv, empty)
  rec <- start_receiver(count = 4, timeout = 10, download = withr::local_tempdir())
  receipt <- send_files(files, messages = "tonight's results")
  expect_identical(receipt$status, rep("accepted", 4))
  expect_identical(receipt$file, c(NA, normalizePath(files)))
  got <- receiver_messages(rec)
  expect_identical(got$body[1], "tonight's results")
  expect_true(is.na(got$oob_url[1]))
  expect_identical(got$body[-1], got$oob_url[-1])
  expect_match(got$oob_url[-1], "^https://")
  expect_identical(got$sha256[-1], vapply(files, sha256, ""), ignore_attr = TRUE)
  expect_identical(got$size[-1], as.numeric(file.size(files)))
  expect_identical(got$content_type[2:3], c("image/png", "text/csv"))
})

test_that("a base-graphics plot arrives as a PNG of the asked size", {
  skip_without_test_host()
  skip_if_not_installed("curl")
  rec <- start_receiver(count = 2, timeout = 10, download = withr::local_tempdir())
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)
  # As on a screen device: the plot is recorded.
  grDevices::dev.control("enable")
  plot(cars, main = "stopping distance")
  recorded <- grDevices::recordPlot()
  current <- send_plot(to = test_jid("receiver"), width = 640, height = 400,
                       jid = test_jid("sender"), password = test_password("sender"))
  replayed <- send_plot(recorded, to = test_jid("receiver"), width = 640, height = 480,
                        jid = test_jid("sender"), password = test_password("sender"))
  expect_identical(c(current$status, replayed$status), c("accepted", "accepted"))
  got <- receiver_messages(rec)
  expect_identical(png_size(got$file[1]), c(width = 640, height = 400))
  expect_identical(png_size(got$file[2]), c(width = 640, height = 480))
  expect_identical(got$content_type, rep("image/png", 2))
  grDevices::dev.control("inhibit")
  plot(1:3)
  expect_error(send_plot(to = test_jid("receiver"), jid = test_jid("sender"), password = "unused"),
               "keeps no record", fixed = TRUE, class = "parley_error_argument")
})

test_that("upload failures are classed, and say what went through", {
  th <- skip_without_test_host()
  skip_if_not_installed("curl")
  dir <- withr::local_tempdir()
  small <- file.path(dir, "small.csv")
  writeLines("a,b\n1,2", small)
  big <- file.path(dir, "big.bin")
  writeBin(as.raw(rep(1, th$upload_limit + 1)), big)
  rec <- start_receiver(count = 2, timeout = 10, download = withr::local_tempdir())
  cases <- list(
    list(name = "too large", paths = c(small, big),
         class = "parley_error_upload_too_large", msg = "big.bin",
         statuses = c("accepted", "not sent")),
    list(name = "missing file", paths = c(small, file.path(dir, "nope.png")),
         class = "parley_error_file", msg = "does not exist"),
    list(name = "no upload service", paths = small, domain = th$noupload_domain,
         class = "parley_error_upload_unavailable", msg = "no HTTP upload service",
         statuses = "not sent"),
    list(name = "PUT refused", paths = small, domain = th$refuse_domain,
         class = "parley_error_upload_failed", msg = paste("HTTP status", th$refuse_status),
         statuses = "not sent")
  )
  for (case in cases) {
    out <- capture_both(send_files(case$paths, domain = case$domain %||% th$domain))
    err <- out$value
    expect_s3_class(err, c(case$class, if (grepl("upload", case$class)) "parley_error_upload",
                           if (case$class == "parley_error_file") "parley_error_argument",
                           "parley_error", "rlang_error", "error", "condition"), exact = TRUE)
    expect_match(conditionMessage(err), case$msg, fixed = TRUE, info = case$name)
    if (!is.null(case$statuses)) expect_identical(err$receipt$status, case$statuses)
    expect_lt(out$elapsed, 5)
  }
  # Only the small file of the first case went through.
  got <- receiver_messages(rec)
  expect_identical(nrow(got), 1L)
  expect_identical(got$sha256, sha256(small))
})

test_that("the slot's credentials never reach the log", {
  skip_without_test_host()
  skip_if_not_installed("curl")
  small <- withr::local_tempfile(fileext = ".txt")
  writeLines("hello", small)
  rec <- start_receiver(count = 1, timeout = 6)
  out <- capture_both(send_files(small, log_level = "debug"))
  expect_identical(out$value$status, "accepted")
  log <- paste(out$messages, collapse = "\n")
  expect_match(log, "<slot xmlns=\"urn:xmpp:http:upload:0\">", fixed = TRUE)
  expect_match(log, ">[masked]</header>", fixed = TRUE)
  expect_false(grepl("Bearer", log, fixed = TRUE))
  expect_identical(nrow(receiver_messages(rec)), 1L)
})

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

test_on_servers("files arrive byte for byte, as link and out-of-band data, after the texts", {
  skip_without_test_host()
  skip_if_not_installed("curl")
  dir <- withr::local_tempdir()
  png <- file.path(dir, "curve.png")
  grDevices::png(png, width = 300, height = 200)
  plot(1:10)
  grDevices::dev.off()
  csv <- file.path(dir, "numbers.csv")
  write.csv(data.frame(x = 1:50, y = sqrt(1:50)), csv, row.names = FALSE)
  files <- c(png, csv)
  rec <- start_receiver(count = 3, timeout = 10, download = withr::local_tempdir())
  receipt <- send_files(files, messages = "tonight's results")
  expect_identical(receipt$status, rep("accepted", 3))
  expect_identical(receipt$file, c(NA, normalizePath(files)))
  got <- receiver_messages(rec)
  expect_identical(got$body[1], "tonight's results")
  expect_true(is.na(got$oob_url[1]))
  expect_identical(got$body[-1], got$oob_url[-1])
  expect_match(got$oob_url[-1], "^https://")
  expect_identical(got$sha256[-1], vapply(files, sha256, ""), ignore_attr = TRUE)
  expect_identical(got$size[-1], as.numeric(file.size(files)))
  # ejabberd types a download by its name, and knows no .csv.
  expect_identical(got$content_type[2:3],
                   c("image/png", if (test_server() != "ejabberd") "text/csv" else "application/octet-stream"))
})

test_on_servers("an empty file goes where the service takes it, and is a named refusal where not", {
  skip_without_test_host()
  skip_if_not_installed("curl")
  empty <- withr::local_tempfile(fileext = ".txt")
  file.create(empty)
  rec <- start_receiver(count = 2, timeout = 8, download = withr::local_tempdir())
  out <- capture_both(send_files(empty, messages = "an empty log"))
  if (test_server() != "ejabberd") {
    expect_identical(out$value$status, c("accepted", "accepted"))
    expect_identical(receiver_messages(rec)$size[2], 0)
  } else {
    # ejabberd takes no size of 0.
    err <- out$value
    expect_s3_class(err, "parley_error_upload_refused")
    expect_match(conditionMessage(err),
                 paste0("refused a slot for ", basename(empty), " (0 bytes): bad-request"),
                 fixed = TRUE)
    expect_identical(err$receipt$status, c("accepted", "not sent"))
    expect_identical(receiver_messages(rec)$body, "an empty log")
  }
})

test_on_servers("a base-graphics plot arrives as a PNG of the asked size", {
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

test_on_servers("upload failures are classed, and say what went through", {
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
    # Prosody's hosts without a service and with a refusing one.
    list(name = "no upload service", paths = small, domain = th$noupload_domain, servers = "prosody",
         class = "parley_error_upload_unavailable", msg = "no HTTP upload service",
         statuses = "not sent"),
    list(name = "PUT refused", paths = small, domain = th$refuse_domain, servers = "prosody",
         class = "parley_error_upload_failed", msg = paste("HTTP status", th$refuse_status),
         statuses = "not sent")
  )
  for (case in rows_on_server(cases)) {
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

test_on_servers("the slot's credentials never reach the log", {
  skip_without_test_host()
  skip_if_not_installed("curl")
  small <- withr::local_tempfile(fileext = ".txt")
  writeLines("hello", small)
  rec <- start_receiver(count = 1, timeout = 6)
  out <- capture_both(send_files(small, log_level = "debug"))
  expect_identical(out$value$status, "accepted")
  log <- paste(out$messages, collapse = "\n")
  expect_match(log, "<slot xmlns=\"urn:xmpp:http:upload:0\">", fixed = TRUE)
  # ejabberd's slots carry no headers.
  if (test_server() != "ejabberd") expect_match(log, ">[masked]</header>", fixed = TRUE)
  expect_false(grepl("Bearer", log, fixed = TRUE))
  expect_identical(nrow(receiver_messages(rec)), 1L)
})

# The rows run in one child R process: one of them interrupts itself.
test_that("a hostile upload service costs neither the texts, nor Ctrl-C, nor the slot's secret", {
  th <- skip_without_test_host()
  skip_if_not_installed("curl")
  skip_if_not_installed("callr")
  rows <- list(
    list(name = "PUT stalls", domain = th$stall_domain, files = "stalled.txt",
         messages = c("stall 1", "stall 2"), budget = 3,
         class = "parley_error_upload_failed", msg = "stalled.txt",
         statuses = c("accepted", "accepted", "not sent"), puts = 1),
    # The first of two files gets half the time: a second one was still to go.
    list(name = "first of two PUTs stalls", domain = th$stall_domain,
         files = c("first.txt", "second.txt"), messages = "stall 3", budget = 3,
         class = "parley_error_upload_failed", msg = "first.txt",
         statuses = c("accepted", "not sent", "not sent"), puts = 1, put_share = 0.5),
    list(name = "Ctrl-C during the PUT", domain = th$stall_domain,
         files = c("interrupted.txt", "never.txt"), messages = "before Ctrl-C", budget = 10,
         interrupt = TRUE, puts = 1),
    list(name = "token in the PUT URL's query", domain = th$token_domain, files = "query.txt",
         budget = 3, class = "parley_error_upload_failed",
         msg = paste("HTTP status", th$refuse_status), statuses = "not sent",
         put_url = paste0('<put url="https://', th$token_service, ":[0-9]+/[0-9]+/query.txt\\?\\[masked\\]\"/>"),
         reached = paste0("\\?token=", th$token_secret, "&slot=[0-9]+ -> ")),
    list(name = "user and password in the PUT URL", domain = th$token_domain,
         files = "userinfo.txt", budget = 3, class = "parley_error_upload_failed",
         msg = paste("HTTP status", th$refuse_status), statuses = "not sent",
         put_url = paste0('<put url="https://\\[masked\\]@', th$token_service, ":[0-9]+/[0-9]+/userinfo.txt\"/>"),
         reached = "PUT /[0-9]+/userinfo.txt -> ")
  )
  rec <- start_receiver(test_jid("receiver", th$stall_domain), count = 5, timeout = 30)
  mark <- fault_log_mark()
  res <- callr::r(function(rows, password, log, mark) {
    library(Parley)
    dir <- tempfile()
    dir.create(dir)
    one <- function(row) {
      paths <- file.path(dir, row$files)
      for (p in paths) writeLines(paste("contents of", basename(p)), p)
      signalled <- file.path(dir, "signalled")
      if (isTRUE(row$interrupt)) {
        # Ctrl-C once the stalling server has the PUT of the first file.
        system(sprintf(paste(
          "(for i in $(seq 300); do tail -c +%d %s | grep -q ' PUT .*/%s stalled' && break;",
          "sleep 0.02; done; date +%%s.%%N >%s; kill -INT %d) >/dev/null 2>&1 &"),
          mark + 1, shQuote(log), row$files[1], shQuote(signalled), Sys.getpid()))
      }
      started <- Sys.time()
      out <- tryCatch(
        tryCatch(send_file(paths, messages = row$messages,
                           to = paste0("receiver@", row$domain),
                           jid = paste0("sender@", row$domain), password = password,
                           timeout = row$budget, log_level = "debug"),
                 parley_error = function(e) e),
        interrupt = function(e) "interrupted")
      ended <- Sys.time()
      list(out = if (inherits(out, "parley_error")) {
             list(class = class(out), message = conditionMessage(out),
                  status = out$receipt$status, log = out$log)
           } else out,
           elapsed = as.numeric(ended - started, units = "secs"),
           after_signal = if (file.exists(signalled))
             as.numeric(ended) - as.numeric(readLines(signalled)))
    }
    got <- lapply(rows, function(row) suppressMessages(one(row)))
    # The same R sends again once interrupted.
    after <- send_message("after Ctrl-C", to = paste0("receiver@", rows[[3]]$domain),
                          jid = paste0("sender@", rows[[3]]$domain), password = password)
    list(rows = got, after = after$status)
  }, args = list(rows = rows, password = th$sender_password, log = th$fault_log, mark = mark),
  timeout = 60)

  for (i in seq_along(rows)) {
    row <- rows[[i]]
    got <- res$rows[[i]]
    label <- row$name
    puts <- grep(" PUT ", fault_log_since(mark), value = TRUE)
    mine <- puts[grepl(paste0("/(", paste(row$files, collapse = "|"), ")[? ]"), puts)]
    if (isTRUE(row$interrupt)) {
      # An R interrupt, past the parley_error handler, within a second of Ctrl-C.
      expect_identical(got$out, "interrupted", label = label)
      expect_lt(got$after_signal, 1)
    } else {
      err <- got$out
      expect_identical(err$class[1:2], c(row$class, "parley_error_upload"), label = label)
      expect_match(err$message, row$msg, fixed = TRUE, label = label)
      expect_identical(err$status, row$statuses, label = label)
      # Over by the budget: an upload failure (its class says so), not a timeout.
      expect_lt(got$elapsed, row$budget + 0.25 + sanitizer_slack())
      log <- paste(err$log, collapse = "\n")
      if (!is.null(row$put_url)) {
        # grepl(), not expect_match(): a failure would print the secret.
        expect_true(grepl(row$put_url, log), label = label)
        # The GET URL is the recipient's anyway: kept.
        expect_true(grepl(paste0('<get url="https://', th$token_service, ":[0-9]+/[0-9]+/",
                                 row$files, '"/>'), log), label = label)
        # The PUT itself went to the URL as given.
        expect_true(any(grepl(row$reached, mine)), label = label)
      }
      for (text in c(err$message, log)) {
        expect_false(grepl(th$token_secret, text, fixed = TRUE), label = label)
      }
    }
    # Nothing more after the PUT that failed or was interrupted.
    expect_length(mine[grepl(" stalled|-> ", mine)], row$puts %||% 1)
  }
  # Each stalled PUT was given up in its share of the budget, and before it ended.
  closed <- grep("^\\S+ stall \\S+ client closed after ", fault_log_since(mark, "stall"),
                 value = TRUE)
  closed_after <- as.numeric(sub(".* after ([0-9.]+) s.*", "\\1", closed))
  expect_length(closed_after, 3)
  expect_lt(closed_after[1], rows[[1]]$budget - 0.5)
  expect_lt(closed_after[2], rows[[2]]$budget * rows[[2]]$put_share)
  # The texts went first and were confirmed; no file link reached the recipient.
  expect_identical(res$after, "accepted")
  expect_identical(receiver_messages(rec)$body,
                   c("stall 1", "stall 2", "stall 3", "before Ctrl-C", "after Ctrl-C"))
})

test_that("a stated file size limit that is no size counts as none, for sitrep and send_file()", {
  th <- skip_without_test_host()
  announce <- Sys.getenv("PARLEY_TEST_TOKEN_ANNOUNCE_FILE")
  skip_if(!nzchar(announce), "no scripted upload service in the test host")
  # token.test's service states whatever this file says; its PUTs get refuse_status.
  withr::defer(unlink(announce))
  jid <- test_jid("sender", th$token_domain)
  rows <- list(
    list(stated = "-5", max = NA_real_),
    list(stated = "9223372036854775808", max = NA_real_),
    list(stated = "lots", max = NA_real_),
    list(stated = "1e6", max = NA_real_),
    list(stated = "0x400", max = NA_real_),
    list(stated = "12abc", max = NA_real_),
    list(stated = "9007199254740992", max = 2^53, shown = "files up to 8 PiB"),
    list(stated = "100", max = 100, shown = "files up to 100 bytes")
  )
  dir <- withr::local_tempdir()
  mark <- fault_log_mark()
  for (i in seq_along(rows)) {
    row <- rows[[i]]
    label <- row$stated
    writeLines(row$stated, announce)
    out <- capture_both(parley_sitrep(jid = jid, password = th$sender_password, timeout = 3))
    text <- paste(c(out$stdout, out$stderr), collapse = "\n")
    expect_identical(out$value$upload_service, th$token_service, label = label)
    expect_identical(out$value$upload_max_size, row$max, label = label)
    expect_match(text, paste0(th$token_service, ", ", row$shown %||% "no stated file size limit"),
                 fixed = TRUE, label = label)

    # 1000 bytes: too large only for a limit that means one.
    path <- file.path(dir, sprintf("limit-%d.txt", i))
    writeLines(strrep("x", 999), path)
    err <- tryCatch(
      suppressMessages(send_file(path, to = test_jid("receiver", th$token_domain), jid = jid,
                                 password = th$sender_password, timeout = 3,
                                 log_level = "debug")),
      parley_error = function(e) e)
    expect_true(any(grepl(paste0('<field var="max-file-size"><value>', row$stated, '</value>'),
                          err$log, fixed = TRUE)), label = label)
    slots <- grep(sprintf(" slot [0-9]+ limit-%d.txt ", i), fault_log_since(mark), value = TRUE)
    puts <- grep(sprintf(" PUT /[0-9]+/limit-%d.txt", i), fault_log_since(mark), value = TRUE)
    if (is.na(row$max) || row$max >= 1000) {
      # A slot was asked for and the PUT made: only the PUT's refusal failed it.
      expect_s3_class(err, "parley_error_upload_failed")
      expect_match(conditionMessage(err), paste("HTTP status", th$refuse_status), fixed = TRUE,
                   label = label)
      expect_length(slots, 1)
      expect_length(puts, 1)
    } else {
      expect_s3_class(err, "parley_error_upload_too_large")
      expect_length(slots, 0)
    }
  }
})

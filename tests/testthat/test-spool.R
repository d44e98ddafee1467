# Messages kept while the server is away, and sent by the next call that
# reaches it. "Away" is a port where nothing listens, given as `server`.

away <- "127.0.0.1:1"

local_spool_home <- function(env = parent.frame()) {
  withr::local_envvar(R_USER_DATA_DIR = tempfile("parley-spool-"), .local_envir = env)
}

send_to_receiver <- function(texts, ...) {
  send_message(texts, to = test_jid("receiver"), jid = test_jid("sender"),
               password = test_password("sender"), timeout = 2, ...)
}

test_that("a message the server could not take waits, and goes first with the next call, with its first time and id", {
  skip_without_test_host()
  local_spool_home()
  rx <- start_receiver(count = 3, timeout = 8)
  first_try <- Sys.time()
  w <- expect_warning(r <- send_to_receiver(c("import failed", "line two"), server = away,
                                            spool = TRUE),
                      class = "parley_warning_spooled")
  expect_match(conditionMessage(w), "2 messages wait for the server")
  expect_match(conditionMessage(w), "Could not connect", fixed = TRUE)
  expect_equal(r$status, c("spooled", "spooled"))
  waiting <- parley_spool(test_jid("sender"))
  expect_equal(waiting$to, rep(test_jid("receiver"), 2))
  expect_equal(waiting$text, c("import failed", "line two"))
  expect_match(waiting$why, "^connect")
  Sys.sleep(1.2)
  mark <- server_log_mark()
  later <- send_to_receiver("next day")
  expect_equal(later$status, "accepted")
  got <- receiver_messages(rx)
  expect_equal(got$body, c("import failed", "line two", "next day"))
  # Shown at the time it was first tried, with the id it had then.
  stamps <- as.POSIXct(got$delay[1:2], format = "%Y-%m-%dT%H:%M:%OSZ", tz = "UTC")
  expect_true(all(abs(as.numeric(stamps - first_try, units = "secs")) < 1))
  expect_true(is.na(got$delay[3]))
  expect_equal(got$id[1:2], waiting$id)
  expect_equal(got$origin_id[1:2], got$id[1:2])
  expect_true(is.na(got$origin_id[3]))
  expect_equal(nrow(parley_spool(test_jid("sender"))), 0L)
  # One login for what waited, one for the call's own text.
  expect_equal(logins_since(mark, test_jid("sender")), 2L)
})

test_that("a server still away keeps everything waiting, and the call waits once, not twice", {
  skip_without_test_host()
  local_spool_home()
  suppressWarnings(send_to_receiver("one", server = away, spool = TRUE))
  started <- Sys.time()
  expect_warning(r <- send_to_receiver("two", server = away, spool = TRUE),
                 class = "parley_warning_spooled")
  expect_lt(as.numeric(Sys.time() - started, units = "secs"), 2.5)
  waiting <- parley_spool(test_jid("sender"))
  expect_equal(waiting$text, c("one", "two"))
  expect_equal(waiting$tries, c(2L, 1L))
  # The call's own texts are still checked, and a bad one said as such.
  expect_error(send_to_receiver("bell\a", server = away, spool = TRUE), "holds U+0007",
               fixed = TRUE, class = "parley_error_argument")
  # Without the spool, the same failure is an error, and the waiting ones stay.
  expect_error(send_to_receiver("three", server = away), class = "parley_error_connect")
  expect_equal(nrow(parley_spool(test_jid("sender"))), 2L)
  expect_error(parley_flush(test_jid("sender"), test_password("sender"), timeout = 2,
                            server = away),
               class = "parley_error_connect")
  out <- capture.output(s <- parley_sitrep(jid = test_jid("sender"),
                                           password = test_password("sender"), timeout = 3))
  expect_equal(s$spooled, 2L)
  expect_true(any(grepl("2 messages wait for the server", out, fixed = TRUE)))
  rx <- start_receiver(count = 2, timeout = 5)
  flushed <- parley_flush(test_jid("sender"), test_password("sender"), timeout = 3)
  expect_equal(flushed$status, c("accepted", "accepted"))
  expect_equal(receiver_messages(rx)$body, c("one", "two"))
})

test_that("refusals are never kept: they stay errors", {
  local_spool_home()
  th <- test_host()
  # A malformed address is refused before any network: this row needs no host.
  account <- if (is.null(th)) {
    list(jid = "sender@parley.invalid", password = "pw", server = away)
  } else {
    list(jid = test_jid("sender"), password = test_password("sender"))
  }
  cases <- list(
    list(what = "a malformed address", class = "parley_error_argument",
         send = function() do.call(send_message, c(list("x", to = "not an address", timeout = 2,
                                                        spool = TRUE), account)))
  )
  if (!is.null(th)) {
    cases <- c(cases, list(
      list(what = "a wrong password", class = "parley_error_auth",
           send = function() send_message("x", to = test_jid("receiver"), jid = test_jid("sender"),
                                          password = "wrong", timeout = 2, spool = TRUE)),
      list(what = "an untrusted certificate", class = "parley_error_tls",
           send = function() send_message("x", to = test_jid("receiver"),
                                          jid = test_jid("sender", test_host()$untrusted_domain),
                                          password = test_password("sender"), timeout = 2,
                                          spool = TRUE))
    ))
  }
  if (!is.null(th) && Parley:::omemo_built()) {
    cases <- c(cases, list(list(
      what = "a recipient without encryption", class = "parley_error_encryption",
      send = function() suppressMessages(send_to_receiver("x", encryption = "omemo", spool = TRUE)))))
  }
  for (case in cases) {
    expect_error(case$send(), class = case$class, info = case$what)
  }
  expect_equal(nrow(parley_spool(account$jid)), 0L)
})

test_that("two processes that flush at once send every message once", {
  skip_without_test_host()
  home <- local_spool_home()
  suppressWarnings(send_to_receiver(paste("waiting", 1:6), server = away, spool = TRUE))
  rx <- start_receiver(count = 6, timeout = 6)
  code <- sprintf('Parley::parley_flush("%s", "%s", timeout = 4)', test_jid("sender"),
                  test_password("sender"))
  env <- c(R_USER_DATA_DIR = Sys.getenv("R_USER_DATA_DIR"))
  script <- tempfile("flush-", fileext = ".R")
  writeLines(code, script)
  procs <- lapply(1:2, function(i) {
    processx::process$new(file.path(R.home("bin"), "Rscript"), c("--vanilla", script),
                          env = c("current", R_LIBS = paste(.libPaths(), collapse = ":"), env))
  })
  for (p in procs) p$wait(15000)
  expect_equal(vapply(procs, function(p) p$get_exit_status(), 0L), c(0L, 0L))
  got <- receiver_messages(rx)
  expect_equal(sort(got$body), sort(paste("waiting", 1:6)))
  expect_equal(nrow(parley_spool(test_jid("sender"))), 0L)
})

test_that("a wrapper's notification waits while the server is away, unless told not to", {
  skip_without_test_host()
  local_spool_home()
  account <- list(to = test_jid("receiver"), jid = test_jid("sender"),
                  password = test_password("sender"), timeout = 2, server = away)
  w <- expect_warning(v <- do.call(notify_when_done, c(list(quote(41 + 1),
                                                            label = "nightly import"), account)),
                      class = "parley_warning_spooled")
  expect_equal(v, 42)
  expect_match(conditionMessage(w), "goes with the next call")
  w <- expect_warning(do.call(notify_when_done, c(list(quote(1), label = "not kept"), account,
                                                  spool = FALSE)),
                      class = "parley_warning")
  expect_false(inherits(w, "parley_warning_spooled"))
  expect_match(parley_spool(test_jid("sender"))$text, "^nightly import finished")
  rx <- start_receiver(count = 2, timeout = 5)
  send_to_receiver("next")
  got <- receiver_messages(rx)
  expect_match(got$body[1], "^nightly import")
  expect_false(is.na(got$delay[1]))
  expect_equal(got$body[2], "next")
})

test_that("files and room messages wait too; a room with a password is not kept on disk", {
  skip_without_test_host()
  local_spool_home()
  csv <- tempfile(fileext = ".csv")
  writeLines(c("id,value", "1,42"), csv)
  w <- expect_warning(r <- send_file(csv, messages = "tonight's table", to = test_jid("receiver"),
                                     jid = test_jid("sender"), password = test_password("sender"),
                                     timeout = 2, server = away, spool = TRUE),
                      class = "parley_warning_spooled")
  expect_equal(r$status, c("spooled", "spooled"))
  expect_equal(r$file, c(NA, normalizePath(csv)))
  # What waits is a copy: the user's file may change or go meanwhile.
  unlink(csv)
  room <- test_room("spooled")
  expect_warning(send_groupchat("to the room", room = room, jid = test_jid("sender"),
                                password = test_password("sender"), timeout = 2,
                                server = away, spool = TRUE),
                 class = "parley_warning_spooled")
  expect_error(send_groupchat("secret room", room = room, jid = test_jid("sender"),
                              password = test_password("sender"), timeout = 2,
                              server = away, spool = TRUE, room_password = "hunter2"),
               class = "parley_error_connect")
  waiting <- parley_spool(test_jid("sender"))
  expect_equal(waiting$text, c("tonight's table", basename(r$file[2]), "to the room"))
  spool_files <- list.files(Parley:::spool_dir(test_jid("sender")), full.names = TRUE)
  expect_false(any(grepl("hunter2", vapply(spool_files, function(f) {
    paste(readBin(f, "raw", file.size(f)), collapse = "")
  }, ""), fixed = TRUE)))
  rx <- start_receiver(count = 2, timeout = 8, download = withr::local_tempdir())
  occ <- start_occupant(room, count = 1, timeout = 8)
  flushed <- parley_flush(test_jid("sender"), test_password("sender"), timeout = 5)
  expect_equal(flushed$status, rep("accepted", 3))
  got <- receiver_messages(rx)
  expect_equal(got$body[1], "tonight's table")
  expect_equal(readLines(got$file[2]), c("id,value", "1,42"))
  expect_equal(receiver_messages(occ)$body, "to the room")
  expect_equal(nrow(parley_spool(test_jid("sender"))), 0L)
  expect_length(list.files(Parley:::spool_dir(test_jid("sender"))), 0L)
})

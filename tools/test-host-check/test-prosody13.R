# The test host's Prosody 13 (set-up prosody13) and stock Prosody 0.12 (set-up
# prosodystock), checked without Parley: slixmpp clients (the package tests'
# fixtures, and xmpp_probe.py here) and libcurl. The shell checks of
# tools/test-host.sh cover their listeners, certificates, logins and the stock
# one's throttling.

p13_host <- function() {
  skip_without_test_host()
  env <- function(name) Sys.getenv(paste0("PARLEY_TEST_PROSODY13_", name), NA_character_)
  p <- list(domain = env("DOMAIN"), address = env("ADDRESS"), muc_domain = env("MUC_DOMAIN"),
            restricted_muc_domain = env("RESTRICTED_MUC_DOMAIN"),
            upload_service = env("UPLOAD_SERVICE"), upload_limit = as.numeric(env("UPLOAD_LIMIT")),
            log = env("LOG"), data_dir = env("DATA_DIR"))
  missing <- names(p)[vapply(p, is.na, NA)]
  if (length(missing) > 0) {
    stop("the test host has no Prosody 13 (", paste(missing, collapse = ", "), " unset)",
         call. = FALSE)
  }
  p
}
p13_jid <- function(user) paste0(user, "@", Sys.getenv("PARLEY_TEST_PROSODY13_DOMAIN"))

p13_probe <- function(user, ..., jid = p13_jid(user)) {
  res <- processx::run(test_host()$python,
                       c(testthat::test_path("xmpp_probe.py"), "--jid", jid,
                         "--password", test_password(user), ...),
                       error_on_status = FALSE, timeout = 30)
  if (res$status != 0) return(list(status = res$status, stderr = res$stderr))
  jsonlite::parse_json(res$stdout)
}

# The lines a log got since `mark` (its size then).
log_since <- function(log, mark) {
  con <- file(log, "rb")
  on.exit(close(con))
  seek(con, mark)
  strsplit(rawToChar(readBin(con, "raw", file.size(log) - mark)), "\n", fixed = TRUE)[[1]]
}

test_that("Prosody 13 carries messages byte for byte and in order, and logs the login and the clean close as 0.12 does, with the role after the login", {
  p <- p13_host()
  mark <- file.size(p$log)
  texts <- c("markup < > & \" ' and &amp; ]]>", "caf\u00e9 \u4e2d\u6587 \U0001F600", "two\nlines")
  rx <- start_receiver(p13_jid("receiver"), test_password("receiver"), count = length(texts),
                       timeout = 10)
  send_with_slixmpp(texts, to = p13_jid("receiver"), jid = p13_jid("sender"))
  got <- expect_delivered(receiver_messages(rx), texts, from = p13_jid("sender"))
  log <- log_since(p$log, mark)
  expect_true(any(grepl(paste0("\tAuthenticated as ", p13_jid("sender"), " [prosody:registered]"),
                        log, fixed = TRUE)))
  full <- unique(got$from)
  expect_length(full, 1)
  expect_true(any(grepl(paste0("c2s stream for ", full, " closed: session closed"), log,
                        fixed = TRUE)))
  expect_true(any(grepl("\tReceived </stream:stream>", log, fixed = TRUE)))
})

test_that("Prosody 13 keeps a message for an offline account until its next login, and bounces one to a missing account", {
  p <- p13_host()
  # Nobody is logged in as "other": stored, so the sender sees no error.
  expect_identical(p13_probe("sender", "--bounce", p13_jid("other")), list(error = NULL, type = NULL))
  expect_true(file.exists(file.path(p$data_dir, gsub(".", "%2e", p$domain, fixed = TRUE),
                                    "offline", "other.list")))
  rx <- start_receiver(p13_jid("other"), test_password("other"), count = 1, timeout = 3)
  expect_delivered(receiver_messages(rx), "probe", from = p13_jid("sender"))
  expect_identical(p13_probe("sender", "--bounce", p13_jid("nobody")),
                   list(error = "service-unavailable", type = "cancel"))
})

test_that("Prosody 13's chat services: a join creates a room on one, and is refused with not-allowed on the restricted one", {
  p <- p13_host()
  room <- paste0("check", as.integer(Sys.time()))
  made <- p13_probe("sender", "--join", paste0(room, "@", p$muc_domain))
  expect_identical(made, list(joined = TRUE, codes = list(110L, 201L), error = NULL))
  refused <- p13_probe("sender", "--join", paste0(room, "@", p$restricted_muc_domain))
  expect_identical(refused, list(joined = FALSE, codes = list(), error = "not-allowed"))
})

test_that("Prosody 13's upload service gives slots with a bearer token up to its limit and refuses a larger file with not-acceptable", {
  p <- p13_host()
  upload <- function(n) {
    path <- withr::local_tempfile(fileext = ".bin")
    writeBin(as.raw(sample(0:255, n, replace = TRUE)), path)
    res <- processx::run(test_host()$python, c(
      test_fixture("xmpp_send.py"), "--jid", p13_jid("sender"),
      "--password", test_password("sender"), "--upload", path), timeout = 20)
    c(jsonlite::parse_json(res$stdout), list(bytes = readBin(path, "raw", n)))
  }
  r <- upload(1000)
  expect_setequal(unlist(r$items), c(p$muc_domain, p$restricted_muc_domain, p$upload_service))
  expect_identical(r$service, p$upload_service)
  expect_identical(r$max_file_size, as.integer(p$upload_limit))
  # One URL for the PUT and the GET, named by a UUID (0.12: 24 random characters).
  expect_identical(r$slot$put, r$slot$get)
  expect_match(r$slot$put, paste0("^https://", gsub(".", "\\.", p$upload_service, fixed = TRUE),
                                  ":[0-9]+/file_share/[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-",
                                  "[0-9a-f]{4}-[0-9a-f]{12}/[^/]+\\.bin$"))
  expect_identical(names(r$slot$headers), "Authorization")
  expect_match(r$slot$headers$Authorization, "^Bearer [A-Za-z0-9_-]+\\.[A-Za-z0-9_-]+\\.")
  expect_identical(r$put_status, 201L)
  got <- curl::curl_fetch_memory(r$slot$get, handle = curl::new_handle(
    cainfo = test_host()$ca_file, noproxy = "*", timeout = 10))
  expect_identical(got$status_code, 200L)
  expect_identical(got$content, r$bytes)

  big <- upload(p$upload_limit + 1)
  expect_null(big$slot)
  expect_identical(big$slot_error[c("type", "condition", "max_file_size")],
                   list(type = "modify", condition = "not-acceptable",
                        max_file_size = as.integer(p$upload_limit)))
})

test_that("the stock Prosody stores a message for an offline account (Debian's stock config keeps mod_offline)", {
  skip_without_test_host()
  d <- Sys.getenv("PARLEY_TEST_PROSODY_STOCK_DOMAIN")
  expect_true(nzchar(d))
  jid <- function(user) paste0(user, "@", d)
  expect_identical(p13_probe("sender", "--bounce", jid("other"), jid = jid("sender")),
                   list(error = NULL, type = NULL))
  rx <- start_receiver(jid("other"), test_password("other"), count = 1, timeout = 3)
  expect_delivered(receiver_messages(rx), "probe", from = jid("sender"))
})

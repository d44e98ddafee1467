# The test host's HTTP File Upload services, checked without Parley (the slixmpp
# fixture for XMPP, urllib and curl for HTTPS): a send_file() test means something
# only if the service offers what it should, and the receiver downloads what came.

# Uploads `path` as the test sender of `domain` through the fixture; with `to`, it
# then sends the get URL with out-of-band data. Returns the fixture's report.
upload_with_slixmpp <- function(path, domain = test_host()$domain, to = NULL,
                                content_type = NULL) {
  args <- c(test_fixture("xmpp_send.py"), "--jid", test_jid("sender", domain),
            "--password", test_password("sender"), "--upload", path)
  if (!is.null(to)) args <- c(args, "--to", to)
  if (!is.null(content_type)) args <- c(args, "--content-type", content_type)
  res <- processx::run(test_host()$python, args, timeout = 20)
  jsonlite::parse_json(res$stdout)
}

# A file of n random bytes (zeros and invalid UTF-8 included).
random_file <- function(n, name = "upload.bin") {
  path <- file.path(withr::local_tempdir(.local_envir = parent.frame()), name)
  writeBin(as.raw(sample(0:255, n, replace = TRUE)), path)
  path
}

sha256_of <- function(path) {
  res <- processx::run(test_host()$python, c(
    "-c", "import hashlib, sys; print(hashlib.sha256(open(sys.argv[1], 'rb').read()).hexdigest())",
    path))
  trimws(res$stdout)
}

# A request with libcurl (not the fixtures' urllib), trusting only the test CA;
# `...` are further curl options (a GET without them).
http_get <- function(url, ...) {
  h <- curl::new_handle(cainfo = test_host()$ca_file, noproxy = "*", timeout = 10, ...)
  curl::curl_fetch_memory(url, handle = h)
}

or_na <- function(x, missing) if (is.null(x)) missing else x

url_origin <- function(host) paste0("^https://", gsub(".", "\\.", host, fixed = TRUE), ":[0-9]+/")

test_that("localhost's service is found among its items and round-trips a file over HTTPS", {
  th <- skip_without_test_host()
  path <- random_file(1000, "two words.bin")
  r <- upload_with_slixmpp(path, content_type = "application/x-parley-test")
  # Discovery has to look past the chat services to find the upload service.
  expect_setequal(unlist(r$items),
                  setdiff(c(th$muc_domain, th$restricted_muc_domain, th$rename_muc_domain,
                            th$hostile_muc_domain, th$upload_service), NA))
  expect_identical(r$service, th$upload_service)
  expect_identical(r$max_file_size, as.integer(th$upload_limit))
  expect_match(r$slot$put, url_origin(th$upload_service))
  expect_match(r$slot$get, url_origin(th$upload_service))
  expect_named(r$slot$headers, "Authorization")
  expect_match(r$slot$headers$Authorization, "^Bearer .")
  expect_identical(r$put_status, 201L)
  got <- http_get(r$slot$get)
  expect_identical(got$status_code, 200L)
  expect_identical(got$content, readBin(path, "raw", 2000))
  expect_identical(curl::parse_headers_list(got$headers)[["content-type"]],
                   "application/x-parley-test")
  # Without the slot's header a PUT is refused: an upload proves it was sent.
  put <- http_get(r$slot$put, customrequest = "PUT", postfields = "x")
  expect_identical(put$status_code, 401L)
  # The same host and port do not speak plain HTTP.
  expect_error(http_get(sub("^https:", "http:", r$slot$get)))
})

test_that("the service takes a file up to its limit and refuses a larger one at the slot", {
  th <- skip_without_test_host()
  limit <- th$upload_limit
  cases <- data.frame(
    size = c(0, limit, limit + 1),
    put_status = c(201L, 201L, NA),
    condition = c(NA, NA, "not-acceptable"),
    error_type = c(NA, NA, "modify"),
    said_limit = c(NA, NA, as.integer(limit))
  )
  for (i in seq_len(nrow(cases))) {
    x <- cases[i, ]
    r <- upload_with_slixmpp(random_file(x$size))
    label <- paste(x$size, "bytes")
    expect_identical(or_na(r$put_status, NA_integer_), x$put_status, label = label)
    expect_identical(or_na(r$slot_error$condition, NA_character_), x$condition, label = label)
    expect_identical(or_na(r$slot_error$type, NA_character_), x$error_type, label = label)
    expect_identical(or_na(r$slot_error$max_file_size, NA_integer_), x$said_limit,
                     label = label)
    expect_identical(is.null(r$slot), is.na(x$put_status), label = label)
  }
})

test_that("the server without an upload service lists nothing in its disco items", {
  th <- skip_without_test_host()
  r <- upload_with_slixmpp(random_file(10), domain = th$noupload_domain)
  expect_length(r$items, 0)
  expect_null(r$service)
  expect_null(r$slot)
})

test_that("refuse.test's service hands out HTTPS slots whose PUT is refused and logged", {
  th <- skip_without_test_host()
  mark <- fault_log_mark()
  r <- upload_with_slixmpp(random_file(1000), domain = th$refuse_domain,
                           to = test_jid("receiver", th$refuse_domain))
  expect_identical(unlist(r$items), th$refuse_service)
  expect_identical(r$service, th$refuse_service)
  expect_identical(r$max_file_size, as.integer(th$upload_limit))
  expect_match(r$slot$put, url_origin(th$refuse_service))
  expect_identical(r$put_status, th$refuse_status)
  expect_false(r$sent)
  # The PUT reached the fault server whole, with the slot's header.
  path <- sub("^https://[^/]+", "", r$slot$put)
  lines <- fault_log_wait(mark, " -> ", setup = "refuse")
  expect_identical(
    sub("^\\S+ \\S+ \\S+ ", "", lines[grepl(" -> ", lines)]),
    paste0("PUT ", path, " -> ", th$refuse_status, "; body 1000 bytes; ",
           "content-type application/octet-stream; content-length 1000; authorization ",
           r$slot$headers$Authorization)
  )
})

test_that("the receiver downloads each out-of-band URL over HTTPS only, and records it", {
  th <- skip_without_test_host()
  dir <- withr::local_tempdir()
  rx <- start_receiver(count = 4, timeout = 15, download = dir)
  path <- random_file(5000, "plot.png")
  r <- upload_with_slixmpp(path, to = test_jid("receiver"), content_type = "image/png")
  expect_true(r$sent)
  url <- r$slot$get
  cases <- data.frame(
    body = c("no url", "plain http", "missing"),
    # Prosody finds a file by its slot id alone, whatever name follows.
    oob = c(NA, sub("^https:", "http:", url), sub("/[^/]+(/[^/]+)$", "/no-such-slot\\1", url)),
    error = c(NA, "not an https URL", "HTTP 404")
  )
  for (i in seq_len(nrow(cases))) {
    oob <- if (is.na(cases$oob[i])) character() else c("--oob", cases$oob[i])
    processx::run(th$python, c(test_fixture("xmpp_send.py"), "--jid", test_jid("sender"),
                               "--password", test_password("sender"),
                               "--to", test_jid("receiver"), oob, cases$body[i]),
                  timeout = 20)
  }
  got <- receiver_messages(rx)
  expect_identical(got$body, c(url, cases$body))
  expect_identical(got$oob_url, c(url, cases$oob))
  # The uploaded file, saved whole.
  expect_identical(got$sha256[1], sha256_of(path))
  expect_identical(got$size[1], 5000)
  expect_identical(got$content_type[1], "image/png")
  expect_identical(readBin(got$file[1], "raw", 10000), readBin(path, "raw", 10000))
  expect_identical(dirname(got$file[1]), normalizePath(dir))
  expect_identical(got$download_error[1], NA_character_)
  # Nothing fetched, and why.
  for (i in seq_len(nrow(cases))) {
    label <- cases$body[i]
    expect_identical(got$file[i + 1], NA_character_, label = label)
    expect_identical(got$sha256[i + 1], NA_character_, label = label)
    if (is.na(cases$error[i])) {
      expect_identical(got$download_error[i + 1], NA_character_, label = label)
    } else {
      expect_match(got$download_error[i + 1], cases$error[i], fixed = TRUE, label = label)
    }
  }
  expect_identical(list.files(dir), basename(got$file[1]))
})

test_that("stall.test's PUT server never answers, and token.test's slots carry the secret in the PUT URL", {
  th <- skip_without_test_host()
  mark <- fault_log_mark()
  started <- Sys.time()
  expect_error(http_get(paste0("https://", th$stall_service, ":5281/probe"), customrequest = "PUT",
                        postfields = "x", timeout_ms = 500), "Timeout")
  expect_gte(as.numeric(Sys.time() - started, units = "secs"), 0.45)
  lines <- fault_log_wait(mark, "client closed", setup = "stall")
  expect_true(any(grepl("PUT /probe stalled; content-length 1", lines, fixed = TRUE)))
  expect_true(any(grepl("client closed after", lines, fixed = TRUE)))

  # What reached the PUT server, and which slot gave it; grepl() keeps the secret
  # out of a failure's output.
  for (name in c("query.bin", "userinfo.bin")) {
    mark <- fault_log_mark()
    r <- upload_with_slixmpp(random_file(100, name), domain = th$token_domain)
    expect_identical(unlist(r$items), th$token_service)
    expect_identical(r$max_file_size, as.integer(th$upload_limit))
    expect_match(r$slot$get, paste0(url_origin(th$token_service), "[0-9]+/", name, "$"))
    expect_false(grepl(th$token_secret, r$slot$get, fixed = TRUE))
    if (name == "query.bin") {
      # (urllib takes no user part in a URL: only this one is put.)
      expect_identical(r$put_status, th$refuse_status)
      lines <- fault_log_wait(mark, " -> ", setup = "token")
      expect_true(startsWith(r$slot$put, paste0(r$slot$get, "?token=", th$token_secret, "&")))
      expect_true(any(grepl(paste0("?token=", th$token_secret, "&"), lines, fixed = TRUE)))
    } else {
      expect_true(startsWith(r$slot$put, paste0("https://parley:", th$token_secret, "@",
                                                th$token_service, ":")))
      expect_true(sub("parley:[^@]*@", "", r$slot$put) == r$slot$get)
    }
  }
})

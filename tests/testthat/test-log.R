# The console log: the library's lines at the chosen level, credentials masked.

raw_output <- function(expr) {
  path <- tempfile()
  con <- file(path, open = "wb")
  sink(con)
  on.exit({
    sink()
    close(con)
    unlink(path)
  })
  force(expr)
  sink()
  close(con)
  on.exit(unlink(path))
  rawToChar(readBin(path, "raw", file.size(path)))
}

levels_in <- function(text) {
  lines <- strsplit(text, "\n", fixed = TRUE)[[1]]
  unique(sub("^[A-Za-z]+ (DEBUG|INFO|WARN|ERROR) .*$", "\\1", lines))
}

test_that("each level shows exactly the lines at or above it", {
  skip_without_test_host()
  allowed <- list(c("DEBUG", "INFO", "WARN", "ERROR"), c("INFO", "WARN", "ERROR"),
                  c("WARN", "ERROR"), "ERROR")
  for (level in 0:3) {
    # A wrong password: the session has DEBUG lines and ends with an ERROR.
    out <- raw_output(send_native("x", password = "wrong", log_level = level))
    seen <- levels_in(out)
    expect_true(all(seen %in% allowed[[level + 1]]),
                label = paste("levels at", level, ":", paste(seen, collapse = ",")))
    expect_true("ERROR" %in% seen)
    if (level == 0) expect_true("DEBUG" %in% seen)
    expect_match(out, "auth ERROR Cannot authenticate with known methods\n",
                 fixed = TRUE)
  }
})

test_that("lines are area, level, message, one newline each, text literal", {
  skip_without_test_host()
  rec <- start_receiver(count = 1, timeout = 8)
  out <- raw_output(send_native("rate 100%d %s %n done", log_level = "debug"))
  expect_identical(receiver_messages(rec)$body, "rate 100%d %s %n done")
  expect_true(endsWith(out, "\n"))
  expect_false(grepl("\n\n", out, fixed = TRUE))
  lines <- strsplit(out, "\n", fixed = TRUE)[[1]]
  expect_true(all(grepl("^[A-Za-z]+ (DEBUG|INFO|WARN|ERROR) ", lines)))
  expect_true(any(grepl(
    "^conn DEBUG SENT: <message [^>]*><body>rate 100%d %s %n done</body></message>$",
    lines)))
})

b64 <- function(x) jsonlite::base64_enc(charToRaw(x))

expect_credentials_masked <- function(out, user, password, mechanism) {
  plain_blob <- jsonlite::base64_enc(c(as.raw(0), charToRaw(user), as.raw(0),
                                       charToRaw(password)))
  for (s in c(password, b64(password), plain_blob)) {
    expect_false(grepl(s, out, fixed = TRUE), label = paste("output holds", s))
  }
  # The exchange still shows, with its element names and attributes.
  expect_match(out, paste0("SENT: <auth [^>]*mechanism=\"", mechanism, "\""))
  expect_match(out, "xmlns=\"urn:ietf:params:xml:ns:xmpp-sasl\"", fixed = TRUE)
  expect_match(out, "RECV: <success", fixed = TRUE)
  # Whatever the SASL elements carry is the mask.
  payload <- regmatches(out, gregexpr(
    "<(auth|response|challenge|success)[^>]*>[^<]*</", out))[[1]]
  expect_gt(length(payload), 0)
  expect_true(all(grepl(">\\[masked\\]</$", payload)), label = paste(payload, collapse = " "))
}

test_that("the debug log masks the login, with SCRAM and with PLAIN", {
  th <- skip_without_test_host()
  to <- test_jid("receiver")
  rec <- start_receiver(to, count = 2, timeout = 10)
  scram <- raw_output(send_native("after SCRAM", log_level = 0))
  plain <- raw_output(send_native("after PLAIN", domain = th$plain_domain, to = to,
                                     log_level = 0))
  # Both logins went through: the receiver got both texts.
  expect_identical(receiver_messages(rec)$body, c("after SCRAM", "after PLAIN"))
  expect_credentials_masked(scram, "sender", th$sender_password, "SCRAM-SHA-[0-9]+")
  expect_match(scram, "SENT: <response", fixed = TRUE)
  expect_match(scram, "RECV: <challenge", fixed = TRUE)
  expect_credentials_masked(plain, "sender", th$sender_password, "PLAIN")
})

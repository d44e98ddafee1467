# Texts longer than a server takes in one stanza go as numbered parts. What
# must hold: each part fits, none cuts a character, the numbers run 1..n, and
# the parts without their prefixes join into the text.

prefix_re <- "^\\(([0-9]+)/([0-9]+)\\) "

# The bytes a text takes as written, escaped.
written_bytes <- function(x) {
  vapply(x, function(t) sum(Parley:::wire_bytes(utf8ToInt(t))), 0, USE.NAMES = FALSE)
}

unprefixed <- function(parts) sub(prefix_re, "", parts)

# Checks `parts` (the pieces of one text, in order) against `text`.
expect_parts <- function(parts, text, size, label) {
  n <- length(parts)
  expect_true(all(validUTF8(parts)), label = label)
  expect_true(all(written_bytes(parts) <= size), label = label)
  if (n == 1L) {
    expect_identical(parts, text, label = label)
    return(invisible())
  }
  expect_identical(sub(paste0(prefix_re, ".*$"), "\\1/\\2", parts),
                   paste0(seq_len(n), "/", n), label = label)
  expect_identical(paste(unprefixed(parts), collapse = ""), text, label = label)
}

multibyte <- function(bytes) {
  # 1-, 2-, 3- and 4-byte characters in turn, so that cuts land at every offset.
  strrep("a\u00e9\u4e2d\U0001f600", ceiling(bytes / 10))
}

test_that("texts are cut into parts that fit, join up, and end at line ends or spaces", {
  size <- 1000
  lines <- paste(sprintf("line %03d: %s", 1:200, strrep("w", 40)), collapse = "\n")
  words <- paste(rep("word", 600), collapse = " ")
  cases <- list(
    list(name = "no line end, no space", text = strrep("x", 5000), ends = NA),
    list(name = "line ends", text = lines, ends = "\n"),
    list(name = "spaces only", text = words, ends = " "),
    list(name = "multi-byte characters at the cuts", text = multibyte(5000), ends = NA),
    list(name = "entities count as written", text = strrep("&<>\"x", 800), ends = NA),
    list(name = "carriage returns count as written", text = strrep("a\r\n", 900), ends = "\n"),
    list(name = "exactly the size goes whole", text = strrep("y", size), parts = 1L),
    list(name = "one byte over goes in two", text = strrep("y", size + 1), parts = 2L),
    list(name = "a multi-byte character over goes in two",
         text = paste0(strrep("y", size - 1), "\u00e9"), parts = 2L),
    list(name = "ten parts and more widen the prefix", text = strrep("z", 15000), parts = 16L)
  )
  for (case in cases) {
    parts <- Parley:::split_texts(case$text, size)$texts
    expect_parts(parts, case$text, size, case$name)
    if (!is.null(case$parts)) expect_identical(length(parts), case$parts, label = case$name)
    if (!is.null(case$ends) && !is.na(case$ends)) {
      # Every part but the last ends where the text breaks.
      last <- substring(parts, nchar(parts))[-length(parts)]
      expect_true(all(last == case$ends), label = case$name)
      # and within its last quarter: no part is much short of the size.
      expect_true(all(written_bytes(parts[-length(parts)]) > size * 3 / 4), label = case$name)
    }
  }
})

test_that("a line end far back in the part does not make the part short", {
  size <- 1000
  text <- paste0("head\n", strrep("x", 3000))
  parts <- Parley:::split_texts(text, size)$texts
  expect_parts(parts, text, size, "line end early")
  expect_identical(written_bytes(parts[1]), size)
})

test_that("random texts split and join whatever they hold", {
  pool <- c(strsplit("ab \n&<>\"\r\u00e9\u00df\u4e2d\u0928\U0001f600\U0001f1eb", "")[[1]],
            letters)
  withr::with_seed(42, {
    for (i in 1:30) {
      text <- paste(sample(pool, sample(1:4000, 1), replace = TRUE), collapse = "")
      size <- sample(c(60, 200, 999), 1)
      pieces <- Parley:::split_texts(c("short", text), size)
      expect_parts(pieces$texts[pieces$index == 2L], text, size, paste("seed 42, text", i))
      expect_identical(pieces$texts[1], "short")
    }
  })
})

test_that("the part size is the default unless the server announced less", {
  env <- Parley:::stream_limits
  withr::defer(rm(list = intersect(ls(env), c("small.invalid", "big.invalid")), envir = env))
  default <- Parley:::part_bytes
  expect_identical(Parley:::part_size("none.invalid", "me@none.invalid"), default)
  Parley:::learn_limit("big.invalid", 262144)
  expect_identical(Parley:::part_size("BIG.invalid", "me@big.invalid"), default)
  Parley:::learn_limit("small.invalid", 20000)
  small <- Parley:::part_size("small.invalid", "me@small.invalid")
  expect_lt(small, 20000 - 256)
  expect_gt(small, 15000)
  # Encrypted, the payload is base64 of the text, beside the devices' keys.
  expect_lt(Parley:::part_size("small.invalid", "me@small.invalid", encrypted = TRUE),
            (20000 - 16384) * 3 / 4)
})

test_that("the option parley.part_size sets the size, Inf none, and nonsense is refused", {
  withr::local_options(parley.part_size = 1000)
  expect_identical(Parley:::part_size("none.invalid", "me@none.invalid"), 1000)
  withr::local_options(parley.part_size = Inf)
  expect_identical(Parley:::split_texts(strrep("x", 1e6), Inf)$part, 1L)
  for (bad in list("1000", 10, NA_real_, c(1000, 2000))) {
    withr::local_options(parley.part_size = bad)
    err <- expect_error(send_message("hi", to = "me@parley.invalid", jid = "bot@parley.invalid",
                                     password = "pw", timeout = 30),
                        class = "parley_error_argument")
    expect_identical(err$argument, "parley.part_size")
  }
})

test_that("a correction cannot be a text in parts", {
  err <- expect_error(send_message(strrep("x", 300000), to = "me@parley.invalid",
                                   jid = "bot@parley.invalid", password = "pw",
                                   replace = "abc", timeout = 30),
                      class = "parley_error_argument")
  expect_identical(err$argument, "replace")
  expect_match(conditionMessage(err), "goes in parts", fixed = TRUE)
})

test_that("a receipt of a text in parts names the text and the part of each row", {
  # Given no time, nothing goes: every part is a row, not sent.
  err <- expect_error(send_message(c("short", strrep("x", 200000), "end"),
                                   to = c("a@parley.invalid", "b@parley.invalid"),
                                   jid = "bot@parley.invalid", password = "pw", timeout = 0),
                      class = "parley_error_timeout")
  r <- err$receipt
  expect_identical(names(r), c("to", "index", "part", "id", "status", "error"))
  per <- data.frame(index = c(1L, 2L, 2L, 2L, 2L, 3L), part = c(1L, 1:4, 1L))
  expect_identical(r$index, rep(per$index, 2))
  expect_identical(r$part, rep(per$part, 2))
  expect_identical(r$to, rep(c("a@parley.invalid", "b@parley.invalid"), each = 6))
  expect_true(all(r$status == "not sent"))
})

# On the servers: what the receiving client got, part for part.
long_texts <- function(size) {
  list(
    lines = paste(sprintf("row %05d,%s", 1:6000, strrep("v", 30)), collapse = "\n"),
    plain = strrep("x", 300000),
    multibyte = multibyte(140000),
    under = strrep("u", size),
    over = strrep("o", size + 1),
    short = "done"
  )
}

test_on_servers("long texts arrive as numbered parts, in order, joining into the texts", {
  skip_without_test_host()
  size <- Parley:::part_size(test_host()$domain, test_jid("receiver"))
  texts <- long_texts(size)
  n_parts <- vapply(texts, function(t) length(Parley:::split_texts(t, size)$texts), 0L)
  expect_identical(unname(n_parts[c("under", "over", "short")]), c(1L, 2L, 1L))
  rec <- start_receiver(count = sum(n_parts), timeout = 6)
  receipt <- send_message(unname(unlist(texts)), to = test_jid("receiver"),
                          jid = test_jid("sender"), password = test_password("sender"),
                          timeout = 3)
  got <- receiver_messages(rec)
  # One row per part, each accepted, each a message of its own.
  expect_identical(receipt$index, rep(seq_along(texts), n_parts))
  expect_identical(receipt$part, sequence(n_parts))
  expect_true(all(receipt$status == "accepted"))
  expect_identical(got$id, receipt$id)
  expect_true(all(validUTF8(got$body)))
  # The server took each: none was over what it takes, with its envelope.
  expect_true(all(nchar(got$body, "bytes") <= size))
  for (i in seq_along(texts)) {
    parts <- got$body[receipt$index == i]
    expect_parts(parts, enc2utf8(texts[[i]]), size, names(texts)[i])
  }
})

test_on_servers("a smaller limit learnt from the server makes smaller parts", {
  skip_without_test_host()
  env <- Parley:::stream_limits
  domain <- test_host()$domain
  old <- env[[domain]]
  withr::defer(rm(list = domain, envir = env))
  if (!is.null(old)) withr::defer(assign(domain, old, envir = env), priority = "last")
  Parley:::learn_limit(domain, 20000)
  size <- Parley:::part_size(domain, test_jid("receiver"))
  text <- paste(sprintf("entry %04d %s", 1:1500, strrep("e", 20)), collapse = "\n")
  n <- length(Parley:::split_texts(text, size)$texts)
  expect_gte(n, 3L)
  rec <- start_receiver(count = n, timeout = 4)
  receipt <- send_message(text, to = test_jid("receiver"), jid = test_jid("sender"),
                          password = test_password("sender"), timeout = 3)
  got <- receiver_messages(rec)
  expect_identical(nrow(receipt), n)
  expect_true(all(nchar(got$body, "bytes") <= size))
  expect_parts(got$body, text, size, "learnt limit")
})

test_on_servers("the stanza limit a server announces is learnt from its stream features", {
  skip_without_test_host()
  env <- Parley:::stream_limits
  domain <- test_host()$domain
  if (!is.null(env[[domain]])) rm(list = domain, envir = env)
  # To no account, so that no server keeps it for a later test's receiver:
  # the refusal is as good as a delivery here.
  tryCatch(send_message("hi", to = test_jid("nobody"), jid = test_jid("sender"),
                        password = test_password("sender"), timeout = 3),
           parley_error_rejected = function(e) NULL)
  # Prosody 13 announces 262144 after the login (and 10000 before it);
  # Prosody 0.12 and ejabberd 23.01 announce none.
  expected <- if (test_server() == "prosody13") 262144 else NULL
  expect_identical(env[[domain]], expected)
})

test_on_servers("a long text to a room reaches its occupants as numbered parts", {
  skip_without_test_host()
  room <- test_room("long-texts")
  text <- paste(sprintf("log line %05d %s", 1:9000, strrep("l", 10)), collapse = "\n")
  size <- Parley:::part_size(test_host()$domain, room)
  n <- length(Parley:::split_texts(text, size)$texts)
  occ <- start_occupant(room, count = n + 1L, timeout = 5)
  receipt <- send_groupchat(c(text, "end"), room = room, jid = test_jid("sender"),
                            password = test_password("sender"), timeout = 3)
  got <- receiver_messages(occ)
  expect_identical(receipt$part, c(seq_len(n), 1L))
  expect_true(all(receipt$status == "accepted"))
  expect_identical(got$body[n + 1L], "end")
  expect_parts(got$body[seq_len(n)], text, size, "room")
})

test_on_servers("an encrypted long text goes in parts that every device decrypts and joins", {
  skip_without_omemo_host()
  # The payload is base64 of the text: a third more than the part, and a key
  # for each device beside it.
  text <- multibyte(200000)
  size <- Parley:::part_size(test_host()$domain, test_jid("phone"), encrypted = TRUE)
  n <- length(Parley:::split_texts(text, size)$texts)
  rx <- start_omemo_receiver(devices = 2, count = 2 * n, timeout = 8)
  r <- suppressMessages(send_omemo(text))
  expect_identical(r$part, seq_len(n))
  expect_true(all(r$status == "accepted"))
  got <- omemo_messages(rx)
  for (d in rx$devices$device_id) {
    mine <- got[got$device == d, ]
    expect_true(all(is.na(mine$decrypt_error)))
    expect_parts(mine$plaintext, text, size, paste("device", d))
  }
})

test_that("a text in parts waits as its parts while the server is away, and they go in order", {
  skip_without_test_host()
  withr::local_envvar(R_USER_DATA_DIR = tempfile("parley-spool-"))
  text <- paste(sprintf("row %05d %s", 1:12000, strrep("r", 8)), collapse = "\n")
  size <- Parley:::part_size(test_host()$domain, test_jid("receiver"))
  parts <- Parley:::split_texts(text, size)$texts
  send <- function(texts, ...) {
    send_message(texts, to = test_jid("receiver"), jid = test_jid("sender"),
                 password = test_password("sender"), timeout = 2, ...)
  }
  expect_warning(r <- send(c(text, "after"), server = "127.0.0.1:1", spool = TRUE),
                 class = "parley_warning_spooled")
  expect_identical(r$status, rep("spooled", length(parts) + 1L))
  expect_identical(r$part, c(seq_along(parts), 1L))
  # The list shows each message's first line.
  waiting <- parley_spool(test_jid("sender"))
  expect_identical(waiting$text, c(sub("\n.*$", "", parts), "after"))
  rx <- start_receiver(count = length(parts) + 2L, timeout = 5)
  expect_identical(send("next")$status, "accepted")
  got <- receiver_messages(rx)
  expect_identical(got$body, c(parts, "after", "next"))
  expect_parts(got$body[seq_along(parts)], text, size, "spooled")
})

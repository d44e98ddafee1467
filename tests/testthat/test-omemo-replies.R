# What comes back encrypted: messages the phone (fixtures/omemo_receiver.py, on
# python-omemo) writes to the bot, decrypted with the bot's key store. The
# fixture prints each stanza as it would reach the bot instead of sending it.

open_omemo <- function(xml, account = test_jid("sender")) {
  core("omemo_open", Parley:::key_dir(), account, xml)
}

# `xml` with the base64 text of its first element `name` (whose attributes
# begin with `attrs`) passed through `f` (on the bytes).
alter_element <- function(xml, name, f, attrs = "") {
  at <- regexpr(sprintf("<%s%s[^>]*>[^<]*</%s>", name, attrs, name), xml)
  stopifnot(at > 0)
  element <- regmatches(xml, at)
  text <- sub("^<[^>]*>([^<]*)<.*$", "\\1", element)
  new <- sub(">[^<]*<", paste0(">", jsonlite::base64_enc(f(jsonlite::base64_dec(text))), "<"),
             element)
  regmatches(xml, at) <- new
  xml
}
flip_last <- function(b) {
  b[length(b)] <- xor(b[length(b)], as.raw(1))
  b
}

# The one-time prekey ids in the account's store.
stored_prekeys <- function(jid = test_jid("sender")) {
  lines <- grep("^prekey ", readLines(store_file(jid)), value = TRUE)
  as.numeric(sub("^prekey ([0-9]+) .*$", "\\1", lines))
}

# A bot with keys of its own, which has sent one message to a phone whose
# device keeps its keys in `store`: the bot has a device, a published bundle
# and an unanswered session with the phone.
bot_has_written <- function(store, texts = "run 12 finished: accept?", env = parent.frame()) {
  withr::local_envvar(R_USER_DATA_DIR = tempfile("parley-keys-"), .local_envir = env)
  rx <- start_omemo_receiver(count = length(texts), timeout = 4, store = store)
  suppressMessages(send_omemo(texts))
  list(got = omemo_messages(rx), phone = rx$devices,
       bot = Parley:::own_fingerprint(test_jid("sender")))
}

test_that("the phone's answer on the bot's session is read, and completes the handshake", {
  skip_without_omemo_host()
  store <- tempfile("phone-store-")
  first <- bot_has_written(store, c("run 12 finished: accept?", "(reply yes or no)"))
  # Unanswered, every message of the bot carries the key exchange.
  expect_equal(first$got$prekey, c(TRUE, TRUE))
  text <- "yes \u2014 \u00fcn\u00efc\u00f8d\u00e9 & <ok/>"
  reply <- omemo_stanza(text, store = store, device = 1)
  # The bot's device among the account's (other tests' bots stay listed).
  expect_true(first$bot$device %in% reply$rids)
  got <- open_omemo(reply$xml)
  expect_equal(got[c("plaintext", "from", "device", "error")],
               list(plaintext = text, from = test_jid("phone"),
                    device = first$phone$device_id, error = NA_character_))
  expect_identical(Encoding(got$plaintext), "UTF-8")
  # Answered, the session is complete: no key exchange, and the phone reads it.
  rx <- start_omemo_receiver(count = 1, timeout = 4, store = store)
  suppressMessages(send_omemo("thanks"))
  got <- omemo_messages(rx)
  expect_equal(got$plaintext, "thanks")
  expect_false(got$prekey)
  expect_true(is.na(got$decrypt_error))
})

test_that("altered, misaddressed, replayed and distrusted messages are refused with their reason", {
  skip_without_omemo_host()
  store <- tempfile("phone-store-")
  first <- bot_has_written(store)
  m <- omemo_stanza("the real answer", store = store, device = 1)
  cases <- list(
    list(what = "payload altered", error = "bad_payload",
         xml = alter_element(m$xml, "payload", flip_last)),
    list(what = "message key altered", error = "bad_mac",
         xml = alter_element(m$xml, "key", flip_last,
                             sprintf(' rid="%.0f"', first$bot$device))),
    list(what = "for another device only", error = "not_for_this_device",
         xml = sub(sprintf('rid="%.0f"', first$bot$device), 'rid="12345"', m$xml)),
    list(what = "from a device without a session", error = "no_session",
         xml = sub('sid="[0-9]+"', 'sid="777"', m$xml)),
    list(what = "an IV cut short", error = "malformed",
         xml = alter_element(m$xml, "iv", function(b) b[1:8])),
    list(what = "no encryption at all", error = "not_encrypted",
         xml = sub("<encrypted.*</encrypted>", "", m$xml)),
    list(what = "no sender", error = "malformed",
         xml = sub(' from="[^"]*"', "", m$xml))
  )
  for (case in cases) {
    got <- open_omemo(case$xml)
    expect_true(is.na(got$plaintext), info = case$what)
    expect_match(got$error, paste0("^", case$error, ": "), info = case$what)
  }
  # None of them took anything from the session: the real one is read, once.
  expect_equal(open_omemo(m$xml)$plaintext, "the real answer")
  again <- open_omemo(m$xml)
  expect_true(is.na(again$plaintext))
  expect_match(again$error, "^replay: ")
  # An excluded device is not heard; verified, it is again.
  phone <- first$phone
  parley_trust(test_jid("phone"), phone$fingerprint, trust = FALSE, jid = test_jid("sender"))
  m2 <- omemo_stanza("while excluded", store = store, device = 1)
  got <- open_omemo(m2$xml)
  expect_true(is.na(got$plaintext))
  expect_match(got$error, "^untrusted: .*excluded")
  parley_trust(test_jid("phone"), phone$fingerprint, jid = test_jid("sender"))
  expect_equal(open_omemo(m2$xml)$plaintext, "while excluded")
  # After that verification, a device the bot has not seen waits for the user.
  stranger <- omemo_stanza("a new phone", store = tempfile("new-phone-"))
  got <- open_omemo(stranger$xml)
  expect_true(is.na(got$plaintext))
  expect_equal(got$device, stranger$device_id)
  expect_match(got$error, "^undecided: ")
})

test_that("a device the bot never talked to starts a session: its prekey is used up and replaced", {
  skip_without_omemo_host()
  first <- bot_has_written(tempfile("phone-store-"))
  node <- omemo_bundle_node(first$bot$device)
  published <- function() {
    xml <- pep_items(test_jid("sender"), node)$xml
    ids <- regmatches(xml, gregexpr('preKeyId="[0-9]+"', xml))[[1]]
    as.numeric(gsub("[^0-9]", "", ids))
  }
  before <- stored_prekeys()
  expect_setequal(published(), before)
  store <- tempfile("new-phone-")
  m <- omemo_stanza("hello from my tablet", store = store, device = 1)
  expect_match(m$xml, 'prekey="true"', fixed = TRUE)
  got <- open_omemo(m$xml)
  expect_equal(got$plaintext, "hello from my tablet")
  expect_equal(got$device, m$device_id)
  after <- stored_prekeys()
  used <- setdiff(before, after)
  expect_length(used, 1L)
  expect_length(after, length(before))
  # The same key exchange again is a replay, not a second session.
  expect_match(open_omemo(m$xml)$error, "^replay: ")
  # The bot answers on that session, without a key exchange; the next bundle
  # it publishes lacks the used prekey and has its replacement.
  rx <- start_omemo_receiver(count = 1, timeout = 4, store = store)
  expect_equal(rx$devices$device_id, m$device_id)
  suppressMessages(send_omemo("hello, tablet"))
  got <- omemo_messages(rx)
  expect_equal(got$plaintext, "hello, tablet")
  expect_false(got$prekey)
  expect_setequal(published(), after)
  expect_false(used %in% published())
  # A key exchange on prekeys the bot no longer has is refused, and leaves the
  # store as it was: given them back, it is read.
  saved <- readLines(store_file(test_jid("sender")))
  late <- omemo_stanza("from an old bundle", store = tempfile("third-phone-"))
  writeLines(grep("^prekey ", saved, value = TRUE, invert = TRUE), store_file(test_jid("sender")))
  got <- open_omemo(late$xml)
  expect_true(is.na(got$plaintext))
  expect_match(got$error, "^prekey_gone: ")
  writeLines(saved, store_file(test_jid("sender")))
  expect_equal(open_omemo(late$xml)$plaintext, "from an old bundle")
})

test_that("what a message leaves is on disk before its text is out, and only then", {
  skip_without_omemo_host()
  store <- tempfile("phone-store-")
  bot_has_written(store)
  one <- omemo_stanza("one", store = store, device = 1)
  two <- omemo_stanza("two", store = store, device = 1)
  expect_equal(open_omemo(one$xml)$plaintext, "one")
  # The store cannot be written: the text is not handed out.
  blocker <- paste0(store_file(test_jid("sender")), ".new")
  dir.create(blocker)
  got <- open_omemo(two$xml)
  expect_true(is.na(got$plaintext))
  expect_match(got$error, "^key_store: ")
  unlink(blocker, recursive = TRUE)
  # Another R process, on the store as it is on disk: the first message was
  # taken, the second was not.
  files <- c(tempfile(fileext = ".xml"), tempfile(fileext = ".xml"))
  writeLines(one$xml, files[1])
  writeLines(two$xml, files[2])
  code <- c(sprintf('files <- c("%s", "%s")', files[1], files[2]),
            sprintf('for (f in files) { r <- .Call("parley_test", "omemo_open", list(Parley:::key_dir(), "%s", paste(readLines(f), collapse = "\\n")), PACKAGE = "Parley"); cat("GOT", r$plaintext, r$error, "\\n") }',
                    test_jid("sender")))
  res <- run_script(code, env = c(R_USER_DATA_DIR = Sys.getenv("R_USER_DATA_DIR")))
  expect_equal(res$status, 0L, info = res$stderr)
  lines <- grep("^GOT ", strsplit(res$stdout, "\n")[[1]], value = TRUE)
  expect_length(lines, 2L)
  expect_match(lines[1], "^GOT NA replay: ")
  expect_match(lines[2], "^GOT two NA")
})

test_that("mangled messages never crash the reader, and never read as other text", {
  skip_without_omemo_host()
  store <- tempfile("phone-store-")
  bot_has_written(store)
  m <- omemo_stanza("the only text", store = store, device = 1)
  seed <- as.integer(Sys.getenv("PARLEY_OMEMO_FUZZ_SEED", sample.int(1e6, 1)))
  cat("omemo reply fuzz seed", seed, "\n")
  set.seed(seed)
  alphabet <- strsplit("ABCab01+/=<>\"'& \n5", "")[[1]]
  # Within the encrypted element: the rest (the fallback body) is not read.
  inside <- regexpr("<encrypted.*</encrypted>", m$xml)
  span <- inside + seq_len(attr(inside, "match.length")) - 1L
  errors <- character()
  for (i in 1:300) {
    chars <- strsplit(m$xml, "")[[1]]
    for (k in seq_len(sample(1:6, 1))) {
      at <- sample(span[span <= length(chars)], 1)
      switch(sample(3, 1),
             chars[at] <- sample(alphabet, 1),
             chars <- chars[-at],
             chars <- append(chars, rep(sample(alphabet, 1), sample(1:40, 1)), at))
    }
    got <- open_omemo(paste(chars, collapse = ""))
    if (!is.na(got$plaintext)) expect_equal(got$plaintext, "the only text")
    errors <- c(errors, sub(":.*$", "", got$error))
  }
  # Most are refused, for more than one reason.
  expect_gt(length(unique(stats::na.omit(errors))), 2L)
})

# End-to-end encryption (OMEMO). The judge is an independent OMEMO client
# (fixtures/omemo_receiver.py, on python-omemo): what its devices decrypt is
# what the recipient's phone would show.

omemo_read <- function(xml, kind) core("omemo_read", xml, kind)

# A well-formed bundle answer, with keys of the right form (not a real
# identity: reading only looks at the form).
b64 <- function(n, first = 5L) {
  jsonlite::base64_enc(as.raw(c(first, rep(7L, n - 1L))))
}
bundle_answer <- function(spk = b64(33), sig = b64(64, 1L), ik = b64(33),
                          prekeys = sprintf('<preKeyPublic preKeyId="%d">%s</preKeyPublic>',
                                            1:3, b64(33)),
                          spk_id = "1") {
  paste0('<iq type="result" id="x"><pubsub xmlns="http://jabber.org/protocol/pubsub">',
         '<items node="eu.siacs.conversations.axolotl.bundles:7"><item id="current">',
         '<bundle xmlns="eu.siacs.conversations.axolotl">',
         '<signedPreKeyPublic signedPreKeyId="', spk_id, '">', spk, '</signedPreKeyPublic>',
         '<signedPreKeySignature>', sig, '</signedPreKeySignature>',
         '<identityKey>', ik, '</identityKey>',
         '<prekeys>', paste(prekeys, collapse = ""), '</prekeys>',
         '</bundle></item></items></pubsub></iq>')
}
list_answer <- function(ids) {
  paste0('<iq type="result" id="x"><pubsub xmlns="http://jabber.org/protocol/pubsub">',
         '<items node="eu.siacs.conversations.axolotl.devicelist"><item id="current">',
         '<list xmlns="eu.siacs.conversations.axolotl">',
         paste0('<device id="', ids, '"/>', collapse = ""),
         '</list></item></items></pubsub></iq>')
}

test_that("device lists are read defensively", {
  cases <- list(
    list(xml = list_answer(c(1, 2, 3)), ok = TRUE, devices = c(1, 2, 3)),
    # Duplicates once; what is no device id (0, too large, not a number) is skipped.
    list(xml = list_answer(c("5", "5", "0", "2147483648", "12a", "-4", "", "2147483647")),
         ok = TRUE, devices = c(5, 2147483647)),
    # No item, or no list: nobody published one.
    list(xml = '<iq type="result" id="x"><pubsub xmlns="http://jabber.org/protocol/pubsub"><items node="n"/></pubsub></iq>',
         ok = TRUE, devices = numeric()),
    # A list in another namespace is no OMEMO list.
    list(xml = sub('eu.siacs.conversations.axolotl">', 'urn:xmpp:omemo:2">', list_answer(1)),
         ok = TRUE, devices = numeric()),
    list(xml = list_answer(seq_len(5000)), ok = FALSE, devices = numeric(),
         why = "more than 200 devices")
  )
  for (case in cases) {
    got <- omemo_read(case$xml, "devices")
    expect_identical(got$ok, case$ok)
    expect_equal(got$devices, case$devices)
    if (!is.null(case$why)) expect_match(got$why, case$why, fixed = TRUE)
  }
})

test_that("bundles with keys of the wrong form are refused with the reason", {
  good <- omemo_read(bundle_answer(), "bundle")
  expect_true(good$ok)
  expect_equal(good$prekeys, 3L)
  cases <- list(
    list(xml = bundle_answer(spk = substr(b64(33), 1, 20)), why = "signed prekey"),
    list(xml = bundle_answer(spk = b64(32)), why = "signed prekey"),
    list(xml = bundle_answer(spk = b64(33, first = 6L)), why = "signed prekey"),
    list(xml = bundle_answer(spk_id = "x"), why = "signed prekey"),
    list(xml = bundle_answer(sig = b64(63, 1L)), why = "signature"),
    list(xml = bundle_answer(ik = "!!!!"), why = "identity key"),
    list(xml = bundle_answer(ik = strrep("A", 1e6)), why = "identity key"),
    list(xml = bundle_answer(prekeys = character()), why = "no usable prekey"),
    list(xml = bundle_answer(prekeys = sprintf('<preKeyPublic preKeyId="%d">%s</preKeyPublic>',
                                               1:3, b64(40))), why = "no usable prekey"),
    list(xml = list_answer(1), why = "no bundle")
  )
  for (case in cases) {
    got <- omemo_read(case$xml, "bundle")
    expect_false(got$ok)
    expect_match(got$why, case$why, fixed = TRUE)
  }
  # Prekeys of the wrong form are skipped, the good ones kept.
  mixed <- c(sprintf('<preKeyPublic preKeyId="%d">%s</preKeyPublic>', 1:2, b64(33)),
             '<preKeyPublic preKeyId="3">AAAA</preKeyPublic>',
             '<preKeyPublic>AAAA</preKeyPublic>')
  expect_equal(omemo_read(bundle_answer(prekeys = mixed), "bundle")$prekeys, 2L)
})

test_that("mangled bundles and device lists never crash the reader", {
  seed <- as.integer(Sys.getenv("PARLEY_OMEMO_FUZZ_SEED", sample.int(1e6, 1)))
  cat("omemo reader fuzz seed", seed, "\n")
  set.seed(seed)
  alphabet <- strsplit("ABCab01+/=<>\"'& \n5", "")[[1]]
  bases <- list(list(bundle_answer(), "bundle"), list(list_answer(1:20), "devices"))
  results <- logical()
  for (i in 1:1500) {
    base <- bases[[1 + i %% 2]]
    chars <- strsplit(base[[1]], "")[[1]]
    for (k in seq_len(sample(1:8, 1))) {
      at <- sample(seq_along(chars), 1)
      switch(sample(3, 1),
             chars[at] <- sample(alphabet, 1),
             chars <- chars[-at],
             chars <- append(chars, rep(sample(alphabet, 1), sample(1:50, 1)), at))
    }
    got <- omemo_read(paste(chars, collapse = ""), base[[2]])
    results <- c(results, got$ok)
    # What is taken is never more than the limits.
    if (isTRUE(got$ok) && base[[2]] == "bundle") expect_gte(got$prekeys, 1L)
    expect_lte(length(got$devices), 200L)
  }
  # Some mangled answers still read, some are refused, some are no XML at all.
  expect_true(any(results %in% TRUE) && any(results %in% FALSE) && anyNA(results))
})

test_that("encryption is checked before any network", {
  expect_error(send_message("x", to = "a@example.org", jid = "b@example.org", password = "p",
                            encryption = "pgp"),
               class = "parley_error_argument")
  expect_error(parley_trust("a@example.org", "abc", jid = "b@example.org"),
               "64 hexadecimal digits", class = "parley_error_argument")
  if (Parley:::omemo_built()) {
    expect_error(parley_trust("a@example.org", strrep("ab", 32), jid = "b@example.org"),
                 "No device of a@example.org", class = "parley_error_encryption")
  } else {
    expect_error(send_message("x", to = "a@example.org", jid = "b@example.org", password = "p",
                              encryption = "omemo"),
                 "built without libsignal-protocol-c", class = "parley_error_encryption")
  }
  expect_error(notify_when_done(1, to = "a@example.org", encryption = "rot13"),
               class = "parley_error_argument")
  # Rooms are not encrypted: no silent plaintext there either.
  expect_error(send_groupchat("x", room = "r@rooms.example.org", jid = "b@example.org",
                              password = "p", encryption = "omemo"),
               "not encrypted", class = "parley_error_encryption")
  withr::local_options(parley.encryption = "omemo")
  expect_error(send_groupchat("x", room = "r@rooms.example.org", jid = "b@example.org",
                              password = "p"), class = "parley_error_encryption")
})

file_sha256 <- function(path) sub(" .*$", "", system2("sha256sum", shQuote(path), stdout = TRUE))

# Each file's bytes as text (NULs dropped), to search the server's storage.
file_texts <- function(paths) {
  vapply(paths, function(f) {
    b <- readBin(f, "raw", file.size(f))
    rawToChar(b[b != as.raw(0)])
  }, "", USE.NAMES = FALSE)
}

test_on_servers("every device of the recipient decrypts every text; the body says only that it is encrypted", {
  skip_without_omemo_host()
  rx <- start_omemo_receiver(devices = 2, count = 4, timeout = 6)
  texts <- c("model converged: AUC 0.91", "patients: 1,204 — ünïcødé & <xml>")
  r <- suppressMessages(send_omemo(texts))
  expect_equal(r$status, rep("accepted", 2))
  got <- omemo_messages(rx)
  expect_setequal(got$device, rx$devices$device_id)
  for (d in rx$devices$device_id) {
    mine <- got[got$device == d, ]
    expect_equal(mine$plaintext, texts)
    expect_true(all(is.na(mine$decrypt_error)))
  }
  expect_true(all(got$encrypted & got$store_hint & got$for_us))
  expect_equal(unique(got$eme), "eu.siacs.conversations.axolotl")
  # Nothing readable beside the ciphertext.
  expect_equal(unique(got$body), fallback)
  expect_equal(length(unique(got$sender_device)), 1L)
  devices <- parley_devices(test_jid("phone"), jid = test_jid("sender"))
  expect_setequal(devices$device, rx$devices$device_id)
  expect_setequal(devices$fingerprint, rx$devices$fingerprint)
  expect_equal(unique(devices$trust), "blind")
  # This device is published for the clients that want to answer or verify it.
  expect_true(unique(got$sender_device) %in% omemo_device_list(test_jid("sender")))
  fp <- Parley:::own_fingerprint(test_jid("sender"))
  expect_equal(fp$device, unique(got$sender_device))
  bundle <- pep_items(test_jid("sender"), omemo_bundle_node(fp$device))
  expect_equal(nrow(bundle), 1L)
  # The fingerprint to compare on the phone: the published identity key's.
  ik <- sub('^.*<identityKey[^>]*>([^<]+)</identityKey>.*$', "\\1", bundle$xml)
  expect_equal(fp$fingerprint, paste(as.character(jsonlite::base64_dec(ik))[-1], collapse = ""))
  out <- capture.output(s <- parley_sitrep(jid = test_jid("sender"),
                                           password = test_password("sender"), timeout = 3))
  expect_equal(s$fingerprint, fp$fingerprint)
  expect_true(any(grepl(substr(fp$fingerprint, 1, 8), out, fixed = TRUE)))
})

test_on_servers("a second R session reuses the sessions: no new key exchange on the wire", {
  skip_without_omemo_host()
  store <- tempfile("phone-store-")
  rx <- start_omemo_receiver(count = 1, timeout = 5, store = store)
  suppressMessages(send_omemo("first"))
  expect_equal(omemo_messages(rx)$plaintext, "first")
  rx <- start_omemo_receiver(count = 1, timeout = 5, store = store)
  code <- c(sprintf('r <- send_message("second", to = "%s", jid = "%s", password = "%s", encryption = "omemo", timeout = 3, log_level = "debug")',
                    test_jid("phone"), test_jid("sender"), test_password("sender")))
  res <- run_script(code, env = c(R_USER_DATA_DIR = Sys.getenv("R_USER_DATA_DIR")))
  expect_equal(res$status, 0L, info = res$stderr)
  log <- paste(res$stdout, res$stderr)
  # The device list is asked again (a new device may have come), no bundle.
  expect_match(log, "axolotl.devicelist", fixed = TRUE)
  expect_false(grepl("axolotl.bundles:[0-9]+\" max_items", log))
  got <- omemo_messages(rx)
  expect_equal(got$plaintext, "second")
  expect_true(is.na(got$decrypt_error))
})

test_on_servers("nothing is sent to a recipient without OMEMO, nor to anyone beside them", {
  skip_without_omemo_host()
  plain <- start_receiver(count = 1, timeout = 2)
  phone <- start_omemo_receiver(count = 1, timeout = 2)
  err <- expect_error(suppressMessages(send_omemo("secret", to = c(test_jid("phone"), test_jid("receiver")))),
                      class = "parley_error_encryption")
  expect_match(conditionMessage(err), test_jid("receiver"), fixed = TRUE)
  if (test_server() == "prosody") {
    # Prosody 0.12 does not even show strangers whether there is a list.
    expect_match(conditionMessage(err), "does not show the bot their device list")
    expect_match(conditionMessage(err), "parley_invite", fixed = TRUE)
  } else {
    # ejabberd and Prosody 13 tell them that there is none.
    expect_match(conditionMessage(err), "no client of theirs has published an OMEMO device")
  }
  expect_true(all(err$receipt$status == "not sent"))
  expect_equal(nrow(receiver_messages(plain)), 0L)
  expect_equal(nrow(omemo_messages(phone)), 0L)
})

test_on_servers("after a verification a new device gets nothing until it is trusted", {
  skip_without_omemo_host()
  # A bot of its own: the trust it ends with concerns no other test.
  withr::local_envvar(R_USER_DATA_DIR = tempfile("parley-keys-"))
  store <- tempfile("phone-store-")
  rx <- start_omemo_receiver(count = 1, timeout = 4, store = store)
  suppressMessages(send_omemo("before"))
  omemo_messages(rx)
  first <- rx$devices
  expect_equal(parley_trust(test_jid("phone"), toupper(first$fingerprint),
                            jid = test_jid("sender")), 1L)
  # The same phone, and a new device beside it.
  rx <- start_omemo_receiver(devices = 2, count = 2, timeout = 3, store = store)
  new <- setdiff(rx$devices$device_id, first$device_id)
  said <- testthat::capture_messages(send_omemo("verified only"))
  # Said once, with what the user needs to check and trust it.
  new_print <- rx$devices$fingerprint[rx$devices$device_id == new]
  notice <- grep("gets nothing until you trust it", said, value = TRUE)
  expect_length(notice, 1L)
  expect_match(notice, sprintf('parley_trust("%s", "%s")', test_jid("phone"), new_print),
               fixed = TRUE)
  expect_s3_class(tryCatch(Parley:::emit_notices(list(notices = "undecided: x")),
                           message = function(m) m),
                  "parley_message_encryption")
  got <- omemo_messages(rx)
  expect_equal(got$plaintext[got$device == first$device_id], "verified only")
  expect_false(got$for_us[got$device == new])
  expect_true(is.na(got$plaintext[got$device == new]))
  devices <- parley_devices(test_jid("phone"), jid = test_jid("sender"))
  expect_equal(devices$trust[devices$device == new], "undecided")
  expect_equal(devices$trust[devices$device == first$device_id], "verified")
  # Trusted, it gets the next; the first one excluded, it gets nothing.
  parley_trust(test_jid("phone"), rx$devices$fingerprint[rx$devices$device_id == new],
               jid = test_jid("sender"))
  parley_trust(test_jid("phone"), first$fingerprint, trust = FALSE, jid = test_jid("sender"))
  rx <- start_omemo_receiver(devices = 2, count = 2, timeout = 3, store = store)
  suppressMessages(send_omemo("new one"))
  got <- omemo_messages(rx)
  expect_equal(got$plaintext[got$device == new], "new one")
  expect_true(is.na(got$plaintext[got$device == first$device_id]))
  # With none trusted, nothing goes.
  parley_trust(test_jid("phone"), rx$devices$fingerprint[rx$devices$device_id == new],
               trust = FALSE, jid = test_jid("sender"))
  err <- expect_error(suppressMessages(send_omemo("nobody")), class = "parley_error_encryption")
  expect_match(conditionMessage(err), "parley_devices", fixed = TRUE)
  expect_match(conditionMessage(err), "every one of their 2 devices was excluded", fixed = TRUE)
  # Known now: a later send says nothing of them as new.
  rx <- start_omemo_receiver(devices = 2, count = 0, timeout = 0.5, store = store)
  said <- testthat::capture_messages(try(send_omemo("again"), silent = TRUE))
  expect_false(any(grepl("gets nothing until you trust it", said)))
  omemo_messages(rx)
})

test_that("a damaged store is set aside and rebuilt with a new device, and says so", {
  skip_without_omemo_host()
  withr::local_envvar(R_USER_DATA_DIR = tempfile("parley-keys-"))
  rx <- start_omemo_receiver(count = 1, timeout = 4)
  suppressMessages(send_omemo("one"))
  before <- omemo_messages(rx)$sender_device
  path <- store_file(test_jid("sender"))
  expect_true(file.exists(path))
  expect_equal(file.info(path)$mode, as.octmode("600"))
  expect_equal(file.info(dirname(path))$mode, as.octmode("700"))
  # Cut short, as a full disk would leave a file written in place.
  text <- readBin(path, "raw", file.size(path))
  writeBin(text[seq_len(length(text) %/% 2)], path)
  rx <- start_omemo_receiver(count = 1, timeout = 4)
  expect_warning(suppressMessages(send_omemo("two")), "damaged", class = "parley_warning_encryption")
  got <- omemo_messages(rx)
  expect_equal(got$plaintext, "two")
  expect_false(got$sender_device == before)
  expect_true(file.exists(paste0(path, ".damaged")))
  expect_message(Parley:::emit_notices(list(notices = "new_device: made")), "made",
                 class = "parley_message_encryption")
})

test_on_servers("files and plots go up encrypted, as aesgcm:// URLs the phone decrypts", {
  skip_without_omemo_host()
  csv <- tempfile(fileext = ".csv")
  marker <- paste0("plaintext-marker-", paste(sample(letters, 12), collapse = ""))
  writeLines(c("id,value", paste0("1,", marker)), csv)
  dl <- tempfile("dl-")
  rx <- start_omemo_receiver(count = 2, timeout = 8, download = dl)
  r <- suppressMessages(send_file(csv, to = test_jid("phone"), jid = test_jid("sender"),
                                  password = test_password("sender"), encryption = "omemo",
                                  timeout = 5))
  expect_equal(r$file, normalizePath(csv))
  # Its encrypted copy is gone.
  expect_length(list.files(tempdir(), pattern = "^parley-sealed-"), 0L)
  suppressMessages(send_plot(plot(1:10), to = test_jid("phone"), jid = test_jid("sender"),
                             password = test_password("sender"), encryption = "omemo",
                             timeout = 5))
  got <- omemo_messages(rx)
  expect_equal(nrow(got), 2L)
  expect_match(got$plaintext, "^aesgcm://[^#]+#[0-9a-f]{88}$")
  expect_equal(got$sha256[1], file_sha256(csv))
  expect_identical(readBin(got$file[2], "raw", 8),
                   as.raw(c(0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a)))
  expect_true(all(is.na(got$download_error)))
  # The server holds only ciphertext, under a name that tells nothing.
  stored <- list.files(test_host()$data_dir, recursive = TRUE, full.names = TRUE)
  expect_false(any(grepl(marker, file_texts(stored), fixed = TRUE, useBytes = TRUE)))
  expect_false(grepl(basename(csv), got$plaintext[1], fixed = TRUE))
  expect_match(got$plaintext[1], "/[0-9a-f]+\\.csv#")
})

test_on_servers("an offline recipient's stored copy holds no plaintext, and decrypts once the phone is back", {
  skip_without_omemo_host()
  od <- test_host()$offline_domain
  store <- tempfile("phone-store-")
  phone <- test_jid("phone", od)
  # The phone publishes its keys and goes offline.
  rx <- start_omemo_receiver(jid = phone, count = 1, timeout = 0.5, store = store)
  omemo_messages(rx)
  marker <- paste0("offline-marker-", paste(sample(letters, 12), collapse = ""))
  suppressMessages(send_message(marker, to = phone, jid = test_jid("sender", od),
                                password = test_password("sender"), encryption = "omemo",
                                timeout = 3))
  stored <- list.files(test_host()$data_dir, recursive = TRUE, full.names = TRUE)
  text <- file_texts(stored)
  expect_false(any(grepl(marker, text, fixed = TRUE, useBytes = TRUE)))
  expect_true(any(grepl("eu.siacs.conversations.axolotl", text[grepl("offline", stored)], fixed = TRUE, useBytes = TRUE)))
  rx <- start_omemo_receiver(jid = phone, count = 1, timeout = 4, store = store)
  expect_equal(omemo_messages(rx)$plaintext, marker)
})

test_that("hostile device lists and bundles are a clear error, with nothing sent", {
  skip_without_omemo_host()
  hostile <- test_jid("hostile")
  pw <- test_password("hostile")
  bundle_item <- function(...) {
    xml <- bundle_answer(...)
    sub("^.*(<bundle .*</bundle>).*$", "\\1", xml)
  }
  list_item <- function(ids) sub("^.*(<list .*</list>).*$", "\\1", list_answer(ids))
  cases <- list(
    list(name = "thousands of devices", list = seq_len(5000), bundle = NULL,
         why = "more than 200 devices"),
    list(name = "truncated keys", list = 7, bundle = bundle_item(ik = substr(b64(33), 1, 30)),
         why = "identity key is missing or malformed"),
    list(name = "wrong key lengths", list = 7, bundle = bundle_item(spk = b64(32)),
         why = "signed prekey is missing or malformed"),
    list(name = "a signature that does not verify", list = 7, bundle = bundle_item(),
         why = "signature does not verify"),
    list(name = "no bundle at all", list = 7, bundle = "<nothing/>",
         why = "published no bundle")
  )
  for (case in cases) {
    items <- list(list(node = "eu.siacs.conversations.axolotl.devicelist", id = "current",
                       xml = list_item(case$list)))
    if (!is.null(case$bundle)) {
      items <- c(items, list(list(node = omemo_bundle_node(7), id = "current", xml = case$bundle)))
    }
    pep_publish(hostile, pw, items, delete = omemo_bundle_node(7))
    err <- expect_error(suppressMessages(send_omemo("x", to = hostile)),
                        class = "parley_error_encryption", info = case$name)
    expect_match(conditionMessage(err), case$why, fixed = TRUE, info = case$name)
    expect_true(all(err$receipt$status == "not sent"), info = case$name)
  }
})

test_on_servers("a kept connection and notify_when_done() encrypt too", {
  skip_without_omemo_host()
  rx <- start_omemo_receiver(count = 3, timeout = 6)
  con <- parley_connect(jid = test_jid("sender"), password = test_password("sender"),
                        encryption = "omemo", timeout = 3)
  on.exit(parley_disconnect(con), add = TRUE)
  suppressMessages(send_message("through the connection", to = test_jid("phone"), connection = con))
  suppressMessages(send_message("again", to = test_jid("phone"), connection = con))
  suppressMessages(notify_when_done(1 + 1, label = "the sum", to = test_jid("phone"),
                                    jid = test_jid("sender"), password = test_password("sender"),
                                    encryption = "omemo", timeout = 3))
  got <- omemo_messages(rx)
  expect_equal(got$plaintext[1:2], c("through the connection", "again"))
  expect_match(got$plaintext[3], "^the sum finished in")
  expect_equal(unique(got$body), fallback)
})

test_that("an old signed prekey is replaced and published, and the phone still decrypts", {
  skip_without_omemo_host()
  withr::local_envvar(R_USER_DATA_DIR = tempfile("parley-keys-"))
  rx <- start_omemo_receiver(count = 2, timeout = 5)
  suppressMessages(send_omemo("fresh keys"))
  path <- store_file(test_jid("sender"))
  fp <- Parley:::own_fingerprint(test_jid("sender"))
  node <- omemo_bundle_node(fp$device)
  expect_match(pep_items(test_jid("sender"), node)$xml, 'signedPreKeyId="1"', fixed = TRUE)
  # Eight days old.
  lines <- readLines(path)
  at <- grep("^signed ", lines)
  parts <- strsplit(lines[at], " ", fixed = TRUE)[[1]]
  parts[3] <- format((as.numeric(Sys.time()) - 8 * 86400) * 1000, scientific = FALSE)
  lines[at] <- paste(parts, collapse = " ")
  writeLines(lines, path)
  suppressMessages(send_omemo("rotated"))
  expect_match(pep_items(test_jid("sender"), node)$xml, 'signedPreKeyId="2"', fixed = TRUE)
  expect_equal(omemo_messages(rx)$plaintext, c("fresh keys", "rotated"))
  # The one before stays for sessions begun on it.
  expect_length(grep("^signed ", readLines(path)), 2L)
})

test_that("two R processes of one account at once leave one sound store", {
  skip_without_omemo_host()
  withr::local_envvar(R_USER_DATA_DIR = tempfile("parley-keys-"))
  rx <- start_omemo_receiver(count = 6, timeout = 10)
  code <- sprintf('for (i in 1:3) suppressMessages(send_message(paste(Sys.getenv("WHO"), i), to = "%s", jid = "%s", password = "%s", encryption = "omemo", timeout = 5))',
                  test_jid("phone"), test_jid("sender"), test_password("sender"))
  script <- tempfile(fileext = ".R")
  writeLines(c("library(Parley)", code), script)
  start <- function(who) {
    processx::process$new(file.path(R.home("bin"), "Rscript"), c("--vanilla", script),
                          env = c("current", R_LIBS = paste(.libPaths(), collapse = ":"),
                                  WHO = who), stderr = "|")
  }
  p <- list(start("a"), start("b"))
  for (x in p) x$wait(30000)
  for (x in p) expect_equal(x$get_exit_status(), 0L, info = x$read_all_error())
  got <- omemo_messages(rx)
  expect_setequal(got$plaintext, c(paste("a", 1:3), paste("b", 1:3)))
  # One device for both, and a store that reads back whole.
  expect_equal(length(unique(got$sender_device)), 1L)
  rx <- start_omemo_receiver(count = 1, timeout = 4)
  expect_no_warning(suppressMessages(send_omemo("after")))
  expect_equal(omemo_messages(rx)$plaintext, "after")
  expect_false(file.exists(paste0(store_file(test_jid("sender")), ".damaged")))
})

test_that("keys shown to contacts only say to make the bot a contact", {
  skip_without_omemo_host()
  hostile <- test_jid("hostile")
  pw <- test_password("hostile")
  pep_publish(hostile, pw, list(list(node = "eu.siacs.conversations.axolotl.devicelist",
                                     id = "current",
                                     xml = sub("^.*(<list .*</list>).*$", "\\1", list_answer(9)))))
  pep_publish(hostile, pw, list(list(node = omemo_bundle_node(9), id = "current",
                                     xml = sub("^.*(<bundle .*</bundle>).*$", "\\1", bundle_answer()))),
              access_model = "presence", delete = omemo_bundle_node(9))
  err <- expect_error(suppressMessages(send_omemo("x", to = hostile)),
                      class = "parley_error_encryption")
  expect_match(conditionMessage(err), "could not be fetched (forbidden)", fixed = TRUE)
  expect_match(conditionMessage(err), "parley_invite", fixed = TRUE)
})

test_that("a key directory that cannot be used stops the send before any network", {
  skip_without_omemo_build()
  dir <- tempfile("parley-keys-")
  withr::local_envvar(R_USER_DATA_DIR = dir)
  # Where the key directory should be, a file.
  dir.create(dir)
  writeLines("not a directory", file.path(dir, "R"))
  err <- expect_error(send_message("x", to = "a@example.org", jid = "b@example.org",
                                   password = "p", encryption = "omemo", timeout = 2),
                      class = "parley_error_encryption")
  expect_match(conditionMessage(err), "key directory")
})

test_that("keys held by another process past the budget end the call, with nothing sent", {
  skip_without_test_host()
  skip_without_omemo_build()
  withr::local_envvar(R_USER_DATA_DIR = tempfile("parley-keys-"))
  lock <- file.path(Parley:::key_dir(), paste0(test_jid("sender"), ".omemo.lock"))
  holder <- processx::process$new("flock", c(lock, "sleep", "8"))
  on.exit(holder$kill(), add = TRUE)
  Sys.sleep(0.3)
  started <- Sys.time()
  err <- expect_error(send_message("x", to = test_jid("phone"), jid = test_jid("sender"),
                                   password = test_password("sender"), encryption = "omemo",
                                   timeout = 2),
                      class = "parley_error_encryption")
  expect_lt(as.numeric(Sys.time() - started, units = "secs"), 2.5 + sanitizer_slack())
  expect_match(conditionMessage(err), "in use by another process")
  expect_true(all(err$receipt$status == "not sent"))
})

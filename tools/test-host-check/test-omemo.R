# The encrypted messages' test peers, checked without Parley: the OMEMO receiving
# client (fixtures/omemo_receiver.py) against the fixture's own OMEMO sender, and the
# PEP publisher (fixtures/pep_publish.py). A test of Parley's encryption means
# something only if this receiver decrypts what a real client sends, and says so
# when it cannot.

# The identity key of each bundle the server serves for `ids`, as a stranger sees
# it: lowercase hex of the 32 bytes after the 0x05.
served_identity_keys <- function(jid, ids) {
  got <- pep_items(jid, omemo_bundle_node(ids))
  vapply(omemo_bundle_node(ids), function(node) {
    xml <- got$xml[got$node == node]
    if (length(xml) != 1) return(NA_character_)
    key <- jsonlite::base64_dec(sub(".*<identityKey>([^<]*)</identityKey>.*", "\\1", xml))
    if (length(key) != 33 || key[1] != as.raw(5)) return(NA_character_)
    paste(as.character(key[-1]), collapse = "")
  }, "", USE.NAMES = FALSE)
}

sha256_file <- function(path) {
  res <- processx::run(test_host()$python, c(
    "-c", "import hashlib, sys; print(hashlib.sha256(open(sys.argv[1], 'rb').read()).hexdigest())",
    path))
  trimws(res$stdout)
}

test_that("a two-device phone publishes its keys openly and both devices decrypt a message", {
  th <- skip_without_test_host()
  skip_without_omemo_peer()
  store <- withr::local_tempdir()
  sender_store <- withr::local_tempdir()
  phone <- test_jid("phone")
  text <- "encrypted: caf\u00e9 \u2713 <&> \U0001F600"
  for (run in 1:2) {
    rx <- start_omemo_receiver(devices = 2, count = 2, store = store)
    ids <- rx$devices$device_id
    expect_length(unique(ids), 2)
    expect_identical(rx$devices$resource, c("dev1", "dev2"))
    expect_match(rx$devices$fingerprint, "^[0-9a-f]{64}$")
    expect_false(anyDuplicated(rx$devices$fingerprint) > 0)
    # What another account is served: exactly these devices, their own keys.
    expect_setequal(omemo_device_list(phone), ids)
    expect_identical(served_identity_keys(phone, ids), rx$devices$fingerprint)
    if (run == 1) {
      first <- rx$devices
    } else {
      # The same store: the same phone.
      expect_identical(rx$devices, first)
    }
    sent <- send_with_omemo(text, to = phone, store = sender_store)
    expect_setequal(sent$rids, ids)
    expect_length(sent$errors, 0)
    got <- omemo_messages(rx)
    expect_identical(nrow(got), 2L)
    expect_setequal(got$device, ids)
    expect_identical(got$plaintext, rep(enc2utf8(text), 2))
    expect_identical(got$decrypt_error, rep(NA_character_, 2))
    expect_identical(got$sender_device, rep(as.numeric(sent$device_id), 2))
    expect_identical(bare_jid(got$from), rep(test_jid("sender"), 2))
    expect_true(all(got$encrypted & got$for_us & got$store_hint))
    expect_identical(got$eme, rep(OMEMO_NS, 2))
    expect_identical(got$body, rep("[This message is OMEMO encrypted]", 2))
    # A first message starts the session; so does the second, which no answer confirmed.
    expect_true(all(got$prekey))
  }
})

test_that("the receiver tells a device left out, a message in the clear and a broken one", {
  th <- skip_without_test_host()
  skip_without_omemo_peer()
  phone <- test_jid("phone")
  rx <- start_omemo_receiver(devices = 2, count = 6)
  ids <- rx$devices$device_id
  # An element for the first device that no sender made: not base64, unknown sender.
  broken <- withr::local_tempfile(fileext = ".xml")
  writeLines(sprintf(paste0('<encrypted xmlns="%s"><header sid="7"><key rid="%.0f" prekey="true">',
                            'not base64!</key><iv>AAAAAAAAAAAAAAAA</iv></header>',
                            '<payload>AAAA</payload></encrypted>'), OMEMO_NS, ids[1]), broken)
  processx::run(th$python, c(test_fixture("xmpp_send.py"), "--jid", test_jid("sender"),
                             "--password", test_password("sender"), "--to", phone,
                             "--xml", broken, "broken"), timeout = 20)
  # The list now names only the first device: a sender encrypts for it alone.
  pep_publish(phone, test_password("phone"), list(list(
    node = OMEMO_DEVICE_LIST_NODE, id = "current",
    xml = sprintf('<list xmlns="%s"><device id="%.0f"/></list>', OMEMO_NS, ids[1])
  )))
  sent <- send_with_omemo("for the first device", to = phone)
  expect_identical(as.numeric(sent$rids), ids[1])
  send_with_slixmpp("in the clear", to = phone)
  got <- omemo_messages(rx)
  expect_identical(nrow(got), 6L)
  bad <- got[which(got$body == "broken"), ]
  expect_setequal(bad$device, ids)
  expect_identical(bad$for_us[bad$device == ids[1]], TRUE)
  expect_identical(bad$prekey[bad$device == ids[1]], TRUE)
  expect_identical(bad$sender_device, c(7, 7))
  expect_identical(bad$plaintext, rep(NA_character_, 2))
  expect_false(anyNA(bad$decrypt_error))
  enc <- got[which(got$body == "[This message is OMEMO encrypted]"), ]
  expect_identical(enc$plaintext[enc$device == ids[1]], "for the first device")
  left_out <- enc[enc$device == ids[2], ]
  expect_identical(left_out$for_us, FALSE)
  expect_identical(left_out$plaintext, NA_character_)
  expect_match(left_out$decrypt_error, "no key for device")
  clear <- got[!got$encrypted, ]
  expect_setequal(clear$device, ids)
  expect_identical(clear$body, rep("in the clear", 2))
  expect_identical(clear$plaintext, rep(NA_character_, 2))
  expect_identical(clear$eme, rep(NA_character_, 2))
  expect_identical(clear$store_hint, rep(FALSE, 2))
})

test_that("aesgcm:// URLs are fetched, decrypted and checked; bad keys and fragments are reported", {
  th <- skip_without_test_host()
  skip_without_omemo_peer()
  dir <- withr::local_tempdir()
  path <- file.path(dir, "plot.png")
  writeBin(as.raw(sample(0:255, 3000, replace = TRUE)), path)
  # Encrypted here, as XEP-0454 says: AES-256-GCM, tag after the ciphertext.
  enc <- processx::run(th$python, c("-c", paste(
    "import os, sys",
    "from cryptography.hazmat.primitives.ciphers.aead import AESGCM",
    "iv, key = os.urandom(12), os.urandom(32)",
    "data = open(sys.argv[1], 'rb').read()",
    "open(sys.argv[2], 'wb').write(AESGCM(key).encrypt(iv, data, None))",
    "print((iv + key).hex())", sep = "\n"), path, file.path(dir, "sealed.png")))
  fragment <- trimws(enc$stdout)
  up <- processx::run(th$python, c(test_fixture("xmpp_send.py"), "--jid", test_jid("sender"),
                                   "--password", test_password("sender"),
                                   "--upload", file.path(dir, "sealed.png")), timeout = 20)
  get <- jsonlite::parse_json(up$stdout)$slot$get
  expect_match(get, "^https://")
  url <- sub("^https://", "aesgcm://", get)
  wrong_key <- paste0(substr(fragment, 1, 24), strrep("0", 64))
  cases <- data.frame(
    text = c(paste0(url, "#", fragment), paste0(url, "#", wrong_key),
             paste0(url, "#", strrep("ab", 48))),
    sha256 = c(sha256_file(path), NA, NA),
    error = c(NA, "^decryption failed", "not 88$")
  )
  rx <- start_omemo_receiver(count = nrow(cases), timeout = 15, download = file.path(dir, "in"))
  for (text in cases$text) send_with_omemo(text)
  got <- omemo_messages(rx)
  expect_identical(got$aesgcm_url, cases$text)
  expect_identical(got$sha256, cases$sha256)
  expect_identical(got$size, c(3000, NA, NA))
  expect_identical(readBin(got$file[1], "raw", 4000), readBin(path, "raw", 4000))
  expect_true(is.na(got$download_error[1]))
  for (i in 2:3) expect_match(got$download_error[i], cases$error[i])
})

test_that("PEP takes a device list of 5000 devices and serves it whole to another account", {
  th <- skip_without_test_host()
  skip_without_omemo_peer()
  ids <- 2147483647 - 0:4999
  xml <- sprintf('<list xmlns="%s">%s</list>', OMEMO_NS,
                 paste(sprintf('<device id="%.0f"/>', ids), collapse = ""))
  expect_gt(nchar(xml), 100000)
  hostile <- test_jid("hostile")
  pep_publish(hostile, test_password("hostile"),
              list(list(node = OMEMO_DEVICE_LIST_NODE, id = "current", xml = xml)))
  expect_identical(omemo_device_list(hostile), ids)
  # Malformed items are stored as given, for a client to judge.
  bad <- sprintf('<bundle xmlns="%s"><identityKey>BQ==%%%%</identityKey></bundle>', OMEMO_NS)
  pep_publish(hostile, test_password("hostile"),
              list(list(node = omemo_bundle_node(ids[1]), id = "current", xml = bad)))
  expect_match(pep_items(hostile, omemo_bundle_node(ids[1]))$xml, "<identityKey>BQ==%%</identityKey>",
               fixed = TRUE)
  # A node that is not there is refused to a stranger, not served empty.
  expect_error(pep_items(hostile, omemo_bundle_node(1)), "forbidden")
})

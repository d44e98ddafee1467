# The encrypted messages' test peers: fixtures/omemo_receiver.py, an OMEMO client
# (python-omemo with the eu.siacs.conversations.axolotl backend, over slixmpp) that
# judges what Parley encrypts, and fixtures/pep_publish.py, which puts raw items on
# an account's PEP nodes (device lists and bundles of any shape). Both run on the
# test host (helper-testhost.R); neither uses Parley.

OMEMO_NS <- "eu.siacs.conversations.axolotl"
OMEMO_DEVICE_LIST_NODE <- paste0(OMEMO_NS, ".devicelist")
omemo_bundle_node <- function(device_id) {
  paste0(OMEMO_NS, ".bundles:", sprintf("%.0f", device_id))
}

omemo_peer_state <- new.env(parent = emptyenv())

# What a client without OMEMO shows of an encrypted message.
fallback <- "This message is encrypted end to end (OMEMO), and this client cannot read it."

skip_without_omemo_build <- function() {
  testthat::skip_if_not(Parley:::omemo_built(), "Parley was built without encryption")
}

# The test host, this build's encryption and the python OMEMO peer.
skip_without_omemo_host <- function() {
  skip_without_test_host()
  skip_without_omemo_build()
  skip_without_omemo_peer()
}

# The store's file for an account, as the package names it.
store_file <- function(jid) {
  file.path(tools::R_user_dir("Parley", "data"), paste0(bare_jid(jid), ".omemo"))
}

send_omemo <- function(texts, to = test_jid("phone"), ...) {
  send_message(texts, to = to, jid = test_jid("sender"), password = test_password("sender"),
               encryption = "omemo", timeout = 3, ...)
}

# Skips a test when the Python OMEMO libraries (python3-omemo, python3-oldmemo and
# the python3-xmlschema their XML helpers need) do not load.
skip_without_omemo_peer <- function() {
  if (is.null(omemo_peer_state$why)) {
    python <- test_host()$python
    if (is.null(python)) python <- Sys.getenv("PARLEY_TEST_PYTHON", "/usr/bin/python3")
    res <- tryCatch(
      processx::run(python, c("-c", "import omemo, oldmemo, oldmemo.etree, slixmpp"),
                    error_on_status = FALSE, timeout = 20),
      error = function(e) list(status = -1L, stderr = conditionMessage(e))
    )
    omemo_peer_state$why <- if (identical(res$status, 0L)) "" else {
      lines <- strsplit(res$stderr, "\n", fixed = TRUE)[[1]]
      paste("no OMEMO test peer:", utils::tail(c("", lines), 1))
    }
  }
  if (nzchar(omemo_peer_state$why)) testthat::skip(omemo_peer_state$why)
  invisible(TRUE)
}

# Starts the OMEMO receiving client: `devices` devices of the account (resources
# dev1..devN, one connection each) and returns once all of them published their
# bundles and the account's device list holds exactly their ids (it printed READY).
# The result works with omemo_messages() and, as start_receiver()'s, with
# wait_client(); `$devices` is a data frame of device_id, resource and fingerprint
# (lowercase hex of the 32-byte Curve25519 identity key in the published bundle).
# `store` (a directory) keeps the devices' keys: a second run with the same store
# has the same device ids and keys; without it every run is a new phone.
# It stops after `count` lines with a body or a plaintext, over all devices (one
# message to the bare JID gives one line per device), or `timeout` s after READY.
# With `download` (a directory), aesgcm:// plaintexts are fetched and decrypted into it.
start_omemo_receiver <- function(jid = test_jid("phone"), password = test_password("phone"),
                                 devices = 1, count = 1, timeout = 8, store = NULL,
                                 download = NULL, ready_timeout = 15) {
  info <- tempfile("omemo-info-", fileext = ".json")
  args <- c("--jid", jid, "--password", password, "--devices", devices, "--count", count,
            "--timeout", timeout, "--info", info)
  if (!is.null(store)) {
    dir.create(store, showWarnings = FALSE, recursive = TRUE)
    args <- c(args, "--store", normalizePath(store))
  }
  if (!is.null(download)) {
    dir.create(download, showWarnings = FALSE, recursive = TRUE)
    args <- c(args, "--download", normalizePath(download))
  }
  rx <- start_client("omemo_receiver.py", args, jid, count, timeout, ready_timeout)
  rx$download <- download
  rx$info <- info
  got <- jsonlite::fromJSON(info, simplifyVector = TRUE)
  rx$devices <- data.frame(
    device_id = as.numeric(got$devices$device_id),
    resource = as.character(got$devices$resource),
    fingerprint = as.character(got$devices$fingerprint),
    stringsAsFactors = FALSE
  )
  rx
}

# Waits for the OMEMO receiver to end and returns one row per message stanza a device
# got, in order of arrival: device (our device id), from, type, id, body (the plain
# fallback), encrypted, eme (the EME hint's namespace), store_hint, sender_device
# (the header's sid; NA when not a number), for_us (a key for this device), prekey,
# plaintext (NA when not decrypted), decrypt_error (NA when none) and ts; with
# `download`, also aesgcm_url, file, size, sha256 and download_error.
omemo_messages <- function(rx, slack = 5) {
  wait_client(rx, slack)
  json <- json_lines(rx$out)
  rows <- json$rows
  field <- json$field
  sender <- vapply(rows, function(r) {
    s <- r$sender_device
    if (is.numeric(s)) as.numeric(s) else NA_real_
  }, NA_real_)
  got <- data.frame(
    device = field("device", NA_real_),
    from = field("from", NA_character_),
    type = field("type", NA_character_),
    id = field("id", NA_character_),
    body = field("body", NA_character_),
    encrypted = field("encrypted", NA),
    eme = field("eme", NA_character_),
    store_hint = field("store_hint", NA),
    sender_device = sender,
    for_us = field("for_us", NA),
    prekey = field("prekey", NA),
    plaintext = field("plaintext", NA_character_),
    decrypt_error = field("decrypt_error", NA_character_),
    ts = field("ts", NA_real_),
    stringsAsFactors = FALSE
  )
  if (!is.null(rx$download)) {
    got$aesgcm_url <- field("aesgcm_url", NA_character_)
    got$file <- field("file", NA_character_)
    got$size <- field("size", NA_real_)
    got$sha256 <- field("sha256", NA_character_)
    got$download_error <- field("download_error", NA_character_)
  }
  got
}

# Runs fixtures/pep_publish.py as `jid`; fails unless it exited 0 (it says why).
run_pep_publish <- function(jid, password, args) {
  res <- processx::run(test_host()$python,
                       c(test_fixture("pep_publish.py"), "--jid", jid, "--password", password,
                         args),
                       error_on_status = FALSE, timeout = 30)
  if (res$status != 0 || !grepl("(^|\n)DONE\n", res$stdout)) {
    stop("pep_publish.py as ", jid, " failed (exit status ", res$status, "): ", res$stderr,
         call. = FALSE)
  }
  res
}

# Publishes raw items to jid's PEP nodes, in order: `items` is a list of
# list(node =, id =, xml =), xml being the payload's text (any well-formed XML; it is
# passed in a file, so it may be large: Prosody takes up to 256 KiB a stanza).
# `delete` names nodes removed first. A node keeps one item unless `max_items` says.
pep_publish <- function(jid, password, items, access_model = "open", delete = character(),
                        max_items = NULL) {
  files <- character()
  on.exit(unlink(files))
  args <- c("--access-model", access_model)
  if (!is.null(max_items)) args <- c(args, "--max-items", max_items)
  for (node in delete) args <- c(args, "--delete", node)
  for (item in items) {
    f <- tempfile("pep-item-", fileext = ".xml")
    files <- c(files, f)
    writeLines(enc2utf8(item$xml), f, useBytes = TRUE)
    args <- c(args, "--node", item$node, "--item-id", item$id, "--xml", f)
  }
  invisible(run_pep_publish(jid, password, args))
}

# What the server serves from jid's PEP nodes to another account (`as`), in one
# login: a data frame of node, id and xml (the payload as text), no rows for a node
# without items. Stops with the server's error condition (e.g. forbidden) when it
# refuses a node.
pep_items <- function(jid, node, as = test_jid("other"), password = test_password("other")) {
  args <- c("--owner", bare_jid(jid), as.vector(rbind("--get", node)))
  res <- run_pep_publish(as, password, args)
  lines <- strsplit(res$stdout, "\n", fixed = TRUE)[[1]]
  rows <- lapply(grep("^\\{", lines, value = TRUE), function(line) {
    got <- jsonlite::parse_json(line)
    if (!is.null(got$error)) {
      stop("the server refused ", got$node, " of ", jid, ": ", got$error, call. = FALSE)
    }
    or_na <- function(x) if (is.null(x)) NA_character_ else x
    data.frame(node = rep(got$node, length(got$items)),
               id = vapply(got$items, function(i) or_na(i$id), ""),
               xml = vapply(got$items, function(i) or_na(i$xml), ""),
               stringsAsFactors = FALSE)
  })
  do.call(rbind, c(list(data.frame(node = character(), id = character(), xml = character(),
                                   stringsAsFactors = FALSE)), rows))
}

# Waits (up to `timeout` s) until the bundle that `jid`'s device serves differs from
# `before` (its xml, from pep_items()): a device that used up a one-time prekey
# publishes a new bundle, and a sender that fetched the old one could pick the
# used prekey.
wait_bundle_changed <- function(jid, device_id, before, timeout = 10) {
  node <- omemo_bundle_node(device_id)
  until <- Sys.time() + timeout
  repeat {
    now <- pep_items(jid, node)$xml
    if (!identical(now, before)) return(invisible(now))
    if (Sys.time() > until) stop("the bundle of ", jid, " device ", device_id,
                                 " did not change in ", timeout, " s", call. = FALSE)
    Sys.sleep(0.2)
  }
}

# The device ids in jid's published OMEMO device list (as another account sees it).
omemo_device_list <- function(jid) {
  got <- pep_items(jid, OMEMO_DEVICE_LIST_NODE)
  if (nrow(got) == 0) return(numeric())
  ids <- regmatches(got$xml[1], gregexpr('<device[^>]* id="[0-9]+"', got$xml[1]))[[1]]
  as.numeric(sub('.*id="([0-9]+)"$', "\\1", ids))
}

# Sends `text` OMEMO-encrypted to every device in `to`'s device list with the
# fixture's own sender (not Parley): list(device_id, fingerprint, to, rids (the device
# ids it encrypted for), errors).
send_with_omemo <- function(text, to = test_jid("phone"), jid = test_jid("sender"),
                            password = test_password("sender"), store = NULL) {
  args <- c(test_fixture("omemo_receiver.py"), "--jid", jid, "--password", password,
            "--send", enc2utf8(text), "--to", to)
  if (!is.null(store)) {
    dir.create(store, showWarnings = FALSE, recursive = TRUE)
    args <- c(args, "--store", normalizePath(store))
  }
  res <- processx::run(test_host()$python, args, error_on_status = FALSE, timeout = 30)
  if (res$status != 0) {
    stop("the OMEMO sender ", jid, " failed (exit status ", res$status, "): ", res$stderr,
         call. = FALSE)
  }
  jsonlite::parse_json(res$stdout, simplifyVector = TRUE)
}

# An OMEMO message from the fixture's sender as it would reach `to`, not sent:
# send_with_omemo()'s list with `xml`, the stanza's text (its `from` the sending
# device's full JID). With `device` K it is written by receiving device K of the
# phone in `store` (its sessions, e.g. the one a message from the bot began);
# without, by the fixture's sending device in `store`. The device's store keeps
# it as sent, so each call gives the next message of the session.
omemo_stanza <- function(text, to = test_jid("sender"), jid = test_jid("phone"),
                         password = test_password("phone"), store, device = NULL) {
  dir.create(store, showWarnings = FALSE, recursive = TRUE)
  args <- c(test_fixture("omemo_receiver.py"), "--jid", jid, "--password", password,
            "--send", enc2utf8(text), "--to", to, "--print", "--store", normalizePath(store))
  if (!is.null(device)) args <- c(args, "--device", device)
  res <- processx::run(test_host()$python, args, error_on_status = FALSE, timeout = 30)
  if (res$status != 0) {
    stop("the OMEMO sender ", jid, " failed (exit status ", res$status, "): ", res$stderr,
         call. = FALSE)
  }
  jsonlite::parse_json(res$stdout, simplifyVector = TRUE)
}

# The OMEMO receiver as a person who answers: the first encrypted message it
# reads gets each of `answers` back, encrypted ("tamper:TEXT" with a spoiled
# payload, "other:TEXT" for the bot's other devices only, "plain:TEXT" without
# encryption). As start_omemo_receiver() (one device).
start_omemo_answerer <- function(answers, count = 1, timeout = 10, store = tempfile("phone-store-"),
                                 jid = test_jid("phone"), password = test_password("phone"),
                                 ready_timeout = 15) {
  dir.create(store, showWarnings = FALSE, recursive = TRUE)
  args <- c("--jid", jid, "--password", password, "--count", count, "--timeout", timeout,
            "--store", normalizePath(store))
  for (a in answers) args <- c(args, "--answer", enc2utf8(a))
  start_client("omemo_receiver.py", args, jid, count, timeout, ready_timeout)
}

# Device K of the phone (its keys in `store`) sends `text` encrypted to `to`.
phone_sends_omemo <- function(text, store, to = test_jid("sender"), device = 1,
                              jid = test_jid("phone"), password = test_password("phone")) {
  args <- c(test_fixture("omemo_receiver.py"), "--jid", jid, "--password", password,
            "--send", enc2utf8(text), "--to", to, "--device", device,
            "--store", normalizePath(store))
  res <- processx::run(test_host()$python, args, error_on_status = FALSE, timeout = 30)
  if (res$status != 0) {
    stop("the phone's OMEMO send failed (exit status ", res$status, "): ", res$stderr,
         call. = FALSE)
  }
  jsonlite::parse_json(res$stdout, simplifyVector = TRUE)
}

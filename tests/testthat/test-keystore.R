# The account's encryption keys on disk, as another user of the machine, a
# copied file or a full disk would meet them. Files are planted as root would
# (the test host runs as root) for the user "nobody".

# A bot of its own, whose key directory the test may break.
local_key_home <- function(env = parent.frame()) {
  home <- tempfile("parley-keys-")
  withr::local_envvar(R_USER_DATA_DIR = home, .local_envir = env)
  home
}

nobody_owns <- function(path) {
  res <- system2("chown", c("nobody", shQuote(path)), stdout = FALSE, stderr = FALSE)
  if (res != 0) testthat::skip("cannot give a file to nobody")
}

# A file of another user's that a planted link points at.
victim_file <- function() {
  f <- tempfile("steal-")
  writeLines("theirs", f)
  Sys.chmod(f, "0644")
  f
}

test_that("a key directory that others can write in is refused before any network, and no planted link is followed", {
  skip_without_test_host()
  skip_without_omemo_build()
  if (Sys.info()[["effective_user"]] != "root") skip("needs root to plant another user's files")
  cases <- list(
    list(what = "owned by another user and open to all", mode = "0777", owner = "nobody",
         at = "dir", want = "belongs to another user"),
    list(what = "ours, under a directory that anybody may write", mode = "0777", owner = "",
         at = "parent", want = "can be written by other users"),
    list(what = "ours, under a directory another user owns", mode = "0755", owner = "nobody",
         at = "parent", want = "belongs to another user")
  )
  for (case in cases) {
    local_key_home()
    dir <- tools::R_user_dir("Parley", "data")
    dir.create(dir, recursive = TRUE, mode = "0700")
    target <- if (case$at == "dir") dir else dirname(dir)
    if (nzchar(case$owner)) nobody_owns(target)
    Sys.chmod(target, case$mode, use_umask = FALSE)
    steal <- victim_file()
    file.symlink(steal, paste0(store_file(test_jid("sender")), ".new"))
    mark <- server_log_mark()
    err <- expect_error(send_omemo("secret"), class = "parley_error_encryption",
                        info = case$what)
    expect_match(conditionMessage(err), case$want, info = case$what)
    expect_equal(err$detail, "key_store", info = case$what)
    expect_identical(readLines(steal), "theirs", info = case$what)
    expect_false(file.exists(store_file(test_jid("sender"))), info = case$what)
    # Before any network: the server never saw a login.
    expect_equal(logins_since(mark, test_jid("sender")), 0L, info = case$what)
  }
})

test_that("the store is a regular file of ours: links, FIFOs and huge files are refused or set aside within the budget", {
  skip_without_omemo_host()
  local_key_home()
  rx <- start_omemo_receiver(count = 2, timeout = 6)
  # A link left where the new state is written is removed, not followed.
  dir <- Parley:::key_dir()
  store <- store_file(test_jid("sender"))
  steal <- victim_file()
  file.symlink(steal, paste0(store, ".new"))
  r <- suppressMessages(send_omemo("through a planted link"))
  expect_equal(r$status, "accepted")
  expect_identical(readLines(steal), "theirs")
  expect_false(nzchar(Sys.readlink(store)))
  expect_equal(file.info(store)$mode, as.octmode("600"))
  kept <- readBin(store, "raw", file.size(store))

  cases <- list(
    list(what = "a link to /dev/zero", make = function(p) file.symlink("/dev/zero", p),
         want = "symbolic link"),
    list(what = "a link to another user's file", make = function(p) file.symlink(steal, p),
         want = "symbolic link"),
    list(what = "a FIFO", make = function(p) system2("mkfifo", shQuote(p)),
         want = "not a regular file")
  )
  for (case in cases) {
    unlink(store)
    case$make(store)
    started <- Sys.time()
    err <- expect_error(send_omemo("never"), class = "parley_error_encryption", info = case$what)
    expect_lt(as.numeric(Sys.time() - started, units = "secs"), 3.5 + sanitizer_slack())
    expect_match(conditionMessage(err), case$want, info = case$what)
    expect_true(all(err$receipt$status == "not sent"), info = case$what)
    # What the user asks of the store fails as clearly.
    expect_error(parley_devices(test_jid("phone"), jid = test_jid("sender")),
                 case$want, class = "parley_error_encryption")
  }
  expect_identical(readLines(steal), "theirs")

  # Far bigger than any store: not read whole, set aside as a damaged one.
  unlink(store)
  con <- file(store, "wb")
  for (i in 1:33) writeBin(raw(1024 * 1024), con)
  close(con)
  expect_warning(suppressMessages(r <- send_omemo("after a huge file")), "damaged",
                 class = "parley_warning_encryption")
  expect_equal(r$status, "accepted")
  expect_lt(file.size(store), 1024 * 1024)
  got <- omemo_messages(rx)
  expect_equal(got$plaintext, c("through a planted link", "after a huge file"))
  rm(kept)
})

test_that("another account's store is set aside with a warning, and the account gets its own device", {
  skip_without_omemo_host()
  local_key_home()
  rx <- start_omemo_receiver(count = 2, timeout = 15)
  phone_bundle <- pep_items(test_jid("phone"), omemo_bundle_node(rx$devices$device_id))$xml
  suppressMessages(send_omemo("from sender"))
  # The phone's answer to the prekey it lost: a new bundle, which the other
  # account must fetch.
  wait_bundle_changed(test_jid("phone"), rx$devices$device_id, phone_bundle)
  sender_device <- Parley:::own_fingerprint(test_jid("sender"))$device
  copy <- store_file(test_jid("other"))
  file.copy(store_file(test_jid("sender")), copy)
  said <- character()
  expect_warning(
    withCallingHandlers(
      r <- send_message("from other", to = test_jid("phone"), jid = test_jid("other"),
                        password = test_password("other"), encryption = "omemo", timeout = 3,
                        log_level = "debug"),
      message = function(m) {
        said <<- c(said, conditionMessage(m))
        invokeRestart("muffleMessage")
      }),
    paste("belongs to", test_jid("sender")), class = "parley_warning_encryption")
  expect_equal(r$status, "accepted")
  # The new device's bundle is on the server before the list that names it: the phone,
  # told of the list, fetches the bundle at once.
  sent <- grep("SENT: .*<publish node=", unlist(strsplit(said, "\n")), value = TRUE)
  expect_equal(sub('^.*<publish node="eu\\.siacs\\.conversations\\.axolotl\\.([a-z]+).*$', "\\1", sent),
               c("bundles", "devicelist"))
  got <- omemo_messages(rx)
  expect_equal(got$plaintext, c("from sender", "from other"),
               info = paste(got$decrypt_error, collapse = "; "))
  other_device <- Parley:::own_fingerprint(test_jid("other"))$device
  expect_false(other_device == sender_device)
  expect_equal(got$sender_device, c(sender_device, other_device))
  expect_false(sender_device %in% omemo_device_list(test_jid("other")))
  expect_true(file.exists(paste0(copy, ".damaged")))
})

test_that("a device that replaces ours takes the old one off the list; the set-aside file goes after a week", {
  skip_without_omemo_host()
  local_key_home()
  rx <- start_omemo_receiver(count = 2, timeout = 6)
  suppressMessages(send_omemo("one"))
  store <- store_file(test_jid("sender"))
  old <- Parley:::own_fingerprint(test_jid("sender"))$device
  expect_true(old %in% omemo_device_list(test_jid("sender")))
  writeLines(readLines(store)[1:3], store)  # cut short
  expect_warning(suppressMessages(send_omemo("two")), "damaged",
                 class = "parley_warning_encryption")
  new <- Parley:::own_fingerprint(test_jid("sender"))$device
  listed <- omemo_device_list(test_jid("sender"))
  expect_true(new %in% listed)
  expect_false(old %in% listed)
  got <- omemo_messages(rx)
  expect_equal(got$plaintext, c("one", "two"))
  expect_equal(got$sender_device, c(old, new))
  # Kept for a look while it may tell what went wrong, then removed.
  aside <- paste0(store, ".damaged")
  expect_true(file.exists(aside))
  suppressMessages(parley_devices(test_jid("phone"), jid = test_jid("sender")))
  expect_true(file.exists(aside))
  Sys.setFileTime(aside, Sys.time() - 8 * 24 * 3600)
  suppressMessages(parley_devices(test_jid("phone"), jid = test_jid("sender")))
  expect_false(file.exists(aside))
})

test_that("after a verification a new device of the bot's own account gets nothing until trusted, and says so", {
  skip_without_omemo_host()
  local_key_home()
  # Other bots' devices of this account, from other tests, would be old news.
  pep_publish(test_jid("sender"), test_password("sender"),
              list(list(node = OMEMO_DEVICE_LIST_NODE, id = "current",
                        xml = '<list xmlns="eu.siacs.conversations.axolotl"/>')))
  phone_store <- tempfile("phone-store-")
  rx <- start_omemo_receiver(count = 1, timeout = 4, store = phone_store)
  suppressMessages(send_omemo("before"))
  omemo_messages(rx)
  parley_trust(test_jid("phone"), rx$devices$fingerprint, jid = test_jid("sender"))
  own <- parley_devices(jid = test_jid("sender"), own = TRUE)
  expect_equal(nrow(own), 0L)
  # Somebody with the bot's password publishes a device of their own.
  intruder <- start_omemo_receiver(jid = test_jid("sender"), password = test_password("sender"),
                                   count = 0, timeout = 0.5)
  omemo_messages(intruder)
  rx <- start_omemo_receiver(count = 1, timeout = 4, store = phone_store)
  msgs <- testthat::capture_messages(
    r <- send_omemo("after", log_level = "debug")
  )
  expect_equal(r$status, "accepted")
  expect_equal(omemo_messages(rx)$plaintext, "after")
  notice <- grep("gets nothing until you trust it", msgs, value = TRUE)
  expect_length(notice, 1L)
  expect_match(notice, as.character(intruder$devices$device_id), fixed = TRUE)
  expect_match(notice, sprintf('parley_trust("%s", "%s")', test_jid("sender"),
                               intruder$devices$fingerprint), fixed = TRUE)
  expect_match(notice, "own = TRUE", fixed = TRUE)
  # The message carries no key for it.
  sent <- grep("<encrypted", msgs, value = TRUE)
  expect_gt(length(sent), 0L)
  expect_false(any(grepl(sprintf('rid="%.0f"', intruder$devices$device_id), sent, fixed = TRUE)))
  own <- parley_devices(jid = test_jid("sender"), own = TRUE)
  expect_equal(own$device, intruder$devices$device_id)
  expect_equal(own$fingerprint, intruder$devices$fingerprint)
  expect_equal(own$trust, "undecided")
  # Trusted, it is sealed for too; the notice is not repeated.
  parley_trust(test_jid("sender"), own$fingerprint, jid = test_jid("sender"))
  rx <- start_omemo_receiver(count = 1, timeout = 4, store = phone_store)
  msgs <- testthat::capture_messages(send_omemo("trusted", log_level = "debug"))
  expect_equal(omemo_messages(rx)$plaintext, "trusted")
  expect_false(any(grepl("gets nothing until you trust it", msgs)))
  expect_true(any(grepl(sprintf('rid="%.0f"', intruder$devices$device_id),
                        grep("<encrypted", msgs, value = TRUE), fixed = TRUE)))
})

test_that("a full disk under the keys is an encryption error with its receipt, and nothing goes out", {
  skip_without_omemo_host()
  if (Sys.info()[["effective_user"]] != "root") skip("needs root to mount a small file system")
  home <- local_key_home()
  dir.create(home, mode = "0700")
  if (system2("mount", c("-t", "tmpfs", "-o", "size=512k,mode=0700", "tmpfs", shQuote(home)),
              stdout = FALSE, stderr = FALSE) != 0) {
    skip("cannot mount a tmpfs here")
  }
  on.exit(system2("umount", shQuote(home)), add = TRUE)
  # Waits out its time: a text that leaked out would show.
  rx <- start_omemo_receiver(count = 5, timeout = 5)
  suppressMessages(send_omemo("while there is room"))
  con <- parley_connect(jid = test_jid("sender"), password = test_password("sender"),
                        timeout = 3)
  on.exit(parley_disconnect(con), add = TRUE)
  # The sessions are known: the next state is written after the texts are sealed.
  fill <- file.path(home, "fill")
  system2("dd", c("if=/dev/zero", paste0("of=", shQuote(fill)), "bs=4k"),
          stdout = FALSE, stderr = FALSE)
  sends <- list(
    one_shot = function(texts) send_omemo(texts),
    kept = function(texts) send_message(texts, to = test_jid("phone"), connection = con,
                                        encryption = "omemo")
  )
  for (how in names(sends)) {
    for (texts in list("on a full disk", c("two", "texts"))) {
      err <- expect_error(suppressMessages(sends[[how]](texts)),
                          class = "parley_error_encryption", info = how)
      expect_equal(err$detail, "key_store", info = how)
      expect_match(conditionMessage(err), "could not be saved", info = how)
      expect_match(conditionMessage(err), "No space left on device", fixed = TRUE, info = how)
      expect_match(conditionMessage(err), "Make room", fixed = TRUE, info = how)
      expect_s3_class(err$receipt, "parley_receipt")
      expect_equal(err$receipt$status, rep("not sent", length(texts)), info = how)
    }
  }
  # With room again, the same store and the same connection go on.
  unlink(fill)
  r <- suppressMessages(sends$kept("room again"))
  expect_equal(r$status, "accepted")
  expect_equal(omemo_messages(rx)$plaintext, c("while there is room", "room again"))
})

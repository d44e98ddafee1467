# The test host's second server, ejabberd (set-up ejabberd in tools/test-host.sh),
# checked without Parley: slixmpp clients (the package tests' fixtures, and
# xmpp_probe.py here), libcurl for HTTPS and its admin API, and the OMEMO peer. A test
# of Parley against ejabberd means something only if ejabberd does what these expect.

ejabberd_host <- function() {
  skip_without_test_host()
  env <- function(name) Sys.getenv(name, NA_character_)
  ej <- c(test_servers()$ejabberd[c("domain", "address", "muc_domain", "restricted_muc_domain",
                                    "upload_service", "upload_limit", "server_log", "ctl")],
          list(open_room = env("PARLEY_TEST_EJABBERD_OPEN_ROOM"),
               members_room = env("PARLEY_TEST_EJABBERD_MEMBERS_ROOM"),
               secret_room = env("PARLEY_TEST_EJABBERD_SECRET_ROOM"),
               room_password = env("PARLEY_TEST_EJABBERD_ROOM_PASSWORD"),
               api = env("PARLEY_TEST_EJABBERD_API")))
  missing <- names(ej)[vapply(ej, is.na, NA)]
  if (length(missing) > 0) {
    stop("the test host has no ejabberd (", paste(missing, collapse = ", "), " unset)",
         call. = FALSE)
  }
  ej
}

ej_jid <- function(user) paste0(user, "@", Sys.getenv("PARLEY_TEST_EJABBERD_DOMAIN"))

# xmpp_probe.py as `user` of ejabberd: started, then its JSON line once it ended
# (list(status, stderr) when it could not log in).
start_probe <- function(user, ..., password = test_password(user)) {
  processx::process$new(test_host()$python,
                        c(testthat::test_path("xmpp_probe.py"), "--jid", ej_jid(user),
                          "--password", password, ...),
                        stdout = "|", stderr = "|", cleanup = TRUE)
}
probe_result <- function(p) {
  p$wait(20000)
  if (p$is_alive()) p$kill()
  out <- p$read_all_output()
  status <- p$get_exit_status()
  if (!identical(status, 0L)) return(list(status = status, stderr = p$read_all_error()))
  jsonlite::parse_json(out)
}
probe <- function(user, ...) probe_result(start_probe(user, ...))

offline_count <- function(user) {
  ejabberd_api("get_offline_count", list(user = user, server = ejabberd_host()$domain))$value
}

# "ok", "refused" or "timeout": a TCP connect to host:port.
port_state <- function(host, port) {
  res <- processx::run(test_host()$python, c("-c", paste(
    "import socket, sys",
    "try:",
    "    socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=1).close(); print('ok')",
    "except ConnectionRefusedError: print('refused')",
    "except TimeoutError: print('timeout')", sep = "\n"), host, port))
  trimws(res$stdout)
}

random_bytes_file <- function(n, envir = parent.frame()) {
  path <- withr::local_tempfile(fileext = ".bin", .local_envir = envir)
  writeBin(as.raw(sample(0:255, n, replace = TRUE)), path)
  path
}

upload_as_sender <- function(path) {
  res <- processx::run(test_host()$python, c(
    test_fixture("xmpp_send.py"), "--jid", ej_jid("sender"),
    "--password", test_password("sender"), "--upload", path), timeout = 20)
  jsonlite::parse_json(res$stdout)
}

test_that("ejabberd carries messages between its accounts byte for byte and in order", {
  ej <- ejabberd_host()
  texts <- c("markup < > & \" ' and &amp; ]]>", "caf\u00e9 \u4e2d\u6587 \U0001F600",
             "  leading and trailing spaces  ", "two\nlines")
  rx <- start_receiver(ej_jid("receiver"), test_password("receiver"), count = length(texts),
                       timeout = 10)
  send_with_slixmpp(texts, to = ej_jid("receiver"), jid = ej_jid("sender"))
  got <- expect_delivered(receiver_messages(rx), texts, from = ej_jid("sender"))
  expect_match(got$from, paste0("^sender@", ej$domain, "/."))
})

test_that("ejabberd keeps a message for an offline account until its next login, and bounces one to a missing account", {
  ej <- ejabberd_host()
  expect_identical(offline_count("receiver"), 0L)
  send_with_slixmpp("kept for later", to = ej_jid("receiver"), jid = ej_jid("sender"))
  # Stored, not bounced: the sender sees no error.
  expect_null(probe("sender", "--bounce", ej_jid("receiver"))$error)
  expect_identical(offline_count("receiver"), 2L)
  rx <- start_receiver(ej_jid("receiver"), test_password("receiver"), count = 2, timeout = 3)
  expect_delivered(receiver_messages(rx), c("kept for later", "probe"), from = ej_jid("sender"))
  expect_identical(offline_count("receiver"), 0L)
  expect_identical(probe("sender", "--bounce", ej_jid("nobody")),
                   list(error = "service-unavailable", type = "cancel"))
})

test_that("ejabberd's accounts log in over Direct TLS, and a wrong password is refused", {
  ej <- ejabberd_host()
  server <- paste0(ej$address, ":", Sys.getenv("PARLEY_TEST_EJABBERD_DIRECT_TLS_PORT"))
  expect_identical(probe("receiver", "--direct-tls", "--server", server),
                   list(online = TRUE, direct_tls = TRUE))
  bad <- probe("receiver", password = paste0(test_password("receiver"), "x"))
  expect_identical(bad$status, 1L)
  expect_match(bad$stderr, "login failed")
})

test_that("ejabberd's upload service takes a file up to its limit over HTTPS and serves it back", {
  ej <- ejabberd_host()
  path <- random_bytes_file(1000)
  r <- upload_as_sender(path)
  expect_setequal(unlist(r$items), c(ej$muc_domain, ej$restricted_muc_domain,
                                     paste0("pubsub.", ej$domain), ej$upload_service))
  expect_identical(r$service, ej$upload_service)
  expect_identical(r$max_file_size, as.integer(ej$upload_limit))
  origin <- paste0("^https://", gsub(".", "\\.", ej$upload_service, fixed = TRUE), ":[0-9]+/")
  expect_match(r$slot$put, origin)
  expect_match(r$slot$get, origin)
  expect_identical(r$put_status, 201L)
  got <- curl::curl_fetch_memory(r$slot$get, handle = curl::new_handle(
    cainfo = test_host()$ca_file, noproxy = "*", timeout = 10))
  expect_identical(got$status_code, 200L)
  expect_identical(got$content, readBin(path, "raw", 2000))

  r <- upload_as_sender(random_bytes_file(ej$upload_limit + 1))
  expect_null(r$slot)
  expect_identical(r$slot_error$condition, "not-acceptable")
  expect_identical(r$slot_error$max_file_size, as.integer(ej$upload_limit))
})

test_that("ejabberd's rooms and chat services let in whom they should", {
  ej <- ejabberd_host()
  fresh <- paste0("check-", as.hexmode(sample.int(.Machine$integer.max, 1)))
  cases <- list(
    list("sender", ej$open_room, NULL, joined = TRUE),
    list("sender", ej$members_room, NULL, error = "registration-required"),
    list("other", ej$members_room, NULL, joined = TRUE),
    list("sender", ej$secret_room, NULL, error = "not-authorized"),
    list("sender", ej$secret_room, ej$room_password, joined = TRUE),
    list("sender", paste0(fresh, "@", ej$muc_domain), NULL, joined = TRUE, created = TRUE),
    list("sender", paste0(fresh, "@", ej$restricted_muc_domain), NULL, error = "forbidden")
  )
  probes <- lapply(cases, function(case) {
    start_probe(case[[1]], "--join", case[[2]],
                if (!is.null(case[[3]])) c("--room-password", case[[3]]))
  })
  for (i in seq_along(cases)) {
    case <- cases[[i]]
    got <- probe_result(probes[[i]])
    label <- paste(case[[1]], "joins", case[[2]])
    expect_identical(got$joined, isTRUE(case$joined), label = label)
    expect_identical(got$error, case$error, label = label)
    if (isTRUE(case$joined)) {
      expect_identical(201L %in% unlist(got$codes), isTRUE(case$created), label = label)
    }
  }
  listed <- processx::run(test_host()$python, c(
    test_fixture("muc_occupant.py"), "--jid", ej_jid("other"),
    "--password", test_password("other"), "--list", ej$muc_domain), timeout = 20)
  expect_true(all(c(ej$open_room, ej$members_room, ej$secret_room, paste0(fresh, "@", ej$muc_domain))
                  %in% jsonlite::parse_json(listed$stdout, simplifyVector = TRUE)))
  owners <- ejabberd_api("get_room_affiliations", list(
    name = sub("@.*", "", ej$members_room), service = ej$muc_domain))
  expect_identical(vapply(owners, function(a) paste0(a$username, "@", a$domain, " ", a$affiliation), ""),
                   paste(ej_jid("other"), "owner"))
})

test_that("ejabberd serves OMEMO keys published with access model open, and only those, to a stranger", {
  ej <- ejabberd_host()
  skip_without_omemo_peer()
  phone <- ej_jid("phone")
  text <- "encrypted through ejabberd: caf\u00e9 <&>"
  rx <- start_omemo_receiver(jid = phone, password = test_password("phone"), devices = 2,
                             count = 2)
  served <- pep_items(phone, OMEMO_DEVICE_LIST_NODE, as = ej_jid("other"),
                      password = test_password("other"))
  ids <- regmatches(served$xml, gregexpr('id="[0-9]+"', served$xml))[[1]]
  expect_setequal(as.numeric(gsub("[^0-9]", "", ids)), rx$devices$device_id)
  sent <- send_with_omemo(text, to = phone, jid = ej_jid("sender"))
  expect_setequal(sent$rids, rx$devices$device_id)
  got <- omemo_messages(rx)
  expect_identical(got$plaintext, rep(enc2utf8(text), 2))
  expect_setequal(got$device, rx$devices$device_id)

  # The access model is the publisher's: presence keeps a stranger out.
  hostile <- ej_jid("hostile")
  item <- list(list(node = "parley.check", id = "current", xml = "<x xmlns='parley:check'/>"))
  pep_publish(hostile, test_password("hostile"), item, access_model = "presence",
              delete = "parley.check")
  expect_error(pep_items(hostile, "parley.check", as = ej_jid("other"),
                         password = test_password("other")), "presence-subscription-required")
  # A device list of 10,000 ids (250 KB) is taken and served whole, as on Prosody.
  big <- paste0('<list xmlns="', OMEMO_NS, '">',
                paste0('<device id="', 1e9 + seq_len(10000), '"/>', collapse = ""), "</list>")
  pep_publish(hostile, test_password("hostile"),
              list(list(node = OMEMO_DEVICE_LIST_NODE, id = "current", xml = big)))
  served <- pep_items(hostile, OMEMO_DEVICE_LIST_NODE, as = ej_jid("other"),
                      password = test_password("other"))
  expect_identical(lengths(regmatches(served$xml, gregexpr("<device ", served$xml))), 10000L)
})

test_that("the stock domain reads a client's burst at Debian's stock rate, ejabberd.test at once", {
  ej <- ejabberd_host()
  stock <- Sys.getenv("PARLEY_TEST_EJABBERD_STOCK_DOMAIN")
  expect_true(nzchar(stock))
  # 30 messages of 1 KB: over the shaper's first 20000 bytes, then 3000 bytes/s.
  texts <- sprintf("burst %02d %s", 1:30, strrep("x", 1000))
  span <- function(domain) {
    to <- paste0("receiver@", domain)
    rx <- start_receiver(to, test_password("receiver"), count = length(texts), timeout = 20)
    send_with_slixmpp(texts, to = to, jid = paste0("sender@", domain))
    got <- expect_delivered(receiver_messages(rx), texts, from = paste0("sender@", domain))
    diff(range(got$ts))
  }
  expect_lt(span(ej$domain), 1)
  expect_gt(span(stock), 2)
})

test_that("the stock domain keeps 100 messages for an offline account and bounces the next", {
  ej <- ejabberd_host()
  stock <- Sys.getenv("PARLEY_TEST_EJABBERD_STOCK_DOMAIN")
  to <- paste0("receiver@", stock)
  texts <- sprintf("stored %03d", 1:100)
  send_with_slixmpp(texts, to = to, jid = paste0("sender@", stock))
  count <- function() {
    ejabberd_api("get_offline_count", list(user = "receiver", server = stock))$value
  }
  expect_identical(count(), 100L)
  bounced <- processx::run(test_host()$python, c(
    testthat::test_path("xmpp_probe.py"), "--jid", paste0("sender@", stock),
    "--password", test_password("sender"), "--bounce", to), timeout = 20)
  expect_identical(jsonlite::parse_json(bounced$stdout),
                   list(error = "resource-constraint", type = "wait"))
  rx <- start_receiver(to, test_password("receiver"), count = 100, timeout = 10)
  expect_delivered(receiver_messages(rx), texts, from = paste0("sender@", stock))
  expect_identical(count(), 0L)
})

# Last: it restarts the server.
test_that("PARLEY_TEST_EJABBERD_CTL stops ejabberd and starts it again with what it stored", {
  ej <- ejabberd_host()
  send_with_slixmpp("kept over a restart", to = ej_jid("receiver"), jid = ej_jid("sender"))
  t0 <- Sys.time()
  processx::run(ej$ctl, "stop", timeout = 30)
  stop_secs <- as.numeric(Sys.time() - t0, units = "secs")
  # Down when it returns.
  expect_identical(port_state(ej$address, 5222), "refused")
  expect_identical(probe("sender")$status, 1L)
  t0 <- Sys.time()
  processx::run(ej$ctl, "start", timeout = 30)
  start_secs <- as.numeric(Sys.time() - t0, units = "secs")
  # Taking logins when it returns, with the accounts, rooms and stored messages of before.
  expect_identical(probe("sender"), list(online = TRUE, direct_tls = FALSE))
  rx <- start_receiver(ej_jid("receiver"), test_password("receiver"), count = 1, timeout = 3)
  expect_delivered(receiver_messages(rx), "kept over a restart", from = ej_jid("sender"))
  expect_identical(probe("sender", "--join", ej$members_room)$error, "registration-required")
  expect_lt(stop_secs, 10)
  expect_lt(start_secs, 10)
  # Starting it twice is an error that leaves the running server be.
  twice <- processx::run(ej$ctl, "start", error_on_status = FALSE, timeout = 30)
  expect_false(identical(twice$status, 0L))
  expect_match(twice$stderr, "running already")
  expect_identical(probe("sender"), list(online = TRUE, direct_tls = FALSE))
  # The stop was Erlang's orderly one.
  expect_match(paste(readLines(ej$server_log), collapse = "\n"), "SIGTERM received - shutting down")
})

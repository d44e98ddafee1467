# The XMPP test host: tools/test-host.sh starts Prosody and a resolver in a private
# network namespace and describes them in PARLEY_TEST_* variables. These helpers read
# them, and drive an independent receiving client (fixtures/receiver.py, slixmpp) so
# that tests judge a send by what really arrived.

test_host <- function() {
  if (!nzchar(Sys.getenv("PARLEY_TEST_HOST"))) {
    return(NULL)
  }
  env <- function(name) Sys.getenv(name, NA_character_)
  th <- list(
    domain = env("PARLEY_TEST_DOMAIN"),
    srv_domain = env("PARLEY_TEST_SRV_DOMAIN"),
    notls_domain = env("PARLEY_TEST_NOTLS_DOMAIN"),
    plain_domain = env("PARLEY_TEST_PLAIN_DOMAIN"),
    untrusted_domain = env("PARLEY_TEST_UNTRUSTED_DOMAIN"),
    closed_domain = env("PARLEY_TEST_CLOSED_DOMAIN"),
    muc_domain = env("PARLEY_TEST_MUC_DOMAIN"),
    # A chat service where only admins (there are none) may create rooms.
    restricted_muc_domain = env("PARLEY_TEST_RESTRICTED_MUC_DOMAIN"),
    # One that renames a join to the nickname reserved for the account, and a
    # scripted one (fixtures/hostile_rooms.py, an external component).
    rename_muc_domain = env("PARLEY_TEST_RENAME_MUC_DOMAIN"),
    hostile_muc_domain = env("PARLEY_TEST_HOSTILE_MUC_DOMAIN"),
    hostile_secret = env("PARLEY_TEST_HOSTILE_SECRET"),
    component_port = as.integer(env("PARLEY_TEST_COMPONENT_PORT")),
    nodns_domain = env("PARLEY_TEST_NODNS_DOMAIN"),
    # The one server that keeps messages for an offline user (mod_offline).
    offline_domain = env("PARLEY_TEST_OFFLINE_DOMAIN"),
    tls12_domain = env("PARLEY_TEST_TLS12_DOMAIN"),
    # Fault set-ups (helper-faults.R has what their tests need).
    expired_domain = env("PARLEY_TEST_EXPIRED_DOMAIN"),
    wronghost_domain = env("PARLEY_TEST_WRONGHOST_DOMAIN"),
    tlsclose_domain = env("PARLEY_TEST_TLSCLOSE_DOMAIN"),
    tlsstall_domain = env("PARLEY_TEST_TLSSTALL_DOMAIN"),
    tlshold_domain = env("PARLEY_TEST_TLSHOLD_DOMAIN"),
    tlsslow_domain = env("PARLEY_TEST_TLSSLOW_DOMAIN"),
    reset_domain = env("PARLEY_TEST_RESET_DOMAIN"),
    silent_domain = env("PARLEY_TEST_SILENT_DOMAIN"),
    idlecut_domain = env("PARLEY_TEST_IDLECUT_DOMAIN"),
    idlehush_domain = env("PARLEY_TEST_IDLEHUSH_DOMAIN"),
    dropsyn_domain = env("PARLEY_TEST_DROPSYN_DOMAIN"),
    v6first_domain = env("PARLEY_TEST_V6FIRST_DOMAIN"),
    srvfallback_domain = env("PARLEY_TEST_SRVFALLBACK_DOMAIN"),
    # Direct TLS (XEP-0368): Prosody's port; a domain reached only through its
    # _xmpps-client record, the same with an untrusted certificate; SRV targets
    # that accept and then fail the login before Prosody, and only such targets;
    # a first target that resets the connection after the login and one message.
    direct_tls_port = as.integer(env("PARLEY_TEST_DIRECT_TLS_PORT")),
    directtls_domain = env("PARLEY_TEST_DIRECTTLS_DOMAIN"),
    dtrogue_domain = env("PARLEY_TEST_DTROGUE_DOMAIN"),
    halfdead_domain = env("PARLEY_TEST_HALFDEAD_DOMAIN"),
    alldead_domain = env("PARLEY_TEST_ALLDEAD_DOMAIN"),
    afterlogin_domain = env("PARLEY_TEST_AFTERLOGIN_DOMAIN"),
    # HTTP File Upload: localhost's service (HTTPS), the largest file it takes, a
    # server without one, and one whose slots' PUTs get refuse_status.
    upload_service = env("PARLEY_TEST_UPLOAD_SERVICE"),
    upload_limit = as.numeric(env("PARLEY_TEST_UPLOAD_LIMIT")),
    noupload_domain = env("PARLEY_TEST_NOUPLOAD_DOMAIN"),
    refuse_domain = env("PARLEY_TEST_REFUSE_DOMAIN"),
    refuse_service = env("PARLEY_TEST_REFUSE_SERVICE"),
    refuse_status = as.integer(env("PARLEY_TEST_REFUSE_STATUS")),
    # A service whose slots lead to a server that reads the PUT and never answers,
    # and a scripted one whose PUT URLs carry token_secret (and get refuse_status).
    stall_domain = env("PARLEY_TEST_STALL_DOMAIN"),
    stall_service = env("PARLEY_TEST_STALL_SERVICE"),
    token_domain = env("PARLEY_TEST_TOKEN_DOMAIN"),
    token_service = env("PARLEY_TEST_TOKEN_SERVICE"),
    token_secret = env("PARLEY_TEST_TOKEN_SECRET"),
    tlshold_secs = as.numeric(env("PARLEY_TEST_TLSHOLD_SECS")),
    tlsslow_secs = as.numeric(env("PARLEY_TEST_TLSSLOW_SECS")),
    # Two addresses, each a relay that holds every answer slow_secs: a slow login.
    slowlogin_domain = env("PARLEY_TEST_SLOWLOGIN_DOMAIN"),
    slow_secs = as.numeric(env("PARLEY_TEST_SLOW_SECS")),
    reset_after = as.integer(env("PARLEY_TEST_RESET_AFTER")),
    silent_resolver = env("PARLEY_TEST_SILENT_RESOLVER"),
    # The scripted resolver (tools/dns-server.py): scenario <name>.<dns_zone>.
    dns_resolver = env("PARLEY_TEST_DNS_RESOLVER"),
    dns_second_resolver = env("PARLEY_TEST_DNS_SECOND_RESOLVER"),
    dns_spoof = env("PARLEY_TEST_DNS_SPOOF"),
    dns_zone = env("PARLEY_TEST_DNS_ZONE"),
    dns_log = env("PARLEY_TEST_DNS_LOG"),
    fault_log = env("PARLEY_TEST_FAULT_LOG"),
    sender_password = env("PARLEY_TEST_SENDER_PASSWORD"),
    receiver_password = env("PARLEY_TEST_RECEIVER_PASSWORD"),
    other_password = env("PARLEY_TEST_OTHER_PASSWORD"),
    # The encrypted messages' receiving account (fixtures/omemo_receiver.py), and
    # one whose published keys tests make malformed (fixtures/pep_publish.py).
    phone_password = env("PARLEY_TEST_PHONE_PASSWORD"),
    hostile_password = env("PARLEY_TEST_HOSTILE_PASSWORD"),
    desk_password = env("PARLEY_TEST_DESK_PASSWORD"),
    ca_file = env("PARLEY_TEST_CA_FILE"),
    server_log = env("PARLEY_TEST_SERVER_LOG"),
    data_dir = env("PARLEY_TEST_DATA_DIR"),
    python = Sys.getenv("PARLEY_TEST_PYTHON", "/usr/bin/python3")
  )
  th$server <- "prosody"
  # Inside test_on_servers(), the row's server stands in for Prosody's localhost.
  server <- getOption("parley.test_server", "prosody")
  if (!identical(server, "prosody")) th <- utils::modifyList(th, test_servers()[[server]])
  th
}

# The XMPP servers that a table's rows run on, and what each serves: Prosody's
# localhost, and ejabberd's own domain (offline storage on its main domain, where
# Prosody keeps it on offline.test only).
test_servers <- function() {
  env <- function(name) Sys.getenv(name, NA_character_)
  list(
    prosody = list(server = "prosody"),
    ejabberd = list(
      server = "ejabberd",
      domain = env("PARLEY_TEST_EJABBERD_DOMAIN"),
      offline_domain = env("PARLEY_TEST_EJABBERD_DOMAIN"),
      muc_domain = env("PARLEY_TEST_EJABBERD_MUC_DOMAIN"),
      restricted_muc_domain = env("PARLEY_TEST_EJABBERD_RESTRICTED_MUC_DOMAIN"),
      upload_service = env("PARLEY_TEST_EJABBERD_UPLOAD_SERVICE"),
      upload_limit = as.numeric(env("PARLEY_TEST_EJABBERD_UPLOAD_LIMIT")),
      direct_tls_port = as.integer(env("PARLEY_TEST_EJABBERD_DIRECT_TLS_PORT")),
      address = env("PARLEY_TEST_EJABBERD_ADDRESS"),
      server_log = env("PARLEY_TEST_EJABBERD_LOG"),
      # Its home: the spool (stored messages, rosters, PEP) and the uploads.
      data_dir = dirname(dirname(env("PARLEY_TEST_EJABBERD_LOG"))),
      ctl = env("PARLEY_TEST_EJABBERD_CTL"),
      # The same ejabberd with Debian's stock limits (10 sessions an account).
      stock_domain = env("PARLEY_TEST_EJABBERD_STOCK_DOMAIN")
    ),
    # Debian 13's, where the test host has it built (tools/debian13.sh); like
    # ejabberd it stores messages for every offline account.
    prosody13 = list(
      server = "prosody13",
      domain = env("PARLEY_TEST_PROSODY13_DOMAIN"),
      offline_domain = env("PARLEY_TEST_PROSODY13_DOMAIN"),
      muc_domain = env("PARLEY_TEST_PROSODY13_MUC_DOMAIN"),
      restricted_muc_domain = env("PARLEY_TEST_PROSODY13_RESTRICTED_MUC_DOMAIN"),
      upload_service = env("PARLEY_TEST_PROSODY13_UPLOAD_SERVICE"),
      upload_limit = as.numeric(env("PARLEY_TEST_PROSODY13_UPLOAD_LIMIT")),
      direct_tls_port = as.integer(env("PARLEY_TEST_PROSODY13_DIRECT_TLS_PORT")),
      address = env("PARLEY_TEST_PROSODY13_ADDRESS"),
      server_log = env("PARLEY_TEST_PROSODY13_LOG"),
      data_dir = env("PARLEY_TEST_PROSODY13_DATA_DIR"),
      ctl = NA_character_,
      # Its own fault servers (the same faults as Prosody's), and their event log.
      tlsclose_domain = env("PARLEY_TEST_PROSODY13_TLSCLOSE_DOMAIN"),
      tlsstall_domain = env("PARLEY_TEST_PROSODY13_TLSSTALL_DOMAIN"),
      tlshold_domain = env("PARLEY_TEST_PROSODY13_TLSHOLD_DOMAIN"),
      silent_domain = env("PARLEY_TEST_PROSODY13_SILENT_DOMAIN"),
      dropsyn_domain = env("PARLEY_TEST_PROSODY13_DROPSYN_DOMAIN"),
      fault_log = env("PARLEY_TEST_PROSODY13_FAULT_LOG")
    )
  )
}

# A call of ejabberd's admin API (PARLEY_TEST_EJABBERD_API) with libcurl; its JSON result.
ejabberd_api <- function(command, args = structure(list(), names = character())) {
  h <- curl::new_handle(cainfo = test_host()$ca_file, noproxy = "*", timeout = 10,
                        postfields = as.character(jsonlite::toJSON(args, auto_unbox = TRUE)))
  curl::handle_setheaders(h, "Content-Type" = "application/json")
  res <- curl::curl_fetch_memory(paste0(Sys.getenv("PARLEY_TEST_EJABBERD_API"), "/", command),
                                 handle = h)
  if (res$status_code != 200) {
    stop("ejabberd API ", command, ": HTTP ", res$status_code, ": ", rawToChar(res$content),
         call. = FALSE)
  }
  jsonlite::parse_json(rawToChar(res$content))
}

# The server of the row being run.
test_server <- function() getOption("parley.test_server", "prosody")

# Defines the test once per server, named with it: inside, test_host() and the
# helpers built on it (test_jid(), the server's log) speak of that server.
test_on_servers <- function(desc, code, servers = names(test_servers())) {
  code <- substitute(code)
  env <- parent.frame()
  for (server in servers) {
    old <- options(parley.test_server = server)
    tryCatch(
      eval(bquote(testthat::test_that(.(paste0(desc, " [", server, "]")), {
        skip_without_server()
        .(code)
      })), env),
      finally = options(old)
    )
  }
  invisible()
}

# The rows of a table that exist on the test's server: a row that names its
# `servers` (with why beside it) is left out on the others.
rows_on_server <- function(rows) {
  Filter(function(row) is.null(row$servers) || test_server() %in% row$servers, rows)
}

# Skips a row whose server this test host does not run (Prosody 13 where
# tools/debian13.sh could not build it); where the host is required, it must.
skip_without_server <- function() {
  th <- test_host()
  if (is.null(th) || !is.na(th$domain)) return(invisible())
  why <- paste0("the test host runs no ", test_server())
  if (identical(Sys.getenv("PARLEY_REQUIRE_TEST_HOST"), "true")) stop(why, call. = FALSE)
  testthat::skip(why)
}

# Skips the row on these servers, saying why the case cannot exist there.
skip_on_server <- function(servers, why) {
  if (test_server() %in% servers) testthat::skip(paste0(test_server(), ": ", why))
}

# Skips a test that needs the test host, or fails it where the host is required
# (CI sets PARLEY_REQUIRE_TEST_HOST=true, so a missing host cannot pass as skips).
# Returns the host description.
skip_without_test_host <- function() {
  th <- test_host()
  if (is.null(th)) {
    why <- "no XMPP test host; run the tests through tools/test-host.sh"
    if (identical(Sys.getenv("PARLEY_REQUIRE_TEST_HOST"), "true")) {
      stop(why, " (PARLEY_REQUIRE_TEST_HOST is true)", call. = FALSE)
    }
    testthat::skip(why)
  }
  invisible(th)
}

test_jid <- function(user, domain = test_host()$domain, resource = NULL) {
  jid <- paste0(user, "@", domain)
  if (!is.null(resource)) jid <- paste0(jid, "/", resource)
  jid
}

# The password of a test account (the same on every domain).
test_password <- function(user) {
  pw <- test_host()[[paste0(user, "_password")]]
  if (is.null(pw) || is.na(pw)) stop("no test account '", user, "'", call. = FALSE)
  pw
}

bare_jid <- function(jid) sub("/.*$", "", jid)

test_fixture <- function(name) testthat::test_path("fixtures", name)

# Starts the receiving client and returns once it is online (it printed READY).
# It records messages until `count` of them carried a body, or for `timeout`
# seconds after READY. Pass the result to receiver_messages().
# With `download` (a directory), it fetches each message's out-of-band URL over
# HTTPS into it, and receiver_messages() adds the columns oob_url, file, size,
# sha256, content_type and download_error (NA where a message had no URL).
# With `receipts`, it answers each message that asks for a delivery receipt
# (XEP-0184); `forge_receipts` = N also acknowledges the ids PREFIX-1..PREFIX-N
# that are not the message's own (rows that went to someone else).
start_receiver <- function(jid = test_jid("receiver"), password = test_password("receiver"),
                           count = 1, timeout = 3, server = NULL, plaintext_ok = FALSE,
                           ready_timeout = 10, download = NULL, receipts = FALSE,
                           forge_receipts = 0) {
  args <- c("--jid", jid, "--password", password, "--count", count, "--timeout", timeout)
  if (receipts) args <- c(args, "--receipts")
  if (forge_receipts > 0) args <- c(args, "--forge-receipts", forge_receipts)
  if (!is.null(server)) args <- c(args, "--server", server)
  if (plaintext_ok) args <- c(args, "--plaintext-ok")
  if (!is.null(download)) {
    dir.create(download, showWarnings = FALSE, recursive = TRUE)
    args <- c(args, "--download", normalizePath(download))
  }
  rx <- start_client("receiver.py", args, jid, count, timeout, ready_timeout)
  rx$download <- download
  rx
}

# Starts a fixture client with `args` (plus --out and --login-timeout) and
# returns once it printed READY; receiver_messages() reads what it recorded.
start_client <- function(script, args, jid, count, timeout, ready_timeout = 10) {
  th <- test_host()
  out <- tempfile("receiver-", fileext = ".jsonl")
  err <- tempfile("receiver-", fileext = ".err")
  file.create(out)
  args <- c(test_fixture(script), args, "--out", out, "--login-timeout", ready_timeout)
  p <- processx::process$new(th$python, args, stdout = "|", stderr = err, cleanup = TRUE)
  rx <- structure(
    list(process = p, out = out, err = err, jid = jid, count = count, timeout = timeout),
    class = "parley_receiver"
  )
  deadline <- Sys.time() + ready_timeout + 1
  seen <- character()
  repeat {
    p$poll_io(100)
    seen <- c(seen, p$read_output_lines())
    if ("READY" %in% seen) {
      return(rx)
    }
    if (!p$is_alive() || Sys.time() > deadline) break
  }
  seen <- c(seen, tryCatch(p$read_all_output_lines(), error = function(e) character()))
  if ("READY" %in% seen) {
    return(rx)
  }
  if (p$is_alive()) p$kill()
  stop(
    "the receiver for ", jid, " did not come online within ", ready_timeout, " s",
    if (!p$is_alive()) paste0(" (exit status ", p$get_exit_status(), ")"),
    ": ", receiver_stderr(rx),
    call. = FALSE
  )
}

receiver_stderr <- function(rx) {
  if (!file.exists(rx$err)) return("")
  paste(readLines(rx$err, warn = FALSE, encoding = "UTF-8"), collapse = "\n")
}

# Waits for the receiver to end (bounded by its own timeout plus `slack` seconds)
# and returns what it got, one row per message stanza, in order of arrival:
# from (full JID), type, body (NA when the stanza had none; UTF-8 as received),
# ts (arrival time, seconds since the epoch), id, replace (the id a
# correction replaces; NA for other messages) and receipt_request (whether it
# asked for a delivery receipt).
receiver_messages <- function(rx, slack = 5) {
  wait_client(rx, slack)
  read_received(rx$out, download = !is.null(rx$download))
}

# Waits for a fixture client to end (its own timeout plus `slack` seconds) and
# fails unless it exited 0.
wait_client <- function(rx, slack = 5) {
  p <- rx$process
  p$wait(as.integer((rx$timeout + slack) * 1000))
  if (p$is_alive()) {
    p$kill()
    stop("the receiver for ", rx$jid, " did not end within ", rx$timeout + slack, " s",
         call. = FALSE)
  }
  status <- p$get_exit_status()
  if (!identical(status, 0L)) {
    stop("the receiver for ", rx$jid, " failed (exit status ", status, "): ",
         receiver_stderr(rx), call. = FALSE)
  }
  invisible(rx)
}

# The JSON lines a fixture wrote: `rows`, and `field(name, missing)`, one
# column of them (`missing` where a line has none).
json_lines <- function(path) {
  lines <- readLines(path, warn = FALSE, encoding = "UTF-8")
  rows <- lapply(lines[nzchar(lines)], jsonlite::parse_json)
  list(rows = rows, field = function(name, missing) {
    vapply(rows, function(r) if (is.null(r[[name]])) missing else r[[name]], missing)
  })
}

read_received <- function(path, download = FALSE) {
  field <- json_lines(path)$field
  got <- data.frame(
    from = field("from", NA_character_),
    type = field("type", NA_character_),
    body = field("body", NA_character_),
    ts = field("ts", NA_real_),
    id = field("id", NA_character_),
    replace = field("replace", NA_character_),
    delay = field("delay", NA_character_),
    origin_id = field("origin_id", NA_character_),
    receipt_request = field("receipt_request", NA),
    stringsAsFactors = FALSE
  )
  if (download) {
    got$oob_url <- field("oob_url", NA_character_)
    got$file <- field("file", NA_character_)
    got$size <- field("size", NA_real_)
    got$sha256 <- field("sha256", NA_character_)
    got$content_type <- field("content_type", NA_character_)
    got$download_error <- field("download_error", NA_character_)
  }
  got
}

# Sends messages with the independent slixmpp client (not with Parley).
# Returns the processx::run() result; fails unless the client exited 0.
send_with_slixmpp <- function(messages, to = test_jid("receiver"), jid = test_jid("sender"),
                              password = test_password("sender"), server = NULL,
                              plaintext_ok = FALSE, error_on_status = TRUE) {
  input <- tempfile("messages-", fileext = ".json")
  on.exit(unlink(input))
  json <- enc2utf8(as.character(jsonlite::toJSON(enc2utf8(messages))))
  writeLines(json, input, useBytes = TRUE)
  args <- c(test_fixture("xmpp_send.py"), "--jid", jid, "--password", password, "--to", to)
  if (!is.null(server)) args <- c(args, "--server", server)
  if (plaintext_ok) args <- c(args, "--plaintext-ok")
  processx::run(test_host()$python, args, stdin = input, error_on_status = error_on_status,
                timeout = 20)
}

# What a server offers before login, seen by slixmpp: list(starttls, starttls_required,
# tls, mechanisms), or the failed processx::run() result when it could not get there.
server_features <- function(domain, server = NULL) {
  args <- c(test_fixture("xmpp_send.py"), "--jid", test_jid("sender", domain),
            "--password", "unused", "--features", "--plaintext-ok")
  if (!is.null(server)) args <- c(args, "--server", server)
  res <- processx::run(test_host()$python, args, error_on_status = FALSE, timeout = 20)
  if (res$status != 0) return(res)
  jsonlite::parse_json(res$stdout, simplifyVector = TRUE)
}

# Expects the received data.frame to hold exactly `bodies`, in order and byte for
# byte, each of `type` and from the bare JID `from`.
expect_delivered <- function(got, bodies, from = test_jid("sender"), type = "chat") {
  testthat::expect_identical(nrow(got), length(bodies))
  testthat::expect_identical(lapply(got$body, charToRaw), lapply(enc2utf8(bodies), charToRaw))
  testthat::expect_identical(got$type, rep(type, length(bodies)))
  testthat::expect_identical(bare_jid(got$from), rep(from, length(bodies)))
  testthat::expect_false(is.unsorted(got$ts))
  invisible(got)
}

# Server log lines written after a mark, e.g. to see how a client logged in:
#   mark <- server_log_mark(); ...; server_log_since(mark)
server_log_mark <- function() {
  log <- test_host()$server_log
  if (file.exists(log)) file.size(log) else 0
}

server_log_since <- function(mark) {
  log <- test_host()$server_log
  con <- file(log, "rb")
  on.exit(close(con))
  seek(con, mark)
  rest <- readBin(con, "raw", max(0, file.size(log) - mark))
  text <- rawToChar(rest)
  Encoding(text) <- "UTF-8"
  strsplit(text, "\n", fixed = TRUE)[[1]]
}

# How many times `jid` logged in since the mark, by the server's log.
logins_since <- function(mark, jid) {
  line <- if (identical(test_server(), "ejabberd")) {
    paste0(" authentication for ", bare_jid(jid), " by ")
  } else {
    paste0("Authenticated as ", jid)
  }
  sum(grepl(line, server_log_since(mark), fixed = TRUE))
}

# The full address the server bound, from a session's debug log lines.
bound_jid <- function(log) {
  bound <- regmatches(log, regexpr("<jid>[^<]+</jid>", log))
  gsub("</?jid>", "", bound[1])
}

# Whether the server logged a clean close of the stream of `full_jid` since the mark.
closed_cleanly <- function(mark, full_jid) {
  # ejabberd's words for a client's </stream:stream>.
  line <- if (identical(test_server(), "ejabberd")) {
    paste0("Closing c2s session for ", full_jid, ": Stream reset by peer")
  } else {
    paste0("c2s stream for ", full_jid, " closed: session closed")
  }
  any(grepl(line, server_log_since(mark), fixed = TRUE))
}

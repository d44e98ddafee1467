# parley_sitrep(): a login that sends nothing and reports what it found.

# Runs parley_sitrep() and returns capture_both()'s list, the printed report as
# one string in `text` (standard output and error together).
sitrep <- function(...) {
  out <- capture_both(parley_sitrep(...))
  out$text <- paste(c(out$stdout, out$stderr), collapse = "\n")
  out
}

# The marks of the report's lines about the session, by label ("Account",
# "Server", "Login", "Certificate"), as "tick", "cross" or "info"; a line not
# printed is left out.
session_marks <- function(text) {
  lines <- cli::ansi_strip(strsplit(text, "\n", fixed = TRUE)[[1]])
  symbols <- c(tick = cli::symbol$tick, cross = cli::symbol$cross, info = cli::symbol$info)
  marks <- character()
  for (line in lines) {
    if (identical(line, "No message was sent.")) break
    for (s in names(symbols)) {
      head <- paste0(symbols[[s]], " ")
      if (startsWith(line, head)) {
        # The label is padded to 12 characters.
        label <- trimws(substr(line, nchar(head) + 1L, nchar(head) + 12L))
        if (label %in% c("Account", "Server", "Login", "Certificate")) marks[[label]] <- s
      }
    }
  }
  marks
}

# The server certificate of `domain` as an independent client (openssl) sees it
# over STARTTLS: its subject and expiry.
server_certificate <- function(domain, address = test_host()$address %||% "127.0.0.1") {
  hello <- processx::run("openssl", c("s_client", "-starttls", "xmpp", "-xmpphost", domain,
                                      "-servername", domain, "-connect", paste0(address, ":5222")),
                         stdin = NULL, timeout = 10, error_on_status = FALSE)
  pem <- tempfile(fileext = ".pem")
  on.exit(unlink(pem))
  writeLines(hello$stdout, pem)
  fields <- processx::run("openssl", c("x509", "-in", pem, "-noout", "-subject", "-enddate",
                                       "-nameopt", "compat"), timeout = 10)$stdout
  lines <- strsplit(fields, "\n", fixed = TRUE)[[1]]
  list(subject = sub("^subject=", "", grep("^subject=", lines, value = TRUE)),
       not_after = as.POSIXct(sub("^notAfter=", "", grep("^notAfter=", lines, value = TRUE)),
                              format = "%b %d %H:%M:%S %Y", tz = "UTC"))
}

# The ways a password could show up in a log: as is, XML-escaped, and inside
# SASL PLAIN's base64 ("\0authid\0password", the authid being the node or the JID).
secret_forms <- function(jid, password) {
  escaped <- gsub(">", "&gt;", gsub("<", "&lt;", gsub("&", "&amp;", password, fixed = TRUE),
                                    fixed = TRUE), fixed = TRUE)
  plain <- function(authid) {
    jsonlite::base64_enc(c(as.raw(0), charToRaw(authid), as.raw(0), charToRaw(password)))
  }
  c(password, escaped, plain(sub("@.*", "", jid)), plain(jid))
}

test_that("missing or unusable settings are reported with what to set, without raising", {
  withr::local_envvar(PARLEY_TO = NA)
  long <- strrep("p", 1025)
  cases <- list(
    list(name = "empty account and password from ~/.Renviron",
         env = c(PARLEY_JID = "", PARLEY_PASSWORD = ""), args = list(),
         problems = c("PARLEY_JID in ~/.Renviron is empty", "PARLEY_PASSWORD in ~/.Renviron is empty"),
         fixes = c("PARLEY_JID=", "PARLEY_PASSWORD=")),
    list(name = "empty arguments", env = character(), args = list(jid = "", password = ""),
         problems = c("`jid` is empty", "`password` is empty"),
         fixes = c("as `jid`", "as `password`")),
    list(name = "not an account", env = c(PARLEY_JID = "example.org", PARLEY_PASSWORD = "pw"),
         args = list(), problems = "PARLEY_JID in ~/.Renviron is not usable",
         fixes = "like bot@example.org"),
    list(name = "password too long", env = character(), args = list(jid = "bot@parley.invalid", password = long),
         problems = "`password` cannot be used", fixes = "PARLEY_PASSWORD"),
    list(name = "bad timeout", env = c(),
         args = list(jid = "bot@parley.invalid", password = "pw", timeout = -1),
         problems = "`timeout`", fixes = "parley.timeout"),
    list(name = "bad log level", env = c(),
         args = list(jid = "bot@parley.invalid", password = "pw", log_level = "loud"),
         problems = "`log_level`", fixes = "parley.log_level"),
    list(name = "bad server", env = c(),
         args = list(jid = "bot@parley.invalid", password = "pw", server = "a:b:c"),
         problems = "`server`", fixes = "host:port"),
    list(name = "bad recipient", env = c(PARLEY_TO = "me at example.org"),
         args = list(jid = "bot@parley.invalid", password = "pw", timeout = -1),
         problems = c("`timeout`", "PARLEY_TO in ~/.Renviron is not an address"),
         fixes = c("parley.timeout", "like you@example.org"))
  )
  for (case in cases) {
    out <- withr::with_envvar(case$env, do.call(sitrep, case$args))
    r <- out$value
    expect_s3_class(r, "parley_sitrep")
    expect_false(r$ok, label = case$name)
    expect_identical(r$failure, "settings", label = case$name)
    expect_false(r$logged_in)
    expect_identical(nrow(r$problems), length(case$problems), label = case$name)
    for (i in seq_along(case$problems)) {
      expect_match(r$problems$problem[i], case$problems[i], fixed = TRUE, label = case$name)
      expect_match(r$problems$fix[i], case$fixes[i], fixed = TRUE, label = case$name)
      # Printed, problem and fix alike.
      expect_match(out$text, r$problems$problem[i], fixed = TRUE, label = case$name)
      expect_match(out$text, r$problems$fix[i], fixed = TRUE, label = case$name)
    }
    expect_match(out$text, "No message was sent.", fixed = TRUE)
    # Settings checks come first: none of these got as far as a look-up.
    expect_lt(out$elapsed, 1)
  }
})

test_on_servers("the good account: the facts are the server's, and nobody gets a message", {
  th <- skip_without_test_host()
  # A recipient is set, so a sitrep that wrongly sent anything would reach it.
  withr::local_envvar(PARLEY_JID = test_jid("sender"), PARLEY_PASSWORD = test_password("sender"),
                      PARLEY_TO = test_jid("receiver"))
  rec <- start_receiver(count = 1, timeout = 3)
  out <- sitrep(timeout = 3)
  r <- out$value
  expect_s3_class(r, "parley_sitrep")
  expect_true(r$ok)
  expect_identical(nrow(r$problems), 0L)
  expect_true(r$logged_in)
  expect_identical(r$failure, NA_character_)
  expect_identical(r$jid, test_jid("sender"))
  expect_identical(r$to, test_jid("receiver"))
  expect_match(r$bound_jid, paste0("^", test_jid("sender"), "/."))

  # Where it went: the domain has no SRV record, so port 5222 of one of its addresses.
  expect_identical(r$host, th$domain)
  expect_true(r$address %in% (th$address %||% c("127.0.0.1", "::1")))
  expect_identical(r$port, 5222L)
  expect_identical(r$tls_version, "TLSv1.3")

  # The certificate as openssl sees it on the same server.
  cert <- server_certificate(th$domain)
  expect_identical(sub("^/", "", r$cert_subject), sub("^/", "", cert$subject))
  expect_true(th$domain %in% r$cert_names)
  expect_s3_class(r$cert_expires, "POSIXct")
  expect_equal(as.numeric(r$cert_expires), as.numeric(cert$not_after))
  expect_gt(as.numeric(r$cert_expires), as.numeric(Sys.time()))

  # The mechanism is one the server offered (seen by slixmpp before its own login).
  offered <- server_features(th$domain)$mechanisms
  expect_match(r$sasl_mechanism, "^SCRAM-SHA-")
  expect_true(r$sasl_mechanism %in% offered)

  expect_identical(r$upload_service, th$upload_service)
  expect_identical(r$upload_max_size, th$upload_limit)
  expect_true(th$muc_domain %in% r$groupchat_service)
  expect_gt(r$rtt, 0)
  expect_lt(r$rtt, 1)
  expect_gt(r$login_time, 0)
  expect_lt(r$login_time, r$elapsed)
  expect_lt(r$elapsed, 3)

  # The report names what it found.
  for (fact in c(th$domain, "TLSv1.3", r$sasl_mechanism, th$upload_service, "256 KiB",
                 th$muc_domain, test_jid("receiver"), "No message was sent.")) {
    expect_match(out$text, fact, fixed = TRUE)
  }
  expect_identical(session_marks(out$text),
                   c(Account = "tick", Server = "tick", Login = "tick", Certificate = "tick"))
  expect_identical(nrow(receiver_messages(rec)), 0L)
})

test_that("the sitrep's value is invisible, and printing it again shows the same report", {
  th <- skip_without_test_host()
  out <- capture_both(v <- withVisible(parley_sitrep(test_jid("sender"), test_password("sender"),
                                                     timeout = 3)))
  expect_false(v$visible)
  expect_identical(capture.output(print(v$value)), out$stdout)
})

test_on_servers("a wrong password is reported with its fix, raises nothing, and sends nothing", {
  th <- skip_without_test_host()
  withr::local_envvar(PARLEY_JID = test_jid("sender"), PARLEY_PASSWORD = "not the password",
                      PARLEY_TO = test_jid("receiver"))
  rec <- start_receiver(count = 1, timeout = 3)
  out <- sitrep(timeout = 3)
  r <- out$value
  expect_s3_class(r, "parley_sitrep")
  expect_false(r$ok)
  expect_false(r$logged_in)
  expect_identical(r$failure, "auth")
  expect_identical(r$condition, "not-authorized")
  # It got as far as the login: the server, TLS and the mechanism tried are known.
  expect_identical(r$host, th$domain)
  expect_match(r$sasl_mechanism, "^SCRAM-SHA-")
  expect_identical(r$upload_service, NA_character_)
  expect_identical(r$rtt, NA_real_)
  expect_identical(nrow(r$problems), 1L)
  expect_match(r$problems$problem,
               paste(th$domain, "refused the password of", test_jid("sender"), "(not-authorized"),
               fixed = TRUE)
  expect_match(r$problems$fix, "PARLEY_PASSWORD in ~/.Renviron", fixed = TRUE)
  expect_match(out$text, r$problems$problem, fixed = TRUE)
  expect_match(out$text, r$problems$fix, fixed = TRUE)
  expect_false(grepl("not the password", out$text, fixed = TRUE))
  # Only the login is marked as failed: the server was reached over verified
  # TLS, and the account is not known to be wrong.
  expect_identical(session_marks(out$text), c(Account = "info", Server = "tick", Login = "cross"))
  expect_match(out$text, "port [0-9]+, TLS, certificate verified")
  expect_lt(out$elapsed, 3)
  expect_identical(nrow(receiver_messages(rec)), 0L)
})

test_that("no password appears in the report, the log or the value, at any log level", {
  th <- skip_without_test_host()
  # The test passwords hold & < > %, which XML and base64 would disguise.
  good <- test_password("sender")
  wrong <- paste0(good, "-but-wrong")
  cases <- list(
    list(name = "good account, debug log", jid = test_jid("sender"), password = good,
         level = "debug", logged_in = TRUE),
    list(name = "wrong password, debug log", jid = test_jid("sender"), password = wrong,
         level = "debug", logged_in = FALSE),
    list(name = "PLAIN-only server, debug log", jid = test_jid("sender", th$plain_domain),
         password = good, level = "debug", logged_in = TRUE),
    list(name = "PLAIN-only server, wrong password", jid = test_jid("sender", th$plain_domain),
         password = wrong, level = "debug", logged_in = FALSE)
  )
  for (case in cases) {
    out <- sitrep(case$jid, case$password, timeout = 3, log_level = case$level)
    r <- out$value
    expect_identical(r$logged_in, case$logged_in, label = case$name)
    # The debug log was shown: the check below looked at the login's lines.
    expect_match(out$text, "SENT: <auth", fixed = TRUE, label = case$name)
    value <- paste(capture.output(str(unclass(r), nchar.max = 1e5, vec.len = 1e3)), collapse = "\n")
    for (secret in secret_forms(case$jid, case$password)) {
      expect_false(grepl(secret, out$text, fixed = TRUE), label = paste(case$name, "output"))
      expect_false(grepl(secret, value, fixed = TRUE), label = paste(case$name, "value"))
    }
  }
})

test_that("each way a login fails is reported with its fix, within the budget", {
  th <- skip_without_test_host()
  budget <- 2
  cases <- list(
    list(name = "untrusted certificate", domain = th$untrusted_domain, failure = "tls",
         problem = "The certificate of untrusted.test failed verification", fix = "SSL_CERT_FILE",
         marks = c(Account = "info", Server = "cross")),
    list(name = "expired certificate", domain = th$expired_domain, failure = "tls",
         problem = "failed verification (certificate has expired)", fix = "tell its admin",
         marks = c(Account = "info", Server = "cross")),
    list(name = "certificate for another name", domain = th$wronghost_domain, failure = "tls",
         problem = "The certificate of wronghost.test failed verification", fix = "another name",
         marks = c(Account = "info", Server = "cross")),
    list(name = "no TLS offered", domain = th$notls_domain, failure = "tls",
         problem = "notls.test offers no TLS, so Parley did not send the password",
         fix = "enable STARTTLS", marks = c(Account = "info", Server = "cross")),
    list(name = "nothing listening", domain = th$closed_domain, failure = "connect",
         problem = "Could not connect to the XMPP server of closed.test", fix = "firewall",
         marks = c(Account = "info", Server = "cross"), server = "not reached"),
    list(name = "no DNS record", domain = th$nodns_domain, failure = "resolve",
         problem = "Could not find the XMPP server of nodns.test", fix = "`server = \"host:port\"`",
         marks = c(Account = "info", Server = "cross"), server = "none found for nodns.test"),
    list(name = "accepts, never speaks", domain = th$silent_domain, failure = "timeout",
         problem = paste("No login to silent.test within", budget, "s"), fix = "larger `timeout`",
         marks = c(Account = "info", Server = "cross"))
  )
  for (case in cases) {
    out <- sitrep(test_jid("sender", case$domain), test_password("sender"), timeout = budget)
    r <- out$value
    expect_s3_class(r, "parley_sitrep")
    expect_identical(r$failure, case$failure, label = case$name)
    expect_false(r$ok, label = case$name)
    expect_false(r$logged_in, label = case$name)
    expect_identical(r$sasl_mechanism, NA_character_, label = paste(case$name, "never got to SASL"))
    expect_identical(nrow(r$problems), 1L, label = case$name)
    expect_match(r$problems$problem, case$problem, fixed = TRUE, label = case$name)
    expect_match(r$problems$fix, case$fix, fixed = TRUE, label = case$name)
    expect_match(out$text, r$problems$fix, fixed = TRUE, label = case$name)
    # The server's line, printed or not, carries the failure's mark.
    expect_identical(session_marks(out$text), case$marks, label = paste(case$name, "marks"))
    if (!is.null(case$server)) {
      expect_match(out$text, paste0("Server +", case$server), label = case$name)
    }
    expect_lt(out$elapsed, budget + 0.5)
  }
  # Out of time in the middle of the login (each answer held 0.3 s): the server
  # was reached over TLS, so only the login is marked as failed.
  out <- sitrep(test_jid("sender", th$slowlogin_domain), test_password("sender"), timeout = budget)
  expect_identical(out$value$failure, "timeout")
  expect_false(is.na(out$value$sasl_mechanism))
  expect_identical(session_marks(out$text), c(Account = "info", Server = "tick", Login = "cross"))
})

test_that("the TLS version is the one the server speaks", {
  th <- skip_without_test_host()
  r <- sitrep(test_jid("sender", th$tls12_domain), test_password("sender"), timeout = 3)$value
  expect_true(r$logged_in)
  expect_identical(r$tls_version, "TLSv1.2")
})

test_that("a server without upload or room service is fine, with notes on what will not work", {
  th <- skip_without_test_host()
  out <- sitrep(test_jid("sender", th$noupload_domain), test_password("sender"), timeout = 3)
  r <- out$value
  expect_true(r$ok)
  expect_identical(r$upload_service, NA_character_)
  expect_identical(r$upload_max_size, NA_real_)
  expect_identical(r$groupchat_service, character())
  expect_gt(r$rtt, 0)
  expect_true(any(grepl("no HTTP upload service: send_file()", r$notes, fixed = TRUE)))
  expect_true(any(grepl("no chat-room service", r$notes, fixed = TRUE)))
  expect_match(out$text, "no upload service found", fixed = TRUE)
})

test_that("`server` is where it connects, and the certificate is still checked for the domain", {
  th <- skip_without_test_host()
  r <- sitrep(test_jid("sender", th$nodns_domain), test_password("sender"),
              server = "127.0.0.1:5222", timeout = 3)$value
  expect_true(r$logged_in)
  expect_identical(r$host, "127.0.0.1")
  expect_identical(r$port, 5222L)
  expect_identical(r$tls_version, "TLSv1.3")
  expect_true(th$nodns_domain %in% r$cert_names)
  # The same address for a domain the certificate does not name.
  r <- sitrep(test_jid("sender", th$wronghost_domain), test_password("sender"),
              server = "127.0.0.1:5222", timeout = 3)$value
  expect_identical(r$failure, "tls")
})

test_that("each fact prints on its line, marked by the step it stands for", {
  withr::local_options(cli.num_colors = 1)
  report <- function(...) {
    facts <- list(
      ok = FALSE, jid = "bot@x.org", domain = "x.org", to = "me@x.org", logged_in = TRUE,
      host = "xmpp.x.org", address = "10.0.0.1", port = 5222L, tls_version = NA_character_,
      cert_subject = "CN=x.org", cert_issuer = "CN=ca", cert_names = c("a.x.org", "x.org", "b.x.org"),
      cert_expires = as.POSIXct("2030-01-02 03:04:00", tz = "UTC"), sasl_mechanism = "SCRAM-SHA-1",
      bound_jid = "bot@x.org/r1", upload_service = "upload.x.org", upload_max_size = 1048576,
      groupchat_service = c("conf.x.org", "muc.x.org"), rtt = 0.0123, login_time = 1.5,
      contact = "both", libstrophe = "0.13.0", fingerprint = strrep("0123abcd", 8), spooled = 1L,
      elapsed = 2, failure = NA_character_, condition = NA_character_, text = NA_character_,
      problems = data.frame(problem = c("First", "Second"), fix = c("do one", "do two")),
      notes = "A note")
    structure(utils::modifyList(facts, list(...)), class = "parley_sitrep")
  }
  shown <- function(r) {
    text <- paste(utils::capture.output(print(r)), collapse = "\n")
    list(text = text, lines = strsplit(cli::ansi_strip(text), "\n", fixed = TRUE)[[1]])
  }
  out <- shown(report())
  expect_identical(session_marks(out$text),
                   c(Account = "tick", Server = "tick", Login = "tick", Certificate = "tick"))
  for (line in c("Account     bot@x.org (this session: bot@x.org/r1)",
                 "Server      xmpp.x.org [10.0.0.1] port 5222, TLS version unknown",
                 "Login       SCRAM-SHA-1, logged in after 1.5 s",
                 "Certificate CN=x.org for x.org (and 2 more names), expires 2030-01-02 03:04 UTC",
                 "Uploads     upload.x.org, files up to 1 MiB",
                 "Rooms       conf.x.org, muc.x.org",
                 "Round trip  12.3 ms (one XMPP ping)",
                 "Encryption  OMEMO fingerprint 0123abcd 0123abcd 0123abcd",
                 "Waiting     1 message waits for the server",
                 "Library     libstrophe 0.13.0",
                 "Recipient   me@x.org (PARLEY_TO; not contacted)")) {
    expect_true(any(grepl(line, out$lines, fixed = TRUE)), label = line)
  }
  # The problems, each with its fix below it, then the notes.
  at <- vapply(c("No message was sent.", " First", " do one", " Second", " do two", " A note"),
               function(x) which(endsWith(out$lines, x))[1], 1L)
  expect_false(anyNA(at))
  expect_identical(order(at), seq_along(at))

  # A login refused over a verified certificate: reached and secured, not logged in.
  out <- shown(report(logged_in = FALSE, failure = "auth", bound_jid = NA_character_,
                      address = "xmpp.x.org", cert_names = "other.org", login_time = NA_real_,
                      fingerprint = NA_character_, spooled = 0L, to = NA_character_))
  expect_identical(session_marks(out$text),
                   c(Account = "info", Server = "tick", Login = "cross", Certificate = "tick"))
  for (line in c("Server      xmpp.x.org port 5222, TLS, certificate verified",
                 "Certificate CN=x.org for other.org, expires")) {
    expect_true(any(grepl(line, out$lines, fixed = TRUE)), label = line)
  }
  expect_false(any(grepl("Uploads|Rooms|Encryption|Waiting|Recipient|this session", out$lines)))
})

test_that("the report names the libstrophe in use, and what newer ones bring", {
  out <- sitrep(jid = "", password = "")
  version <- libstrophe_version()
  expect_identical(out$value$libstrophe, version)
  expect_match(out$text, paste0("Library +libstrophe ", version), fixed = FALSE)
  cases <- list(c("0.12.2", "a crash fix (0.12.3)", "channel binding, SCRAM-*-PLUS (0.13.0)"),
                c("0.12.3", "channel binding, SCRAM-*-PLUS (0.13.0)"),
                c("0.13.0"), c("0.14.1"), c("unknown"))
  for (case in cases) {
    expect_identical(libstrophe_news(case[1]), case[-1], info = case[1])
  }
})

test_on_servers("the report says whether PARLEY_TO has the bot as a contact", {
  th <- skip_without_test_host()
  od <- th$offline_domain
  # An account that no test makes the sender's contact (the invitation tests
  # do, on ejabberd and Prosody 13 on the main domain).
  stranger <- test_jid("desk")
  withr::local_envvar(PARLEY_TO = stranger)
  out <- sitrep(test_jid("sender"), th$sender_password, timeout = 3)
  expect_identical(out$value$contact, "absent")
  expect_true(any(grepl(paste0("PARLEY_TO (", stranger, ") is not among the bot's contacts"),
                        out$value$notes, fixed = TRUE)))
  expect_true(any(grepl(paste0("parley_invite(\"", stranger, "\")"),
                        out$value$notes, fixed = TRUE)))
  # After the bot asked, the request waits for the person (an account that no
  # slixmpp client, which accepts every request, logs in as after the invitation).
  to <- test_jid("hostile", od)
  parley_invite(to, jid = test_jid("sender", od), password = th$sender_password, timeout = 3)
  withr::local_envvar(PARLEY_TO = to)
  out <- sitrep(test_jid("sender", od), th$sender_password, timeout = 3)
  expect_identical(out$value$contact, "asked")
  expect_true(any(grepl("has not yet accepted the bot's contact request", out$value$notes,
                        fixed = TRUE)))
  # Without PARLEY_TO the roster is not looked at.
  withr::local_envvar(PARLEY_TO = NA)
  out <- sitrep(test_jid("sender"), th$sender_password, timeout = 3)
  expect_identical(out$value$contact, NA_character_)
})

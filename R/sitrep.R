#' Check the XMPP settings without sending anything
#'
#' Logs in with the current settings (by default `PARLEY_JID` and
#' `PARLEY_PASSWORD` from `~/.Renviron`), looks at what the account's server
#' offers, and closes the session again. **No message is sent**, to anyone:
#' the only stanzas that go out are questions to the account's own server and
#' its services. It prints a short report and, for each problem found, what to
#' do about it; it does not raise an error when the login fails, that is what
#' it reports.
#'
#' Once logged in, it pings the server once (XEP-0199) and times the round
#' trip, and asks the server for its services (XEP-0030): the HTTP upload
#' service that [send_file()] and [send_plot()] use, with the largest file it
#' takes, and the chat-room service for [send_groupchat()]. The report also
#' names the address and port reached, the SASL mechanism of the login, the
#' certificate (its subject, names and expiry) and the TLS version. The XMPP
#' library does not tell its TLS version, so Parley learns it from a second,
#' short connection to the same address that goes as far as the TLS handshake
#' (STARTTLS with the same settings and certificate checks) and carries no
#' login; where that fails the version is `NA` and the report says why.
#'
#' `PARLEY_TO` is checked too, but not contacted: one address or several,
#' separated by commas or spaces, as every function reads it. The account's
#' roster tells whether the first has the bot as a contact (some clients send
#' delivery receipts only to contacts, and some hide messages from strangers;
#' [parley_invite()] asks once). The password is never printed, logged or
#' returned.
#'
#' It also names the libstrophe that Parley was built against, and what a
#' newer one would bring: 0.12.3 fixes a crash with servers whose features
#' after login lack resource binding, 0.13.0 brings channel binding
#' (`SCRAM-*-PLUS`), without which a server that requires it refuses the
#' login.
#'
#' @inheritParams send_message
#' @param timeout The most the login and the questions may take, in seconds.
#' @return The facts, invisibly: a list of class `parley_sitrep` with
#'   `ok` (`TRUE` when no problem was found), `jid`, `domain`, `to` (the
#'   value of `PARLEY_TO`, `NA` when unset), `logged_in`, `host`, `address`
#'   and `port` (where it connected), `tls_version` (such as `"TLSv1.3"`),
#'   `cert_subject`, `cert_issuer`, `cert_names` (the certificate's DNS
#'   names), `cert_expires` (a `POSIXct`), `sasl_mechanism` (such as
#'   `"SCRAM-SHA-1"`), `bound_jid` (the address the session got),
#'   `upload_service` and `upload_max_size` (bytes; `NA` when the service
#'   states no limit, or one that is no size: negative, not a whole number,
#'   or beyond 2^53), `groupchat_service` (the chat-room services, as the
#'   server lists them; empty when it has none), `rtt` (the ping's round trip,
#'   seconds), `login_time` (seconds from the start to the completed login),
#'   `contact` (where `PARLEY_TO` stands among the account's contacts:
#'   `"both"` or `"from"` when it has the bot as a contact, `"to"` or
#'   `"none"` when not, `"asked"` when the bot's request waits, `"absent"`
#'   when it is not in the roster, `NA` when not looked at),
#'   `libstrophe` (the version Parley was built against), `fingerprint`
#'   (this account's end-to-end encryption fingerprint, to compare with what
#'   the recipient's client shows for the bot; `NA` before the first send
#'   with `encryption = "omemo"`), `spooled` (how many messages wait for
#'   the server: see [parley_spool()]), `inbox` (how many messages the
#'   server stores for the account, XEP-0013, as ejabberd tells; `NA` where
#'   it does not tell, as Prosody: see [parley_inbox()]), `elapsed` (seconds), `failure` (`NA`, or what failed: `"settings"`,
#'   `"resolve"`, `"connect"`, `"tls"`, `"auth"`, `"stream"`, `"timeout"`),
#'   `condition` and `text` (the server's words, when it gave any),
#'   `problems` (a data frame with the columns `problem` and `fix`) and
#'   `notes` (things worth knowing that are not faults). Facts it did not get
#'   to are `NA`.
#' @seealso [send_message()] for the settings.
#' @export
#' @examples
#' # Without settings: the report says what to set, and where. No network.
#' parley_sitrep(jid = "", password = "")
#'
#' # An address that is not an account is reported too.
#' report <- parley_sitrep(jid = "example.org", password = "unused")
#' report$problems
#'
#' \dontrun{
#' # With PARLEY_JID and PARLEY_PASSWORD set in ~/.Renviron:
#' parley_sitrep()
#' }
parley_sitrep <- function(jid = Sys.getenv("PARLEY_JID"),
                          password = Sys.getenv("PARLEY_PASSWORD"),
                          timeout = getOption("parley.timeout", 10),
                          log_level = getOption("parley.log_level", "warn"),
                          server = NULL) {
  started <- Sys.time()
  log_chosen <- log_level_chosen(missing(log_level))
  # Where each setting came from, for the advice.
  from <- list(
    jid_env = missing(jid), password_env = missing(password),
    jid = if (missing(jid)) "PARLEY_JID in ~/.Renviron" else "`jid`",
    password = if (missing(password)) "PARLEY_PASSWORD in ~/.Renviron" else "`password`"
  )
  found <- new_findings()
  s <- sitrep_settings(found, from, jid, password, timeout, log_level, server)
  recipient <- sitrep_recipient(found)
  facts <- empty_facts()
  if (!is.null(s$jid)) facts$domain <- jid_parts(s$jid)$domain
  facts$jid <- if (is.null(s$jid)) s$given_jid else s$jid
  facts <- sitrep_probe(found, facts, s, recipient$contact, from, log_chosen)
  report <- sitrep_report(facts, found, recipient$to, s$scrub, started)
  print(report)
  invisible(report)
}

# What the checks found, in the order found: problems (each with what to do)
# and notes.
new_findings <- function() {
  found <- new.env(parent = emptyenv())
  found$problems <- new_problems()
  found$notes <- character()
  found
}

note_problem <- function(found, what, fix) {
  found$problems <- add_problem(found$problems, what, fix)
}

# The helpers' errors are turned into problems; their classes and wording
# are theirs to change, so only the fact that they refused is relied on.
refused <- function(found, expr, what, fix, detail = TRUE) {
  tryCatch(expr, error = function(e) {
    note_problem(found, if (detail) paste0(what, ": ", error_words(e)) else what, fix)
    NULL
  })
}

one_string <- function(x) is.character(x) && length(x) == 1L && !is.na(x)

# Each setting as the senders would take it, or NULL where it is not usable
# (a problem then says why); `scrub` hides the password in what is shown.
sitrep_settings <- function(found, from, jid, password, timeout, log_level, server) {
  given_jid <- if (one_string(jid)) jid else NA_character_
  jid <- sitrep_account(found, from, jid)
  password <- sitrep_password(found, from, password, jid)
  timeout <- refused(found, check_timeout(timeout), "`timeout` is not usable",
                     "pass a number of seconds, or set options(parley.timeout = 10)")
  log_level <- refused(found, check_log_level(log_level), "`log_level` is not usable",
                       "pass \"warn\", or set options(parley.log_level = \"warn\")")
  options <- refused(found, check_server(server), "`server` is not usable",
                     "leave it NULL, or pass \"host\", \"host:port\" or \"xmpps://host:port\"")
  list(jid = jid, given_jid = given_jid, password = password, timeout = timeout,
       log_level = log_level, options = options, scrub = secret_scrubber(password))
}

sitrep_account <- function(found, from, jid) {
  if (identical(jid, "")) {
    note_problem(found, paste0("No account is set (", from$jid, " is empty)"),
            if (from$jid_env) {
              "add a line PARLEY_JID=bot@example.org to ~/.Renviron (the account Parley logs in with), then restart R"
            } else {
              "pass the account's address as `jid`, or leave it out and set PARLEY_JID in ~/.Renviron"
            })
    return(NULL)
  }
  refused(found, check_account(jid, env = NULL), paste0(from$jid, " is not usable"),
          "set it to the account's full address, like bot@example.org")
}

sitrep_password <- function(found, from, password, jid) {
  locked <- NULL
  if (one_string(password) && !nzchar(password) && !is.null(jid)) {
    # As the senders do: the keyring's entry for the account, when there is one.
    password <- tryCatch(keyring_password(jid, NULL), error = function(e) {
      if (!is.null(e$keyring_locked)) locked <<- locked_keyring()
      ""
    })
  }
  if (one_string(password) && !nzchar(password) && !is.null(locked)) {
    note_problem(found, paste0("No password is set (", from$password, " is empty), and ", locked$what,
                          " is locked: R could not ask for its password"),
            sub("^In", "in", unlock_hint(locked)))
    return(NULL)
  }
  if (one_string(password) && !nzchar(password)) {
    note_problem(found, paste0("No password is set (", from$password, " is empty)"),
            if (from$password_env) {
              "add a line PARLEY_PASSWORD=... to ~/.Renviron (keep that file private: chmod 600), then restart R; or keep it in the system keyring: keyring::key_set(\"parley\", username = \"<the account>\")"
            } else {
              "pass the account's password as `password`, or leave it out and set PARLEY_PASSWORD in ~/.Renviron"
            })
    return(NULL)
  }
  # A refused password is never quoted: the helper's words might hold it.
  refused(found, check_password(password, jid),
          paste0(from$password, " cannot be used (it must be one string of at most ",
                 max_password_bytes, " bytes)"),
          "check PARLEY_PASSWORD in ~/.Renviron", detail = FALSE)
}

# PARLEY_TO, checked but not contacted: `to` as set (NA when unset), and
# `contact`, its addresses (NULL when unset or not usable).
sitrep_recipient <- function(found) {
  to <- Sys.getenv("PARLEY_TO")
  if (!nzchar(to)) {
    found$notes <- c(found$notes, "PARLEY_TO is not set: send_message() then needs `to` every time; add a line PARLEY_TO=you@example.org to ~/.Renviron")
    return(list(to = NA_character_, contact = NULL))
  }
  contact <- refused(found, check_jids(to, "PARLEY_TO", env = "PARLEY_TO"),
                     "PARLEY_TO in ~/.Renviron is not an address",
                     "set it to the addresses that should get the messages, separated by commas, like you@example.org, boss@example.org")
  list(to = to, contact = contact)
}

# The login and the questions, once every setting is usable: the facts they
# gave, and the advice they call for.
sitrep_probe <- function(found, facts, s, contact, from, log_chosen) {
  ready <- !is.null(s$jid) && !is.null(s$password) && !is.null(s$timeout) &&
    !is.null(s$log_level) && !is.null(s$options)
  res <- if (ready) {
    refused(found,
      # The delivery routine in its probe mode: `to` and `messages` go unused.
      native_deliver(s$jid, s$password, s$jid, character(), s$log_level, s$timeout,
                     c(s$options, list(probe = TRUE),
                       if (length(contact)) list(contact = contact[[1]]))),
      "The check could not start", "correct the setting it names")
  }
  if (is.null(res)) {
    facts$failure <- "settings"
    return(facts)
  }
  log <- res$log
  if (res$log_dropped > 0) log <- c(log, sprintf("(%d more lines not shown)", res$log_dropped))
  if (log_chosen) emit_log(s$scrub(log))
  facts <- merge_probe(facts, res)
  facts$contact_to <- if (length(contact)) contact[[1]] else NA_character_
  if (facts$logged_in) facts$inbox <- stored_count(s$jid, s$password, s$log_level, s$timeout, s$options)
  advice <- probe_advice(facts, res, s$jid, from$jid, from$password, s$timeout)
  for (p in advice$problems) note_problem(found, p[[1]], p[[2]])
  found$notes <- c(found$notes, advice$notes)
  facts
}

sitrep_report <- function(facts, found, to, scrub, started) {
  facts$problems <- found$problems
  facts$problems$problem <- scrub(facts$problems$problem)
  facts$notes <- scrub(found$notes)
  facts$to <- to
  facts$libstrophe <- libstrophe_version()
  own <- if (!is.na(facts$jid) && nzchar(facts$jid)) own_fingerprint(facts$jid) else list(fingerprint = NA_character_)
  facts$fingerprint <- own$fingerprint
  facts$spooled <- if (!is.na(facts$jid) && nzchar(facts$jid)) spool_count(facts$jid) else 0L
  facts$ok <- nrow(found$problems) == 0L
  facts$elapsed <- as.numeric(Sys.time() - started, units = "secs")
  structure(facts[c(
    "ok", "jid", "domain", "to", "logged_in", "host", "address", "port", "tls_version",
    "cert_subject", "cert_issuer", "cert_names", "cert_expires", "sasl_mechanism",
    "bound_jid", "upload_service", "upload_max_size", "groupchat_service", "rtt",
    "login_time", "contact", "libstrophe", "fingerprint", "spooled", "inbox", "elapsed", "failure", "condition", "text", "problems",
    "notes")],
    class = "parley_sitrep")
}

new_problems <- function() data.frame(problem = character(), fix = character())

add_problem <- function(problems, what, fix) {
  rbind(problems, data.frame(problem = what, fix = fix))
}

# A condition's message, plain (cli's colours and bullets flattened).
error_words <- function(e) {
  words <- strip_ansi(conditionMessage(e))
  paste(trimws(strsplit(words, "\n", fixed = TRUE)[[1]]), collapse = " ")
}

# Replaces the password wherever it would appear; a safety net, since nothing
# is meant to carry it.
secret_scrubber <- function(password) {
  if (is.null(password) || !nzchar(password)) return(identity)
  function(x) {
    if (!length(x)) return(x)
    gsub(password, "[password]", x, fixed = TRUE)
  }
}

empty_facts <- function() {
  list(jid = NA_character_, domain = NA_character_, logged_in = FALSE,
       host = NA_character_, address = NA_character_, port = NA_integer_,
       tls_version = NA_character_, cert_subject = NA_character_,
       cert_issuer = NA_character_, cert_names = character(),
       cert_expires = .POSIXct(NA_real_, tz = "UTC"), sasl_mechanism = NA_character_,
       bound_jid = NA_character_, upload_service = NA_character_,
       upload_max_size = NA_real_, groupchat_service = character(), rtt = NA_real_,
       login_time = NA_real_, contact = NA_character_, inbox = NA_integer_, failure = NA_character_, condition = NA_character_,
       text = NA_character_)
}

# The native routine's fields, with "" and -1 for "not known" made NA.
merge_probe <- function(facts, res) {
  f <- res$facts
  known <- function(x) if (length(x) == 1L && (identical(x, "") || identical(x, -1))) NA else x
  text <- function(x) { x <- known(x); if (is.na(x)) NA_character_ else x }
  number <- function(x) { x <- known(x); if (is.na(x)) NA_real_ else x }
  facts$domain <- res$domain
  facts$logged_in <- isTRUE(f$logged_in)
  facts$host <- text(f$host)
  facts$address <- text(f$address)
  facts$port <- if (f$port > 0L) f$port else NA_integer_
  facts$tls_version <- text(f$tls_version)
  facts$tls_version_note <- text(f$tls_version_note)
  facts$cert_subject <- text(f$cert_subject)
  facts$cert_issuer <- text(f$cert_issuer)
  facts$cert_names <- f$cert_names
  facts$cert_expires <- cert_time(f$cert_not_after)
  facts$sasl_mechanism <- text(f$sasl_mechanism)
  facts$bound_jid <- text(f$bound_jid)
  facts$discovered <- isTRUE(f$discovered)
  facts$upload_service <- text(f$upload_service)
  facts$upload_max_size <- number(f$upload_max_size)
  facts$groupchat_service <- as.character(f$groupchat_services)
  facts$rtt <- number(f$rtt_seconds)
  facts$ping_error <- text(f$ping_error)
  facts$login_time <- number(f$login_seconds)
  # Where PARLEY_TO stands in the account's roster: NA when not asked.
  facts$contact <- if (!isTRUE(f$roster_read)) NA_character_ else
    if (!nzchar(f$contact_subscription)) "absent" else
    if (f$contact_subscription %in% c("none", "to") && isTRUE(f$contact_asked)) "asked" else
    f$contact_subscription
  facts$failure <- res$failure
  facts$what <- res$what
  facts$condition <- text(res$condition)
  facts$text <- text(res$text)
  facts$where <- text(res$host)
  facts
}

# OpenSSL's "Dec 23 16:08:30 2026 GMT", read without the locale's month names.
cert_time <- function(x) {
  parts <- strsplit(trimws(x), "[[:space:]]+")[[1]]
  month <- match(parts[1], month.abb)
  if (length(parts) < 4L || is.na(month)) return(.POSIXct(NA_real_, tz = "UTC"))
  hms <- as.numeric(strsplit(parts[3], ":", fixed = TRUE)[[1]])
  when <- ISOdatetime(as.integer(parts[4]), month, as.integer(parts[2]), hms[1], hms[2],
                      hms[3], tz = "UTC")
  .POSIXct(as.numeric(when), tz = "UTC")
}

# The problems and notes a probe's result calls for: list(problems, notes),
# each problem a pair of what and what to do.
probe_advice <- function(f, res, jid, jid_from, password_from, timeout) {
  failed <- failure_advice(f, res, jid, jid_from, password_from, timeout)
  list(problems = if (length(failed)) list(failed) else list(),
       notes = c(character(), if (f$logged_in) session_notes(f), contact_note(f)))
}

# What failed, in words, and what to do: a pair, or NULL when nothing did.
failure_advice <- function(f, res, jid, jid_from, password_from, timeout) {
  domain <- f$domain
  failure <- if (is.na(f$failure)) "none" else f$failure
  switch(failure,
    resolve = list(
      paste0("Could not find the XMPP server of ", domain, ": ", res$what),
      paste0("check the domain in ", jid_from, "; if the server has no DNS record for XMPP, pass `server = \"host:port\"`")),
    connect = list(
      paste0("Could not connect to the XMPP server of ", domain, ": ", res$text),
      "check that the server is up and that this machine may reach it (firewall, proxy), or pass `server` if it listens elsewhere"),
    tls = tls_advice(f, res),
    auth = auth_advice(f, res, jid, jid_from, password_from),
    stream = if (identical(res$detail, "reset_before_stream")) {
      list(paste0(domain, " ended the session: ", res$what, server_said(f)),
           paste0("the port may expect TLS from the first byte (Direct TLS): pass `server = \"xmpps://",
                  res$endpoint, "\"`"))
    } else {
      list(paste0(domain, " ended the session: ", res$what, server_said(f)),
           "if it asks to go elsewhere (see-other-host), pass `server`; otherwise try again, or ask the server's admin")
    },
    timeout = if (f$logged_in) {
      list(paste0("Logged in to ", domain, ", but ", res$what,
                  " within ", format(timeout), " s"),
           "the server or one of its services is slow: pass a larger `timeout`, or set options(parley.timeout = 30)")
    } else {
      list(paste0("No login to ", domain, " within ", format(timeout), " s: ", res$what),
           "check the network; a slow server needs a larger `timeout` (options(parley.timeout = 30))")
    },
    none = NULL,
    list(paste0("The check failed: ", res$what, server_said(f)), "try again with log_level = \"debug\"")
  )
}

# The server's condition and text, as " (condition: text)", or "".
server_said <- function(f) {
  words <- c(f$condition, f$text)
  words <- words[!is.na(words) & nzchar(words)]
  if (length(words)) paste0(" (", paste(words, collapse = ": "), ")") else ""
}

tls_advice <- function(f, res) {
  domain <- f$domain
  if (!is.na(f$condition)) {
    list(paste0("The certificate of ", domain, " failed verification (", f$condition, ")"),
         paste0("if the server uses a private CA, point SSL_CERT_FILE at that CA's certificate; ",
                "otherwise the server's certificate is expired or for another name: tell its admin"))
  } else if (identical(res$detail, "tls_not_offered")) {
    list(paste0(domain, " offers no TLS, so Parley did not send the password"),
         "ask the server's admin to enable STARTTLS; Parley never logs in without it")
  } else if (identical(res$detail, "not_tls")) {
    list(paste0("The secure connection to ", f$where, " failed: ", res$what, server_said(f)),
         paste0("the port may expect STARTTLS (TLS after the stream opens): pass `server = \"",
                res$endpoint, "\"`"))
  } else {
    list(paste0("The secure connection to ", f$where, " failed: ", res$what, server_said(f)),
         "try again; if it persists, the server's TLS set-up is broken: tell its admin")
  }
}

auth_advice <- function(f, res, jid, jid_from, password_from) {
  domain <- f$domain
  if (identical(f$condition, "not-authorized")) {
    list(paste0(domain, " refused the password of ", jid, server_said(f)),
         paste0("check ", password_from, " (or wherever the password comes from), and that ",
                jid_from, " names the right account"))
  } else if (identical(res$detail, "channel_binding_required")) {
    list(paste0(domain, " accepts only logins with channel binding (SCRAM-*-PLUS), which ",
                "libstrophe ", libstrophe_version(), " cannot do"),
         "install Parley against libstrophe 0.13.0 or newer, or ask the server's admin to allow SCRAM without channel binding")
  } else if (is.na(f$condition)) {
    list(paste0(domain, " and Parley have no login method in common", server_said(f)),
         "the server must offer SCRAM-SHA-1, SCRAM-SHA-256, SCRAM-SHA-512 or PLAIN over TLS: ask its admin")
  } else {
    list(paste0(domain, " refused the login of ", jid, server_said(f)),
         "the server's condition says why (a disabled account, say): ask its admin")
  }
}

# What a logged-in session found worth knowing that is no fault.
session_notes <- function(f) {
  domain <- f$domain
  notes <- character()
  if (is.na(f$tls_version)) {
    notes <- c(notes, paste0("TLS version unknown: ", f$tls_version_note))
  }
  # It passed verification, so it is still valid: soon is worth a note.
  days <- as.numeric(f$cert_expires - Sys.time(), units = "days")
  if (!is.na(days) && days < 14) {
    notes <- c(notes, paste0("The certificate of ", domain, " expires in ", format_days(days),
                             ": unless it is renewed by then, logins will fail; tell the server's admin"))
  }
  if (!is.na(f$ping_error)) {
    notes <- c(notes, paste0(domain, " answered the ping with an error (", f$ping_error,
                             "); the round trip is still its time"))
  }
  if (!f$discovered) {
    return(c(notes, paste0(domain, " does not list its services: uploads and rooms could not be looked for")))
  }
  if (is.na(f$upload_service)) {
    notes <- c(notes, paste0(domain, " has no HTTP upload service: send_file() and send_plot() will fail"))
  }
  if (!length(f$groupchat_service)) {
    notes <- c(notes, paste0(domain, " lists no chat-room service: send_groupchat() needs rooms on another server"))
  }
  notes
}

# Whether PARLEY_TO has the bot as a contact, when it was looked at and not.
contact_note <- function(f) {
  to <- f$contact_to
  if (is.null(f$contact) || is.na(f$contact) || is.na(to) ||
      !f$contact %in% c("absent", "asked", "none", "to")) {
    return(NULL)
  }
  paste0(
    "PARLEY_TO (", to, ") ",
    switch(f$contact,
           absent = "is not among the bot's contacts",
           asked = "has not yet accepted the bot's contact request",
           "has not added the bot as a contact"),
    ": some clients (Conversations) send delivery receipts only to contacts, and some ",
    "hide messages from strangers; run parley_invite(\"", to, "\") once",
    if (f$contact != "asked") "" else " more after accepting on the phone",
    ", and accept the request there")
}

# What libstrophe versions newer than `version` bring, in words; empty when
# none of them is newer (or the version is not known).
libstrophe_news <- function(version) {
  v <- tryCatch(package_version(version), error = function(e) NULL)
  if (is.null(v)) return(character())
  c(character(), if (v < "0.12.3") "a crash fix (0.12.3)",
    if (v < "0.13.0") "channel binding, SCRAM-*-PLUS (0.13.0)")
}

format_days <- function(days) {
  if (days < 1) return(paste0(format(round(days * 24, 1)), " hours"))
  paste0(format(round(days, 1)), " days")
}

format_bytes <- function(bytes) {
  if (is.na(bytes)) return("no stated limit")
  units <- c("bytes", "KiB", "MiB", "GiB", "TiB", "PiB")
  power <- min(floor(log(max(bytes, 1), 1024)), length(units) - 1L)
  if (power == 0) return(paste(format(bytes, scientific = FALSE), "bytes"))
  paste0(format(signif(bytes / 1024^power, 3)), " ", units[power + 1L])
}

format_seconds <- function(s) {
  if (is.na(s)) return(NA_character_)
  if (s < 1) paste0(format(signif(s * 1000, 3)), " ms") else paste0(format(signif(s, 3)), " s")
}

#' @export
print.parley_sitrep <- function(x, ...) {
  cli::cat_rule("Parley sitrep")
  print_sitrep_reach(x)
  print_sitrep_login(x)
  print_sitrep_services(x)
  cli::cat_line("No message was sent.")
  print_sitrep_findings(x)
  invisible(x)
}

# A report's line: a mark, its label in bold, the text.
sitrep_good <- function(label, text) cli::cat_line(cli::col_green(cli::symbol$tick), " ", label, text)
sitrep_bad <- function(label, text) cli::cat_line(cli::col_red(cli::symbol$cross), " ", label, text)
sitrep_info <- function(label, text) cli::cat_line(cli::col_cyan(cli::symbol$info), " ", label, text)
sitrep_label <- function(s) cli::style_bold(formatC(s, width = -12))
# An account that did not log in is neither good nor bad until the login says so.
sitrep_mark <- function(ok) if (is.na(ok)) sitrep_info else if (ok) sitrep_good else sitrep_bad
known_fact <- function(v) length(v) == 1L && !is.na(v)

# Each line is marked by the step it stands for. SASL starts only over TLS
# with a verified certificate, so a mechanism tried means the server was
# reached and its TLS held, however the login ended.
sitrep_secured <- function(x) isTRUE(x$logged_in) || known_fact(x$sasl_mechanism)

# The account, and the server it reached.
print_sitrep_reach <- function(x) {
  failure <- if (known_fact(x$failure)) x$failure else "none"
  if (known_fact(x$jid) && nzchar(x$jid)) {
    bound <- if (known_fact(x$bound_jid)) paste0(" (this session: ", x$bound_jid, ")") else ""
    # No domain means the address itself was refused.
    sitrep_mark(if (x$logged_in) TRUE else if (known_fact(x$domain)) NA else FALSE)(
      sitrep_label("Account"), paste0(x$jid, bound))
  } else {
    sitrep_bad(sitrep_label("Account"), "not set")
  }
  if (known_fact(x$host)) {
    where <- x$host
    if (known_fact(x$address) && x$address != x$host) {
      where <- paste0(where, " [", x$address, "]")
    }
    where <- paste0(where, " port ", x$port)
    if (known_fact(x$tls_version)) {
      where <- paste0(where, ", ", x$tls_version)
    } else if (x$logged_in) {
      where <- paste0(where, ", TLS version unknown")
    } else if (sitrep_secured(x)) {
      where <- paste0(where, ", TLS, certificate verified")
    }
    sitrep_mark(sitrep_secured(x) && failure != "stream")(sitrep_label("Server"), where)
  } else if (failure == "resolve") {
    sitrep_bad(sitrep_label("Server"), paste0("none found for ", x$domain))
  } else if (failure %in% c("connect", "tls", "stream", "timeout")) {
    sitrep_bad(sitrep_label("Server"), "not reached")
  }
}

# The login's mechanism and the certificate it went over.
print_sitrep_login <- function(x) {
  if (known_fact(x$sasl_mechanism)) {
    took <- if (known_fact(x$login_time)) paste0(", logged in after ", format_seconds(x$login_time)) else ""
    sitrep_mark(x$logged_in)(sitrep_label("Login"), paste0(x$sasl_mechanism, took))
  }
  if (!known_fact(x$cert_subject)) return(invisible())
  # The name that was checked, rather than every name a shared one carries.
  others <- setdiff(x$cert_names, x$domain)
  names <- if (x$domain %in% x$cert_names) {
    paste0(" for ", x$domain, if (length(others)) paste0(" (and ", length(others), " more names)"))
  } else if (length(x$cert_names)) {
    paste0(" for ", paste(x$cert_names, collapse = ", "))
  } else {
    ""
  }
  expires <- if (known_fact(x$cert_expires)) {
    paste0(", expires ", format(x$cert_expires, "%Y-%m-%d %H:%M UTC"))
  } else {
    ""
  }
  sitrep_mark(sitrep_secured(x))(sitrep_label("Certificate"), paste0(x$cert_subject, names, expires))
}

# What the session found, and what this side has: keys, waiting messages,
# the library, the recipient.
print_sitrep_services <- function(x) {
  label <- sitrep_label
  if (x$logged_in) {
    if (known_fact(x$upload_service)) {
      size <- x$upload_max_size
      sitrep_good(label("Uploads"), paste0(x$upload_service, if (is.na(size)) ", no stated file size limit"
                                           else paste0(", files up to ", format_bytes(size))))
    } else {
      sitrep_info(label("Uploads"), "no upload service found")
    }
    if (length(x$groupchat_service)) {
      sitrep_good(label("Rooms"), paste(x$groupchat_service, collapse = ", "))
    } else {
      sitrep_info(label("Rooms"), "no chat-room service found")
    }
    if (known_fact(x$rtt)) sitrep_good(label("Round trip"), paste0(format_seconds(x$rtt), " (one XMPP ping)"))
    if (!is.null(x$inbox)) sitrep_info(label("Inbox"), inbox_words(x$inbox))
  }
  if (known_fact(x$fingerprint)) {
    sitrep_good(label("Encryption"), paste0("OMEMO fingerprint ", format_fingerprint(x$fingerprint)))
  }
  if (isTRUE(x$spooled > 0)) {
    sitrep_info(label("Waiting"), paste0(x$spooled, if (x$spooled == 1L) " message waits" else " messages wait",
                                         " for the server (parley_spool() lists them; parley_flush() sends them)"))
  }
  if (known_fact(x$libstrophe)) {
    news <- libstrophe_news(x$libstrophe)
    sitrep_info(label("Library"), paste0("libstrophe ", x$libstrophe, if (length(news)) {
      paste0("; newer versions bring ", paste(news, collapse = " and "))
    }))
  }
  if (known_fact(x$to)) sitrep_info(label("Recipient"), paste0(x$to, " (PARLEY_TO; not contacted)"))
}

print_sitrep_findings <- function(x) {
  if (nrow(x$problems)) {
    cli::cat_rule("Problems")
    for (i in seq_len(nrow(x$problems))) {
      cli::cat_line(cli::col_red(cli::symbol$cross), " ", x$problems$problem[i])
      cli::cat_line("  ", cli::symbol$arrow_right, " ", x$problems$fix[i])
    }
  }
  if (length(x$notes)) {
    cli::cat_rule("Notes")
    for (n in x$notes) sitrep_info("", n)
  }
}

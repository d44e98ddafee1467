#' Send chat messages over XMPP
#'
#' Logs the sending account into its own XMPP server, sends every text of
#' `messages` to every address in `to` as one chat message each, in order, and
#' returns as soon as the server has confirmed that it processed them all.
#'
#' After the last text Parley asks the server for an XMPP ping (XEP-0199),
#' and does so after every batch of texts: the server handles a session's
#' stanzas in order, so its reply means that it has processed every message
#' sent before it, and any error reply about a message (an unknown recipient,
#' say) has arrived by then. Each message carries a unique `id`, so that such a
#' reply names the message it concerns. Then the session is closed cleanly. On
#' a healthy server a call takes one login and a round trip.
#'
#' The connection requires TLS and verifies the server's certificate against
#' the JID's domain, with the system's trusted certificates (OpenSSL's
#' `SSL_CERT_FILE` and `SSL_CERT_DIR` environment variables apply). A server
#' that offers no TLS is never sent the password. Passwords longer than 1024
#' bytes are refused before any network: a login with one would take seconds.
#'
#' Texts are sent as given, with three exceptions: factors, numbers and
#' logicals are sent as [as.character()] writes them; ANSI colour and style
#' sequences (as in the message of a cli error) are removed; a carriage return
#' is written as a character reference, so that it survives XML's line-end
#' handling (a server that forwards it as a raw carriage return, as Prosody 0.12
#' does, turns it into a line feed for the receiver). Other characters that XML
#' cannot carry
#' (invalid UTF-8, control characters other than tab, newline and carriage
#' return) are refused with an error before anything is sent.
#'
#' @section Options:
#' * `parley.timeout`: the default `timeout`, 10 when unset.
#' * `parley.log_level`: the default `log_level`, `"warn"` when unset.
#' * The environment variables `PARLEY_JID`, `PARLEY_PASSWORD` and
#'   `PARLEY_TO` give the defaults of `jid`, `password` and `to`; set them once
#'   in `~/.Renviron`.
#'
#' @param to The recipients' addresses (JIDs), such as `"me@example.org"`; a
#'   character vector sends every text to each, in order. Defaults to the
#'   environment variable `PARLEY_TO`.
#' @param messages The texts: each element is sent as one message. An empty
#'   vector sends nothing and touches no network.
#' @param jid The sending account's JID. Defaults to the environment variable
#'   `PARLEY_JID`.
#' @param password The sending account's password. Defaults to the environment
#'   variable `PARLEY_PASSWORD`, which keeps it out of scripts.
#' @param timeout The most the whole call may take, in seconds (fractions
#'   allowed), from the server look-up to the confirmation. Running out of it
#'   before the confirmation is an error of class `parley_error_timeout`.
#' @param log_level Which of the XMPP library's log lines to show, on standard
#'   error as messages (so [suppressMessages()] hides them): `"debug"`,
#'   `"info"`, `"warn"` (or `"warning"`), `"error"`, or 0 to 3. Credentials are
#'   masked at every level. Nothing is shown for a session that went well at
#'   the default level.
#' @param server Where to connect, as `"host"` or `"host:port"`, for servers
#'   that have no SRV record; by default the server is found from the JID's
#'   domain. The certificate is still verified against the JID's domain.
#' @return A receipt, invisibly: a data frame of class `parley_receipt` with
#'   one row per recipient and text and the columns `to`, `index` (the text's
#'   position in `messages`), `id` (the id the message carried; `NA` for one
#'   never sent), `status` (`"accepted"`,
#'   `"rejected"`, `"unconfirmed"`: written, but the session ended before the
#'   server confirmed it, so it may or may not have arrived; or `"not sent"`)
#'   and `error` (the server's condition and text for a rejected message). Its
#'   attributes `domain` and `elapsed` (seconds) tell who confirmed and how
#'   fast; it prints as one line.
#'
#'   Failures are errors whose classes say what went wrong, each inheriting
#'   from `parley_error`: `parley_error_jid` (an address is malformed; nothing
#'   was attempted), `parley_error_resolve` (the server's name could not be
#'   resolved), `parley_error_connect` (refused or unreachable),
#'   `parley_error_tls` (no TLS offered, or the certificate failed),
#'   `parley_error_auth` (the login was refused), `parley_error_stream` (the
#'   server ended the session), `parley_error_timeout` (no confirmation within
#'   `timeout`) and `parley_error_rejected` (the server refused one or more
#'   messages). The condition's `receipt` field holds the receipt so far.
#' @seealso The vignette `vignette("notifications", package = "Parley")`.
#' @export
#' @examples
#' # Nothing to send: an empty receipt at once, with no network.
#' send_message("me@example.org", character(), jid = "bot@example.org",
#'              password = "unused")
#'
#' # A malformed address fails before any network.
#' tryCatch(
#'   send_message("me at example.org", "hi", jid = "bot@example.org",
#'                password = "unused"),
#'   parley_error_jid = function(e) conditionMessage(e)
#' )
#'
#' \dontrun{
#' Sys.setenv(PARLEY_JID = "bot@example.org", PARLEY_PASSWORD = "secret")
#' send_message("me@example.org", c("Model fitted", "RMSE: 0.42"))
#' receipt <- tryCatch(
#'   send_message("me@example.org", "Nightly import done", timeout = 5),
#'   parley_error = function(e) {
#'     message("Could not notify: ", conditionMessage(e))
#'     e$receipt
#'   }
#' )
#' }
send_message <- function(to = Sys.getenv("PARLEY_TO"), messages,
                         jid = Sys.getenv("PARLEY_JID"),
                         password = Sys.getenv("PARLEY_PASSWORD"),
                         timeout = getOption("parley.timeout", 10),
                         log_level = getOption("parley.log_level", "warn"),
                         server = NULL) {
  started <- Sys.time()
  call <- sys.call()
  jid <- check_jids(jid, "jid", account = TRUE, env = "PARLEY_JID")
  password <- check_password(password)
  to <- check_jids(to, "to", env = "PARLEY_TO")
  deliver(to, messages, jid, password, timeout, log_level, server, list(), started, call)
}

# The common road of send_message() and send_groupchat(), once the addresses
# are checked.
deliver <- function(to, messages, jid, password, timeout, log_level, server, extra,
                    started, call) {
  messages <- check_messages(messages)
  timeout <- check_timeout(timeout)
  log_level <- check_log_level(log_level)
  options <- c(check_server(server), extra)

  domain <- jid_parts(jid)$domain
  files <- extra$files$path
  if (!length(messages) && !length(files)) {
    return(invisible(new_receipt(to, 0L, domain = domain)))
  }
  # The budget covers the whole call, checks of a long `messages` included.
  left <- timeout - as.numeric(Sys.time() - started, units = "secs")
  res <- .Call("VOVAR__deliver", jid, password, to, messages, log_level,
               if (timeout > 0) max(left, 0.001) else 0, options, PACKAGE = "Parley")
  receipt <- new_receipt(to, length(messages) + length(files), res$id, res$status,
                         res$error, domain = res$domain,
                         elapsed = as.numeric(Sys.time() - started, units = "secs"),
                         files = if (length(files)) c(rep(NA, length(messages)), files))
  emit_log(res$log, res$log_dropped)
  if (!is.na(res$failure)) delivery_error(res, receipt, jid, timeout, call)
  if (any(receipt$status == "rejected")) rejected_error(receipt, call)
  invisible(receipt)
}

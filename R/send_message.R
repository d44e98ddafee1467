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
#' reply names the message it concerns. The stream's close goes out right
#' behind the last ping, so the session ends cleanly without waiting for the
#' server's own close: on a healthy server a call takes one login and a round
#' trip.
#'
#' With `wait = "delivered"` every chat message asks the recipient's client
#' for a delivery receipt (XEP-0184), and the call does not end at the
#' server's confirmation: it keeps the session open, up to `timeout`, until
#' each recipient's client has acknowledged each message, and returns as
#' soon as all have. Acknowledged rows get the status `"delivered"`; the
#' others stay `"accepted"`, and that is no error: the recipient may be
#' offline (the server then keeps the message, if it stores messages for
#' offline users), or use a client that sends no receipts (some send them
#' only to their contacts: see [parley_invite()]). Only a receipt from the
#' bare address a message went to counts.
#'
#' The connection requires TLS and verifies the server's certificate against
#' the JID's domain, with the system's trusted certificates (OpenSSL's
#' `SSL_CERT_FILE` and `SSL_CERT_DIR` environment variables apply). A server
#' that offers no TLS is never sent the password. Passwords longer than 1024
#' bytes are refused before any network: a login with one would take seconds.
#'
#' The server is found from the JID's domain through its SRV records, those
#' for TLS from the first byte (Direct TLS, XEP-0368: `_xmpps-client._tcp`, as
#' published for networks that let only port 443 out) and those for STARTTLS
#' (`_xmpp-client._tcp`), asked for together. They are tried by priority,
#' Direct TLS first at equal priority, and within a priority in RFC 2782's
#' weighted random order; then the domain's own addresses on port 5222. An
#' address that refuses, never answers, or accepts and then stalls or closes
#' before the login completes is given up within its share of `timeout` for
#' the next; the last gets what is left. A refusal that would be the same at
#' every address (the certificate, the password, no TLS) ends the call, and
#' nothing is tried again once logged in.
#'
#' A character vector, a bare atomic vector (numbers, logicals) or a factor is
#' one message per element, as [as.character()] writes it. Any other object (a
#' data frame, a matrix, a table, a list, a model, a `summary()`) is one message
#' holding its printed lines, as the console shows them, between lines of
#' three backticks, which chat clients show as a monospaced block (XEP-0393).
#'
#' Texts are sent as given, with two exceptions: ANSI colour and style
#' sequences (as in the message of a cli error) are removed; a carriage return
#' is written as a character reference, so that it survives XML's line-end
#' handling (a server that forwards it as a raw carriage return, as Prosody 0.12
#' does, turns it into a line feed for the receiver). Other characters that XML
#' cannot carry
#' (invalid UTF-8, control characters other than tab, newline and carriage
#' return) are refused with an error before anything is sent.
#'
#' A text longer than servers take in one message (Prosody and ejabberd end
#' the session of a client that sends a stanza over 256 KiB) goes as numbered
#' parts, `"(1/3) "`, `"(2/3) "` and so on, in order: each at most 64 KiB as
#' written (`&`, `<`, `>` and `"` count as the entities that carry them),
#' prefix included, or less where the server announced a smaller limit in an
#' earlier call of the session (XEP-0478). A part ends at a line end where
#' one is in its last quarter, else at a space, else where the size runs out,
#' never inside a character; the line end or space stays with the part, so
#' that the parts without their prefixes join into the text. Each part is a
#' row of the receipt. The option `parley.part_size` sets another size.
#'
#' @section Options:
#' * `parley.timeout`: the default `timeout`, 10 when unset.
#' * `parley.log_level`: the default `log_level`, `"warn"` when unset.
#' * `parley.print_width`: how wide an object's printed lines are, 50
#'   characters when unset.
#' * `parley.part_size`: the most bytes of text (as written, prefix included)
#'   in one message, in place of the default of 64 KiB, or of a smaller limit
#'   the server announced; `Inf` sends every text whole.
#' * `parley.spool`: the default `spool`, `FALSE` when unset.
#' * The environment variables `PARLEY_JID`, `PARLEY_PASSWORD` and
#'   `PARLEY_TO` give the defaults of `jid`, `password` and `to`; set them once
#'   in `~/.Renviron`. With `PARLEY_PASSWORD` unset, the password is looked up
#'   in the system keyring (with the keyring package installed) as
#'   `keyring::key_get("parley", username = jid)`; store it there once with
#'   `keyring::key_set("parley", username = "bot@example.org")`.
#' * [parley_sitrep()] checks these settings by logging in, sending nothing.
#'
#' @param messages The texts: each element of a character vector is sent as
#'   one message; another object is sent as one message of its printed lines,
#'   printed 50 characters wide so that a phone shows it without sideways
#'   scrolling (the option `parley.print_width` changes that). An empty vector
#'   sends nothing and touches no network.
#' @param to The recipients' addresses (JIDs), such as `"me@example.org"`; a
#'   character vector sends every text to each, in order. Defaults to the
#'   environment variable `PARLEY_TO`, which may name several, separated by
#'   commas or spaces.
#' @param jid The sending account's JID. Defaults to the environment variable
#'   `PARLEY_JID`.
#' @param password The sending account's password. Defaults to the environment
#'   variable `PARLEY_PASSWORD`, which keeps it out of scripts; when that is
#'   empty, to the system keyring's entry for service `"parley"` and the
#'   account.
#' @param timeout The most the whole call may take, in seconds (fractions
#'   allowed), from the server look-up to the confirmation. Running out of it
#'   before the confirmation is an error of class `parley_error_timeout`.
#' @param log_level Which of the XMPP library's log lines to keep: `"debug"`,
#'   `"info"`, `"warn"` (or `"warning"`), `"error"`, or 0 to 3. Credentials are
#'   masked at every level. A failure's condition holds them in its `log`
#'   field. They are shown on standard error, as messages (so
#'   [suppressMessages()] hides them), only when the caller chose a level, by
#'   this argument or the option `parley.log_level`: by default a failure
#'   prints nothing but its error.
#' @param server Where to connect, as `"host"` or `"host:port"` (STARTTLS,
#'   port 5222 by default), or `"xmpps://host:port"` for a port that speaks
#'   TLS from the first byte (Direct TLS, port 5223 by default), for servers
#'   that have no SRV record; by default the server is found from the JID's
#'   domain. The certificate is still verified against the JID's domain. A
#'   STARTTLS connection that the server closes before sending anything fails
#'   with `parley_error_stream` and a hint to try the `xmpps://` form.
#' @param connection A connection from [parley_connect()], used in place of
#'   `jid`, `password` and `server` (give either, not both): the call then
#'   costs a round trip or two instead of a login.
#' @param replace The id of an earlier message (its receipt's `id`) that this
#'   one corrects (XEP-0308): clients show the new text in place of the old.
#'   One text to one recipient; clients accept a correction only from the
#'   full address that sent the original, so send both through one
#'   `connection`.
#' @param encryption `"none"` or `"omemo"`: with `"omemo"` every message is
#'   encrypted end to end (OMEMO, as Conversations, Monal, Dino, Gajim and
#'   profanity speak it) for each of the recipient's trusted devices and the
#'   account's own other devices, so that the servers see only ciphertext;
#'   files go up encrypted, as `aesgcm://` links. A recipient with no usable
#'   device is an error of class `parley_error_encryption` before anything is
#'   sent: never plaintext by accident. The default is the option
#'   `parley.encryption` (or the connection's), else `"none"`. The keys are
#'   kept per account in `tools::R_user_dir("Parley", "data")`; see
#'   [parley_devices()] for trust.
#' @param spool `TRUE` to keep the texts for a later try when the server or
#'   the network is away (no address, no connection, the budget ran out, the
#'   stream ended before the server confirmed them): the call then warns
#'   (class `parley_warning_spooled`, with the failure in its field `error`)
#'   instead of failing, its receipt says
#'   `"spooled"` for those rows, and the next call of the account that
#'   reaches the server sends them first. See [parley_spool()]. The default
#'   is the option `parley.spool`, else `FALSE`. Refusals stay errors.
#' @param wait What the call waits for: `"server"` (the default), the
#'   server's confirmation; or `"delivered"`, then also, up to `timeout`,
#'   each recipient's client's receipt (rows `"delivered"`, or `"accepted"`
#'   when none came in time).
#' @return A receipt, invisibly: a data frame of class `parley_receipt` with
#'   one row per recipient and message and the columns `to`, `index` (the
#'   text's position in `messages`), `part` (which part of its text the
#'   message is: 1 for a text sent whole), `id` (the id the message carried; `NA` for one
#'   never sent), `status` (`"accepted"`, `"delivered"`: accepted, and
#'   acknowledged by the recipient's client, with `wait = "delivered"`;
#'   `"rejected"`, `"unconfirmed"`: written, but the session ended before the
#'   server confirmed it, so it may or may not have arrived; or `"not sent"`)
#'   and `error` (the server's condition and text for a rejected message). Its
#'   attributes `domain` and `elapsed` (seconds) tell who confirmed and how
#'   fast, and `wait` what the call waited for; it prints as one line, which
#'   with `wait = "delivered"` says how many were delivered.
#'
#'   Failures are errors whose classes say what went wrong, each inheriting
#'   from `parley_error`: `parley_error_argument` (a bad argument or a missing
#'   setting; nothing was attempted; its field `argument` names it), with the
#'   subclass `parley_error_jid` for a malformed address, `parley_error_resolve` (the server's name could not be
#'   resolved), `parley_error_connect` (refused or unreachable, or
#'   no address got through the login),
#'   `parley_error_tls` (no TLS offered, or the certificate failed),
#'   `parley_error_auth` (the login was refused), `parley_error_stream` (the
#'   server ended the session; when it did so in answer to a text, such as
#'   one larger than the server takes (`policy-violation`), that text's row is
#'   `"rejected"` with the server's condition, and the condition's fields
#'   `index` and `bytes` name it and its size as sent),
#'   `parley_error_timeout` (no confirmation within `timeout`) and
#'   `parley_error_rejected` (the server refused one or more messages). The
#'   condition's `receipt` field holds the receipt so far (an empty one when
#'   nothing was tried), `log` the session's log lines, `detail` a fixed word
#'   for the case (such as `"certificate"` or `"reset_before_stream"`) and
#'   `tried` each address that failed, in order.
#' @seealso The vignette `vignette("notifications", package = "Parley")`.
#' @export
#' @examples
#' # Nothing to send: an empty receipt at once, with no network.
#' send_message(character(), to = "me@example.org", jid = "bot@example.org",
#'              password = "unused")
#'
#' # A malformed address fails before any network.
#' tryCatch(
#'   send_message("hi", to = "me at example.org", jid = "bot@example.org",
#'                password = "unused"),
#'   parley_error_argument = function(e) conditionMessage(e)
#' )
#'
#' \dontrun{
#' # With PARLEY_JID, PARLEY_PASSWORD and PARLEY_TO set in ~/.Renviron:
#' send_message(c("Model fitted", "RMSE: 0.42"))
#' send_message(summary(lm(mpg ~ wt, mtcars)))  # one message, monospaced
#' # Wait up to 30 s for the phone to acknowledge it:
#' send_message("Backup finished", wait = "delivered", timeout = 30)
#' receipt <- tryCatch(
#'   send_message("Nightly import done", timeout = 5),
#'   parley_error = function(e) {
#'     message("Could not notify: ", conditionMessage(e))
#'     e$receipt
#'   }
#' )
#' }
send_message <- function(messages, to = Sys.getenv("PARLEY_TO"),
                         jid = Sys.getenv("PARLEY_JID"),
                         password = Sys.getenv("PARLEY_PASSWORD"),
                         timeout = getOption("parley.timeout", 10),
                         log_level = getOption("parley.log_level", "warn"),
                         server = NULL, connection = NULL, replace = NULL,
                         wait = c("server", "delivered"),
                         encryption = default_encryption(),
                         spool = getOption("parley.spool", FALSE)) {
  started <- Sys.time()
  call <- call("send_message")
  texts <- if (missing(messages)) missing_messages(call) else as_texts(messages, call)
  to <- check_recipients(to, call = call)
  wait <- check_wait(wait, call)
  settings <- check_settings(jid, password, timeout, log_level, server,
                             log_level_chosen(missing(log_level)), call, connection,
                             !missing(jid) || !missing(password) || !missing(server))
  if (missing(encryption) && !is.null(connection$encryption)) encryption <- connection$encryption
  encryption <- check_encryption(encryption, call)
  extra <- c(list(wait = wait), encryption_options(encryption, call))
  if (!is.null(replace)) extra$replace <- check_replace(replace, texts, to, call)
  check_spool(spool, call)
  deliver(to, texts, settings, extra, started, call,
          spool = spool && is.null(replace), encryption = encryption)
}

# "server" or "delivered"; the default is the first.
check_wait <- function(wait, call = NULL) {
  if (is.character(wait) && length(wait) == 1L && !is.na(wait)) wait <- tolower(wait)
  chosen_word(wait, c("server", "delivered")) %||% tryCatch(
    rlang::arg_match(wait, c("server", "delivered"), error_arg = "wait", error_call = call),
    error = function(e) abort_argument(rlang::cnd_header(e), "wait", call = call)
  )
}

# A correction replaces one message, sent to one recipient, with one text.
check_replace <- function(replace, texts, to, call) {
  replace <- check_string(replace, "replace", call)
  if (length(texts) != 1L || length(to) != 1L) {
    abort_argument(c(fmt("{.arg replace} corrects one message: give one text and one recipient"),
                     x = fmt("There are {length(texts)} text{?s} and {length(to)} recipient{?s}.")),
                   "replace", call = call)
  }
  replace
}

# Clients replace one message with one: a text in parts cannot correct it.
too_long_to_replace <- function(call) {
  most <- format(part_bytes, big.mark = ",")
  abort_argument(c(fmt("{.arg replace} corrects one message, and this text goes in parts"),
                   i = fmt("A correction takes at most {most} bytes of text.")),
                 "replace", call = call)
}

missing_messages <- function(call) {
  abort_argument(c(fmt("{.arg messages} is missing"),
                   i = "Give the text to send first, as in send_message(\"Job done\")."),
                 "messages", call = call)
}

check_recipients <- function(to, name = "to", call = NULL) {
  check_jids(to, name, env = "PARLEY_TO", call = call)
}

# The common road of every sender, once its arguments are checked. The call
# named in a condition is only the function's: its arguments hold the password.
deliver <- function(to, texts, settings, extra, started, call, spool = FALSE,
                    encryption = "none") {
  domain <- jid_parts(settings$jid)$domain
  # The receipt names the user's files, not their encrypted copies.
  files <- if (is.null(extra$files$source)) extra$files$path else extra$files$source
  if (!length(texts) && !length(files)) {
    return(invisible(new_receipt(to, 0L, domain = domain)))
  }
  # Texts too long for a server go as numbered parts, one row each.
  split <- split_texts(texts, part_size(domain, to, !is.null(extra$omemo_dir), call))
  if (!is.null(extra$replace) && length(split$texts) > length(texts)) too_long_to_replace(call)
  n_texts <- length(texts)
  texts <- split$texts
  options <- c(settings$server, extra)
  timeout <- settings$timeout
  # The budget covers the whole call, checks of a long `messages` included.
  left <- timeout - as.numeric(Sys.time() - started, units = "secs")
  budget <- if (timeout > 0) max(left, 0.001) else 0
  con <- settings$connection
  # What waited for the server goes first; a server still away fails this
  # call too, without a second wait.
  away <- NULL
  if (timeout > 0 && length(spool_files(spool_dir(settings$jid)))) {
    flushed <- flush_spool(settings, started, budget / 2, call)
    away <- attr(flushed, "failure")
    if (!is.null(away) && !spoolable(away)) away <- NULL
    left <- timeout - as.numeric(Sys.time() - started, units = "secs")
    budget <- if (timeout > 0) max(left, 0.001) else 0
  }
  # Still away: the call only checks its texts (a budget of 0 tries nothing)
  # and fails as the flush did.
  if (!is.null(away)) budget <- 0
  res <- tryCatch(
    if (is.null(con)) {
      native_deliver(settings$jid, settings$password, to, texts, settings$level, budget,
                     options)
    } else {
      native_link_deliver(con$link, to, texts, settings$level, budget, options)
    },
    # The routine's own checks: a text or name that XML cannot carry. The
    # error names the argument.
    `std::invalid_argument` = function(e) {
      abort_argument(conditionMessage(e), e$argument, call = call)
    }
  )
  learn_limit(domain, res$max_bytes)
  if (!is.null(away) && identical(res$detail, "no_time")) {
    res <- utils::modifyList(away, list(id = res$id, status = res$status, error = res$error,
                                        notices = character()))
  }
  receipt <- new_receipt(to, length(texts) + length(files), res$id, res$status,
                         res$error, domain = res$domain,
                         elapsed = as.numeric(Sys.time() - started, units = "secs"),
                         files = if (length(files)) c(rep(NA, length(texts)), files),
                         wait = if (is.null(extra$wait)) "server" else extra$wait,
                         index = c(split$index, n_texts + seq_along(files)),
                         part = c(split$part, rep(1L, length(files))))
  if (!is.null(con)) note_use(con, receipt)
  emit_notices(res)
  log <- session_log(res)
  if (settings$log_chosen) emit_log(log)
  if (spool && spoolable(res)) {
    user_files <- extra$files
    if (!is.null(user_files$source)) user_files$path <- user_files$source
    room <- if (!is.null(extra$nick)) extra[c("nick", "room_password")]
    # Each message waits as it went: a part as its part, by its place in `texts`.
    by_message <- receipt
    by_message$index <- rep_len(seq_len(length(texts) + length(files)), nrow(receipt))
    receipt$status <- spool_rows(by_message, texts, settings$jid, res, encryption, started,
                                 call, files = user_files, room = room)$status
    if (any(receipt$status == "spooled")) {
      why <- tryCatch(delivery_error(res, receipt, settings$jid, timeout, log, call),
                      parley_error = function(e) e)
      n <- sum(receipt$status == "spooled")
      rlang::warn(c(sprintf("%d %s for the server: %s with the next call that reaches it",
                            n, if (n == 1L) "message waits" else "messages wait",
                            if (n == 1L) "it goes" else "they go"),
                    x = rlang::cnd_header(why),
                    i = "parley_spool() lists what waits; parley_flush() sends it now."),
                  class = c("parley_warning_spooled", "parley_warning"),
                  receipt = receipt, error = why)
      return(invisible(receipt))
    }
  }
  if (!is.na(res$failure)) delivery_error(res, receipt, settings$jid, timeout, log, call)
  if (any(receipt$status == "rejected")) rejected_error(receipt, log, call)
  invisible(receipt)
}

# A session's log lines, and how many did not fit.
session_log <- function(res) {
  log <- res$log
  if (res$log_dropped > 0) log <- c(log, sprintf("(%d more lines not shown)", res$log_dropped))
  log
}

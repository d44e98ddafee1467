#' Become a contact of the recipient
#'
#' Logs in and makes the sending account and `to` contacts of each other,
#' as far as the sending side can: it sends available presence (so that the
#' server hands over the subscription requests that wait for the account),
#' approves a request from `to` (where none waits, the approval is kept for
#' when one comes, on servers that keep such pre-approvals, RFC 6121 3.4),
#' and asks `to` for a subscription to its presence, with `nick` as the name
#' to show (XEP-0172). Then it leaves. No message is sent.
#'
#' Run it once, when setting up: many clients treat messages from strangers
#' differently. Conversations, for one, sends delivery receipts (which
#' `send_message(wait = "delivered")` waits for) only to contacts, and some
#' clients hide messages from senders outside the roster. The request stays
#' pending on the server until `to` accepts it in their client, which then
#' usually shows it as a request to add the account; to make both sides
#' contacts, `to` also adds the account, or accepts and asks back, and a
#' second call then approves that request.
#'
#' The presence it sends has a negative priority: while it lasts, messages to
#' the account's bare address are not routed to it, nor are messages the
#' server stored for it handed over.
#'
#' @inheritParams send_message
#' @param to The address to become a contact of (one JID). Defaults to the
#'   environment variable `PARLEY_TO`.
#' @param nick The name `to` sees in the request; by default the local part
#'   of `jid` (`"bot"` for `"bot@example.org"`).
#' @param timeout The most the call may take, in seconds.
#' @return Invisibly, a list of class `parley_invite` with `to`, `nick`,
#'   `subscription` (the roster's state of `to` before the call: `"none"`,
#'   `"to"` (the account sees the presence of `to`), `"from"` (`to` sees the
#'   account's), `"both"`, or `NA` when `to` was not in the roster),
#'   `approved` (a request from `to` was waiting and was approved), `asked`
#'   (a subscription was requested; not when the account already had one),
#'   `domain` and `elapsed` (seconds). It prints as one line. The failures
#'   are those of [send_message()]; an error that the server of `to` sends
#'   back about the request is an error of class `parley_error_rejected`
#'   with the server's `condition`.
#' @seealso [send_message()]; the vignette's set-up section,
#'   `vignette("notifications", package = "Parley")`.
#' @export
#' @examples
#' # A malformed address fails before any network.
#' tryCatch(
#'   parley_invite("me at example.org", jid = "bot@example.org", password = "unused"),
#'   parley_error_argument = function(e) conditionMessage(e)
#' )
#'
#' \dontrun{
#' # With PARLEY_JID, PARLEY_PASSWORD and PARLEY_TO set in ~/.Renviron:
#' parley_invite(nick = "Build bot")
#' }
parley_invite <- function(to = Sys.getenv("PARLEY_TO"), nick = NULL,
                          jid = Sys.getenv("PARLEY_JID"),
                          password = Sys.getenv("PARLEY_PASSWORD"),
                          timeout = getOption("parley.timeout", 10),
                          log_level = getOption("parley.log_level", "warn"),
                          server = NULL) {
  started <- Sys.time()
  call <- call("parley_invite")
  to <- check_jids(to, "to", single = TRUE, env = "PARLEY_TO", call = call)
  settings <- check_settings(jid, password, timeout, log_level, server,
                             log_level_chosen(missing(log_level)), call)
  nick <- if (is.null(nick)) jid_parts(settings$jid)$local else check_string(nick, "nick", call)
  if (identical(tolower(sub("/.*$", "", to)), tolower(sub("/.*$", "", settings$jid)))) {
    abort_argument(fmt("{.arg to} must be another account than {.arg jid}"), "to", call = call)
  }
  res <- tryCatch(
    native_deliver(settings$jid, settings$password, to, character(), settings$level,
                   settings$timeout, c(settings$server, list(invite = nick))),
    `std::invalid_argument` = function(e) {
      why <- conditionMessage(e)
      abort_argument(why, sub("^([[:alnum:]_]+).*$", "\\1", why), call = call)
    }
  )
  log <- session_log(res)
  if (settings$log_chosen) emit_log(log)
  if (!is.na(res$failure)) {
    delivery_error(res, new_receipt(character(), 0L, domain = res$domain), settings$jid,
                   settings$timeout, log, call)
  }
  i <- res$invite
  if (nzchar(i$condition)) {
    abort_parley("rejected", c(
      fmt("The server of {to} refused the subscription request ({i$condition})"),
      x = if (nzchar(i$text)) paste0("It said: ", i$text)
    ), condition = i$condition, text = i$text, log = log, call = call)
  }
  out <- structure(list(
    to = to, nick = nick,
    subscription = if (nzchar(i$subscription)) i$subscription else NA_character_,
    approved = i$approved, asked = i$asked, domain = res$domain,
    elapsed = as.numeric(Sys.time() - started, units = "secs")
  ), class = "parley_invite")
  invisible(out)
}

#' @export
format.parley_invite <- function(x, ...) {
  done <- c(
    if (x$approved) paste0("approved the request of ", x$to),
    if (x$asked) {
      paste0("asked ", x$to, " for a subscription as \"", x$nick, "\" (pending until accepted)")
    } else {
      paste0(x$to, " already shares its presence")
    }
  )
  paste0("Invitation: ", paste(done, collapse = "; "), ", in ",
         formatC(x$elapsed, format = "f", digits = 2), " s")
}

#' @export
print.parley_invite <- function(x, ...) {
  cat(format(x), "\n", sep = "")
  invisible(x)
}

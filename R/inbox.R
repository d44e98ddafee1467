#' Read what was sent to the account while it was away
#'
#' Logs in, sends available presence (priority 0) so that the server hands
#' over the messages it stored for the account (XEP-0160), pings it (the
#' answer comes once all of them are here), and leaves. Everything the store
#' held is consumed: messages with a body are returned, the rest (delivery
#' receipts, read markers, chat states, OMEMO key exchanges) is dropped; so
#' is every error, room message, carbon copy and forwarded message. A second
#' call finds nothing, unless something came meanwhile.
#'
#' A bot that only sends still gets such messages (replies, receipts,
#' markers), and without a client to take them its server's store fills up;
#' [parley_sitrep()] tells how many wait, where the server can tell.
#'
#' @inheritParams send_message
#' @param n The most messages to return: the last `n` (0 to 1000).
#' @param encryption `"none"` or `"omemo"`: with `"omemo"`, encrypted
#'   messages are decrypted with the account's keys (those of
#'   [send_message()]).
#' @return A data frame, oldest first, with the columns `time` (`POSIXct`,
#'   UTC: when the server stored the message, `NA` where it did not say),
#'   `from` (the sender's address, as the server stamped it), `text` (at most
#'   16 KiB, without control characters other than tab and line feed; `NA`
#'   for an encrypted message that could not be decrypted), `encrypted` and
#'   `problem` (`NA`, or why an encrypted message could not be read, one word:
#'   `encryption_off` when called with `encryption = "none"`, else for
#'   instance `not_for_this_device`, `untrusted`, `no_session` or `bad_mac`).
#'   Its attribute `dropped` counts the messages without a body. Failures are
#'   the errors of [send_message()].
#' @seealso [parley_ask()] to wait for an answer.
#' @export
#' @examples
#' \dontrun{
#' parley_inbox()
#' }
parley_inbox <- function(n = 20, jid = Sys.getenv("PARLEY_JID"),
                         password = Sys.getenv("PARLEY_PASSWORD"),
                         timeout = getOption("parley.timeout", 10),
                         log_level = getOption("parley.log_level", "warn"),
                         server = NULL, encryption = default_encryption()) {
  call <- call("parley_inbox")
  if (!is.numeric(n) || length(n) != 1L || is.na(n) || n < 0 || n > 1000 || n != round(n)) {
    abort_argument(fmt("{.arg n} must be a whole number from 0 to 1000"), "n", call = call)
  }
  settings <- check_settings(jid, password, timeout, log_level, server,
                             log_level_chosen(missing(log_level)), call)
  encryption <- check_encryption(encryption, call)
  listening <- c(list(mode = "inbox", keep = as.double(n)), encryption_options(encryption, call))
  h <- run_listen(settings, listening, "parley_inbox", call)$res$heard
  unread <- nzchar(h$problem)
  text <- h$text
  text[unread] <- NA_character_
  problem <- h$problem
  problem[!unread] <- NA_character_
  out <- data.frame(
    time = xmpp_time(h$stamp),
    from = h$from,
    text = text,
    encrypted = h$encrypted,
    problem = problem,
    stringsAsFactors = FALSE
  )
  attr(out, "dropped") <- h$counts$noise
  out
}

# XEP-0082 date-times ("2027-01-03T04:06:40.123Z", or with an offset) as UTC.
xmpp_time <- function(stamp) {
  m <- regmatches(stamp, regexec(
    "^([0-9]{4}-[0-9]{2}-[0-9]{2})T([0-9]{2}:[0-9]{2}:[0-9]{2})(\\.[0-9]+)?(Z|([+-])([0-9]{2}):([0-9]{2}))$",
    stamp))
  out <- rep(NA_real_, length(stamp))
  for (i in seq_along(m)) {
    p <- m[[i]]
    if (!length(p)) next
    t <- as.numeric(as.POSIXct(paste(p[2], p[3]), tz = "UTC", format = "%Y-%m-%d %H:%M:%S"))
    if (nzchar(p[4])) t <- t + as.numeric(p[4])
    if (p[5] != "Z") {
      offset <- (as.numeric(p[7]) * 60 + as.numeric(p[8])) * 60
      t <- if (p[6] == "+") t - offset else t + offset
    }
    out[i] <- t
  }
  as.POSIXct(out, origin = "1970-01-01", tz = "UTC")
}

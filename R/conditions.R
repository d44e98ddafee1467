# Every failure is an rlang error of class c("parley_error_<kind>", ...,
# "parley_error"), with the receipt so far (empty when nothing was tried).
# `kind` may name subclasses first, as c("room_password", "room") or
# c("jid", "argument").

abort_parley <- function(kind, message, ..., receipt = NULL, call = NULL,
                         parent = NULL) {
  if (is.null(receipt)) receipt <- new_receipt(character(), 0L)
  rlang::abort(message, class = c(paste0("parley_error_", kind), "parley_error"),
               receipt = receipt, ..., call = call, parent = parent)
}

# A bad argument or a missing setting: what is wrong, then what to do.
abort_argument <- function(message, argument, ..., kind = NULL, call = NULL,
                           parent = NULL) {
  abort_parley(c(kind, "argument"), message, argument = argument, ..., call = call,
               parent = parent)
}

# cli's inline markup, with values interpolated from the caller's frame (a
# value's own braces are never read as markup).
fmt <- function(..., .envir = parent.frame()) {
  cli::format_inline(..., .envir = .envir)
}

# A room's refusal, by its condition: c("room_<why>", "room").
room_kind <- function(condition) {
  why <- switch(condition,
    "item-not-found" = , "gone" = , "remote-server-not-found" = "not_found",
    "registration-required" = , "forbidden" = , "not-allowed" = ,
    "service-unavailable" = "not_allowed",
    "not-authorized" = "password",
    NULL
  )
  c(if (!is.null(why)) paste0("room_", why), "room")
}

upload_kind <- function(condition) {
  c(paste0("upload_", switch(condition,
    "no-upload-service" = "unavailable", "file-too-large" = "too_large",
    "slot-refused" = , "not-https" = "refused", "failed")), "upload")
}

# The error for a delivery that did not go through: what happened in plain
# words, then the server's condition and text, then what to do.
delivery_error <- function(res, receipt, jid, timeout, log, call) {
  domain <- res$domain
  cond <- res$condition
  text <- res$text
  said <- if (nzchar(text)) c(x = paste0("The server said: ", text))
  tail_of <- function(...) {
    parts <- c(...)
    parts[nzchar(parts)]
  }
  message <- switch(res$failure,
    resolve = c(fmt("Could not find the XMPP server of {domain}"),
                x = res$what,
                i = fmt("Check the domain of {.arg jid}, or give the server as {.arg server}.")),
    connect = c(fmt("Could not connect to the XMPP server of {domain}"),
                x = text,
                i = "Is the server up, and may this network reach it?"),
    tls = c(fmt("The secure connection to {res$host} failed: {res$what}"),
            x = if (length(tail_of(cond, text))) paste(tail_of(cond, text), collapse = ": "),
            i = if (nzchar(cond)) "The certificate is checked against the JID's domain; SSL_CERT_FILE and SSL_CERT_DIR choose the trusted authorities."),
    auth = c(if (identical(cond, "not-authorized")) {
               fmt("{domain} refused the password of {jid} ({cond})")
             } else if (nzchar(cond)) {
               fmt("{domain} refused the login of {jid} ({cond})")
             } else {
               fmt("{domain} refused the login of {jid}: {res$what}")
             },
             said,
             i = if (identical(cond, "not-authorized"))
               "Check PARLEY_PASSWORD (in ~/.Renviron) or the keyring entry \"parley\" for this account."),
    stream = c(fmt("{domain} ended the session: {res$what}"),
               x = if (length(tail_of(cond, text))) paste(tail_of(cond, text), collapse = ": ")),
    timeout = c(fmt("No confirmation from {domain} within {format(timeout)} s: {res$what}"),
                i = fmt("Give the call more time with {.arg timeout}, or check the server.")),
    upload = c(fmt("Upload to {domain} failed: {text}")),
    room = c(fmt("{res$what} ({cond})"), x = if (nzchar(text)) text,
             i = if (identical(cond, "not-authorized"))
               fmt("Does the room need a password ({.arg room_password})?")),
    c(fmt("Sending failed: {res$what}"))
  )
  sent <- sum(receipt$status == "accepted")
  if (nrow(receipt) && sent) {
    message <- c(message, i = paste0(sent, " of ", nrow(receipt),
                                     " messages were accepted before."))
  }
  message <- message[nzchar(message)]
  kind <- switch(res$failure,
    room = room_kind(cond), upload = upload_kind(cond), res$failure)
  abort_parley(kind, message, receipt = receipt, condition = cond, text = text,
               host = res$host, log = log, call = call)
}

rejected_error <- function(receipt, log, call) {
  bad <- receipt[receipt$status == "rejected", , drop = FALSE]
  why <- unique(paste0(bad$to, " (", bad$error, ")"))
  abort_parley("rejected", c(
    paste0(nrow(bad), " of ", nrow(receipt), " messages were rejected"),
    x = paste0(paste(utils::head(why, 5L), collapse = ", "),
               if (length(why) > 5L) paste0(" and ", length(why) - 5L, " more") else "")
  ), receipt = receipt, log = log, call = call)
}

# The library's log lines, on standard error; suppressMessages() hides them.
emit_log <- function(lines) {
  if (!length(lines)) return(invisible())
  cond <- structure(
    list(message = paste0(paste(lines, collapse = "\n"), "\n"), call = NULL),
    class = c("parley_log", "message", "condition")
  )
  message(cond)
}

# A notification that could not be sent. It never costs the caller's value or
# error: where warnings are errors (options(warn = 2)) it becomes a message.
warn_not_sent <- function(error) {
  headline <- strsplit(conditionMessage(error), "\n", fixed = TRUE)[[1]][1]
  tryCatch(
    rlang::warn(paste0("The notification was not sent: ", headline),
                class = "parley_warning", error = error, parent = error),
    error = function(e) {
      message("The notification was not sent: ", headline)
    }
  )
  invisible()
}

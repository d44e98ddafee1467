# Every failure is an R error of class c("parley_error_<kind>", "parley_error",
# "error", "condition"), with the receipt so far where there is one; `kind`
# may name a subclass first, as c("room_password", "room").

abort_parley <- function(kind, message, ..., receipt = NULL, call = NULL) {
  cond <- structure(
    c(list(message = message, call = call, receipt = receipt), list(...)),
    class = c(paste0("parley_error_", kind), "parley_error", "error", "condition")
  )
  stop(cond)
}

# A room's refusal, by its condition: c("parley_error_room_<why>", "parley_error_room", ...).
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

# The error for a delivery that did not go through, in plain words.
delivery_error <- function(res, receipt, jid, timeout, call) {
  domain <- res$domain
  detail <- function(...) {
    parts <- c(...)
    paste(parts[nzchar(parts)], collapse = ": ")
  }
  server_words <- function() {
    if (nzchar(res$condition) && nzchar(res$text)) {
      paste0(res$condition, " (", res$text, ")")
    } else {
      paste0(res$condition, res$text)
    }
  }
  message <- switch(res$failure,
    resolve = paste0("Could not find the XMPP server of ", domain, ": ", res$what),
    connect = paste0("Could not connect to the XMPP server of ", domain, ": ", res$text),
    tls = paste0("Secure connection to ", res$host, " failed: ",
                 detail(res$what, res$condition, res$text)),
    auth = paste0(domain, " refused the login of ", jid, ": ",
                  if (nzchar(server_words())) server_words() else res$what,
                  if (identical(res$condition, "not-authorized"))
                    ". Is the password right?" else ""),
    stream = paste0(domain, " ended the session: ",
                    detail(if (res$what != "the server ended the stream") res$what,
                           res$condition, res$text)),
    timeout = paste0("No confirmation from ", domain, " within ",
                     format(timeout), " s: ", res$what),
    upload = paste0("Upload to ", domain, " failed: ", res$text),
    room = paste0(res$what, ": ", server_words(),
                  if (identical(res$condition, "not-authorized"))
                    ". Does the room need a password (`room_password`)?" else ""),
    paste0("Sending failed: ", res$what)
  )
  sent <- sum(receipt$status == "accepted")
  if (nrow(receipt) && sent) {
    message <- paste0(message, " (", sent, " of ", nrow(receipt),
                      " messages were accepted before)")
  }
  kind <- switch(res$failure,
    room = room_kind(res$condition),
    upload = c(paste0("upload_", switch(res$condition,
      "no-upload-service" = "unavailable", "file-too-large" = "too_large",
      "slot-refused" = , "not-https" = "refused", "failed")), "upload"),
    res$failure
  )
  abort_parley(kind, message, receipt = receipt, condition = res$condition,
               text = res$text, host = res$host, call = call)
}

rejected_error <- function(receipt, call) {
  bad <- receipt[receipt$status == "rejected", , drop = FALSE]
  why <- unique(paste0(bad$to, " (", bad$error, ")"))
  abort_parley("rejected", paste0(
    nrow(bad), " of ", nrow(receipt), " messages were rejected: ",
    paste(utils::head(why, 5L), collapse = ", "),
    if (length(why) > 5L) paste0(" and ", length(why) - 5L, " more") else ""
  ), receipt = receipt, call = call)
}

# The library's log lines, on standard error; suppressMessages() hides them.
emit_log <- function(lines, dropped = 0) {
  if (dropped > 0) lines <- c(lines, sprintf("(%d more lines not shown)", dropped))
  if (!length(lines)) return(invisible())
  cond <- structure(
    list(message = paste0(paste(lines, collapse = "\n"), "\n"), call = NULL),
    class = c("parley_log", "message", "condition")
  )
  message(cond)
}

# Every failure is an rlang error of class c("parley_error_<kind>", ...,
# "parley_error"), with the receipt so far (empty when nothing was tried).
# `kind` may name subclasses first, as c("room_password", "room") or
# c("jid", "argument").

abort_parley <- function(kind, message, ..., receipt = NULL, call = NULL,
                         parent = NULL) {
  if (is.null(receipt)) receipt <- new_receipt(character(), 0L)
  rlang::abort(message, class = c(paste0("parley_error_", kind), "parley_error"),
               receipt = receipt, ..., call = call, parent = parent,
               trace = rlang::trace_back(bottom = entry_frame()))
}

# The frame of the package's function that the caller called: the backtrace
# ends there, so that it shows the caller's frames and none of the package's
# helpers (under Rscript rlang prints every frame it has). Base functions that
# the package calls (tryCatch(), do.call(), lapply()) are passed over on the
# way; the caller's code that the package runs (a wrapper's expression) ends
# the walk.
entry_frame <- function() {
  ns <- topenv(environment(entry_frame))
  parents <- sys.parents()
  frame <- sys.parent()
  entry <- frame
  while (frame > 0L) {
    home <- topenv(environment(sys.function(frame)))
    if (identical(home, ns)) {
      entry <- frame
    } else if (!identical(home, baseenv()) && !identical(home, .BaseNamespaceEnv)) {
      break
    }
    frame <- parents[[frame]]
  }
  sys.frame(entry)
}

# What to do about a key store that could not be used, by what went wrong.
key_store_hint <- function(what) {
  if (grepl("in use by another process", what, fixed = TRUE)) {
    "Another R process is using the account's keys: try again when it is done, or give the call more time."
  } else if (grepl("could not be saved", what, fixed = TRUE)) {
    "Make room on the key directory's disk (or make it writable); the keys there are as before the call."
  } else if (grepl("symbolic link|not a regular file", what)) {
    "Move that file away: Parley then makes the account a new device."
  } else {
    "Check that the key directory is yours and writable, or set R_USER_DATA_DIR to one that is."
  }
}

# A bad argument or a missing setting: what is wrong, then what to do.
abort_argument <- function(message, argument, ..., kind = NULL, call = NULL,
                           parent = NULL) {
  abort_parley(c(kind, "argument"), message, argument = argument, ..., call = call,
               parent = parent)
}

# cli's inline markup, with values interpolated from the caller's frame (a
# value's own braces are never read as markup). Interrupts wait until it is
# done: cli keeps its open spans in two lists of a session-wide app that it
# updates one after the other, and a Ctrl-C between the two leaves them out of
# step, so that a later call fails with "NA/NaN argument". A Ctrl-C meanwhile
# is taken as soon as the text is made.
fmt <- function(..., .envir = parent.frame()) {
  suspendInterrupts(cli::format_inline(..., .envir = .envir))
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

# What the delivery routine's failures become: per failure, the condition's
# classes (some depend on the server's condition) and its message, from `f`:
# the routine's report with jid and timeout added.
delivery_failures <- list(
  resolve = list(
    kind = "resolve",
    message = function(f) c(fmt("Could not find the XMPP server of {f$domain}"),
      x = f$what,
      i = fmt("Check the domain of {.arg jid}, or give the server as {.arg server}."))),
  connect = list(
    kind = "connect",
    message = function(f) c(
      if (identical(f$detail, "targets_failed")) {
        fmt("Could not log in at any XMPP server of {f$domain}")
      } else {
        fmt("Could not connect to the XMPP server of {f$domain}")
      },
      x = f$text,
      i = "Is the server up, and may this network reach it?")),
  tls = list(
    kind = "tls",
    message = function(f) c(fmt("The secure connection to {f$host} failed: {f$what}"),
      x = said_words(f),
      i = if (identical(f$detail, "not_tls")) starttls_hint(f$endpoint),
      i = if (nzchar(f$condition)) "The certificate is checked against the JID's domain; SSL_CERT_FILE and SSL_CERT_DIR choose the trusted authorities.")),
  auth = list(
    kind = "auth",
    message = function(f) c(
      if (identical(f$condition, "not-authorized")) {
        fmt("{f$domain} refused the password of {f$jid} ({f$condition})")
      } else if (nzchar(f$condition)) {
        fmt("{f$domain} refused the login of {f$jid} ({f$condition})")
      } else {
        fmt("{f$domain} refused the login of {f$jid}: {f$what}")
      },
      x = if (nzchar(f$text)) paste0("The server said: ", f$text),
      i = if (identical(f$condition, "not-authorized"))
        "Check PARLEY_PASSWORD (in ~/.Renviron) or the keyring entry \"parley\" for this account.",
      i = if (identical(f$detail, "channel_binding_required"))
        paste0("Parley uses libstrophe ", libstrophe_version(), ": install Parley against ",
               "libstrophe 0.13.0 or newer, or ask the server's admin to allow SCRAM ",
               "without channel binding."))),
  stream = list(
    kind = "stream",
    message = function(f) c(fmt("{f$domain} ended the session: {f$what}"), x = said_words(f),
      i = if (identical(f$detail, "reset_before_stream")) direct_tls_hint(f$endpoint),
      i = if (identical(f$condition, "conflict")) session_limit_hint(),
      i = if (!is.null(f$refused_index)) {
        paste0("It answered text ", f$refused_index, " to ", f$refused_to, ", of ",
               format(f$refused_bytes, big.mark = ",", scientific = FALSE),
               " bytes as sent", if (identical(f$condition, "policy-violation"))
                 ": more than the server takes in one message")
      })),
  timeout = list(
    kind = "timeout",
    message = function(f) c(
      fmt("No confirmation from {f$domain} within {format(f$timeout)} s: {f$what}"),
      i = paste0("Give the call more time with `", f$budget_arg %||% "timeout",
                 "`, or check the server."))),
  encryption = list(
    kind = "encryption",
    message = function(f) c(
      if (identical(f$detail, "key_store")) {
        fmt("Nothing was sent: the encryption keys of {f$jid} could not be used")
      } else {
        fmt("Nothing was sent: the messages to {f$host} could not be encrypted")
      },
      x = f$what,
      i = switch(f$detail,
        no_devices = "They need a client with OMEMO (Conversations, Monal, Dino, Gajim, ...) that was online once; or send with encryption = \"none\".",
        device_list_hidden = fmt("If they use OMEMO, make the bot their contact: parley_invite({.str {f$host}})."),
        unusable_devices = if (grepl("(forbidden", f$what, fixed = TRUE))
          fmt("Their keys are shown to contacts only: make the bot their contact, parley_invite({.str {f$host}})."),
        no_trusted_device = fmt("See parley_devices({.str {f$host}}), and trust a device with parley_trust()."),
        key_store = key_store_hint(f$what),
        NULL))),
  upload = list(
    kind = upload_kind,
    message = function(f) fmt("Upload to {f$domain} failed: {f$text}")),
  room = list(
    kind = room_kind,
    message = function(f) c(fmt("{f$what} ({f$condition})"),
      x = if (nzchar(f$text)) f$text,
      i = if (identical(f$condition, "not-authorized"))
        fmt("Does the room need a password ({.arg room_password})?")))
)

# A newer login of the account replaced this session.
session_limit_hint <- function() {
  paste("Another login of the account replaced this session: servers keep only so many",
        "sessions of one account (ejabberd 10 by default, its max_user_sessions). Use an",
        "account per job, or fewer at once.")
}

# A STARTTLS connection closed before the server's first byte: what such a
# port may want instead.
direct_tls_hint <- function(endpoint) {
  fmt("The port may expect TLS from the first byte (Direct TLS): try {.code server = \"xmpps://{endpoint}\"}.")
}

# A Direct TLS connection that the server answered in something else (its
# XML): what such a port may want instead.
starttls_hint <- function(endpoint) {
  fmt("The port may expect STARTTLS (TLS after the stream opens): try {.code server = \"{endpoint}\"}.")
}

# The addresses tried before the one a failure is about, as one line.
tried_before <- function(f) {
  before <- utils::head(f$tried, -1L)
  if (length(before)) paste0("Tried before: ", paste(before, collapse = "; "))
}

# The server's (or OpenSSL's) condition and text, as one line.
said_words <- function(f) {
  words <- c(f$condition, f$text)
  words <- words[nzchar(words)]
  if (length(words)) paste(words, collapse = ": ")
}

# The error for a delivery that did not go through: what happened in plain
# words, then the server's condition and text, then what to do.
delivery_error <- function(res, receipt, jid, timeout, log, call, budget_arg = "timeout") {
  row <- delivery_failures[[res$failure]]
  if (is.null(row)) {
    rlang::abort(paste0("the delivery routine reported an unknown failure: ", res$failure),
                 .internal = TRUE)
  }
  f <- c(res, list(jid = jid, timeout = timeout, budget_arg = budget_arg))
  refused <- res$refused_row
  if (length(refused) == 1L && !is.na(refused) && refused <= nrow(receipt)) {
    f$refused_index <- receipt$index[refused]
    f$refused_to <- receipt$to[refused]
  }
  message <- row$message(f)
  # A connect failure's text already names every address.
  if (res$failure != "connect") message <- c(message, i = tried_before(f))
  sent <- n_accepted(receipt)
  if (nrow(receipt) && sent) {
    message <- c(message, i = paste0(sent, " of ", nrow(receipt),
                                     " messages were accepted before."))
  }
  if (identical(res$failure, "timeout")) message <- c(message, pace_notes(receipt))
  message <- message[nzchar(message)]
  kind <- if (is.function(row$kind)) row$kind(res$condition) else row$kind
  # The text a stream error answered: its index and size, for handlers.
  index <- if (is.null(f$refused_index)) NA_integer_ else f$refused_index
  bytes <- if (is.null(f$refused_index)) NA_real_ else res$refused_bytes
  abort_parley(kind, message, receipt = receipt, condition = res$condition,
               text = res$text, host = res$host, detail = res$detail, tried = res$tried,
               index = index, bytes = bytes, log = log, call = call)
}

# A budget that ran out while the server took texts: which it refused (an
# offline store that is full), and how long the rest would take at its pace
# (servers throttle what a client sends).
pace_notes <- function(receipt) {
  bad <- receipt[receipt$status == "rejected", , drop = FALSE]
  notes <- character()
  if (nrow(bad)) {
    why <- unique(paste0(bad$to, " (", bad$error, ")"))
    notes <- c(x = paste0(nrow(bad), " were rejected: ", paste(utils::head(why, 3L), collapse = ", ")))
  }
  sent <- n_accepted(receipt) + nrow(bad)
  left <- sum(receipt$status %in% c("unconfirmed", "not sent"))
  elapsed <- attr(receipt, "elapsed")
  if (left == 0 || length(elapsed) != 1L || !is.finite(elapsed) || elapsed <= 0) return(notes)
  throttle <- paste("Servers throttle clients (Debian's Prosody 10 kB/s, ejabberd 3 kB/s):",
                    "give `timeout` more, or send fewer, longer texts.")
  pace <- if (sent > 0) {
    paste0("The server took ", sent, " in ", format(round(elapsed, 1), nsmall = 1),
           " s; at that pace the other ", left, " need about ",
           format(ceiling(elapsed * left / sent)), " s more.")
  } else {
    # It confirms texts in batches of up to 256.
    paste0("The server confirmed none of ", left, " in ", format(round(elapsed, 1), nsmall = 1),
           " s.")
  }
  c(notes, i = paste(pace, throttle))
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
# The error is its `error` and `parent` field, but its text is said once: the
# headline, then the error's hints. (rlang would print a parent again, under
# "Caused by".)
warn_not_sent <- function(error) {
  text <- not_sent_text(error)
  cnd <- structure(
    class = c("parley_warning", "warning", "condition"),
    list(message = text, call = NULL, error = error, parent = error)
  )
  tryCatch(warning(cnd), error = function(e) message(text))
  invisible()
}

# "The notification was not sent: <headline>", then the error's bullets as
# rlang formats them (its own causes left out).
not_sent_text <- function(error) {
  text <- if (inherits(error, "rlang_error")) {
    rlang::cnd_message(error, inherit = FALSE)
  } else {
    conditionMessage(error)
  }
  lines <- strsplit(text, "\n", fixed = TRUE)[[1]]
  paste(c(paste0("The notification was not sent: ", lines[1]), lines[-1]), collapse = "\n")
}

# What the progress handler and the log appender share: one connection, opened
# on first use, and sends that never raise.

# A sender to `to` with the account arguments `args` (checked already). Its
# send() returns the receipt, or the error when the send failed; a failure is
# a parley_warning, only the first of a run of failures (a wrong password
# would otherwise warn at every update). `on_open` runs after each login.
kept_sender <- function(to, args, on_open = function() NULL) {
  con <- NULL
  failing <- FALSE
  connect_args <- args[intersect(names(args), names(formals(parley_connect)))]
  send_args <- args[intersect(names(args), c("timeout", "log_level"))]
  open <- function() {
    if (is.null(con) || is.null(native_link_facts(con$link))) {
      con <<- do.call(parley_connect, connect_args)
      on_open()
    }
    con
  }
  send <- function(text, recipients = to, replace = NULL) {
    tryCatch({
      receipt <- do.call(send_message, c(list(text, to = recipients, connection = open(),
                                              replace = replace), send_args))
      failing <<- FALSE
      receipt
    }, error = function(e) {
      if (!failing) warn_not_sent(e)
      failing <<- TRUE
      e
    })
  }
  close <- function() {
    if (!is.null(con)) tryCatch(parley_disconnect(con), error = function(e) NULL)
    con <<- NULL
    invisible()
  }
  list(send = send, close = close, reset = function() failing <<- FALSE,
       failing = function() failing)
}

# The id a send gave its message, where it was handed over (a failed call's
# receipt may still hold one), or NULL.
handed_over_id <- function(res) {
  receipt <- if (inherits(res, "parley_receipt")) res else res$receipt
  if (!inherits(receipt, "parley_receipt")) return(NULL)
  ok <- receipt$status %in% c("accepted", "unconfirmed") & !is.na(receipt$id)
  if (any(ok)) receipt$id[ok][1] else NULL
}

# Nothing of a failed send arrived, so sending its text again repeats nothing.
nothing_handed_over <- function(res) {
  !inherits(res, "parley_receipt") && is.null(handed_over_id(res)) &&
    !any(res$receipt$status %in% "rejected")
}

check_seconds <- function(x, name, call) {
  if (!is.numeric(x) || length(x) != 1L || is.na(x) || x < 0 || !is.finite(x)) {
    abort_argument(fmt("{.arg {name}} must be a single number of seconds, 0 or more"),
                   name, call = call)
  }
  as.double(x)
}

# An estimate, as rough as it is: "40 s", "14 min", "2 h 10 min", "3 d 4 h".
rough_duration <- function(seconds) {
  if (seconds < 60) return(paste(max(1, round(seconds)), "s"))
  if (seconds < 3600) return(paste(min(59, round(seconds / 60)), "min"))
  if (seconds < 86400) {
    minutes <- round(seconds / 60)
    h <- minutes %/% 60
    m <- minutes %% 60
    return(if (m) paste(h, "h", m, "min") else paste(h, "h"))
  }
  hours <- round(seconds / 3600)
  d <- hours %/% 24
  h <- hours %% 24
  if (h) paste(d, "d", h, "h") else paste(d, "d")
}

# The call that made an appender or a handler, for printing, with the
# password left out.
shown_call <- function(call) {
  if (!is.null(call$password)) call$password <- "<hidden>"
  paste(deparse(call, width.cutoff = 500L), collapse = " ")
}

#' Send log lines as chat messages
#'
#' An appender for the logger package: the lines that logger passes on (those
#' at or above the logger's threshold, formatted by its layout) are sent as
#' chat messages through one connection ([parley_connect()], opened with the
#' first message and kept), at most one message every `batch` seconds.
#'
#' A line that comes after `batch` quiet seconds (no message sent) is sent at
#' once. The lines that come within `batch` seconds after a message wait, and
#' go together in one message when the window is over: through the event loop
#' of the later package where one runs (an interactive session idle at the
#' console, or a Shiny or plumber app), otherwise with the next log line
#' after the window or when R ends, whichever comes first. In a script
#' (Rscript, cron) no event loop runs: a warning followed by an hour of quiet
#' work arrives at once, but a line that came within `batch` seconds of it
#' waits for the next log line or for the script's end. Nothing is lost when
#' a script ends with lines waiting, nor when the appender is replaced and
#' garbage-collected. Lines that grow beyond about 32 kB are sent at once, so
#' that no message is too big for the server.
#'
#' Logging must not stop the job: a send that fails is a warning of class
#' `parley_warning` (the first of a run of failures only), and the logging
#' call returns as usual. A batch of which nothing was sent is kept and tried
#' again with the next batch (lines beyond about 32 kB are dropped then, and
#' the next message says how many). A send holds the job for a round trip,
#' and for at most `timeout` seconds when the server cannot be reached.
#'
#' @param to The recipients' addresses; by default the environment variable
#'   `PARLEY_TO`.
#' @param batch The least number of seconds between two messages: the
#'   lines that come sooner are joined and sent when it is over; 0 sends
#'   every log call's lines at once.
#' @param ... The account, passed to [parley_connect()] and [send_message()]:
#'   `jid`, `password`, `timeout`, `log_level`, `server`. They and `to` are
#'   checked when the appender is made.
#' @return An appender: a function of the log lines, for
#'   [logger::log_appender()].
#' @seealso [handler_parley()] for progress bars; the vignette
#'   `vignette("notifications", package = "Parley")`.
#' @export
#' @examples
#' # Making the appender checks the settings and sends nothing.
#' appender <- appender_parley(to = "me@example.org", batch = 30,
#'                             jid = "bot@example.org", password = "unused")
#' is.function(appender)
#'
#' @examplesIf requireNamespace("logger", quietly = TRUE)
#' # A server that cannot be reached costs a warning, and logging goes on.
#' logger::log_appender(appender_parley(to = "me@example.org", batch = 0,
#'                                      jid = "bot@example.invalid",
#'                                      password = "unused", timeout = 1),
#'                      namespace = "example")
#' withCallingHandlers(
#'   logger::log_warn("disk almost full", namespace = "example"),
#'   parley_warning = function(w) {
#'     message(conditionMessage(w))
#'     invokeRestart("muffleWarning")
#'   }
#' )
#'
#' \dontrun{
#' # With PARLEY_JID, PARLEY_PASSWORD and PARLEY_TO set in ~/.Renviron:
#' library(logger)
#' log_threshold(WARN)
#' log_appender(appender_parley(batch = 60))
#' log_warn("{n_missing} rows without a date")   # sent at once
#' log_warn("{n_late} rows late")                  # within the minute: waits
#' }
appender_parley <- function(to = Sys.getenv("PARLEY_TO"), batch = 10, ...) {
  call <- call("appender_parley")
  to <- check_recipients(to, call = call)
  batch <- check_seconds(batch, "batch", call)
  args <- check_account_args(list(...), call)
  batcher <- log_batcher(to, batch, args)
  structure(function(lines) batcher$add(lines), generator = shown_call(match.call()))
}

# Larger batches are sent at once: servers limit a stanza's size (often to
# 64 kB or 256 kB), and XML escaping grows a text.
max_batch_bytes <- 32000

# Collects lines into batches and sends each through one kept connection.
# Its state is an environment whose finalizer (also at R's end) sends what is
# pending; so does one made after each login, which runs before the new
# connection's own finalizer closes it (R runs the newest first).
log_batcher <- function(to, batch, args) {
  st <- new.env(parent = emptyenv())
  st$pending <- character()
  # When the last message went (or was tried): the window runs from there.
  st$sent_at <- -Inf
  st$batch_id <- 0
  st$scheduled <- -1
  st$dropped <- 0
  st$busy <- FALSE
  st$guards <- list()

  final <- function(e) {
    flush_batch(st, sender)
    sender$close()
  }
  guard <- function() {
    g <- new.env(parent = emptyenv())
    reg.finalizer(g, final, onexit = TRUE)
    st$guards <- c(st$guards, list(g))
  }
  sender <- kept_sender(to, args, on_open = guard)

  reg.finalizer(st, final, onexit = TRUE)
  list(add = function(lines) add_to_batch(st, sender, batch, lines),
       flush = function() flush_batch(st, sender))
}

now_seconds <- function() as.numeric(Sys.time())

add_to_batch <- function(st, sender, batch, lines) {
  lines <- sendable_text(as.character(lines))
  if (!length(lines)) return(invisible())
  bytes <- sum(nchar(c(st$pending, lines), type = "bytes")) + length(st$pending) + length(lines)
  if (length(st$pending) && bytes > max_batch_bytes && !sender$failing()) {
    flush_batch(st, sender)
  }
  st$pending <- c(st$pending, lines)
  trim_batch(st)
  # After a quiet window the lines go at once, with any still waiting.
  if (now_seconds() - st$sent_at >= batch) flush_batch(st, sender)
  if (length(st$pending)) schedule_batch(st, sender, batch)
  invisible()
}

# Oldest lines go first when a kept batch grows too big.
trim_batch <- function(st) {
  keep <- rev(cumsum(rev(nchar(st$pending, type = "bytes") + 1))) <= max_batch_bytes
  keep[length(keep)] <- TRUE
  st$dropped <- st$dropped + sum(!keep)
  st$pending <- st$pending[keep]
}

flush_batch <- function(st, sender) {
  # A line logged while a batch is being sent (by a handler of the send's own
  # messages or warnings) waits for the next batch.
  if (st$busy || !length(st$pending)) return(invisible())
  st$busy <- TRUE
  on.exit(st$busy <- FALSE)
  lines <- st$pending
  dropped <- st$dropped
  st$pending <- character()
  st$dropped <- 0
  st$batch_id <- st$batch_id + 1
  st$sent_at <- now_seconds()
  note <- if (dropped) sprintf("(%d earlier log lines could not be sent)", dropped)
  res <- sender$send(paste(c(note, lines), collapse = "\n"))
  if (!inherits(res, "parley_receipt") && nothing_handed_over(res)) {
    # Tried again with the next batch, no sooner than a batch from now.
    st$pending <- c(lines, st$pending)
    st$dropped <- st$dropped + dropped
    st$sent_at <- now_seconds()
    trim_batch(st)
  }
  invisible()
}

# The window's end, where an event loop runs; once a window.
schedule_batch <- function(st, sender, batch) {
  if (batch <= 0 || identical(st$scheduled, st$batch_id)) return()
  if (!requireNamespace("later", quietly = TRUE)) return()
  id <- st$batch_id
  st$scheduled <- id
  later::later(function() if (identical(st$batch_id, id)) flush_batch(st, sender),
               delay = max(0, st$sent_at + batch - now_seconds()))
}

#' Send a message when a computation finishes or fails
#'
#' Evaluates `expr` in the calling frame and returns its value (visibly when
#' the expression's value is visible). When it finishes, one message says so
#' with the time it took ("model fit finished in 3 min 12 s"); when it fails,
#' the message gives the time and the error's message (colour codes removed),
#' and the original error is then raised again unchanged, with its class and
#' call. An interrupt (Ctrl-C) is not reported.
#'
#' A notification that cannot be sent never costs the computation's value or
#' its error: it becomes a warning of class `parley_warning`, whose `error`
#' field holds the `parley_error` (or other error) that stopped it.
#'
#' @param expr The computation.
#' @param to The recipients; by default the environment variable `PARLEY_TO`.
#' @param label What to call the computation in the message; by default the
#'   expression itself, shortened.
#' @param ... Passed to [send_message()]: `jid`, `password`, `timeout`,
#'   `log_level`, `server`.
#' @return The value of `expr`.
#' @export
#' @examples
#' # Without an account the notification fails, as a warning; the value
#' # still comes back.
#' withCallingHandlers(
#'   x <- notify_when_done(sum(1:10), to = "me@example.org",
#'                         jid = "bot@example.invalid", password = "unused",
#'                         timeout = 0),
#'   parley_warning = function(w) {
#'     message("Not notified: ", conditionMessage(w))
#'     invokeRestart("muffleWarning")
#'   }
#' )
#' x
#'
#' \dontrun{
#' # With PARLEY_JID, PARLEY_PASSWORD and PARLEY_TO set in ~/.Renviron:
#' fit <- notify_when_done(lm(mpg ~ ., mtcars), label = "model fit")
#' }
notify_when_done <- function(expr, to = Sys.getenv("PARLEY_TO"), label = NULL, ...) {
  if (is.null(label)) label <- expression_label(substitute(expr))
  label <- check_string(label, "label")
  started <- Sys.time()
  took <- function() {
    human_duration(as.numeric(Sys.time() - started, units = "secs"))
  }
  notify <- function(text) {
    tryCatch(
      send_message(to, text, ...),
      error = function(e) warning(parley_warning(e))
    )
    invisible()
  }
  result <- withCallingHandlers(
    withVisible(expr),
    error = function(e) {
      notify(paste0(label, " failed after ", took(), ": ",
                    strip_ansi(conditionMessage(e))))
    }
  )
  notify(paste0(label, " finished in ", took()))
  if (result$visible) result$value else invisible(result$value)
}

parley_warning <- function(error) {
  structure(
    list(message = paste0("The notification was not sent: ", conditionMessage(error)),
         call = NULL, error = error),
    class = c("parley_warning", "warning", "condition")
  )
}

expression_label <- function(expr) {
  text <- paste(trimws(deparse(expr, width.cutoff = 200L)), collapse = " ")
  text <- gsub("[[:space:]]+", " ", text)
  if (nchar(text) > 50L) text <- paste0(substr(text, 1L, 47L), "...")
  text
}

# "0.4 s", "12 s", "3 min 12 s", "2 h 5 min", "1 d 3 h".
human_duration <- function(seconds) {
  if (seconds < 10) return(paste(format(round(seconds, 1), nsmall = 1), "s"))
  s <- round(seconds)
  units <- c(d = 86400, h = 3600, min = 60, s = 1)
  parts <- integer()
  for (u in names(units)) {
    parts[u] <- s %/% units[[u]]
    s <- s %% units[[u]]
  }
  first <- which(parts > 0)[1]
  shown <- parts[first:min(first + 1L, length(parts))]
  shown <- shown[shown > 0 | seq_along(shown) == 1L]
  paste(paste(shown, names(shown)), collapse = " ")
}

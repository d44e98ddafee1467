#' A progress bar that updates in place, as a chat message
#'
#' A handler for the progressr package: a computation that reports progress
#' with [progressr::progressor()] tells it, in one chat message that is
#' corrected as the work goes on (XEP-0308 message correction; most chat
#' clients, phones included, show the new text in place of the old). The
#' first update sends the message, for instance "Fitting models: 12% (6 of
#' 50), 2 min elapsed, about 14 min left". Later updates correct it, at most
#' once every `interval` seconds, and the end always does: "Fitting models:
#' done in 16 min 3 s", or "Fitting models: stopped at 12% (6 of 50) after 2
#' min" when the computation ended early (an error, an interrupt).
#'
#' The text before the colon is the progression's latest message (the
#' progressor's `message`, or the one given to an update), or "Progress" when
#' there is none.
#'
#' The connection ([parley_connect()]) opens with the first update and
#' closes at the end, so that every correction comes from the full address
#' that sent the message, as clients require. A send that fails never stops
#' the computation: it becomes a warning of class `parley_warning` (the first
#' of a run of failures only), and the next update due tries again. A send
#' holds the computation for a round trip, and for at most `timeout` seconds
#' when the server cannot be reached.
#'
#' progressr reports nothing in a non-interactive session (Rscript, cron)
#' unless asked: use `with_progress(..., enable = TRUE)`, or set
#' `options(progressr.enable = TRUE)` (or the environment variable
#' `R_PROGRESSR_ENABLE=true`).
#'
#' @param to The recipients' addresses; by default the environment variable
#'   `PARLEY_TO`. Each gets a message of its own, corrected in place.
#' @param interval The least number of seconds between two sends; the first
#'   update and the end are always sent.
#' @param ... The account, passed to [parley_connect()] and [send_message()]:
#'   `jid`, `password`, `timeout`, `log_level`, `server`. They and `to` are
#'   checked when the handler is made.
#' @return A progression handler, for [progressr::with_progress()] or
#'   [progressr::handlers()].
#' @seealso [appender_parley()] for log lines; the vignette
#'   `vignette("notifications", package = "Parley")`.
#' @export
#' @examplesIf requireNamespace("progressr", quietly = TRUE)
#' # Making the handler checks the settings and sends nothing.
#' h <- handler_parley(to = "me@example.org", interval = 60,
#'                     jid = "bot@example.org", password = "unused")
#' class(h)
#'
#' # A server that cannot be reached costs a warning, never the result.
#' h <- handler_parley(to = "me@example.org", jid = "bot@example.invalid",
#'                     password = "unused", timeout = 1)
#' withCallingHandlers(
#'   progressr::with_progress({
#'     p <- progressr::progressor(3)
#'     for (i in 1:3) p("Counting")
#'     "finished"
#'   }, handlers = h, enable = TRUE),
#'   parley_warning = function(w) {
#'     message(conditionMessage(w))
#'     invokeRestart("muffleWarning")
#'   }
#' )
#'
#' \dontrun{
#' # With PARLEY_JID, PARLEY_PASSWORD and PARLEY_TO set in ~/.Renviron:
#' library(progressr)
#' handlers(handler_parley(interval = 60))
#' with_progress(enable = TRUE, {
#'   p <- progressor(50, message = "Fitting models")
#'   fits <- lapply(1:50, function(i) {
#'     fit <- slow_fit(i)
#'     p()
#'     fit
#'   })
#' })
#' }
handler_parley <- function(to = Sys.getenv("PARLEY_TO"), interval = 30, ...) {
  call <- call("handler_parley")
  rlang::check_installed("progressr", "for handler_parley()")
  to <- check_recipients(to, call = call)
  interval <- check_seconds(interval, "interval", call)
  args <- check_account_args(list(...), call)
  reporter <- progress_reporter(to, interval, kept_sender(to, args))
  # progressr's own throttle stays off: `interval` is this handler's.
  progressr::make_progression_handler("parley", reporter, enable = TRUE, interval = 0,
                                      target = "gui")
}

# The reporter behind handler_parley(): progressr calls its functions with
# its configuration and state. It keeps its own count of the steps, from the
# updates proper: progressr's count at the end also holds the updates it
# makes up while finishing.
progress_reporter <- function(to, interval, sender) {
  started <- NULL
  ids <- list()
  last_try <- -Inf
  step <- 0
  steps <- 0
  label <- "Progress"
  finished <- TRUE

  now <- function() as.numeric(Sys.time())
  elapsed <- function() now() - started

  # The first message to each recipient, or a correction of it.
  say <- function(text) {
    last_try <<- now()
    for (who in to) {
      res <- sender$send(text, who, replace = ids[[who]])
      if (is.null(ids[[who]])) ids[[who]] <<- handed_over_id(res)
    }
  }

  running_text <- function() {
    took <- elapsed()
    if (steps <= 0) return(paste0(label, ": ", human_duration(took), " elapsed"))
    left <- if (step > 0 && step < steps) {
      paste0(", about ", rough_duration(took / step * (steps - step)), " left")
    }
    paste0(label, ": ", floor(100 * step / steps), "% (", step, " of ", steps, "), ",
           human_duration(took), " elapsed", left)
  }

  final_text <- function() {
    took <- human_duration(elapsed())
    if (step >= steps) return(paste0(label, ": done in ", took))
    paste0(label, ": stopped at ", floor(100 * step / steps), "% (", step, " of ", steps,
           ") after ", took)
  }

  note_message <- function(message) {
    message <- trimws(paste(message, collapse = " "))
    if (length(message) && !is.na(message) && nzchar(message)) {
      label <<- sendable_text(message)
    }
  }

  list(
    reset = function(...) {
      # A run that never finished leaves nothing open.
      if (!finished) sender$close()
      finished <<- TRUE
      started <<- NULL
    },
    initiate = function(config, state, progression, ...) {
      started <<- now()
      ids <<- list()
      last_try <<- -Inf
      step <<- 0
      steps <<- config$max_steps
      label <<- "Progress"
      note_message(state$message)
      finished <<- FALSE
      sender$reset()
    },
    update = function(config, state, progression, ...) {
      if (finished || is.null(started) || !identical(progression$type, "update")) return()
      step <<- state$step
      note_message(state$message)
      # The end is sent by finish, which comes next.
      if (isTRUE(config$auto_finish) && steps > 0 && step >= steps) return()
      if (now() - last_try < interval) return()
      say(running_text())
    },
    finish = function(config, state, progression, ...) {
      if (finished || is.null(started)) return()
      finished <<- TRUE
      note_message(state$message)
      say(final_text())
      sender$close()
    }
  )
}

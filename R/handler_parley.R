#' A progress bar that updates in place, as a chat message
#'
#' A handler for the progressr package: a computation that reports progress
#' with [progressr::progressor()] tells it, in one chat message that is
#' corrected as the work goes on (XEP-0308 message correction; most chat
#' clients, phones included, show the new text in place of the old). The
#' first update after a second of work sends the message, for instance
#' "Fitting models: 12% (6 of 50), 2 min elapsed, about 14 min left". Later
#' updates correct it, at most once every `interval` seconds, and the end
#' always does: "Fitting models: done in 16 min 3 s", or "Fitting models:
#' stopped at 12% (6 of 50) after 2 min: cannot open file 'x.csv'" when the
#' computation ended early, with the error's message where R tells it (see
#' below); an interrupt has none.
#'
#' No correction follows its message sooner than a second after it (web
#' clients drop one that comes too soon, and keep the old text): a job done
#' within the first second sends one message, its end, and the end of a job
#' that sent its first message less than a second ago waits for the rest of
#' that second.
#'
#' progressr does not tell a handler what stopped a computation. The handler
#' finds the error's message when nothing catches the error (a script that
#' fails, an error at the console), provided the handler was made outside any
#' condition handler (at the top level, as usual); and when the error comes
#' from [stop()] with a message or from R itself, also where a handler
#' further out catches it ([try()], [tryCatch()]). A condition object that is
#' caught (as from `rlang::abort()` inside `tryCatch()`) leaves no trace, and
#' the text ends at the time.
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
#' @param interval The least number of seconds between two sends, a second
#'   at least; the end is always sent.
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
  watch_uncaught_errors()
  reporter <- progress_reporter(to, interval, kept_sender(to, args))
  # progressr's own throttle stays off: `interval` is this handler's.
  progressr::make_progression_handler("parley", reporter, enable = TRUE, interval = 0,
                                      target = "gui")
}

# Web clients (Converse among them) drop a correction that comes within
# moments of the message it corrects, and keep the outdated text.
min_correction_gap <- 1

# progressr tells a handler that a run ended early, never why. An error that
# nothing catches reaches the global calling handlers, where its message is
# kept for the handler to read; the message of one caught further out is in
# R's error buffer when R wrote it there (stop() with a message, R's own).
uncaught <- new.env(parent = emptyenv())
uncaught$count <- 0
uncaught$message <- NA_character_

note_uncaught_error <- function(e) {
  # The message only: the condition may hold a whole backtrace.
  uncaught$message <- tryCatch(conditionMessage(e), error = function(err) NA_character_)
  uncaught$count <- uncaught$count + 1
}

watch_uncaught_errors <- function() {
  registered <- globalCallingHandlers()
  if (any(vapply(registered, identical, logical(1), note_uncaught_error))) return(invisible())
  # R refuses while handlers are on the stack, and catching that refusal would
  # put one there: only where no frame can have set any.
  if (handlers_on_stack()) return(invisible())
  globalCallingHandlers(error = note_uncaught_error)
  invisible()
}

# handlers_on_stack() is notify_on_error()'s (R/notify_on_error.R).

# The message in R's error buffer, when it is a bare message rather than
# what R printed for an uncaught error.
error_buffer <- function() {
  text <- geterrmessage()
  printed <- c(gettext("Error in ", domain = "R"), gettext("Error: ", domain = "R"))
  if (any(startsWith(text, printed)) && endsWith(text, "\n")) return(NA_character_)
  text
}

# The reporter behind handler_parley(): progressr calls its functions with
# its configuration and state. It keeps its own count of the steps, from the
# updates proper: progressr's count at the end also holds the updates it
# makes up while finishing. A run's state is in `st`.
progress_reporter <- function(to, interval, sender) {
  st <- new.env(parent = emptyenv())
  st$to <- to
  st$interval <- interval
  st$sender <- sender
  st$started <- NULL
  st$finished <- TRUE
  list(
    reset = function(...) {
      # A run that never finished leaves nothing open.
      if (!st$finished) sender$close()
      st$finished <- TRUE
      st$started <- NULL
    },
    initiate = function(config, state, progression, ...) progress_initiate(st, config, state),
    update = function(config, state, progression, ...) {
      progress_update(st, config, state, progression)
    },
    interrupt = function(...) {
      st$interrupted <- TRUE
    },
    finish = function(config, state, progression, ...) progress_finish(st, state)
  )
}

progress_initiate <- function(st, config, state) {
  st$started <- now_seconds()
  st$ids <- list()
  st$last_sent <- -Inf
  st$step <- 0
  st$steps <- config$max_steps
  st$label <- "Progress"
  progress_label(st, state$message)
  st$finished <- FALSE
  # What an error would change, as it stood at the last step.
  st$seen_uncaught <- uncaught$count
  # Emptied, so that a run failing as the one before did is told too.
  if (nzchar(geterrmessage())) tryCatch(stop(""), error = function(e) NULL)
  st$seen_buffer <- error_buffer()
  st$interrupted <- FALSE
  st$sender$reset()
}

progress_update <- function(st, config, state, progression) {
  if (st$finished || is.null(st$started) || !identical(progression$type, "update")) return()
  st$step <- state$step
  progress_label(st, state$message)
  st$seen_buffer <- error_buffer()
  note_progress(progress_running_text(st))
  # The end is sent by finish, which comes next.
  if (isTRUE(config$auto_finish) && st$steps > 0 && st$step >= st$steps) return()
  # A job done within the first second sends its end only.
  if (now_seconds() - st$started < min_correction_gap) return()
  if (now_seconds() - st$last_sent < max(st$interval, min_correction_gap)) return()
  progress_say(st, progress_running_text(st))
}

progress_finish <- function(st, state) {
  if (st$finished || is.null(st$started)) return()
  st$finished <- TRUE
  progress_label(st, state$message)
  text <- progress_final_text(st)
  wait <- st$last_sent + min_correction_gap - now_seconds()
  if (length(st$ids) && wait > 0) Sys.sleep(wait)
  progress_say(st, text)
  st$sender$close()
}

# The first message to each recipient, or a correction of it.
progress_say <- function(st, text) {
  for (who in st$to) {
    res <- st$sender$send(text, who, replace = st$ids[[who]])
    if (is.null(st$ids[[who]])) st$ids[[who]] <- handed_over_id(res)
  }
  # From when the server had it: that is what the gap is about.
  st$last_sent <- now_seconds()
  st$seen_buffer <- error_buffer()
}

progress_label <- function(st, message) {
  message <- trimws(paste(message, collapse = " "))
  if (length(message) && !is.na(message) && nzchar(message)) {
    st$label <- sendable_text(message)
  }
}

progress_running_text <- function(st) {
  took <- now_seconds() - st$started
  step <- st$step
  steps <- st$steps
  if (steps <= 0) return(paste0(st$label, ": ", human_duration(took), " elapsed"))
  left <- if (step > 0 && step < steps) {
    paste0(", about ", rough_duration(took / step * (steps - step)), " left")
  }
  paste0(st$label, ": ", floor(100 * step / steps), "% (", step, " of ", steps, "), ",
         human_duration(took), " elapsed", left)
}

progress_final_text <- function(st) {
  took <- human_duration(now_seconds() - st$started)
  if (st$step >= st$steps) return(paste0(st$label, ": done in ", took))
  why <- progress_failure(st)
  paste0(st$label, ": stopped at ", floor(100 * st$step / st$steps), "% (", st$step, " of ",
         st$steps, ") after ", took, if (!is.na(why)) paste0(": ", why))
}

# The message of the error that ended the run, or NA (an interrupt, an
# error that left no trace).
progress_failure <- function(st) {
  if (st$interrupted) return(NA_character_)
  why <- if (uncaught$count > st$seen_uncaught) {
    uncaught$message
  } else if (!identical(error_buffer(), st$seen_buffer)) {
    error_buffer()
  } else {
    NA_character_
  }
  if (is.na(why) || !nzchar(trimws(why))) return(NA_character_)
  sendable_text(why)
}

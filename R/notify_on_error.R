#' Send a message when a script fails
#'
#' Call it once near the top of a script. From then on an error that nothing
#' catches sends "<label> failed: <message>", and R then does what it does
#' without it: R run by Rscript (a cron job, say) stops with exit status 1,
#' and no later line runs; an interactive session returns to the prompt.
#' Errors caught by [tryCatch()] or [try()] send nothing. A notification that
#' cannot be sent does not hide the original error: R still reports it, and a
#' message on standard error says why nothing was sent.
#'
#' The settings are checked at once, so a missing `PARLEY_TO` fails the script
#' at its start. Calling it again replaces the settings.
#'
#' @param label What to call the script in the message; by default the
#'   script's file name (from Rscript's `--file=`), else "R".
#' @inheritParams notify_when_done
#' @return `NULL`, invisibly.
#' @seealso [notify_when_done()] for one computation.
#' @export
#' @examples
#' \dontrun{
#' # At the top of nightly.R, with PARLEY_JID, PARLEY_PASSWORD and PARLEY_TO
#' # set in ~/.Renviron:
#' Parley::notify_on_error()
#' }
notify_on_error <- function(label = NULL, to = Sys.getenv("PARLEY_TO"), ...) {
  call <- call("notify_on_error")
  if (is.null(label)) label <- script_name()
  label <- check_string(label, "label", call)
  on_error$send <- notifier(to, list(...), call)
  on_error$label <- label
  if (!isTRUE(on_error$installed)) install_error_handler()
  invisible()
}

on_error <- new.env(parent = emptyenv())

# A global calling handler sees only the errors that no tryCatch() above it
# took, before R reports them. It cannot be set with handlers on the stack (in
# a test, or inside a function called under withCallingHandlers()); there the
# error option serves, after R has reported the error.
install_error_handler <- function() {
  if (!handlers_on_stack()) {
    globalCallingHandlers(error = function(e) on_uncaught(conditionMessage(e)))
  } else {
    options(error = function() {
      on_uncaught(error_message_text(geterrmessage()))
      if (!interactive()) quit(save = "no", status = 1L, runLast = FALSE)
    })
  }
  on_error$installed <- TRUE
}

# Handlers are set by withCallingHandlers() and by tryCatch() (in its
# doTryCatch()); a tryCatch() around globalCallingHandlers() would be one.
handlers_on_stack <- function() {
  setters <- list(base::withCallingHandlers, base::tryCatch)
  for (i in seq_len(sys.nframe())) {
    f <- sys.function(i)
    if (any(vapply(setters, identical, logical(1), f))) return(TRUE)
  }
  FALSE
}

on_uncaught <- function(message) {
  if (is.null(on_error$send)) return(invisible())
  # A failed notification must not replace the error R is about to report.
  tryCatch(
    withCallingHandlers(
      on_error$send(paste0(on_error$label, " failed: ", message)),
      warning = function(w) {
        message(conditionMessage(w))
        invokeRestart("muffleWarning")
      }
    ),
    error = function(e) message("The notification was not sent: ", conditionMessage(e))
  )
  invisible()
}

# "Error in f(x) : what" or "Error: what", as geterrmessage() has it.
error_message_text <- function(text) {
  text <- sub("\n$", "", text)
  sub("^Error( in [^\n]*? :( \n |\n)?|:) *", "", text)
}

script_name <- function() {
  file <- grep("^--file=", commandArgs(), value = TRUE)
  if (length(file)) basename(sub("^--file=", "", file[1L])) else "R"
}

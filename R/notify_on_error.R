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
#' An error that a [notify_when_done()] reports is not sent again: one failure,
#' one message, from the innermost wrapper.
#'
#' In an R Markdown document or a knitr one (a setup chunk, say), it watches
#' that document's render only: an error in a chunk that stops the render sends
#' `"<label> failed: <message>"` when the render ends, also when the script that
#' renders it catches the failure (`try(rmarkdown::render(...))`). Errors that
#' the document shows (`error = TRUE`) do not count. Nothing is left set once
#' the render has ended, and the rendering script's own errors are not the
#' document's: to report those, call `notify_on_error()` in that script too.
#'
#' @param label What to call the script in the message; by default the
#'   script's file name (from Rscript's `--file=`), or in a document being
#'   knitted the document's, else "R".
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
  knitting <- isTRUE(getOption("knitr.in.progress"))
  if (is.null(label)) label <- if (knitting) document_name() else script_name()
  label <- check_string(label, "label", call)
  send <- notifier(to, list(...), call)
  if (knitting) return(watch_knit(send, label))
  on_error$send <- send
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
    globalCallingHandlers(error = function(e) on_uncaught(conditionMessage(e), e))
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

on_uncaught <- function(message, condition = NULL) {
  if (is.null(on_error$send)) return(invisible())
  # A notify_when_done() (or a document's watch) still running reports it. The
  # error option gets no condition; a claim held there is this error's.
  if (claimed(condition)) return(invisible())
  send_quietly(on_error$send, paste0(on_error$label, " failed: ", message))
}

# A failed notification must not replace the error R is about to report: what
# went wrong is a message on standard error.
send_quietly <- function(send, text) {
  tryCatch(
    withCallingHandlers(
      send(text),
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

# The document being knitted, as a label.
document_name <- function() {
  input <- knitr::current_input()
  if (length(input) == 1L && !is.na(input) && nzchar(input)) basename(input) else "R"
}

# In a document being knitted, the error that stops the render is one that
# code in a chunk raised and knitr let through: the chunks' calling handlers
# (a chunk option, which knit() puts back when it ends) see it. It is sent
# when knit() exits with it, so that try(rmarkdown::render(...)) gets the
# notification too, and nothing outlives the knit.
watch_knit <- function(send, label) {
  frame <- knit_frame()
  if (is.null(frame)) {
    rlang::warn(c("notify_on_error() cannot watch this document.",
                  i = "Call it in the script that renders the document."),
                class = "parley_warning")
    return(invisible())
  }
  watch <- on_error$knit
  if (is.null(watch) || !identical(watch$frame, frame)) {
    watch <- new.env(parent = emptyenv())
    watch$frame <- frame
    watch$key <- new_claim()
    watch$seen <- NULL
    on_error$knit <- watch
    seen_error <- function(e) {
      if (!knit_stops_on_error(knitr::opts_current$get())) return()
      # A notify_when_done() in the chunk reports its own failure.
      theirs <- claimed(e, except = watch$key)
      watch$seen <- if (theirs) NULL else e
      set_claim(watch$key, watch$seen)
    }
    handlers <- knitr::opts_chunk$get("calling.handlers")
    handlers <- c(handlers[names(handlers) != "error"], list(error = seen_error))
    knitr::opts_chunk$set(calling.handlers = handlers)
    sentinel <- new.env()
    done <- function() {
      failed <- identical(returnValue(sentinel), sentinel)
      drop_claim(watch$key)
      if (identical(on_error$knit, watch)) on_error$knit <- NULL
      if (failed && !is.null(watch$seen)) {
        send_quietly(watch$send, paste0(watch$label, " failed: ",
                                        conditionMessage(watch$seen)))
      }
    }
    do.call(base::on.exit, list(as.call(list(done)), add = TRUE), envir = frame)
  }
  # Called again, the settings are replaced.
  watch$send <- send
  watch$label <- label
  invisible()
}

# The frame of the outermost knitr::knit() on the stack (a child document is
# knitted inside its parent), or NULL.
knit_frame <- function() {
  knit <- knitr::knit
  for (i in seq_len(sys.nframe())) {
    if (identical(sys.function(i), knit)) return(sys.frame(i))
  }
  NULL
}

# Whether an error in a chunk with these options stops the knit (knitr's
# stop_on_error = 2): error = FALSE, error = 2, or an error hidden by
# include = FALSE.
knit_stops_on_error <- function(options) {
  error <- options$error
  if (is.numeric(error)) return(identical(as.integer(error), 2L))
  !(isTRUE(error) && !isFALSE(options$include))
}

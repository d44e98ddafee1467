#' Send a message when a script fails
#'
#' Call it once near the top of a script. From then on an error that nothing
#' catches sends `"<label> failed after <time>: <message> (<warnings>)"`, and R
#' then does what it does without it: R run by Rscript (a cron job, say) stops
#' with exit status 1, and no later line runs; an interactive session returns
#' to the prompt. Errors caught by [tryCatch()] or [try()] send nothing. A
#' notification that cannot be sent does not hide the original error: R still
#' reports it, and a message on standard error says why nothing was sent.
#'
#' The time is that of the R process so far (the script's, under Rscript);
#' an interactive session's message has none. The warnings are those R would
#' list under "In addition": the ones the failing top-level call raised and
#' nothing muffled, the last 3 of them (first lines), as in
#' `"nightly.R failed after 3 min 12 s: cannot open the connection (cannot open
#' file 'x.csv': No such file or directory)"`. Warnings of an earlier top-level
#' call, already reported by R, are not repeated. Where `notify_on_error()` is
#' called with handlers around it (inside a function called by
#' [withCallingHandlers()], say) it sees no warnings, and sends the error only.
#'
#' The settings are checked at once, so a missing `PARLEY_TO` fails the script
#' at its start. Calling it again replaces the settings.
#'
#' An error that a [notify_when_done()] reports is not sent again: one failure,
#' one message, from the innermost wrapper.
#'
#' In an R Markdown document or a knitr one (a setup chunk, say), it watches
#' that document's render only: an error in a chunk that stops the render sends
#' `"<label> failed after <time>: <message>"` when the render ends (the time
#' since `notify_on_error()` was called in it), also when the script that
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
    globalCallingHandlers(error = function(e) on_uncaught(conditionMessage(e), e),
                          warning = keep_warning)
    # The warnings R would list under "In addition" are those of the top-level
    # call that fails: each call that ends starts the list afresh.
    addTaskCallback(function(...) {
      forget_warnings()
      TRUE
    }, name = "Parley: warnings of a top-level call")
    forget_warnings()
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
  # A script's time is the process's; an interactive session's age says
  # nothing about the call that failed.
  took <- if (!interactive()) proc.time()[["elapsed"]]
  text <- failure_text(on_error$label, took, message, kept_warnings())
  send_quietly(on_error$send, text)
}

# "<label> failed after <time>: <message> (<warnings>)": the warnings on the
# message's first line, as R gives them under "In addition".
failure_text <- function(label, seconds, message, warnings = character()) {
  after <- if (length(seconds)) paste0(" after ", human_duration(seconds))
  lines <- strsplit(message, "\n", fixed = TRUE)[[1]]
  if (!length(lines)) lines <- ""
  if (length(warnings)) lines[1] <- paste0(lines[1], " (", warnings, ")")
  paste0(label, " failed", after, ": ", paste(lines, collapse = "\n"))
}

# The last few warnings that reached R's own handling (none that a handler
# muffled or caught), as conditions: formatted only when a failure is sent.
kept_warning_max <- 3L

keep_warning <- function(w) {
  # A warning made an error (options(warn = 2)) is the error's own message;
  # a notification's failure is not the script's.
  if (inherits(w, "parley_warning") || isTRUE(getOption("warn", 0) >= 2)) return()
  on_error$n_warnings <- on_error$n_warnings + 1L
  kept <- c(on_error$warnings, list(w))
  on_error$warnings <- kept[max(1L, length(kept) - kept_warning_max + 1L):length(kept)]
}

forget_warnings <- function() {
  on_error$warnings <- list()
  on_error$n_warnings <- 0L
}

# The kept warnings' messages (first line, 200 characters at most) as one
# text, or none.
kept_warnings <- function() {
  kept <- on_error$warnings
  if (!length(kept)) return(character())
  texts <- vapply(kept, function(w) {
    text <- tryCatch(conditionMessage(w), error = function(e) "")
    cut_text(sub("\n.*", "", text), 200L)
  }, "")
  texts <- paste(texts, collapse = "; ")
  if (on_error$n_warnings > length(kept)) {
    texts <- paste0(on_error$n_warnings, " warnings, the last ", length(kept), ": ", texts)
  }
  texts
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
    # The document's time: from its setup, near the render's start.
    watch$started <- proc.time()[["elapsed"]]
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
        took <- proc.time()[["elapsed"]] - watch$started
        send_quietly(watch$send, failure_text(watch$label, took,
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

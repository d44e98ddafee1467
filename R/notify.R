#' Send a message when a computation finishes or fails
#'
#' Evaluates `expr` in the calling frame and returns its value (visibly when
#' the expression's value is visible). When it finishes, one message says so
#' with the time it took ("model fit finished in 3 min 12 s"); when it fails,
#' the message gives the time and the error's message (colour codes removed),
#' and the error then goes on as it would without the wrapper: R reports it
#' with the same message and call, and handlers around the call get the same
#' condition. Only an error that ends the expression counts: one that is
#' signalled and let go (by [signalCondition()]) does not. An interrupt
#' (Ctrl-C) is not reported, and Ctrl-C while the failure is being reported
#' ends that notification only: the error still reaches the caller. Control
#' characters that XML cannot carry are dropped from the message (they are
#' common in error messages, and would make it unsendable).
#'
#' Under `options(warn = 2)`, a warning turned into an error ends the
#' expression like any error: it is reported ("... failed after 0.1 s:
#' (converted from warning) NAs introduced by coercion"), and R reports the
#' error as it would without the wrapper.
#'
#' Each failure is reported once, by the innermost wrapper that saw it: a
#' `notify_when_done()` around this one, or [notify_on_error()], sends nothing
#' for an error this call reported, and this call nothing for one that a
#' `notify_when_done()` inside it reported.
#'
#' The settings (`to`, the account, `timeout`, `log_level`, `server`) are
#' checked before the computation starts: a missing `PARLEY_TO` is an error at
#' once, not after an hour of work. A notification that cannot be sent later
#' never costs the computation's value or its error: it becomes a warning of
#' class `parley_warning`, whose `error` (and `parent`) field holds the
#' `parley_error` that stopped it. When the server or the network is away,
#' the message waits in the spool and goes with the account's next call that
#' reaches the server (a warning of class `parley_warning_spooled` says so;
#' see [parley_spool()]); pass `spool = FALSE` to drop it instead.
#'
#' @section Answers while it runs:
#' With `listen = TRUE` the account stays logged in (on a thread of its own,
#' as an available resource) while the expression runs, and answers the
#' recipients (`to`, whatever the resource they write from) when they write to
#' it:
#' * `status` (or `?`): the label, the time it has run, and the latest text of
#'   [handler_parley()] where one reports the job's progress;
#' * `stop`: asks `"Stop <label>? yes / no"`; `yes` interrupts the
#'   computation as Ctrl-C would, and the notification says `"<label> stopped
#'   from <address> after <time>"` (the interrupt then goes on to the caller);
#'   `no` lets it go on;
#' * anything else: a line that lists these words.
#'
#' Messages from anybody else, copies (carbons), messages the server stored
#' before the job started, and a flood past 20 answers a minute are dropped
#' and counted in the log (shown with `log_level`). The listening ends, with
#' the account's unavailable presence, when the expression ends, before the
#' notification goes. When the account could not log in to listen, a warning
#' of class `parley_warning_not_listened` says why once the expression ended.
#'
#' @param expr The computation.
#' @param label What to call the computation in the message; by default the
#'   expression itself as one line of code, about 40 characters: the
#'   statements of a block separated by `"; "`, and a long block cut after a
#'   statement (`"{ Sys.sleep(0.5); log(-1); ... }"`).
#' @param to The recipients; by default the environment variable `PARLEY_TO`.
#' @param ... Passed to [send_message()]: `jid`, `password`, `timeout`,
#'   `log_level`, `server`, `encryption`, `spool` (`TRUE` here by default).
#' @param listen Whether to answer `status` and `stop` while the expression
#'   runs (see below).
#' @return The value of `expr`.
#' @seealso [notify_on_error()] for a whole script.
#' @export
#' @examples
#' # Without a server the notification fails, as a warning; the value
#' # still comes back.
#' withCallingHandlers(
#'   x <- notify_when_done(sum(1:10), to = "me@example.org",
#'                         jid = "bot@example.invalid", password = "unused",
#'                         timeout = 0),
#'   parley_warning = function(w) {
#'     message(conditionMessage(w))
#'     invokeRestart("muffleWarning")
#'   }
#' )
#' x
#'
#' \dontrun{
#' # With PARLEY_JID, PARLEY_PASSWORD and PARLEY_TO set in ~/.Renviron:
#' fit <- notify_when_done(lm(mpg ~ ., mtcars), label = "model fit")
#' }
notify_when_done <- function(expr, label = NULL, to = Sys.getenv("PARLEY_TO"), ...,
                             listen = FALSE) {
  call <- call("notify_when_done")
  if (is.null(label)) label <- expression_label(substitute(expr))
  label <- check_string(label, "label", call)
  notify <- notifier(to, list(...), call)
  listen <- check_listen(listen, call)
  started <- Sys.time()
  took <- function() human_duration(as.numeric(Sys.time() - started, units = "secs"))
  listener <- if (listen) start_listener(to, list(...), label, call)
  # The listening ends before any notification goes. A stop that came just as
  # the expression ended is held until then (no interrupt can follow) and
  # dropped, so that it cannot cut the notification short.
  unlisten <- function() {
    if (is.null(listener)) return("")
    by <- ""
    tryCatch(suspendInterrupts(by <- end_listener(listener)), interrupt = function(i) NULL)
    by
  }
  failed <- function(e) {
    unlisten()
    # Ctrl-C ends the notification, not the error: the caller still gets it.
    tryCatch(notify(paste0(label, " failed after ", took(), ": ", conditionMessage(e))),
             interrupt = function(i) NULL)
  }
  # Without the wrapper, a condition raised by the expression itself would name
  # the caller's call (none at top level), not this frame's.
  ours <- quote(withVisible(expr))
  caller <- sys.call(-1L)
  # An error counts once it ends the expression: one that was only signalled
  # (signalCondition()) and let go does not.
  pending <- NULL
  reported <- FALSE
  finished <- FALSE
  # The failure this call reports, claimed so that the wrappers around it stay
  # silent about it.
  key <- new_claim()
  on.exit({
    unlisten()
    if (!finished && !reported && !is.null(pending)) failed(pending)
    drop_claim(key)
  })
  take <- function(e) {
    if (claimed(e, except = key)) {
      # A wrapper inside this one reports it.
      pending <<- NULL
      set_claim(key, NULL)
    } else {
      pending <<- e
      set_claim(key, e)
    }
  }
  result <- withCallingHandlers(
    withVisible(expr),
    error = function(e) {
      if (identical(conditionCall(e), ours)) {
        # Raised by stop() in `expr` itself: it ends the expression.
        inner <- claimed(e, except = key)
        e$call <- caller
        set_claim(key, e)
        reported <<- TRUE
        if (!inner) failed(e)
        stop(e)
      }
      take(e)
    },
    interrupt = function(i) {
      reported <<- TRUE
      # Only a stop asked for by a recipient is told; Ctrl-C is not.
      by <- unlisten()
      if (nzchar(by)) {
        tryCatch(notify(paste0(label, " stopped from ", sub("/.*$", "", by), " after ", took())),
                 interrupt = function(i) NULL)
      }
    },
    warning = function(w) {
      if (identical(conditionCall(w), ours)) {
        w$call <- caller
        # With options(warn = 2) the warning comes back as an error, raised
        # here, where this call's error handler is not active: it ends the
        # expression all the same.
        withCallingHandlers(warning(w), error = function(e) {
          set_claim(key, e)
          reported <<- TRUE
          failed(e)
        })
        invokeRestart("muffleWarning")
      }
    }
  )
  finished <- TRUE
  unlisten()
  notify(paste0(label, " finished in ", took()))
  if (result$visible) result$value else invisible(result$value)
}

# The failures that a notify_when_done() still running will report, one slot
# per call: a wrapper around it, and notify_on_error(), leave them alone. R
# hands every handler the same condition, so identical() finds it.
claims <- new.env(parent = emptyenv())
claims$next_key <- 0L
claims$held <- list()

new_claim <- function() {
  claims$next_key <- claims$next_key + 1L
  key <- as.character(claims$next_key)
  claims$held[key] <- list(NULL)
  key
}

set_claim <- function(key, condition) claims$held[key] <- list(condition)

drop_claim <- function(key) claims$held[[key]] <- NULL

# Whether a wrapper other than `except` holds `condition`; with no condition,
# whether any holds one.
claimed <- function(condition = NULL, except = NULL) {
  held <- claims$held[setdiff(names(claims$held), except)]
  held <- Filter(Negate(is.null), held)
  if (is.null(condition)) return(length(held) > 0L)
  any(vapply(held, identical, logical(1), condition))
}

# Checks the settings now and returns a function that sends one text, turning
# a failure into a parley_warning.
notifier <- function(to, args, call) {
  to <- check_recipients(to, call = call)
  check_account_args(args, call)
  # A notification that finds the server away waits for the next call.
  if (is.null(args$spool)) args$spool <- TRUE
  function(text) {
    tryCatch(
      do.call(send_message, c(list(sendable_text(text), to = to), args)),
      error = function(e) warn_not_sent(e)
    )
    invisible()
  }
}

account_arg_names <- c("jid", "password", "timeout", "log_level", "server", "encryption",
                       "spool")

# The account arguments a wrapper was given in `...`: known names only, and
# the settings they make checked together (before the computation runs).
check_account_args <- function(args, call) {
  known <- account_arg_names
  unknown <- setdiff(names(args), known)
  if (length(unknown) || length(args) && is.null(names(args)) ||
      any(!nzchar(names(args)))) {
    abort_argument(c(fmt("Unknown argument{?s} in {.arg ...}: {.val {unknown}}"),
                     i = fmt("Pass them by name: {.or {.arg {known}}}.")),
                   "...", call = call)
  }
  defaults <- formals(send_message)[known]
  given <- utils::modifyList(lapply(defaults, eval, envir = environment(send_message)), args)
  check_settings(given$jid, given$password, given$timeout, given$log_level, given$server,
                 log_level_chosen(is.null(args$log_level)), call)
  check_encryption(given$encryption, call)
  invisible(args)
}

# A text made from a condition's or a progress bar's message: what XML cannot
# carry is dropped rather than refused.
sendable_text <- function(text) {
  gsub("[\001-\010\013\014\016-\037]", "", strip_ansi(utf8_lenient(text)))
}

# The expression as one line of code, about 40 characters: a block's
# statements separated by "; ", and a long block cut after its last statement
# that fits ("{ load(f); fit(x); ... }").
expression_label <- function(expr, width = 40L) {
  if (!is_block(expr)) return(cut_text(one_line(expr), width))
  statements <- vapply(as.list(expr)[-1L], one_line, "")
  shown <- function(k) {
    rest <- if (k < length(statements)) "; ..." else ""
    paste0("{ ", paste(statements[seq_len(k)], collapse = "; "), rest, " }")
  }
  if (!length(statements)) return("{}")
  fits <- which(nchar(vapply(seq_along(statements), shown, "")) <= width)
  if (length(fits)) shown(max(fits)) else cut_text(shown(length(statements)), width)
}

is_block <- function(expr) is.call(expr) && identical(expr[[1L]], as.name("{"))

# One line of code: a block anywhere inside reads "{ a; b }" (deparse() would
# give it lines of its own).
one_line <- function(expr) {
  if (is_block(expr)) {
    inner <- vapply(as.list(expr)[-1L], one_line, "")
    return(if (length(inner)) paste0("{ ", paste(inner, collapse = "; "), " }") else "{}")
  }
  blocks <- character()
  # Blocks inside stand in as symbols while the rest is deparsed.
  swap <- function(e) {
    if (is_block(e)) {
      blocks[[length(blocks) + 1L]] <<- one_line(e)
      return(as.name(sprintf("PARLEYBLOCK%dZ", length(blocks))))
    }
    if (!is.call(e)) return(e)
    # A function's source reference would be deparsed instead of its body.
    if (identical(e[[1L]], as.name("function")) && length(e) > 3L) e[[4L]] <- NULL
    for (i in seq_along(e)[-1L]) {
      # An empty argument (x[, 1]) stays as it is.
      if (!is.null(e[[i]]) && !identical(e[[i]], quote(expr = ))) e[[i]] <- swap(e[[i]])
    }
    e
  }
  text <- deparse(swap(expr), width.cutoff = 500L, nlines = 20L)
  text <- gsub("[[:space:]]+", " ", paste(trimws(text), collapse = " "))
  for (k in rev(seq_along(blocks))) {
    text <- gsub(sprintf("PARLEYBLOCK%dZ", k), blocks[[k]], text, fixed = TRUE)
  }
  text
}

cut_text <- function(text, width) {
  if (nchar(text) > width) paste0(substr(text, 1L, width - 3L), "...") else text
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

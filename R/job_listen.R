# A job that answers while it runs (notify_when_done(listen = TRUE)): a
# session on a thread of its own answers the job's recipients. R starts and
# ends it, and hands it the latest progress text.

# The listeners of the jobs running, innermost last.
listeners <- new.env(parent = emptyenv())
listeners$active <- list()

# Starts listening for `to` with the account arguments `args` (checked
# already by notifier()). A list: the pointer, the settings, whether it ended.
start_listener <- function(to, args, label, call) {
  to <- check_recipients(to, call = call)
  defaults <- formals(send_message)[c("jid", "password", "timeout", "log_level", "server")]
  given <- utils::modifyList(lapply(defaults, eval, envir = environment(send_message)),
                             args[intersect(names(args), names(defaults))])
  settings <- check_settings(given$jid, given$password, given$timeout, given$log_level,
                             given$server, log_level_chosen(is.null(args$log_level)), call)
  ptr <- native_listener_start(settings$jid, settings$password, settings$level,
                               settings$timeout, settings$server, to, sendable_text(label))
  l <- new.env(parent = emptyenv())
  l$ptr <- ptr
  l$pid <- Sys.getpid()
  l$log_chosen <- settings$log_chosen
  l$ended <- NULL
  listeners$active[[length(listeners$active) + 1L]] <- l
  l
}

# Ends the listening (once) and returns who stopped the job ("" for nobody).
end_listener <- function(l) {
  # A forked child has the listener without its thread: nothing to end there.
  if (!identical(l$pid, Sys.getpid())) return("")
  if (is.null(l$ended)) {
    l$ended <- native_listener_stop(l$ptr)
    listeners$active <- Filter(function(x) !identical(x, l), listeners$active)
    if (l$log_chosen) emit_log(listener_log(l$ended))
    failed <- grep("^listening: could not log in", l$ended$log, value = TRUE)
    if (l$ended$counts$logins == 0 && length(failed)) warn_not_listened(failed[1])
  }
  l$ended$stopped_by
}

# Hands the innermost listener the progress text; `text` is only evaluated
# when a job listens. A forked child has the listener without its thread,
# and maybe its lock taken at the fork: it hands nothing.
note_progress <- function(text) {
  n <- length(listeners$active)
  if (n && identical(listeners$active[[n]]$pid, Sys.getpid())) {
    native_listener_progress(listeners$active[[n]]$ptr, text)
  }
  invisible()
}

# The thread's lines, and one for each kind of message it dropped.
listener_log <- function(res) {
  n <- res$counts
  said <- c(
    strangers = "from other senders than the recipients",
    forwarded = "that were copies of other messages or named another sender",
    refused = "that were errors, room messages or headlines",
    stale = "that the server had stored before the job listened",
    over_cap = "past the most one job reads (10000)",
    unanswered = "past the most answers a minute (20)"
  )
  c(res$log, dropped_lines(n, said, "listening"))
}

# The job ran, but nobody could ask it anything: as a notification that was
# not sent, it never costs the job's value or error.
warn_not_listened <- function(line) {
  text <- paste0("The job did not listen: ", sub("^listening: ", "", line))
  cnd <- structure(class = c("parley_warning_not_listened", "parley_warning", "warning",
                             "condition"),
                   list(message = text, call = NULL))
  tryCatch(warning(cnd), error = function(e) message(text))
}

check_listen <- function(listen, call) {
  if (!is.logical(listen) || length(listen) != 1L || is.na(listen)) {
    abort_argument(fmt("{.arg listen} must be TRUE or FALSE"), "listen", call = call)
  }
  listen
}

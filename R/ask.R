#' Ask a question and wait for the answer
#'
#' Sends `question` to `to` and waits, up to `timeout` seconds, for the
#' answer that person types on any of their devices. With `choices`, the
#' question lists them (`"Deploy? yes / no"` for single words, else numbered:
#' `"Which model?\n1 lasso, 2 ridge, 3 elastic net"`), and the answer must be
#' one of them (ASCII case and the space around it do not matter) or its
#' number; any other answer gets one short reply that lists the choices, and
#' the wait goes on (at most five such replies in a call).
#'
#' How the answer is heard: the call logs in, sends available presence with
#' priority 0 (servers route messages for the account's bare address only to
#' a resource with a priority of 0 or more) and pings the server, which
#' answers only once it handed over what it stored for the account while it
#' was away. Those stored messages are old: they are dropped, never taken for
#' the answer (see [parley_inbox()] to read them). Then the question goes
#' out. A ping each minute keeps the stream over a long wait; unavailable
#' presence ends it. Ctrl-C ends the wait.
#'
#' What counts as the answer: a chat (or normal) message from the bare
#' address of `to`, as the server stamped it (the case of the address does
#' not matter). Messages from others, carbon copies and forwarded messages
#' (XEP-0280, XEP-0297), messages that name another sender inside them,
#' errors, room messages and messages the server held back (with a delay
#' stamp) are dropped, and counted in the session's log. An answer keeps at
#' most 16 KiB, without control characters; a call reads at most 10,000
#' messages.
#'
#' With `encryption = "omemo"` the question (and every reply to an answer
#' that is no choice) goes OMEMO-encrypted, as [send_message()] sends, and
#' encrypted answers are decrypted with the account's keys. An encrypted
#' answer that cannot be decrypted is never taken: the log names its sender,
#' device and why (for instance `untrusted` or `bad_mac`), and so does the
#' timeout error when nothing else answered. A plain answer is taken too:
#' the person chose to answer so. Without encryption, an encrypted answer
#' cannot be read: it gets a reply asking for a plain one.
#'
#' @inheritParams send_message
#' @param question The text to send, one string.
#' @param choices `NULL` to take any answer, or the answers allowed (a
#'   character vector of distinct strings).
#' @param to Whose answer counts (one JID); the question goes there.
#'   Defaults to the environment variable `PARLEY_TO`.
#' @param timeout How long to wait for the answer, in seconds, once the
#'   question is out.
#' @param default What to return when no answer came within `timeout`; when
#'   not given, that is an error of class `parley_error_timeout` whose field
#'   `question` holds the question.
#' @param login_timeout The most the login may take, in seconds (and again
#'   for the messages the server stored to come in).
#' @param encryption `"none"` or `"omemo"`, as for [send_message()].
#' @return The answer's text (trimmed), or with `choices` the element of
#'   `choices` it picked; `default` when none came in time. Failures to log
#'   in are the errors of [send_message()]; a question that the server of
#'   `to` refused is an error of class `parley_error_rejected`.
#' @seealso [parley_inbox()] for what came while nobody listened.
#' @export
#' @examples
#' # Bad choices fail before any network.
#' tryCatch(
#'   parley_ask("Deploy?", choices = c("yes", "YES"), to = "me@example.org",
#'              jid = "bot@example.org", password = "unused"),
#'   parley_error_argument = function(e) conditionMessage(e)
#' )
#'
#' \dontrun{
#' # With PARLEY_JID, PARLEY_PASSWORD and PARLEY_TO set in ~/.Renviron:
#' if (parley_ask("Deploy model v7 (AUC 0.91)?", c("yes", "no"),
#'                timeout = 600, default = "no") == "yes") {
#'   deploy()
#' }
#' colour <- parley_ask("Which palette?", c("viridis", "magma", "grey scale"))
#' }
parley_ask <- function(question, choices = NULL, to = Sys.getenv("PARLEY_TO"),
                       timeout = 3600, default,
                       jid = Sys.getenv("PARLEY_JID"),
                       password = Sys.getenv("PARLEY_PASSWORD"),
                       log_level = getOption("parley.log_level", "warn"),
                       server = NULL,
                       login_timeout = getOption("parley.timeout", 10),
                       encryption = default_encryption()) {
  call <- call("parley_ask")
  if (missing(question)) {
    abort_argument(c(fmt("{.arg question} is missing"),
                     i = "Give the text to ask first, as in parley_ask(\"Deploy?\", c(\"yes\", \"no\"))."),
                   "question", call = call)
  }
  question <- strip_ansi(check_string(question, "question", call))
  # One message: a server ends the stream of a client that sends a stanza over 256 KiB.
  if (nchar(question, type = "bytes") > part_bytes) {
    abort_argument(fmt("{.arg question} must be at most {part_bytes} bytes, to go as one message"),
                   "question", call = call)
  }
  choices <- check_choices(choices, call)
  to <- check_jids(to, "to", single = TRUE, env = "PARLEY_TO", call = call)
  wait <- check_timeout(timeout, call)
  settings <- check_settings(jid, password, login_timeout, log_level, server,
                             log_level_chosen(missing(log_level)), call)
  encryption <- check_encryption(encryption, call)
  if (identical(tolower(sub("/.*$", "", to)), tolower(sub("/.*$", "", settings$jid)))) {
    abort_argument(fmt("{.arg to} must be another account than {.arg jid}"), "to", call = call)
  }
  listening <- list(mode = "ask", to = to, question = with_choices(question, choices),
                    choices = choices, hint = choices_hint(choices), wait = wait)
  listening <- c(listening, encryption_options(encryption, call))
  heard <- run_listen(settings, listening, "parley_ask", call, "login_timeout")
  log <- heard$log
  h <- heard$res$heard
  if (nzchar(h$condition)) {
    abort_parley("rejected", c(
      fmt("The question to {to} was refused ({h$condition})"),
      x = if (nzchar(h$text_error)) paste0("The server said: ", h$text_error)
    ), condition = h$condition, text = h$text_error, question = question, log = log,
    call = call)
  }
  if (h$answered) {
    return(if (is.null(choices)) h$answer else choices[[h$choice]])
  }
  if (!missing(default)) return(default)
  abort_parley("timeout", c(
    fmt("No answer from {to} within {format(wait)} s"),
    i = paste0("The question: ", question),
    x = if (length(h$unread)) paste0("Encrypted answers that could not be read: ",
                                     paste(h$unread, collapse = "; ")),
    i = fmt("Wait longer with {.arg timeout}, or give a {.arg default}.")
  ), question = question, detail = "no_answer", log = log, call = call)
}

# NULL, or distinct non-empty strings, also when folded as the answers are.
check_choices <- function(choices, call) {
  if (is.null(choices)) return(NULL)
  if (!is.character(choices) || !length(choices) || anyNA(choices) ||
      length(choices) > 100L) {
    abort_argument(fmt("{.arg choices} must be NULL or a character vector of 1 to 100 answers, without NA"),
                   "choices", call = call)
  }
  choices <- to_utf8(choices, "choices", call)
  folded <- tolower(trimws(choices))
  if (!all(nzchar(folded))) {
    abort_argument(fmt("{.arg choices} must not hold empty answers"), "choices", call = call)
  }
  if (anyDuplicated(folded)) {
    twice <- choices[anyDuplicated(folded)]
    abort_argument(c(fmt("{.arg choices} must be distinct"),
                     x = fmt("{.val {twice}} is there twice (case and space do not count).")),
                   "choices", call = call)
  }
  choices
}

# Single words are typed as they are; anything longer by its number.
by_number <- function(choices) {
  any(grepl("[[:space:]]", trimws(choices))) || any(grepl("^[0-9]+[.)]?$", trimws(choices)))
}

choices_line <- function(choices) {
  choices <- trimws(choices)
  if (by_number(choices)) {
    paste(paste(seq_along(choices), choices), collapse = ", ")
  } else {
    paste(choices, collapse = " / ")
  }
}

with_choices <- function(question, choices) {
  if (is.null(choices)) return(question)
  paste0(question, if (by_number(choices)) "\n" else " ", choices_line(choices))
}

choices_hint <- function(choices) {
  if (is.null(choices)) return("")
  if (by_number(choices)) {
    paste0("Please answer with a number: ", choices_line(choices))
  } else {
    paste0("Please answer ", choices_line(choices))
  }
}

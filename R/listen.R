# What the account hears: the routine behind parley_ask(), parley_inbox()
# and sitrep's count of stored messages, and the lines its counts add to the
# session's log.

# One session that listens. `listening` is list(mode = "inbox" | "ask" |
# "count", keep, to, question, choices, hint, wait); `budget` is the login's
# (an answer's wait comes on top). The report of native_deliver() with no
# rows, and `heard`:
#   from, text, stamp, encrypted, problem  the kept messages, oldest first
#               (stamp: the server's XEP-0203 stamp, "" for none; text "" when
#               encrypted and not read, problem then why, as one word)
#   unread      answers that could not be decrypted: "from (device N): why"
#   (listening$omemo_dir: the key directory, to encrypt and decrypt)
#   answered, answer, choice  the answer, its text, the choice (1-based) or NA
#   waited_out  no answer within the wait
#   condition, text_error  the question came back as this error, or ""
#   counts      list of doubles: stored (messages the store handed over),
#               noise (no body: receipts, markers, chat states, key
#               transport), strangers, forwarded, refused, stale, over_cap,
#               no_choice, encrypted (answers), stored_count (count: the
#               server's number, -1 when it cannot tell)
native_listen <- function(jid, password, level, budget, server, listening) {
  res <- .Call(C_parley_listen, jid, password, level, budget, server, listening)
  check_shape(res, report_fields, 0L)
  h <- res$heard
  ok <- is.list(h) && is.character(h$from) && is.character(h$text) &&
    is.character(h$stamp) && is.logical(h$encrypted) && is.character(h$problem) &&
    is.character(h$unread) &&
    length(unique(lengths(h[c("from", "text", "stamp", "encrypted", "problem")]))) == 1L &&
    is.list(h$counts) && all(vapply(h$counts, is.double, logical(1)))
  if (!ok) rlang::abort("the listening routine returned a report of the wrong shape",
                        .internal = TRUE)
  res
}

# The session's lines, and one for each kind of message that was dropped.
heard_log <- function(res, who) {
  n <- res$heard$counts
  said <- c(
    strangers = "from other senders than the one asked",
    forwarded = "that were copies of other messages or named another sender",
    refused = "that were errors, room messages or headlines",
    stale = "that were sent before the question",
    over_cap = "past the most one call reads (10000)",
    no_choice = "that were none of the choices",
    encrypted = "that were encrypted and could not be read"
  )
  lines <- dropped_lines(n, said, who)
  unread <- res$heard$unread
  if (length(unread)) lines <- c(lines, paste0(who, ": could not decrypt the answer of ", unread))
  c(session_log(res), lines)
}

# A log line for each kind of message that was dropped: `counts` by kind,
# `said` what each kind was.
dropped_lines <- function(counts, said, who) {
  lines <- character()
  for (k in names(said)) {
    if (isTRUE(counts[[k]] > 0)) {
      lines <- c(lines, sprintf("%s: dropped %d message%s %s", who, as.integer(counts[[k]]),
                                if (counts[[k]] == 1) "" else "s", said[[k]]))
    }
  }
  lines
}

# A call that did not log in, or whose round failed: the errors of send_message().
# `budget_arg` names the argument that gave the login its time.
listen_failed <- function(res, settings, log, call, budget_arg = "timeout") {
  delivery_error(res, new_receipt(character(), 0L, domain = res$domain), settings$jid,
                 settings$timeout, log, call, budget_arg)
}

# One call of the listening routine for `who`: its log shown where asked, its
# encryption notices, and a failed login or round as send_message()'s errors.
# The result and its log lines.
run_listen <- function(settings, listening, who, call, budget_arg = "timeout") {
  res <- listen_or_argument_error(
    native_listen(settings$jid, settings$password, settings$level, settings$timeout,
                  settings$server, listening),
    call)
  log <- heard_log(res, who)
  if (settings$log_chosen) emit_log(log)
  emit_notices(res)
  if (!is.na(res$failure)) listen_failed(res, settings, log, call, budget_arg)
  list(res = res, log = log)
}

# The routine's own argument checks, as the package's argument errors.
listen_or_argument_error <- function(expr, call) {
  tryCatch(expr, `std::invalid_argument` = function(e) {
    abort_argument(conditionMessage(e), e$argument, call = call)
  })
}

# How many messages the server stores for the account, without handing them
# over (XEP-0013's count; ejabberd has it), or NA when it cannot tell.
stored_count <- function(jid, password, level, budget, server) {
  res <- tryCatch(native_listen(jid, password, level, budget, server, list(mode = "count")),
                  error = function(e) NULL)
  n <- if (is.null(res) || !is.na(res$failure)) -1 else res$heard$counts$stored_count
  if (n < 0) NA_integer_ else as.integer(n)
}

inbox_words <- function(n) {
  if (is.na(n)) return("the server does not tell how many messages wait for the account (parley_inbox() reads them)")
  paste0(n, if (n == 1L) " message waits" else " messages wait",
         " for the account on the server", if (n > 0L) " (parley_inbox() reads them)")
}

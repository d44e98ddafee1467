#' Keep one connection for many messages
#'
#' Logs in once and returns a connection that [send_message()],
#' [send_file()], [send_plot()] and [send_groupchat()] use in place of the
#' account arguments (`connection = con`): each of those calls then costs a
#' round trip or two instead of a login. Between calls R may compute for
#' hours, and the stream may die meanwhile (the server restarted, the network
#' changed, an idle timeout).
#'
#' Where the server offers stream management (XEP-0198: ejabberd by default,
#' Prosody with its `smacks` module), the connection turns it on, and a send
#' costs one round trip: the texts go at once with an ack request, and the
#' server's count of what it has received confirms them. A stream that died
#' before or under the texts is taken back where the server still holds it
#' (resumption), within the same call's budget, and only what the server's
#' count says it lacks goes again: every text arrives once. Where the server
#' no longer holds it (it restarted, or its hold on the session ran out), the
#' call logs in anew and sends again what the server had not counted when the
#' stream died; a text that reached the server in that moment, without its
#' count coming back, can then arrive twice.
#'
#' Without stream management, each use first checks that the stream still
#' works (a ping answered within the call's `timeout`) and, when it does not,
#' logs in again within the same budget. A message is then handed over only
#' on a stream that has just answered and never handed over twice, so a
#' reconnection neither loses nor repeats one.
#'
#' The connection binds a resource of its own (unless `jid` names one), the
#' same after every login, so that corrections (`replace`) come from the
#' full address of the message they correct, as clients require.
#'
#' [parley_disconnect()] closes it cleanly; so do garbage collection and the
#' end of the R session.
#'
#' The stream belongs to the R process that called `parley_connect()`. A
#' forked child (`parallel::mclapply()`, `parallel::mcparallel()`) that sends
#' through its copy of the connection logs in on its own, with the same
#' account, and never writes on the parent's stream, which stays open for the
#' parent's next call. A connection that was saved and loaded again, or sent
#' to a worker of another kind (`parallel::parLapply()` on a socket cluster,
#' callr), holds no stream at all: using it is an error that says so, and
#' `parley_connect()` has to be called where it is used.
#'
#' With `listen = TRUE` the connection also answers `to` while R computes,
#' as [notify_when_done()] does with `listen = TRUE` (its help lists the
#' words): `status` (or `?`) gives `label`, the time since the connection was
#' made and the latest progress of [handler_parley()]; `stop`, then `yes` from
#' the same person, interrupts whatever R is running as Ctrl-C would. It
#' listens on a login of its own, on a thread of its own, until
#' [parley_disconnect()] (or garbage collection) ends the connection.
#'
#' @inheritParams send_message
#' @param listen Whether to answer `status` and `stop` from `to` for as long
#'   as the connection lives.
#' @param label What `status` calls this session; by default the script's
#'   file name (or "R").
#' @seealso [parley_disconnect()]
#' @return `parley_connect()`: a connection, of class `parley_connection`,
#'   which prints as one line (account, server, since when, messages sent).
#'   A failed login is an error of the classes [send_message()] documents.
#' @export
#' @examples
#' \dontrun{
#' con <- parley_connect()
#' for (epoch in 1:50) {
#'   # ... fit ...
#'   if (epoch %% 10 == 0) send_message(paste("epoch", epoch), connection = con)
#' }
#' con
#' parley_disconnect(con)
#' }
parley_connect <- function(jid = Sys.getenv("PARLEY_JID"),
                           password = Sys.getenv("PARLEY_PASSWORD"),
                           server = NULL,
                           timeout = getOption("parley.timeout", 10),
                           log_level = getOption("parley.log_level", "warn"),
                           encryption = default_encryption(),
                           listen = FALSE, to = Sys.getenv("PARLEY_TO"), label = NULL) {
  call <- call("parley_connect")
  encryption <- check_encryption(encryption, call)
  listen <- check_listen(listen, call)
  settings <- check_settings(jid, password, timeout, log_level, server,
                             log_level_chosen(missing(log_level)), call)
  if (listen) {
    to <- check_recipients(to, call = call)
    label <- if (is.null(label)) script_name() else check_string(label, "label", call)
  }
  res <- native_link_open(settings$jid, settings$password, settings$level,
                          settings$timeout, settings$server)
  log <- session_log(res)
  if (settings$log_chosen) emit_log(log)
  if (!is.na(res$failure)) {
    delivery_error(res, new_receipt(character(), 0L, domain = res$domain), settings$jid,
                   settings$timeout, log, call)
  }
  con <- new.env(parent = emptyenv())
  con$link <- res$link
  con$jid <- settings$jid
  con$domain <- res$domain
  con$since <- Sys.time()
  con$logins <- 1
  con$sent <- 0L
  # What its sends use unless they say otherwise.
  con$encryption <- encryption
  class(con) <- "parley_connection"
  if (listen) {
    account <- list(jid = jid, password = password, server = server, timeout = timeout)
    if (!missing(log_level)) account$log_level <- log_level
    con$listener <- start_listener(to, account, label, call)
    reg.finalizer(con, function(e) unlisten_connection(e), onexit = TRUE)
  }
  con
}

# Ends a connection's listening, once.
unlisten_connection <- function(con) {
  if (!is.null(con$listener)) {
    end_listener(con$listener)
    con$listener <- NULL
  }
  invisible()
}

#' Close a kept connection
#'
#' Ends the stream cleanly (the server is told, and answers) and lets the
#' connection go. A second call does nothing; a closed connection can no
#' longer be used.
#'
#' @param connection A connection from [parley_connect()].
#' @param timeout Seconds the clean close may take.
#' @return The connection, invisibly, now closed.
#' @export
#' @examples
#' \dontrun{
#' con <- parley_connect()
#' send_message("Started", connection = con)
#' parley_disconnect(con)
#' }
parley_disconnect <- function(connection, timeout = 2) {
  call <- call("parley_disconnect")
  check_connection_object(connection, call)
  timeout <- check_timeout(timeout, call)
  unlisten_connection(connection)
  if (!is.null(native_link_facts(connection$link))) native_link_close(connection$link, timeout)
  # Tells a closed connection from one that came through serialization.
  connection$closed <- TRUE
  invisible(connection)
}

#' @export
format.parley_connection <- function(x, ...) {
  facts <- if (inherits(x$link, "externalptr")) native_link_facts(x$link)
  if (is.null(facts) || !facts$open) {
    return(paste0("<parley connection> ", x$jid, ", closed, ", x$sent,
                  if (x$sent == 1L) " message" else " messages", " sent"))
  }
  paste0("<parley connection> ", facts$jid, " to ", facts$where, " since ",
         format(x$since, "%Y-%m-%d %H:%M:%S"), ", ", x$sent,
         if (x$sent == 1L) " message" else " messages", " sent")
}

#' @export
print.parley_connection <- function(x, ...) {
  cat(format(x), "\n", sep = "")
  invisible(x)
}

check_connection_object <- function(connection, call) {
  if (!inherits(connection, "parley_connection")) {
    abort_argument(c(fmt("{.arg connection} must be a connection from parley_connect()"),
                     x = fmt("It is {.obj_type_friendly {connection}}.")),
                   "connection", call = call)
  }
}

# A connection for a call: one that is still open, and no account beside it.
check_connection <- function(connection, account_given, call) {
  check_connection_object(connection, call)
  if (account_given) {
    abort_argument(c("Give either a connection or an account, not both",
                     i = fmt("The connection's account and server were set by parley_connect().")),
                   "connection", call = call)
  }
  if (is.null(native_link_facts(connection$link))) {
    if (inherits(connection$link, "externalptr") && !isTRUE(connection$closed)) {
      # Serialization keeps an external pointer's tag but not its address.
      abort_argument(c(fmt("{.arg connection} came from another R process: it was saved and loaded, or sent to a worker"),
                       x = "A connection cannot travel: its stream and login stay in the process that opened it.",
                       i = "Call parley_connect() in the process that sends; a forked child (parallel::mclapply()) can use the parent's connection as it is."),
                     "connection", call = call)
    }
    abort_argument(c(fmt("{.arg connection} is closed"),
                     i = "Open a new one with parley_connect()."),
                   "connection", call = call)
  }
  connection
}

# After a call through the connection: what its print tells.
note_use <- function(connection, receipt) {
  connection$sent <- connection$sent + n_accepted(receipt)
  facts <- native_link_facts(connection$link)
  if (!is.null(facts) && facts$logins > connection$logins) {
    connection$logins <- facts$logins
    connection$since <- Sys.time()
  }
  invisible()
}

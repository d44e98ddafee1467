# The only calls into the native code. Each checks the shape of what comes
# back, so that a mismatch between the two sides is an internal error here
# rather than a wrong receipt later.

# One session of the delivery routine. `options` may hold server_host,
# server_port and server_direct_tls (TLS from the first byte); nick and
# room_password (the single recipient is a room); files (list(path, name,
# type, size)) and put (the PUT function); replace (an id to correct); wait
# ("server", the default, or "delivered": once the server confirmed, wait
# within the budget for the recipients' receipts; not for a room); probe =
# TRUE (log in, send nothing; `to` and `texts` go unused); invite = nick (log
# in and become a contact of the one address in `to`, sending no message;
# `texts` go unused). It returns:
#   status      integer per recipient x text (files last): 0 not sent,
#               1 unconfirmed, 2 accepted, 3 rejected, 4 delivered (accepted,
#               and the recipient's client sent a receipt for it; only with
#               wait = "delivered")
#   error       character per row: the server's condition and text, or NA
#   id          character per row: the message's id, NA for one never sent
#   failure     NA, or what failed: "resolve", "connect", "tls", "auth",
#               "stream", "timeout", "room", "upload", "encryption"
#   detail      which case of the failure, one of `failure_details` (below),
#               a word that never changes; "" when nothing failed
#   what        the failure in words, for the message
#   host        where it failed ("name (address) port N"), or ""
#   condition   the server's (or OpenSSL's) condition, or ""
#   text        the server's text, or ""
#   domain      the account's domain
#   endpoint    "host:port" of the address `host` names, or ""
#   tried       character: each address tried that failed, "where: what"
#   log         the session's log lines at the level asked, masked
#   log_dropped how many lines did not fit
#   refused_row integer: the row whose message a stream error of the
#               server answered (its status is 3, its error the server's
#               condition and text; the largest message in flight), or NA
#   refused_bytes double: that message's size as written, or NA
#   facts       with probe = TRUE only: what parley_sitrep() reports
#   invite      with invite only: list(subscription: the contact's roster
#               item before, "none", "to", "from", "both", or "" when not
#               listed; pending_out: we had asked before; request_found: the
#               contact had asked to see our presence; approved: we said yes;
#               asked: we asked to see the contact's; condition, text: an error
#               the contact's server sent back, or "")
native_deliver <- function(jid, password, to, texts, level, budget, options) {
  res <- .Call(C_parley_deliver, jid, password, to, texts, level, budget, options)
  rows <- if (isTRUE(options$probe) || !is.null(options$invite)) NULL else
    length(to) * (length(texts) + length(options$files$path))
  check_shape(res, report_fields, rows)
  if (isTRUE(options$probe) && !is.list(res$facts)) {
    rlang::abort("the delivery routine's probe returned no facts", .internal = TRUE)
  }
  if (!is.null(options$invite)) check_shape(res$invite, invite_fields, NULL)
  res
}

# Every word a report's `detail` may hold. The core's table (src/detail.h)
# is the same list; a test holds the two together.
failure_details <- c(
  # finding the server
  "resolve", "resolve_timeout",
  # connecting and logging in
  "refused",          # no address took the connection
  "no_time", "no_answer", "login_timeout",
  "targets_failed",   # every address failed, some after TCP came up
  "tls_not_offered", "certificate", "tls_handshake",
  "not_tls",          # a Direct TLS port that answered, not in TLS
  "login_refused",
  "channel_binding_required",  # only SCRAM-*-PLUS offered, which libstrophe 0.12 lacks
  # the stream
  "stream_error", "connection_lost", "closed_in_login",
  "reset_before_stream",  # a STARTTLS connection closed before the server's first byte
  # a round's work
  "unconfirmed", "room_waiting", "probe_waiting", "invite_waiting", "encryption_waiting",
  "listen_waiting",  # parley_ask() and parley_inbox(): the stored messages, the count
  "room", "upload",
  # end-to-end encryption
  "key_store", "bad_device_list", "device_list_hidden", "no_devices", "unusable_devices",
  "no_trusted_device"
)

# The core's own list of them.
native_failure_details <- function() {
  .Call(C_parley_failure_details)
}

invite_fields <- list(subscription = "character", pending_out = "logical",
                      request_found = "logical", approved = "logical", asked = "logical",
                      condition = "character", text = "character")

report_fields <- list(status = "integer", error = "character", id = "character",
                      failure = "character", detail = "character",
                      what = "character", host = "character",
                      condition = "character", text = "character",
                      domain = "character", endpoint = "character",
                      tried = "character", log = "character",
                      log_dropped = "double", refused_row = "integer",
                      refused_bytes = "double")

# A kept session (a connection object), through its external pointer. The
# report of a login: the fields above with no rows, and `link`, the
# pointer, or NULL when the login failed.
native_link_open <- function(jid, password, level, budget, server) {
  res <- .Call(C_parley_link_open, jid, password, level, budget, server)
  check_shape(res, report_fields, 0L)
  if (is.na(res$failure) && !inherits(res$link, "externalptr")) {
    rlang::abort("the connection routine returned no connection", .internal = TRUE)
  }
  res
}

# A delivery through it: the report of native_deliver().
native_link_deliver <- function(link, to, texts, level, budget, options) {
  res <- .Call(C_parley_link_deliver, link, to, texts, level, budget, options)
  rows <- length(to) * (length(texts) + length(options$files$path))
  check_shape(res, report_fields, rows)
}

# list(open, logins, jid, where), or NULL once closed (also for a connection
# restored from a file: its pointer is then null).
native_link_facts <- function(link) {
  if (!inherits(link, "externalptr")) return(NULL)
  .Call(C_parley_link_facts, link)
}

native_link_close <- function(link, budget) {
  invisible(.Call(C_parley_link_close, link, budget))
}

check_shape <- function(res, fields, rows) {
  ok <- is.list(res) && all(names(fields) %in% names(res)) &&
    all(vapply(names(fields), function(f) typeof(res[[f]]) == fields[[f]], logical(1)))
  single <- intersect(c("failure", "detail", "what", "host", "condition", "text", "domain",
                        "endpoint", "log_dropped", "refused_row", "refused_bytes"),
                      names(fields))
  ok <- ok && all(lengths(res[single]) == 1L)
  if (ok && !is.null(rows)) {
    ok <- all(lengths(res[c("status", "error", "id")]) == rows)
  }
  if (!ok) rlang::abort("the delivery routine returned a report of the wrong shape",
                        .internal = TRUE)
  invisible(res)
}

# The version of libstrophe that Parley was built against.
libstrophe_version <- function() {
  .Call(C_parley_libstrophe_version)
}

# The credential mask that the console log applies to every line; with
# `session = TRUE`, also what a session's log masks (rooms, upload slots).
mask_credentials <- function(lines, session = FALSE) {
  .Call(C_parley_mask_credentials, enc2utf8(as.character(lines)), isTRUE(session))
}

is_regular_file <- function(path) {
  .Call(C_parley_is_regular_file, enc2native(path))
}

utf8_ready <- function(x) {
  .Call(C_parley_utf8_ready, x)
}

# A job's listening thread: the pointer (its finalizer stops the thread).
native_listener_start <- function(jid, password, level, budget, server, to, label) {
  .Call(C_parley_listener_start, jid, password, level, budget, server, to, label)
}

native_listener_progress <- function(listener, text) {
  invisible(.Call(C_parley_listener_progress, listener, text))
}

# list(stopped_by, log, counts); the thread is joined when it returns.
native_listener_stop <- function(listener) {
  res <- .Call(C_parley_listener_stop, listener)
  ok <- is.list(res) && is.character(res$stopped_by) && length(res$stopped_by) == 1L &&
    is.character(res$log) && is.list(res$counts) &&
    all(vapply(res$counts, is.double, logical(1)))
  if (!ok) rlang::abort("the listening routine returned a report of the wrong shape",
                        .internal = TRUE)
  res
}

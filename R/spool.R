# The spool: messages that could not go because the server was away, kept
# per account until a later call reaches the server. One file per message,
# written whole and renamed into place; a sender claims a file by renaming
# it, so two processes never send the same one.

# At most this many messages, or bytes, wait; beyond, the oldest go.
spool_max_messages <- 1000L
spool_max_bytes <- 10 * 1024^2

# Failures that a later try can mend: the server or the network was away.
# A refusal (of the address, password, certificate, keys or text) stays an
# error.
spoolable <- function(res) {
  if (is.na(res$failure)) return(FALSE)
  # A budget of 0 asked for no try at all.
  if (identical(res$detail, "no_time")) return(FALSE)
  if (res$failure %in% c("resolve", "connect", "timeout")) return(TRUE)
  refused <- res$refused_row
  res$failure == "stream" && (length(refused) != 1L || is.na(refused)) &&
    !res$condition %in% c("policy-violation", "not-well-formed", "invalid-xml",
                          "restricted-xml", "unsupported-stanza-type", "host-unknown",
                          "improper-addressing", "invalid-from", "not-authorized")
}

# The account's spool directory (made, private, on first use).
spool_dir <- function(jid, create = FALSE, call = NULL) {
  base <- file.path(tools::R_user_dir("Parley", "data"), "spool")
  dir <- file.path(base, spool_name(jid))
  if (!create) return(dir)
  if (!dir.exists(dir)) dir.create(dir, recursive = TRUE, mode = "0700", showWarnings = FALSE)
  Sys.chmod(c(base, dir), "0700", use_umask = FALSE)
  problem <- if (dir.exists(dir)) {
    .Call(C_parley_omemo_dir_problem, normalizePath(dir))
  } else {
    paste("could not make", dir)
  }
  if (nzchar(problem)) {
    abort_parley("spool", c("Messages cannot be kept for a later try", x = problem,
      i = "Set R_USER_DATA_DIR to a directory only you can write in."), call = call)
  }
  dir
}

# The bare address, safe as a file name.
spool_name <- function(jid) {
  bare <- tolower(sub("/.*$", "", jid))
  chars <- strsplit(bare, "")[[1]]
  keep <- grepl("^[A-Za-z0-9@._-]$", chars)
  chars[!keep] <- vapply(chars[!keep], function(ch) {
    paste0("%", toupper(as.character(charToRaw(enc2utf8(ch)))), collapse = "")
  }, "")
  paste(chars, collapse = "")
}

# XEP-0082 time, as XEP-0203 stamps it.
xmpp_stamp <- function(time) format(as.POSIXct(time), "%Y-%m-%dT%H:%M:%OS3Z", tz = "UTC")

check_spool <- function(spool, call) {
  if (!is.logical(spool) || length(spool) != 1L || is.na(spool)) {
    abort_argument(fmt("{.arg spool} must be TRUE or FALSE"), "spool", call = call)
  }
}

# Keeps the rows of `receipt` that the server did not confirm, and marks them
# "spooled". `texts` are the call's texts (by the receipt's index), `files`
# its files (the user's, not their encrypted copies), `room` its nickname
# and room password for a room. A row that cannot wait (a file beyond the
# spool's size, a room with a password, which is not kept on disk) stays as
# it is.
spool_rows <- function(receipt, texts, jid, res, encryption, started, call,
                       files = NULL, room = NULL) {
  rows <- which(receipt$status %in% c("not sent", "unconfirmed"))
  if (!length(rows) || !is.null(room$room_password)) return(receipt)
  dir <- spool_dir(jid, create = TRUE, call = call)
  why <- spool_why(res)
  n_texts <- length(texts)
  for (r in rows) {
    i <- receipt$index[r]
    id <- receipt$id[r]
    if (is.na(id)) id <- paste0(random_id(), "-", i)
    entry <- list(version = 1L, jid = sub("/.*$", "", jid), to = receipt$to[r],
                  kind = if (!is.null(room)) "groupchat" else if (i > n_texts) "file" else "chat",
                  text = if (i <= n_texts) texts[[i]] else files$name[i - n_texts],
                  id = id, first_tried = as.numeric(started), why = why, tries = 1L,
                  encryption = encryption, nick = room$nick)
    stem <- sprintf("%015.0f-%06d-%s", entry$first_tried * 1000, match(r, rows), random_id())
    if (entry$kind == "file") {
      f <- i - n_texts
      if (files$size[f] > spool_max_bytes) next
      data <- file.path(dir, paste0(stem, ".data"))
      if (!file.copy(files$path[f], data)) next
      Sys.chmod(data, "0600", use_umask = FALSE)
      entry$file <- list(name = files$name[f], type = files$type[f], size = files$size[f],
                         source = files$path[f])
    }
    write_entry(dir, entry, paste0(stem, ".rds"))
    receipt$status[r] <- "spooled"
  }
  trim_spool(dir)
  receipt
}

spool_why <- function(res) {
  words <- c(res$failure, if (nzchar(res$condition %||% "")) res$condition,
             if (nzchar(res$what %||% "")) res$what)
  paste(words, collapse = ": ")
}

random_id <- function() {
  paste(sample(c(letters, LETTERS, 0:9), 12, replace = TRUE), collapse = "")
}

`%||%` <- function(a, b) if (is.null(a)) b else a

# Named by the time first tried and the place in its call: names sort in order.
write_entry <- function(dir, entry, name) {
  tmp <- file.path(dir, paste0(".new-", random_id()))
  old <- Sys.umask("077")
  on.exit(Sys.umask(old))
  saveRDS(entry, tmp)
  if (!file.rename(tmp, file.path(dir, name))) {
    unlink(tmp)
    abort_parley("spool", fmt("Could not keep a message in {.path {dir}}"))
  }
  name
}

# The waiting files, oldest first; claims of processes that are gone are
# taken back.
spool_files <- function(dir) {
  if (!dir.exists(dir)) return(character())
  claimed <- list.files(dir, pattern = "\\.rds\\.sending-[0-9]+$")
  for (f in claimed) {
    pid <- as.integer(sub("^.*\\.sending-", "", f))
    if (!isTRUE(tools::pskill(pid, 0L))) {
      file.rename(file.path(dir, f), file.path(dir, sub("\\.sending-[0-9]+$", "", f)))
    }
  }
  sort(list.files(dir, pattern = "^[0-9]{15}-[0-9]{6}-[A-Za-z0-9]{12}\\.rds$"))
}

read_entry <- function(path) {
  entry <- tryCatch(readRDS(path), error = function(e) NULL)
  if (!is.list(entry) || !identical(entry$version, 1L)) return(NULL)
  entry
}

# A waiting file's bytes, beside its entry.
data_path <- function(path) sub("\\.rds(\\.sending-[0-9]+)?$", ".data", path)

# Beyond the bounds the oldest go, and a warning says how many.
trim_spool <- function(dir) {
  files <- spool_files(dir)
  data <- file.size(data_path(file.path(dir, files)))
  sizes <- file.size(file.path(dir, files)) + ifelse(is.na(data), 0, data)
  keep <- rev(cumsum(rev(sizes)) <= spool_max_bytes)
  keep <- keep & rev(seq_along(files) <= spool_max_messages)
  gone <- files[!keep]
  if (length(gone)) {
    unlink(c(file.path(dir, gone), data_path(file.path(dir, gone))))
    rlang::warn(c(sprintf("The spool of waiting messages is full: the %d oldest were dropped",
                          length(gone)),
                  i = sprintf("It keeps %d messages or %s MB.", spool_max_messages,
                              format(spool_max_bytes / 1024^2))),
                class = c("parley_warning_spool", "parley_warning"))
  }
}

#' Messages waiting for the server
#'
#' A message that could not go because the server or the network was away
#' (no address found, no connection, the budget ran out, the stream ended
#' before the server confirmed it) is kept, with `spool = TRUE` in
#' [send_message()], [send_file()], [send_plot()] or [send_groupchat()] (and by
#' default for the wrappers [notify_when_done()], [notify_on_error()],
#' [handler_parley()] and [appender_parley()]), in a private directory per
#' account under `tools::R_user_dir("Parley", "data")`. The next call of the
#' same account that reaches its server sends them first, in order, each
#' with the time it was first tried (clients show that time) and its first
#' message id; a message leaves the spool only once the server confirmed it.
#' A process that dies between the server's confirmation and the removal may
#' send one again: it keeps its id (and XEP-0359 origin-id), so clients can
#' tell. Files wait as copies, and go up again (their messages are new
#' ones); messages to a room wait too, unless the room has a password, which
#' is never kept on disk. At most 1000 messages or 10 MB wait; beyond, the
#' oldest go, and a warning says so. Refusals (of the address, the password, the certificate,
#' the keys or the text) are never kept: they stay errors. The texts of
#' encrypted sends wait in that directory as plain text (mode 0600) and are
#' encrypted when they go.
#'
#' `parley_spool()` lists what waits; `parley_flush()` sends it now.
#'
#' @param jid The account.
#' @return `parley_spool()`: a data frame with one row per waiting message:
#'   `first_tried` (time), `to`, `text` (its first line), `why` (what went
#'   wrong the first time), `tries` and `id`. `parley_flush()`: the receipt
#'   of what it sent (empty when nothing waited), invisibly; a server that is
#'   still away is the same error as for [send_message()], and the messages
#'   keep waiting.
#' @examples
#' parley_spool("bot@example.org")
#' @export
parley_spool <- function(jid = Sys.getenv("PARLEY_JID")) {
  call <- call("parley_spool")
  jid <- check_account(jid, "jid", env = "PARLEY_JID", call = call)
  dir <- spool_dir(jid)
  entries <- lapply(file.path(dir, spool_files(dir)), read_entry)
  entries <- Filter(Negate(is.null), entries)
  first_line <- function(x) sub("\n.*$", "", x)
  data.frame(
    first_tried = as.POSIXct(vapply(entries, function(e) e$first_tried, 0),
                             origin = "1970-01-01"),
    to = vapply(entries, function(e) e$to, ""),
    text = vapply(entries, function(e) first_line(e$text), ""),
    why = vapply(entries, function(e) e$why, ""),
    tries = vapply(entries, function(e) e$tries, 0L),
    id = vapply(entries, function(e) e$id, ""),
    stringsAsFactors = FALSE
  )
}

#' @rdname parley_spool
#' @inheritParams send_message
#' @export
parley_flush <- function(jid = Sys.getenv("PARLEY_JID"),
                         password = Sys.getenv("PARLEY_PASSWORD"),
                         timeout = getOption("parley.timeout", 10),
                         log_level = getOption("parley.log_level", "warn"),
                         server = NULL, connection = NULL) {
  started <- Sys.time()
  call <- call("parley_flush")
  settings <- check_settings(jid, password, timeout, log_level, server,
                             log_level_chosen(missing(log_level)), call, connection,
                             !missing(jid) || !missing(password) || !missing(server))
  res <- flush_spool(settings, started, settings$timeout, call, fail = TRUE)
  invisible(res)
}

# Sends what waits for the account, oldest first, one call per recipient
# (and encryption) in a row; removes each message the server confirmed.
# With `fail`, a failure is raised; else it ends the flush quietly and is
# returned, for the caller's own call to meet. Returns the flushed receipt.
flush_spool <- function(settings, started, budget, call, fail = FALSE) {
  dir <- spool_dir(settings$jid)
  files <- spool_files(dir)
  receipts <- list()
  empty <- new_receipt(character(), 0L, domain = jid_parts(settings$jid)$domain)
  if (!length(files)) return(empty)
  claimed <- character()
  release <- function() {
    back <- claimed[file.exists(claimed)]
    file.rename(back, sub("\\.sending-[0-9]+$", "", back))
  }
  on.exit(release(), add = TRUE)
  entries <- list()
  for (f in files) {
    from <- file.path(dir, f)
    to <- paste0(from, ".sending-", Sys.getpid())
    # Another process may have taken it first.
    if (!isTRUE(suppressWarnings(file.rename(from, to)))) next
    e <- read_entry(to)
    if (is.null(e)) {
      unlink(to)
      next
    }
    claimed <- c(claimed, to)
    e$path <- to
    entries[[length(entries) + 1L]] <- e
  }
  # Another process may have taken them all.
  if (!length(entries)) return(empty)
  # Runs of one recipient and one encryption, in order.
  key <- vapply(entries, function(e) {
    paste(e$to, e$encryption, e$kind %||% "chat", e$nick %||% "")
  }, "")
  runs <- split(seq_along(entries), cumsum(c(TRUE, key[-1] != key[-length(key)])))
  for (run in runs) {
    es <- entries[run]
    left <- budget - as.numeric(Sys.time() - started, units = "secs")
    if (budget > 0 && left <= 0) break
    kind <- es[[1]]$kind %||% "chat"
    encryption <- es[[1]]$encryption %||% "none"
    options <- c(settings$server, encryption_options(encryption, call))
    if (kind == "file") {
      # Files go up again; their messages are new ones.
      texts <- character()
      files <- list(path = vapply(es, function(e) data_path(e$path), ""),
                    name = vapply(es, function(e) e$file$name, ""),
                    type = vapply(es, function(e) e$file$type, ""),
                    size = vapply(es, function(e) as.double(e$file$size), 0))
      if (encryption == "omemo") {
        sealed <- seal_files(files, call)
        on.exit(unlink(sealed$path), add = TRUE)
        files <- sealed
      }
      options <- c(options, list(files = files, put = put_file))
    } else {
      texts <- vapply(es, function(e) e$text, "")
      options$ids <- vapply(es, function(e) e$id, "")
      options$delays <- vapply(es, function(e) {
        xmpp_stamp(as.POSIXct(e$first_tried, origin = "1970-01-01"))
      }, "")
      if (kind == "groupchat") options$nick <- es[[1]]$nick
    }
    con <- settings$connection
    res <- if (is.null(con)) {
      native_deliver(settings$jid, settings$password, es[[1]]$to, texts, settings$level,
                     if (budget > 0) max(left, 0.001) else 0, options)
    } else {
      native_link_deliver(con$link, es[[1]]$to, texts, settings$level,
                          if (budget > 0) max(left, 0.001) else 0, options)
    }
    receipt <- new_receipt(es[[1]]$to, length(es), res$id, res$status, res$error,
                           domain = res$domain,
                           elapsed = as.numeric(Sys.time() - started, units = "secs"),
                           files = if (kind == "file") vapply(es, function(e) e$file$source, ""))
    if (!is.null(con)) note_use(con, receipt)
    emit_notices(res)
    done <- receipt$status %in% c("accepted", "delivered", "rejected")
    for (i in seq_along(es)) {
      if (done[i]) {
        unlink(c(es[[i]]$path, data_path(es[[i]]$path)))
      } else {
        es[[i]]$tries <- (es[[i]]$tries %||% 1L) + 1L
        path <- es[[i]]$path
        entry <- es[[i]]
        entry$path <- NULL
        saveRDS(entry, path)
      }
    }
    receipts[[length(receipts) + 1L]] <- receipt
    if (!is.na(res$failure)) {
      if (fail) {
        log <- session_log(res)
        if (settings$log_chosen) emit_log(log)
        delivery_error(res, receipt, settings$jid, settings$timeout, log, call)
      }
      attr(receipts[[length(receipts)]], "failure") <- res
      break
    }
  }
  if (!length(receipts)) return(empty)
  if (any(vapply(receipts, function(r) "file" %in% names(r), NA))) {
    receipts <- lapply(receipts, function(r) {
      if (!"file" %in% names(r)) r$file <- rep(NA_character_, nrow(r))
      r
    })
  }
  out <- do.call(rbind, receipts)
  attributes(out)[c("domain", "elapsed", "wait")] <-
    list(attr(receipts[[1]], "domain"), as.numeric(Sys.time() - started, units = "secs"),
         "server")
  class(out) <- c("parley_receipt", "data.frame")
  attr(out, "failure") <- attr(receipts[[length(receipts)]], "failure")
  out
}

# How many wait, for parley_sitrep().
spool_count <- function(jid) length(spool_files(spool_dir(jid)))

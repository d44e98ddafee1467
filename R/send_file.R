#' Send files and plots (HTTP File Upload)
#'
#' `send_file()` uploads each file to the account's HTTP upload service
#' (XEP-0363) and sends a message whose body is the file's HTTPS link and which
#' carries it as out-of-band data (XEP-0066), so that chat clients (such as
#' Conversations, Gajim, Dino or Monal) show an image inline. Texts in
#' `messages` go before the files; one login serves the whole call.
#'
#' The service is found by service discovery on the account's server. Each
#' file gets a slot (its name, size and a content type guessed from the
#' extension), and its bytes are sent with an HTTPS `PUT`; the server's
#' certificate is verified with the same trust as the XMPP connection
#' (`SSL_CERT_FILE`, `SSL_CERT_DIR`), and a slot that is not HTTPS is refused.
#' The slot's credentials (its headers, and a query or user part of its
#' `PUT` URL) never appear in a log line. On an interactive console a longer
#' upload shows a progress bar.
#'
#' The texts are sent, and confirmed, before the first `PUT`. Each `PUT`
#' gets a share of the time left (by size, among the files still to go,
#' keeping up to a second for the messages that follow), so that an upload
#' server that never answers fails its file, not the whole call. Ctrl-C
#' during a `PUT` interrupts the call: nothing more is sent.
#'
#' @inheritParams send_message
#' @param paths The files to send: regular files that can be read.
#' @param messages Texts to send before the files, or `NULL`.
#' @return A receipt as [send_message()] returns, with a row per recipient
#'   and text or file, and a column `file` naming the file of a row (`NA` for
#'   a text). Besides the errors of [send_message()]:
#'   `parley_error_file` (a file is missing or unreadable; nothing was
#'   attempted; it inherits from `parley_error_argument`) and `parley_error_upload` with a subclass:
#'   `parley_error_upload_unavailable` (the server has no upload service),
#'   `parley_error_upload_too_large` (larger than the service takes; no byte
#'   was sent), `parley_error_upload_refused` (the service refused the slot:
#'   its condition and text) and `parley_error_upload_failed` (the `PUT` failed:
#'   the HTTP status, or why no answer came). The texts and the files
#'   uploaded before a failure are still sent; the receipt in the condition
#'   says which.
#' @seealso [send_plot()] for plots.
#' @export
#' @examples
#' # A missing file fails before any network.
#' tryCatch(
#'   send_file("no-such-file.png", to = "me@example.org", jid = "bot@example.org",
#'             password = "unused"),
#'   parley_error_file = function(e) conditionMessage(e)
#' )
#'
#' \dontrun{
#' # With PARLEY_JID, PARLEY_PASSWORD and PARLEY_TO set in ~/.Renviron:
#' send_file("report.csv", messages = "Tonight's numbers")
#' }
send_file <- function(paths, messages = NULL, to = Sys.getenv("PARLEY_TO"),
                      jid = Sys.getenv("PARLEY_JID"),
                      password = Sys.getenv("PARLEY_PASSWORD"),
                      timeout = getOption("parley.timeout", 10),
                      log_level = getOption("parley.log_level", "warn"),
                      server = NULL, connection = NULL, wait = c("server", "delivered"),
                      encryption = default_encryption(),
                      spool = getOption("parley.spool", FALSE)) {
  started <- Sys.time()
  call <- call("send_file")
  if (missing(encryption) && !is.null(connection$encryption)) encryption <- connection$encryption
  if (missing(paths)) {
    abort_argument(c(fmt("{.arg paths} is missing"),
                     i = "Give the files to send first, as in send_file(\"report.csv\")."),
                   "paths", call = call)
  }
  files <- check_files(paths, call)
  upload(files, messages, to, jid, password, timeout, log_level, server,
         log_level_chosen(missing(log_level)), started, call, connection,
         !missing(jid) || !missing(password) || !missing(server), wait, encryption, spool)
}

# send_file() and send_plot() after their own arguments.
upload <- function(files, messages, to, jid, password, timeout, log_level, server,
                   log_chosen, started, call, connection = NULL, account_given = FALSE,
                   wait = "server", encryption = "none", spool = FALSE) {
  check_spool(spool, call)
  texts <- as_texts(messages, call)
  to <- check_recipients(to, call = call)
  wait <- check_wait(wait, call)
  encryption <- check_encryption(encryption, call)
  settings <- check_settings(jid, password, timeout, log_level, server, log_chosen, call,
                             connection, account_given)
  if (!requireNamespace("curl", quietly = TRUE)) {
    abort_argument(c("Sending files needs the curl package",
                     i = "Install it: install.packages(\"curl\")."), "paths", call = call)
  }
  extra <- c(list(wait = wait), encryption_options(encryption, call))
  if (encryption == "omemo") {
    sealed <- seal_files(files, call)
    on.exit(unlink(sealed$path), add = TRUE)
    files <- sealed
  }
  deliver(to, texts, settings, c(list(files = files, put = put_file), extra), started, call,
          spool = spool, encryption = encryption)
}

check_files <- function(paths, call = NULL) {
  if (!is.character(paths) || !length(paths) || anyNA(paths)) {
    abort_argument(fmt("{.arg paths} must name one or more files"), "paths",
                   kind = "file", call = call)
  }
  utf8 <- to_utf8(paths, "paths", call, kind = "file")
  info <- file.info(paths, extra_cols = FALSE)
  for (i in seq_along(paths)) {
    why <- if (is.na(info$size[i])) "does not exist"
      else if (info$isdir[i]) "is a directory"
      # A FIFO would block the upload, a device is endless or empty.
      else if (!is_regular_file(paths[i])) "is not a regular file"
      else if (file.access(paths[i], 4L) != 0L) "cannot be read"
    if (!is.null(why)) {
      label <- paste0("paths[", i, "]")
      path <- utf8[i]
      abort_argument(fmt("{.arg {label}}: {.val {path}} {why}"), label, kind = "file",
                     path = path, call = call)
    }
  }
  list(path = to_utf8(normalizePath(paths), "paths", call, kind = "file"),
       name = basename(utf8), type = content_type(utf8), size = as.double(info$size))
}

content_types <- c(
  png = "image/png", jpg = "image/jpeg", jpeg = "image/jpeg", gif = "image/gif",
  webp = "image/webp", svg = "image/svg+xml", pdf = "application/pdf",
  csv = "text/csv", tsv = "text/tab-separated-values", txt = "text/plain",
  log = "text/plain", md = "text/markdown", html = "text/html", json = "application/json",
  xml = "application/xml", zip = "application/zip", gz = "application/gzip",
  rds = "application/octet-stream", mp4 = "video/mp4", mp3 = "audio/mpeg",
  ogg = "audio/ogg"
)

content_type <- function(paths) {
  ext <- tolower(tools::file_ext(paths))
  type <- unname(content_types[ext])
  type[is.na(type)] <- "application/octet-stream"
  type
}

# Each file encrypted (AES-256-GCM, a fresh key and IV) into a private
# temporary file, which is what goes up; the key travels only in the sealed
# message, in the URL's fragment (aesgcm://, as the clients read it).
seal_files <- function(files, call = NULL) {
  sealed <- vapply(seq_along(files$path), function(i) {
    tempfile("parley-sealed-", fileext = paste0(".", tools::file_ext(files$name[i])))
  }, "")
  fragments <- vapply(seq_along(files$path), function(i) {
    tryCatch(.Call(C_parley_seal_file, files$path[i], sealed[i]),
             error = function(e) {
               unlink(sealed)
               abort_parley("file", fmt("Could not encrypt {.path {files$path[i]}}: {conditionMessage(e)}"),
                            path = files$path[i], call = call)
             })
  }, "")
  # The server sees only a random name; the extension tells clients what it is.
  ext <- tools::file_ext(files$name)
  # (tempfile()'s own random part: R's random numbers are the user's.)
  names <- paste0(sub("^parley-sealed-", "", tools::file_path_sans_ext(basename(sealed))),
                  ifelse(nzchar(ext), paste0(".", ext), ""))
  list(path = sealed, name = names, type = files$type, size = files$size + 16,
       fragment = fragments, source = files$path)
}

# The PUT of one file to its slot, with the slot's headers. Called by the
# session between two of its steps; never raises an error, but an interrupt.
put_file <- function(url, headers, path, type, seconds) {
  size <- file.size(path)
  con <- file(path, "rb")
  on.exit(close(con), add = TRUE)
  handle <- curl::new_handle()
  options <- list(
    # Read in chunks: handing libcurl the whole file at once halves its speed.
    upload = TRUE, infilesize_large = size,
    readfunction = function(n) readBin(con, "raw", n),
    timeout_ms = max(1L, as.integer(seconds * 1000)),
    # The bearer in the headers must not follow a redirect elsewhere.
    followlocation = FALSE, protocols_str = "https", redir_protocols_str = "https",
    ssl_verifypeer = TRUE, ssl_verifyhost = 2L
  )
  # The same trust as the XMPP connection's.
  if (nzchar(Sys.getenv("SSL_CERT_FILE"))) options$cainfo <- Sys.getenv("SSL_CERT_FILE")
  if (nzchar(Sys.getenv("SSL_CERT_DIR"))) options$capath <- Sys.getenv("SSL_CERT_DIR")
  if (interactive()) {
    bar <- NULL
    begun <- Sys.time()
    options$noprogress <- FALSE
    options$xferinfofunction <- function(down_total, down_now, up_total, up_now) {
      if (up_total > 0 && as.numeric(Sys.time() - begun, units = "secs") > 0.5) {
        if (is.null(bar)) bar <<- utils::txtProgressBar(max = up_total, style = 3, file = stderr())
        utils::setTxtProgressBar(bar, up_now)
      }
      0L
    }
    on.exit(if (!is.null(bar)) close(bar), add = TRUE)
  }
  do.call(curl::handle_setopt, c(list(handle), options))
  curl::handle_setheaders(handle, .list = c(as.list(headers), "Content-Type" = type))
  res <- tryCatch(curl::curl_fetch_memory(url, handle = handle), error = function(e) e)
  if (inherits(res, "error")) {
    return(list(status = 0L, error = conditionMessage(res)))
  }
  list(status = as.integer(res$status_code), error = "")
}

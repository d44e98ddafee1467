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
#' The slot's credentials never appear in a log line. On an interactive
#' console a longer upload shows a progress bar.
#'
#' `send_plot()` renders a ggplot object, a recorded plot ([recordPlot()]) or,
#' when `plot` is `NULL`, the current graphics device to a PNG file of the
#' given size, sends it with `send_file()` and removes the file.
#'
#' @inheritParams send_message
#' @param paths The files to send.
#' @param messages Texts to send before the files, or `NULL`.
#' @return A receipt as [send_message()] returns, with a row per recipient
#'   and text or file, and a column `file` naming the file of a row (`NA` for
#'   a text). Besides the errors of [send_message()]:
#'   `parley_error_file` (a file is missing or unreadable; nothing was
#'   attempted) and `parley_error_upload` with a subclass:
#'   `parley_error_upload_unavailable` (the server has no upload service),
#'   `parley_error_upload_too_large` (larger than the service takes; no byte
#'   was sent), `parley_error_upload_refused` (the service refused the slot:
#'   its condition and text) and `parley_error_upload_failed` (the `PUT` failed:
#'   the HTTP status). The texts and the files uploaded before a failure are
#'   still sent; the receipt in the condition says which.
#' @export
#' @examples
#' # A missing file fails before any network.
#' tryCatch(
#'   send_file("me@example.org", "no-such-file.png", jid = "bot@example.org",
#'             password = "unused"),
#'   parley_error_file = function(e) conditionMessage(e)
#' )
#'
#' # A plot is rendered first; with no time to connect, the send fails at once.
#' grDevices::pdf(NULL)
#' grDevices::dev.control("enable")
#' plot(cars)
#' tryCatch(
#'   send_plot("me@example.org", grDevices::recordPlot(), jid = "bot@example.org",
#'             password = "unused", timeout = 0),
#'   parley_error_timeout = function(e) e$receipt
#' )
#' grDevices::dev.off()
#'
#' \dontrun{
#' send_file("me@example.org", "report.csv", messages = "Tonight's numbers")
#' plot(cars)
#' send_plot("me@example.org")
#' send_plot("me@example.org", ggplot2::qplot(mpg, wt, data = mtcars))
#' }
send_file <- function(to = Sys.getenv("PARLEY_TO"), paths, messages = NULL,
                      jid = Sys.getenv("PARLEY_JID"),
                      password = Sys.getenv("PARLEY_PASSWORD"),
                      timeout = getOption("parley.timeout", 10),
                      log_level = getOption("parley.log_level", "warn"),
                      server = NULL) {
  started <- Sys.time()
  call <- sys.call()
  jid <- check_jids(jid, "jid", account = TRUE, env = "PARLEY_JID")
  password <- check_password(password)
  to <- check_jids(to, "to", env = "PARLEY_TO")
  files <- check_files(paths)
  if (!requireNamespace("curl", quietly = TRUE)) {
    stop("send_file() needs the curl package: install.packages(\"curl\")", call. = FALSE)
  }
  deliver(to, messages, jid, password, timeout, log_level, server,
          list(files = files, put = put_file), started, call)
}

#' @rdname send_file
#' @param plot A ggplot object, a recorded plot, or `NULL` for the current
#'   graphics device.
#' @param width,height,res The PNG's size in pixels and its resolution in
#'   pixels per inch.
#' @param ... Passed to `send_file()`: `messages`, `jid`, `password`,
#'   `timeout`, `log_level`, `server`.
#' @export
send_plot <- function(to = Sys.getenv("PARLEY_TO"), plot = NULL, width = 800,
                      height = 600, res = 96, ...) {
  dir <- tempfile("parley-plot-")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  path <- file.path(dir, "plot.png")
  if (is.null(plot)) {
    if (grDevices::dev.cur() == 1L) {
      stop("there is no plot to send: draw one, or pass `plot`", call. = FALSE)
    }
    from <- grDevices::dev.cur()
    grDevices::dev.copy(grDevices::png, path, width = width, height = height, res = res)
    grDevices::dev.off()
    grDevices::dev.set(from)
  } else {
    if (!inherits(plot, c("ggplot", "recordedplot"))) {
      stop("`plot` must be a ggplot object, a recorded plot or NULL", call. = FALSE)
    }
    grDevices::png(path, width = width, height = height, res = res)
    device <- grDevices::dev.cur()
    tryCatch(
      if (inherits(plot, "recordedplot")) grDevices::replayPlot(plot) else print(plot),
      finally = grDevices::dev.off(device)
    )
  }
  # Devices that keep no display list (files, by default) record and copy
  # nothing.
  if (!file.exists(path)) {
    stop("the plot drew nothing: its device keeps no record of it; call ",
         "dev.control(\"enable\") before plotting, or pass a ggplot object",
         call. = FALSE)
  }
  send_file(to, path, ...)
}

check_files <- function(paths) {
  if (!is.character(paths) || !length(paths) || anyNA(paths)) {
    stop("`paths` must name one or more files", call. = FALSE)
  }
  info <- file.info(paths, extra_cols = FALSE)
  for (i in seq_along(paths)) {
    why <- if (is.na(info$size[i])) "does not exist"
      else if (info$isdir[i]) "is a directory"
      else if (file.access(paths[i], 4L) != 0L) "cannot be read"
    if (!is.null(why)) {
      abort_parley("file", paste0("`paths[", i, "]`: \"", paths[i], "\" ", why),
                   path = paths[i])
    }
  }
  list(path = enc2utf8(normalizePath(paths)), name = enc2utf8(basename(paths)),
       type = content_type(paths), size = as.double(info$size))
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

#' Send a plot
#'
#' Renders a plot to a PNG file and sends it with [send_file()], then removes
#' the file. `plot` may be a ggplot object, a recorded plot ([recordPlot()]) or
#' the R code that draws it, as in `send_plot(plot(cars))` or
#' `send_plot({ hist(x); abline(v = 0) })`: the code is run on the PNG device
#' in the caller's environment, so this works the same under Rscript (cron),
#' in knitr and at the console. Without `plot`, the current device's plot is
#' sent, which needs a device that keeps a display list (the screen devices
#' do; the PDF device that Rscript opens does not, so pass the code there).
#'
#' The default, 1050 by 750 pixels drawn as a plot of 4.4 by 3.1 inches (240
#' pixels per inch), keeps the labels readable where clients show it: a
#' preview about 300 pixels wide, on a phone or in a web client. For a plot
#' that is looked at full size, pass a lower `res` (150 draws it as 7 by 5
#' inches).
#'
#' @inheritParams send_message
#' @param plot A ggplot object, a recorded plot, or code that draws a plot;
#'   by default the current device's plot.
#' @param messages Texts to send before the plot, or `NULL`.
#' @param width,height The PNG's size in pixels.
#' @param res Its resolution in pixels per inch: with it the text and symbol
#'   sizes of a plot of `width / res` by `height / res` inches. By default
#'   the one that draws the plot about 4.4 by 3.1 inches (240 for the default
#'   size).
#' @param ... Passed to [send_file()]: `jid`, `password`, `timeout`,
#'   `log_level`, `server`, `connection`, `wait`, `encryption`, `spool`.
#' @return A receipt, as [send_file()] returns. Besides its errors,
#'   `parley_error_argument` when there is no plot, or the drawing code failed.
#' @export
#' @examples
#' # The plot is drawn first; with no time to connect, the send fails at once.
#' tryCatch(
#'   send_plot(plot(cars), to = "me@example.org", jid = "bot@example.org",
#'             password = "unused", timeout = 0),
#'   parley_error_timeout = function(e) e$receipt
#' )
#'
#' \dontrun{
#' # With PARLEY_JID, PARLEY_PASSWORD and PARLEY_TO set in ~/.Renviron:
#' send_plot(plot(cars), messages = "Tonight's fit")
#' library(ggplot2)
#' send_plot(ggplot(mtcars, aes(wt, mpg)) + geom_point())
#' }
send_plot <- function(plot = NULL, messages = NULL, to = Sys.getenv("PARLEY_TO"),
                      width = 1050, height = 750, res = NULL, ...) {
  started <- Sys.time()
  call <- call("send_plot")
  # About 4.4 by 3.1 inches, whatever the pixels: text a preview can show.
  if (is.null(res) && is.numeric(width) && is.numeric(height)) {
    res <- max(1, round(min(width / 4.375, height / 3.125)))
  }
  for (name in c("width", "height", "res")) {
    value <- get(name)
    if (!is.numeric(value) || length(value) != 1L || is.na(value) || value < 1 ||
        value > 10000) {
      abort_argument(fmt("{.arg {name}} must be a single number from 1 to 10000"), name,
                     call = call)
    }
  }
  dir <- tempfile("parley-plot-")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  path <- file.path(dir, "plot.png")
  if (missing(plot) || is.null(substitute(plot))) {
    copy_current_plot(path, width, height, res, call)
  } else {
    # Forcing `plot` runs its code, with the PNG device current.
    render_plot(function() plot, path, width, height, res, call)
  }
  send_plot_file(path, messages, to, started, call, ...)
}

send_plot_file <- function(path, messages, to, started, call,
                           jid = Sys.getenv("PARLEY_JID"),
                           password = Sys.getenv("PARLEY_PASSWORD"),
                           timeout = getOption("parley.timeout", 10),
                           log_level = getOption("parley.log_level", "warn"),
                           server = NULL, connection = NULL,
                           wait = c("server", "delivered"),
                           encryption = default_encryption(),
                           spool = getOption("parley.spool", FALSE)) {
  if (missing(encryption) && !is.null(connection$encryption)) encryption <- connection$encryption
  upload(check_files(path, call), messages, to, jid, password, timeout, log_level,
         server, log_level_chosen(missing(log_level)), started, call, connection,
         !missing(jid) || !missing(password) || !missing(server), wait, encryption, spool)
}

# The plot's code runs with the PNG device current, in the caller's frame; a
# ggplot, trellis or recorded plot it returns is then drawn there too.
render_plot <- function(draw, path, width, height, res, call) {
  from <- grDevices::dev.cur()
  grDevices::png(path, width = width, height = height, res = res)
  device <- grDevices::dev.cur()
  on.exit({
    if (device %in% grDevices::dev.list()) grDevices::dev.off(device)
    if (from != 1L && from %in% grDevices::dev.list()) grDevices::dev.set(from)
  })
  tryCatch({
    value <- draw()
    if (inherits(value, "recordedplot")) {
      grDevices::replayPlot(value)
    } else if (inherits(value, c("ggplot", "trellis"))) {
      print(value)
    }
  }, error = function(e) {
    abort_argument("The plot could not be drawn", "plot", call = call, parent = e)
  })
  grDevices::dev.off(device)
  # The PNG device writes its file once something is drawn.
  if (!file.exists(path)) {
    abort_argument(c(fmt("{.arg plot} drew nothing"),
                     i = "Pass the code that draws it, as in send_plot(plot(cars)), or a ggplot object."),
                   "plot", call = call)
  }
}

copy_current_plot <- function(path, width, height, res, call) {
  from <- grDevices::dev.cur()
  how <- c(i = "Pass the code that draws it instead, as in send_plot(plot(cars)), or a ggplot object.")
  if (from == 1L) {
    abort_argument(c("There is no plot to send: no graphics device is open", how),
                   "plot", call = call)
  }
  failed <- tryCatch({
    grDevices::dev.copy(grDevices::png, path, width = width, height = height, res = res)
    NULL
  }, error = function(e) e)
  if (grDevices::dev.cur() != from) grDevices::dev.off()
  grDevices::dev.set(from)
  if (!is.null(failed)) {
    abort_argument("The current plot could not be drawn as a PNG", "plot", call = call,
                   parent = failed)
  }
  # A device without a display list (a file device, as under Rscript) copies
  # nothing.
  if (!file.exists(path)) {
    abort_argument(c("The current plot cannot be copied: its device keeps no record of it",
                     how), "plot", call = call)
  }
}

`%||%` <- function(a, b) if (is.null(a)) b else a

# The native routine, called as R code may call it, as the test sender of
# `domain`: it runs out its budget and returns NULL.
send_native <- function(messages, timeout = 2, domain = test_host()$domain,
                        to = test_jid("receiver", domain),
                        password = test_password("sender"), log_level = "warn",
                        jid = test_jid("sender", domain)) {
  level <- if (is.character(log_level)) {
    c(debug = 0L, info = 1L, warn = 2L, error = 3L)[[log_level]]
  } else {
    as.integer(log_level)
  }
  .Call("VOVAR__sendMessage", jid, password, to, enc2utf8(messages), level,
        as.integer(timeout), PACKAGE = "Parley")
}

# One call by either caller of the delivery code, as the tables of cases make
# it: path "native" is the native routine (it runs out its budget, returns NULL
# and writes its log lines to standard output), "R" is send_message() (a
# receipt once the server confirmed, or a classed error; it shows its log
# lines as messages, and only when a level is chosen). The native routine
# takes one recipient: the first of `to`. Returns capture_both()'s list with
# the caller's log lines as `log`.
send_by <- function(path, messages, domain = test_host()$domain,
                    to = test_jid("receiver", domain), budget = 2, log_level = NULL,
                    password = test_password("sender"), jid = test_jid("sender", domain)) {
  if (path == "native") {
    out <- capture_both(send_native(messages, timeout = budget, to = to[[1]],
                                    password = password, log_level = log_level %||% "warn",
                                    jid = jid))
    out$log <- out$stdout
  } else {
    args <- list(messages, to = to, jid = jid, password = password, timeout = budget)
    # Left out, not passed as NULL: an unchosen level keeps the console quiet.
    if (!is.null(log_level)) args$log_level <- log_level
    out <- capture_both(do.call(send_message, args))
    out$log <- out$messages
  }
  out
}

# Runs `expr` and returns what it wrote to standard output and to standard
# error (messages included), its value or condition, and the elapsed seconds.
capture_both <- function(expr) {
  messages <- character()
  started <- Sys.time()
  value <- NULL
  err <- character()
  out <- utils::capture.output(
    err <- utils::capture.output(
      value <- tryCatch(withCallingHandlers(expr, message = function(m) {
        messages <<- c(messages, conditionMessage(m))
      }), error = function(e) e),
      type = "message"
    )
  )
  list(value = value, stdout = out, stderr = err, messages = messages,
       elapsed = as.numeric(Sys.time() - started, units = "secs"))
}

# Runs `code` (lines of R) as a script under Rscript, as cron would, with this
# process's library paths and environment plus `env`; returns processx::run()'s
# result (status, stdout, stderr).
run_script <- function(code, env = character(), timeout = 60) {
  script <- tempfile("script-", fileext = ".R")
  on.exit(unlink(script))
  writeLines(c("library(Parley)", code), script)
  processx::run(file.path(R.home("bin"), "Rscript"), c("--vanilla", script),
                env = c("current", R_LIBS = paste(.libPaths(), collapse = ":"), env),
                error_on_status = FALSE, timeout = timeout)
}

# The test sender's settings, as ~/.Renviron would hold them.
sender_env <- function(domain = test_host()$domain) {
  c(PARLEY_JID = test_jid("sender", domain), PARLEY_PASSWORD = test_password("sender"),
    PARLEY_TO = test_jid("receiver", domain))
}

# A PNG file's width and height in pixels.
png_size <- function(path) {
  bytes <- readBin(path, "raw", 24)
  # The signature, then IHDR's width and height, big-endian.
  stopifnot(identical(bytes[1:8], as.raw(c(0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a))))
  word <- function(at) sum(as.integer(bytes[at:(at + 3)]) * 256^(3:0))
  c(width = word(17), height = word(21))
}

# Extra seconds for time bounds in the sanitized run, where everything runs
# several times slower; that run looks for memory errors, the plain one for
# time.
sanitizer_slack <- function(seconds = 1) {
  if (nzchar(Sys.getenv("PARLEY_SANITIZERS"))) seconds else 0
}

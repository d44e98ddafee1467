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

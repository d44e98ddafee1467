#' Send chat messages over XMPP
#'
#' Logs the sending account into its own XMPP server, sends every text of
#' `messages` to `to` as one chat message, in order, and keeps the session
#' going until `timeout` seconds have passed; then it closes the session
#' cleanly, so that every queued message is written before the call returns.
#'
#' The call always lasts the whole `timeout`: the session is given that much
#' time whatever happens on the network. It raises no error for network
#' trouble, a refused login or an unknown recipient; those show only in the
#' log lines written to the console. Raise `log_level` to `"debug"` to see
#' every step of a session; credentials are masked at every level.
#'
#' The connection requires TLS and verifies the server's certificate against
#' the system's trusted certificates (OpenSSL's `SSL_CERT_FILE` and
#' `SSL_CERT_DIR` environment variables apply). A server that offers no TLS is
#' never sent the password.
#'
#' Texts must be valid UTF-8 that XML can carry: control characters other
#' than tab, newline and carriage return are refused with an error before
#' anything is sent.
#'
#' @param to The recipient's JID, such as `"me@example.org"`.
#' @param messages A character vector: each element is sent as one message.
#'   An empty vector sends nothing.
#' @param jid The sending account's JID. Defaults to the environment variable
#'   `PARLEY_JID`.
#' @param password The sending account's password. Defaults to the environment
#'   variable `PARLEY_PASSWORD`, which keeps it out of scripts (set it in
#'   `~/.Renviron`).
#' @param timeout Whole seconds that the session is given, from login to the
#'   last message.
#' @param log_level The lowest level of the library's log lines shown on the
#'   console: `"debug"`, `"info"`, `"warn"` or `"error"`, or 0 to 3. The
#'   default shows a failed login or an untrusted certificate.
#' @return `NULL`, invisibly. It does not tell whether a message was
#'   delivered.
#' @export
#' @examples
#' \dontrun{
#' Sys.setenv(PARLEY_JID = "bot@example.org", PARLEY_PASSWORD = "secret")
#' send_message("me@example.org", c("Model fitted", "RMSE: 0.42"))
#' }
#' # Without an account at hand, an empty budget returns at once:
#' send_message("me@example.org", "never sent", jid = "bot@example.invalid",
#'              password = "unused", timeout = 0)
send_message <- function(to, messages,
                         jid = Sys.getenv("PARLEY_JID"),
                         password = Sys.getenv("PARLEY_PASSWORD"),
                         timeout = 10, log_level = "warn") {
  jid <- check_string(jid, "jid", env = "PARLEY_JID")
  password <- check_string(password, "password", env = "PARLEY_PASSWORD")
  to <- check_string(to, "to")
  messages <- check_messages(messages)
  timeout <- check_timeout(timeout)
  log_level <- check_log_level(log_level)
  .Call("VOVAR__sendMessage", jid, password, to, messages, log_level, timeout,
        PACKAGE = "Parley")
  invisible(NULL)
}

# Argument checks, before any network: each failure is a parley_error_argument
# that names the argument and says what to do.

check_string <- function(x, name, call = NULL) {
  if (!is.character(x) || length(x) != 1L || is.na(x)) {
    abort_argument(fmt("{.arg {name}} must be a single string"), name, call = call)
  }
  if (!nzchar(x)) abort_argument(fmt("{.arg {name}} must not be empty"), name, call = call)
  to_utf8(x, name, call)
}

# A setting that may come from the environment: says where to set it.
missing_setting <- function(name, env, example, call, extra = NULL, parent = NULL) {
  abort_argument(c(
    fmt("{.arg {name}} is missing"),
    i = fmt("Pass {.arg {name}}, or set {env} in ~/.Renviron ({env}={example}) and restart R."),
    extra
  ), name, env = env, call = call, parent = parent)
}

# A longer password would keep a SCRAM login busy for seconds in one step.
max_password_bytes <- 1024L

# An empty password is looked up in the system keyring, when there is one.
check_password <- function(password, jid, call = NULL) {
  if (identical(password, "")) password <- keyring_password(jid, call)
  password <- check_string(password, "password", call)
  if (nchar(password, type = "bytes") > max_password_bytes) {
    abort_argument(fmt("{.arg password} is longer than {max_password_bytes} bytes"),
                   "password", call = call)
  }
  password
}

keyring_password <- function(jid, call) {
  key_set <- paste0("keyring::key_set(\"parley\", username = \"", jid, "\")")
  if (!requireNamespace("keyring", quietly = TRUE)) {
    missing_setting("password", "PARLEY_PASSWORD", "your-password", call,
                    extra = c(i = paste0("Or keep it in the system keyring: install the ",
                                         "keyring package, then run ", key_set, ".")))
  }
  tryCatch(
    keyring::key_get("parley", username = jid),
    error = function(e) {
      # A locked keyring fails the same way as a missing entry when there is
      # no terminal to ask for its password on.
      locked <- locked_keyring()
      if (!is.null(locked)) {
        abort_argument(c(
          fmt("{.arg password} is missing: PARLEY_PASSWORD is empty and {locked$what} is locked"),
          x = "R could not get its password: a script has no terminal to ask on, or the prompt was cancelled.",
          i = unlock_hint(locked)
        ), "password", env = "PARLEY_PASSWORD", keyring_locked = locked$keyring,
        call = call, parent = e)
      }
      missing_setting("password", "PARLEY_PASSWORD", "your-password", call,
                      extra = c(i = paste0("Or keep it in the system keyring: ", key_set,
                                           "; none was found there.")),
                      parent = e)
    }
  )
}

# The default keyring when it is locked: list(keyring, what), else NULL
# (unlocked, or a backend that has no locks).
locked_keyring <- function() {
  tryCatch({
    kb <- keyring::default_backend()
    if (!is.function(kb$keyring_is_locked) || !isTRUE(kb$keyring_is_locked())) return(NULL)
    name <- if (is.function(kb$keyring_default)) kb$keyring_default()
    name <- if (is.character(name) && length(name) == 1L && !is.na(name)) name else ""
    what <- paste0(if (nzchar(name)) paste0("the keyring \"", name, "\"") else "the keyring",
                   " (", kb$name, " backend)")
    list(keyring = name, what = what)
  }, error = function(e) NULL)
}

unlock_hint <- function(locked) {
  ring <- if (nzchar(locked$keyring)) paste0("\"", locked$keyring, "\", ") else ""
  paste0("In a script, unlock it first: keyring::keyring_unlock(", ring,
         "password = Sys.getenv(\"KEYRING_PASSWORD\")); or set PARLEY_PASSWORD, ",
         "which needs no unlocking; or use a backend that the desktop login unlocks ",
         "(Secret Service, macOS Keychain, Windows Credential Store).")
}

check_timeout <- function(timeout, call = NULL) {
  if (!is.numeric(timeout) || length(timeout) != 1L || is.na(timeout) ||
      timeout < 0 || timeout > .Machine$integer.max) {
    abort_argument(fmt("{.arg timeout} must be a single number of seconds, 0 or more"),
                   "timeout", call = call)
  }
  as.double(timeout)
}

log_levels <- c(debug = 0L, info = 1L, warn = 2L, warning = 2L, error = 3L)

# The word of `values` that `x` names, as rlang::arg_match() takes it (one
# word, or a permutation of them all: its first), else NULL, and the caller
# lets rlang word the error: a good call loads neither rlang nor cli.
chosen_word <- function(x, values) {
  if (!is.character(x) || !length(x) || length(x) > 1L && !setequal(x, values)) return(NULL)
  x <- x[[1L]]
  if (!is.na(x) && x %in% values) x
}

check_log_level <- function(log_level, call = NULL) {
  if (is.numeric(log_level) && length(log_level) == 1L && !is.na(log_level) &&
      log_level %in% 0:3) {
    return(as.integer(log_level))
  }
  if (is.character(log_level) && length(log_level) == 1L && !is.na(log_level)) {
    log_level <- tolower(log_level)
  }
  level <- chosen_word(log_level, names(log_levels)) %||% tryCatch(
    rlang::arg_match(log_level, names(log_levels), error_arg = "log_level",
                     error_call = call),
    error = function(e) {
      abort_argument(c(rlang::cnd_header(e), i = "Or a number from 0 (debug) to 3 (error)."),
                     "log_level", call = call)
    }
  )
  log_levels[[level]]
}

# "host", "host:port", "[v6 address]:port" or NULL; any of them after
# "xmpps://" for TLS from the first byte (Direct TLS, XEP-0368), on port 5223
# unless given.
check_server <- function(server, call = NULL) {
  if (is.null(server)) return(list())
  server <- check_string(server, "server", call)
  direct_tls <- grepl("^xmpps://", server, ignore.case = TRUE)
  address <- if (direct_tls) sub("^xmpps://", "", server, ignore.case = TRUE) else server
  m <- regmatches(address, regexec("^\\[([0-9A-Fa-f:.]+)\\](:([0-9]+))?$", address))[[1]]
  if (!length(m)) {
    m <- regmatches(address, regexec("^([^]:[/@[:space:]]+)(:([0-9]+))?$", address))[[1]]
  }
  if (!length(m)) {
    abort_argument(fmt("{.arg server} must be \"host\", \"host:port\" or \"xmpps://host:port\""),
                   "server", call = call)
  }
  port <- if (nzchar(m[4])) as.integer(m[4]) else 0L
  if (is.na(port) || port < 1L && nzchar(m[4]) || port > 65535L) {
    abort_argument(fmt("{.arg server} has a port outside 1 to 65535"), "server",
                   call = call)
  }
  out <- list(server_host = m[2], server_port = port)
  if (direct_tls) out$server_direct_tls <- TRUE
  out
}

# The account and the call's settings, checked together: the wrappers check
# them before their computation runs. `log_chosen`: the caller asked for a
# level (argument or option), so the session's lines are shown.
# With a `connection`, the account is the connection's, and giving one as
# well (`account_given`) is an error.
check_settings <- function(jid, password, timeout, log_level, server, log_chosen,
                           call = NULL, connection = NULL, account_given = FALSE) {
  if (!is.null(connection)) {
    connection <- check_connection(connection, account_given, call)
    return(list(jid = connection$jid, timeout = check_timeout(timeout, call),
                level = check_log_level(log_level, call), server = list(),
                log_chosen = isTRUE(log_chosen), connection = connection))
  }
  jid <- check_account(jid, "jid", env = "PARLEY_JID", call = call)
  list(jid = jid, password = check_password(password, jid, call),
       timeout = check_timeout(timeout, call), level = check_log_level(log_level, call),
       server = check_server(server, call), log_chosen = isTRUE(log_chosen))
}

log_level_chosen <- function(missing_arg) {
  !missing_arg || !is.null(getOption("parley.log_level"))
}

# Argument checks that give a clearer message than the native conversions.

check_string <- function(x, name, env = NULL) {
  if (!is.null(env) && identical(x, "")) {
    stop("`", name, "` is empty: pass it, or set the environment variable ",
         env, call. = FALSE)
  }
  if (!is.character(x) || length(x) != 1L || is.na(x)) {
    stop("`", name, "` must be a single string", call. = FALSE)
  }
  if (!nzchar(x)) stop("`", name, "` must not be empty", call. = FALSE)
  enc2utf8(x)
}

# A longer password would keep a SCRAM login busy for seconds in one step.
max_password_bytes <- 1024L

check_password <- function(password) {
  password <- check_string(password, "password", env = "PARLEY_PASSWORD")
  if (nchar(password, type = "bytes") > max_password_bytes) {
    stop("`password` is longer than ", max_password_bytes, " bytes", call. = FALSE)
  }
  password
}

check_messages <- function(messages) {
  if (is.null(messages)) return(character())
  if (is.factor(messages) || is.numeric(messages) || is.logical(messages)) {
    messages <- as.character(messages)
  }
  if (!is.character(messages)) {
    stop("`messages` must be a character vector", call. = FALSE)
  }
  missing <- which(is.na(messages))
  if (length(missing)) {
    stop("`messages[", missing[1L], "]` is NA", call. = FALSE)
  }
  strip_ansi(enc2utf8(as.vector(messages)))
}

# Colour and style sequences (as in a cli error's message) and terminal
# hyperlinks: a receiver shows them as garbage, and XML cannot carry ESC.
strip_ansi <- function(x) {
  osc <- "\033\\][^\a\033]*(\a|\033\\\\)"
  csi <- "\033\\[[0-?]*[ -/]*[@-~]"
  other <- "\033[@-Z\\\\-_]"
  esc <- grep("\033", x, fixed = TRUE)
  x[esc] <- gsub(paste(osc, csi, other, sep = "|"), "", x[esc], perl = TRUE)
  x
}

check_timeout <- function(timeout) {
  if (!is.numeric(timeout) || length(timeout) != 1L || is.na(timeout) ||
      timeout < 0 || timeout > .Machine$integer.max) {
    stop("`timeout` must be a single number of seconds, 0 or more",
         call. = FALSE)
  }
  as.double(timeout)
}

log_levels <- c(debug = 0L, info = 1L, warn = 2L, warning = 2L, error = 3L)

check_log_level <- function(log_level) {
  if (is.character(log_level) && length(log_level) == 1L &&
      !is.na(log_level) && tolower(log_level) %in% names(log_levels)) {
    return(log_levels[[tolower(log_level)]])
  }
  if (is.numeric(log_level) && length(log_level) == 1L &&
      !is.na(log_level) && log_level %in% 0:3) {
    return(as.integer(log_level))
  }
  stop("`log_level` must be one of \"debug\", \"info\", \"warn\", \"error\"",
       " or 0 to 3", call. = FALSE)
}

# "host", "host:port", "[v6 address]:port" or NULL.
check_server <- function(server) {
  if (is.null(server)) return(list())
  server <- check_string(server, "server")
  m <- regmatches(server, regexec("^\\[([0-9A-Fa-f:.]+)\\](:([0-9]+))?$", server))[[1]]
  if (!length(m)) {
    m <- regmatches(server, regexec("^([^]:[/@[:space:]]+)(:([0-9]+))?$", server))[[1]]
  }
  if (!length(m)) {
    stop("`server` must be \"host\" or \"host:port\"", call. = FALSE)
  }
  port <- if (nzchar(m[4])) as.integer(m[4]) else 0L
  if (is.na(port) || port < 1L && nzchar(m[4]) || port > 65535L) {
    stop("`server` has a port outside 1 to 65535", call. = FALSE)
  }
  list(server_host = m[2], server_port = port)
}

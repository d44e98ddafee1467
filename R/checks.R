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

check_messages <- function(messages) {
  if (!is.character(messages)) {
    stop("`messages` must be a character vector", call. = FALSE)
  }
  missing <- which(is.na(messages))
  if (length(missing)) {
    stop("`messages[", missing[1L], "]` is NA", call. = FALSE)
  }
  enc2utf8(as.vector(messages))
}

check_timeout <- function(timeout) {
  if (!is.numeric(timeout) || length(timeout) != 1L || is.na(timeout) ||
      timeout < 0 || timeout > .Machine$integer.max) {
    stop("`timeout` must be a single number of seconds, 0 or more",
         call. = FALSE)
  }
  as.integer(timeout)
}

log_levels <- c(debug = 0L, info = 1L, warn = 2L, error = 3L)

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

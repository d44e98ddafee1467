# Helpers for tests against the test host's fault servers (tools/fault-server.py):
# a step-by-step probe of a connection, the fault servers' event log, a child R
# process whose resolver never answers, and what a call may leave behind in the R
# process (open descriptors, blocked signals).

# Walks a connection to `domain` (its first address, port 5222; or `address`,
# "host:port") with fixtures/fault_probe.py and returns where and how it ended:
# a list with one outcome per step reached ("ok", "timeout", "refused", "eof" for a
# clean close, "reset" for an RST, "cert: <reason>", "error: <text>") and its
# seconds in <step>_s. Stages: "connect"; "listen" (stream header, then step
# `reply`); "tls" (steps features, proceed, handshake, tls_features, and with
# message = TRUE after_message). Each step waits at most `wait` seconds.
fault_probe <- function(domain, stage = "tls", wait = 2, address = NULL, message = FALSE) {
  fault_probe_result(start_fault_probe(domain, stage, wait, address, message))
}

# The same in the background, for probes that take long: pass the result to
# fault_probe_result().
start_fault_probe <- function(domain, stage = "tls", wait = 2, address = NULL, message = FALSE) {
  args <- c(test_fixture("fault_probe.py"), domain, "--stage", stage, "--wait", wait)
  if (!is.null(address)) args <- c(args, "--address", address)
  if (message) args <- c(args, "--message")
  p <- processx::process$new(test_host()$python, args, stdout = "|", stderr = "|",
                             cleanup = TRUE)
  # Bounded by its own steps; the slack is for starting Python.
  structure(list(process = p, domain = domain, limit = 6 * wait + 10), class = "fault_probe")
}

fault_probe_result <- function(probe) {
  p <- probe$process
  p$wait(as.integer(probe$limit * 1000))
  if (p$is_alive()) {
    p$kill()
    stop("the probe of ", probe$domain, " did not end within ", probe$limit, " s", call. = FALSE)
  }
  out <- p$read_all_output()
  if (!identical(p$get_exit_status(), 0L)) {
    stop("the probe of ", probe$domain, " failed: ", p$read_all_error(), call. = FALSE)
  }
  jsonlite::parse_json(out, simplifyVector = TRUE)
}

# The fault servers' event log since a mark, one line per event:
# "<seconds> <set-up> <client address:port> <what happened>", e.g.
#   mark <- fault_log_mark(); ...; fault_log_since(mark, "reset")
fault_log_mark <- function() {
  log <- test_host()$fault_log
  if (file.exists(log)) file.size(log) else 0
}

fault_log_since <- function(mark, setup = NULL) {
  log <- test_host()$fault_log
  con <- file(log, "rb")
  on.exit(close(con))
  seek(con, mark)
  text <- rawToChar(readBin(con, "raw", max(0, file.size(log) - mark)))
  lines <- strsplit(text, "\n", fixed = TRUE)[[1]]
  if (!is.null(setup)) lines <- lines[vapply(strsplit(lines, " ", fixed = TRUE),
                                              function(f) identical(f[2], setup), TRUE)]
  lines
}

# Waits (up to `timeout` seconds) until a line since the mark matches `pattern`,
# as the fault server logs a client's close a moment after the client has gone;
# returns the lines since the mark either way.
fault_log_wait <- function(mark, pattern, setup = NULL, timeout = 2) {
  deadline <- Sys.time() + timeout
  repeat {
    lines <- fault_log_since(mark, setup)
    if (any(grepl(pattern, lines)) || Sys.time() > deadline) return(lines)
    Sys.sleep(0.05)
  }
}

# Runs fun(args) in a child R process (callr) whose /etc/resolv.conf names only
# `nameservers` (in that order), and returns fun's value. The child has the
# caller's .libPaths() and environment. `resolv_options` adds an "options" line
# (e.g. "timeout:1 attempts:1"; without it glibc waits 5 s x 2 per query).
# Needs root inside the test host: the child gets a mount namespace of its own, so
# nothing else sees the changed resolv.conf.
with_resolver <- function(nameservers, fun, args = list(), resolv_options = NULL,
                          timeout = 60, ...) {
  if (is.null(test_host()) || !length(nameservers) || anyNA(nameservers)) {
    stop("with_resolver() needs the test host and a nameserver", call. = FALSE)
  }
  dir <- tempfile("resolver-")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  resolv <- file.path(dir, "resolv.conf")
  writeLines(c(paste("nameserver", nameservers),
               if (length(resolv_options)) paste("options", paste(resolv_options, collapse = " "))),
             resolv)
  # callr starts this instead of R: it execs R, so the child keeps its PID.
  wrapper <- file.path(dir, "R")
  writeLines(c(
    "#!/bin/sh",
    paste("exec unshare --mount --propagation private -- /bin/sh -c",
          shQuote('mount --bind "$1" "$2" && shift 2 && exec "$@"'), "sh",
          shQuote(resolv), shQuote(normalizePath("/etc/resolv.conf")),
          shQuote(file.path(R.home("bin"), "R")), '"$@"')
  ), wrapper)
  Sys.chmod(wrapper, "0755")
  callr::r(fun, args = args, arch = wrapper, libpath = .libPaths(), timeout = timeout, ...)
}

# The same with the test host's silent resolver as the only nameserver.
with_silent_resolver <- function(fun, args = list(), resolv_options = NULL, timeout = 60, ...) {
  th <- test_host()
  if (is.null(th) || is.na(th$silent_resolver)) {
    stop("with_silent_resolver() needs the test host's silent resolver", call. = FALSE)
  }
  with_resolver(th$silent_resolver, fun, args = args, resolv_options = resolv_options,
                timeout = timeout, ...)
}

# Open file descriptors of a process (by default this R process), as their
# targets ("socket:[123]", "/dev/null", ...). The descriptor that lists them is
# left out.
open_fd_targets <- function(pid = Sys.getpid()) {
  fds <- list.files(file.path("/proc", pid, "fd"), full.names = TRUE)
  targets <- Sys.readlink(fds)
  # Gone by the time it is read: the listing's own descriptor, or one just closed.
  keep <- !is.na(targets) & nzchar(targets)
  stats::setNames(targets[keep], basename(fds)[keep])
}

# Counted after a collection: pipes of clients that earlier tests no longer
# hold are closed whenever the garbage collector runs.
open_fds <- function(pid = Sys.getpid()) {
  if (identical(pid, Sys.getpid())) invisible(gc())
  length(open_fd_targets(pid))
}

# The blocked-signal mask (SigBlk of /proc/<pid>/status, hex) of a process's main
# thread, by default this R process.
signal_mask <- function(pid = Sys.getpid()) {
  status <- readLines(file.path("/proc", pid, "status"))
  sub("^SigBlk:\\s*", "", grep("^SigBlk:", status, value = TRUE))
}

# The signal numbers set in such a mask, e.g. 13 (SIGPIPE) for "0000000000001000".
blocked_signals <- function(mask = signal_mask()) {
  digits <- rev(strtoi(strsplit(mask, "")[[1]], 16L))
  if (anyNA(digits)) stop("not a hex signal mask: ", mask, call. = FALSE)
  bits <- unlist(lapply(seq_along(digits), function(i) {
    (i - 1L) * 4L + which(bitwAnd(digits[i], c(1L, 2L, 4L, 8L)) != 0L)
  }))
  as.integer(sort(bits))
}

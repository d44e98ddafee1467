# Random arguments to the .Call routines that log in must come back as a value or as an
# ordinary R error, never as a crash. Every call gets a budget of zero or less,
# so nothing goes to the network. The calls run in a child R, batch by batch;
# each batch is saved before it runs and the child notes the call it is in, so
# that a crash names its input and can be replayed (see replay_hint()).
# PARLEY_ENTRY_FUZZ_SEED replays (or varies) a run; the seed is printed.
# PARLEY_FUZZ_DIR keeps the batches of a failing run in that directory.

entry_fuzz_seed <- local({
  seed <- Sys.getenv("PARLEY_ENTRY_FUZZ_SEED")
  if (nzchar(seed)) as.integer(seed) else 20261221L
})

pick <- function(x) x[[sample.int(length(x), 1)]]
coin <- function(p = 0.5) runif(1) < p

marked <- function(x, enc) {
  Encoding(x) <- enc
  x
}

# Strings that trouble native code: encodings R marks but C++ does not see,
# bytes that are not UTF-8, what XML refuses, markup, JID punctuation.
odd_strings <- function() {
  c("", "a", NA, "sender@localhost", "r@b.invalid/res", "@", "a@", "@b", "a@b@c",
    "/", "a@b/", " ", "\t\n\r", "<message>&amp;</message>", "]]>", "\"'<>&",
    "\u00e9\u2713\U0001F600", "\u00a0\ufeff\ufffe",
    marked("caf\xe9", "latin1"), marked("\xff\xfe\xfd", "bytes"),
    marked("\xc3\x28", "UTF-8"), marked("\xed\xa0\x80", "UTF-8"),
    marked("\xc0\xaf", "UTF-8"), marked("\xf4\x90\x80\x80", "UTF-8"),
    marked("abc\xe2\x82", "UTF-8"), "\x01", "\x7f", "a\x1fb", "\x08\x0b\x0c",
    "NA", "0", "-1", "1e999", "server_host", "%s%n%x", strrep("x", 1025))
}

# Strings of 1 and 3 MB: plain, ending in a byte that is not UTF-8, or with a
# control character in the middle. Made once: building them per call would
# cost most of the test's time.
huge_strings <- unlist(lapply(c(1, 3) * 2^20, function(n) c(
  strrep("a", n),
  # From bytes: paste() would turn the stray byte into "<ff>".
  marked(rawToChar(c(charToRaw(strrep("\u00e9", n / 2)), as.raw(0xff))), "UTF-8"),
  paste0(strrep("b", n / 2), "\x02", strrep("c", n / 2)))))
huge_string <- function() pick(huge_strings)

# Mostly short, sometimes long; 1e5 elements rarely, to keep the saved batches
# small.
fuzz_length <- function() {
  pick(list(0L, 1L, 1L, 1L, 1L, 2L, 2L, if (coin(0.1)) 100000L else 1000L))
}

# A random value of one of the R types a caller could pass.
random_value <- function(depth = 0) {
  n <- fuzz_length()
  if (depth > 0) n <- min(n, 1000L)
  type <- pick(c("NULL", "logical", "integer", "double", "complex", "character",
                 "raw", "list", "factor", "function", "environment"))
  switch(type,
    "NULL" = NULL,
    logical = sample(c(TRUE, FALSE, NA), n, replace = TRUE),
    integer = sample(c(0L, 1L, -1L, 3L, 4L, NA, .Machine$integer.max,
                       -.Machine$integer.max), n, replace = TRUE),
    double = sample(c(0, -0, 0.5, 1, 2.9999, 3, 3.5, -1, 1e300, -1e300, 65536,
                      2^31, NA, NaN, Inf, -Inf, 5e-324), n, replace = TRUE),
    complex = complex(real = sample(c(0, 1, NA, Inf), n, replace = TRUE),
                      imaginary = sample(c(0, -2, NaN), n, replace = TRUE)),
    character = random_strings(n),
    raw = as.raw(sample(0:255, n, replace = TRUE)),
    list = if (depth > 1) list() else
      lapply(seq_len(min(n, 50L)), function(i) random_value(depth + 1)),
    # Built by hand: factor() cannot sort "bytes" strings; levels may repeat.
    factor = structure(sample(c(1:3, NA), n, replace = TRUE),
                       levels = random_strings(3L), class = "factor"),
    # Closures of the global environment, so that a saved batch stays small.
    "function" = pick(list(eval(quote(function(...) NULL), globalenv()), sum, `(`)),
    environment = pick(list(globalenv(), baseenv(), emptyenv(),
                            list2env(list(x = 1, server_host = "h")))))
}

random_strings <- function(n) {
  pool <- odd_strings()
  x <- if (n > 2L) rep_len(sample(pool), n) else sample(pool, n, replace = TRUE)
  if (n > 0L && coin(0.02)) x[sample.int(n, 1)] <- huge_string()
  if (n > 0L && coin(0.1)) names(x) <- rep_len(c("a", NA, ""), n)
  x
}

# The routines' budgets. The conversions to int and double must all give zero
# or less: no factor (its codes are positive), no text that reads as a number
# above zero. The NaN budgets are left out of deliver, which refuses them
# today, because a regression there would go to the network.
zero_timeouts <- function(nan = TRUE) {
  safe <- list(0L, 0, -0, -1L, -2.5, -1e300, -Inf, FALSE, 0 + 0i, -3 + 5i,
               as.raw(0), c(x = 0), matrix(0), NULL, "0", "-1", "", character(0),
               integer(0), c(0, 0), c(-1, 0), list(0), list(), sum, globalenv())
  if (nan) safe <- c(safe, list(NA, NA_integer_, NA_real_, NaN, NA_complex_))
  safe
}

valid_strings <- c("sender@localhost", "a@b.invalid", "r@b.invalid/res")

# Texts that convert; now and then one of them is huge, so that huge strings
# get past the conversions and reach the checks behind them.
valid_messages <- function() {
  if (coin(0.01)) return(c("hi", huge_string()))
  pick(list(c("hi", "there"), character(0), "\u00e9"))
}

# One call's arguments: one position always random; in most calls the others
# are valid, so that calls also get past the first conversions.
fuzz_args <- function(valid, random, target = sample.int(length(valid), 1)) {
  others <- if (coin(0.7)) 0 else 0.3
  args <- lapply(seq_along(valid), function(i) {
    if (i == target || coin(others)) random[[i]]() else valid[[i]]()
  })
  names(args) <- names(valid)
  args
}

send_message_args <- function() {
  fuzz_args(
    valid = list(
      jid = function() pick(valid_strings), password = function() "pw",
      to = function() pick(valid_strings),
      messages = valid_messages,
      log_level = function() pick(0:3), timeout = function() pick(list(0L, -1L, 0))),
    random = list(jid = random_value, password = random_value, to = random_value,
                  messages = random_value, log_level = random_value,
                  timeout = function() pick(zero_timeouts())))
}

random_options <- function() {
  switch(pick(1:9),
    random_value(),
    list(server_host = random_value()),
    list(server_host = pick(valid_strings), server_port = random_value()),
    list(server = pick(odd_strings()), other = random_value()),
    structure(list(1, "x", NULL), names = c(NA, "", "server_host")),
    lapply(1:3, function(i) random_value(1)),
    # A room, and files to upload with a PUT function.
    list(nick = random_value(), room_password = random_value()),
    list(files = random_value(), put = random_value()),
    list(files = list(path = random_value(), name = "a.png", type = "image/png",
                      size = random_value()),
         put = function(...) list(status = 200L, error = "")))
}

random_listening <- function() {
  switch(pick(1:6),
    random_value(),
    list(mode = random_value()),
    list(mode = "inbox", keep = random_value(), omemo_dir = random_value()),
    list(mode = "ask", to = random_value(), question = random_value(), hint = random_value()),
    list(mode = "ask", to = "r@b.invalid", question = "q", choices = random_value(),
         wait = random_value()),
    structure(list("ask", 1, NULL), names = c("mode", NA, "")))
}

listen_args <- function() {
  fuzz_args(
    valid = list(
      jid = function() pick(valid_strings), password = function() "pw",
      log_level = function() pick(0:3), timeout = function() pick(list(0, -1, 0L)),
      options = function() pick(list(list(), list(server_host = "127.0.0.1",
                                                  server_port = 5222L))),
      listening = function() pick(list(
        list(mode = "inbox", keep = 20),
        list(mode = "count"),
        list(mode = "ask", to = "r@b.invalid", question = "Deploy? yes / no",
             choices = c("yes", "no"), hint = "Please answer yes / no", wait = 60)))),
    random = list(jid = random_value, password = random_value, log_level = random_value,
                  timeout = function() pick(zero_timeouts(nan = FALSE)),
                  options = random_options, listening = random_listening))
}

deliver_args <- function() {
  args <- fuzz_args(
    valid = list(
      jid = function() pick(valid_strings), password = function() "pw",
      to = function() pick(list("r@b.invalid", c("a@b.invalid", "c@d.invalid"))),
      messages = valid_messages,
      log_level = function() pick(0:3), timeout = function() pick(list(0, -1, 0L)),
      options = function() pick(list(list(), list(server_host = "127.0.0.1",
                                                  server_port = 5222L)))),
    random = list(jid = random_value, password = random_value, to = random_value,
                  messages = random_value, log_level = random_value,
                  timeout = function() pick(zero_timeouts(nan = FALSE)),
                  options = random_options))
  # The routine keeps a status per recipient and message: keep that product
  # to what a test machine holds.
  if (as.double(length(args$to)) * length(args$messages) > 1e6) args$messages <- "m"
  args
}

# Runs one saved batch in the child: notes each call's index before making it,
# and returns how each call ended. Then collects garbage and makes one plain
# call, which fails if a batch left the heap or the routine broken.
run_batch <- function(entry, batch_file, progress_file, lib) {
  suppressPackageStartupMessages(library(Parley, lib.loc = lib))
  batch <- readRDS(batch_file)
  progress <- file(progress_file, "w")
  on.exit(close(progress))
  # Arguments by reference, not inlined by do.call(): R's crash report
  # deparses the call, which takes minutes with megabytes of text in it.
  canaries <- list(
    VOVAR__sendMessage = list("a@b.invalid", "pw", "c@d.invalid", "hi", 2L, 0L),
    parley_deliver = list("a@b.invalid", "pw", "c@d.invalid", "hi", 2L, 0L, list()),
    parley_listen = list("a@b.invalid", "pw", 2L, 0L, list(), list(mode = "inbox")))
  call_entry <- if (entry == "parley_deliver") {
    function(a) .Call(entry, a[[1]], a[[2]], a[[3]], a[[4]], a[[5]], a[[6]], a[[7]],
                      PACKAGE = "Parley")
  } else {
    function(a) .Call(entry, a[[1]], a[[2]], a[[3]], a[[4]], a[[5]], a[[6]],
                      PACKAGE = "Parley")
  }
  outcome <- character(length(batch))
  for (i in seq_along(batch)) {
    writeLines(as.character(i), progress)
    flush(progress)
    outcome[i] <- tryCatch({
      res <- suppressWarnings(call_entry(batch[[i]]))
      if (is.null(res)) "NULL" else if (is.list(res)) "list" else
        paste("value of type", typeof(res))
    }, error = function(e) {
      msg <- conditionMessage(e)
      if (!is.character(msg) || length(msg) != 1L || is.na(msg)) "error without a message"
      else "error"
    })
  }
  writeLines("done", progress)
  flush(progress)
  gc()
  res <- call_entry(canaries[[entry]])
  list(outcome = outcome, canary = typeof(res))
}

replay_hint <- function(entry, file, i) {
  sprintf(paste0("replay (keep the batch with PARLEY_FUZZ_DIR): ",
                 "a <- readRDS(\"%s\")[[%d]]; ",
                 "do.call(.Call, c(list(\"%s\"), a, PACKAGE = \"Parley\"))"),
          file, i, entry)
}

# The first and last bytes of a string, escaped whatever its encoding, and
# its size.
describe_string <- function(x) {
  if (is.na(x)) return("NA")
  escape <- function(b) {
    printable <- b >= as.raw(0x20) & b < as.raw(0x7f) & b != as.raw(0x5c)
    shown <- sprintf("\\x%02x", as.integer(b))
    shown[printable] <- rawToChar(b[printable], multiple = TRUE)
    paste(shown, collapse = "")
  }
  bytes <- charToRaw(x)
  n <- length(bytes)
  shown <- if (n <= 48L) escape(bytes) else
    paste0(escape(bytes[1:32]), "...", escape(bytes[(n - 7L):n]))
  sprintf("\"%s\" [%s, %d bytes]", shown, Encoding(x), n)
}

# Short summary of one argument list, for a failure message.
describe_args <- function(args) {
  vapply(names(args), function(name) {
    x <- args[[name]]
    what <- paste(class(x), collapse = "/")
    if (is.factor(x)) x <- levels(x)[x]
    if (is.atomic(x) && length(x)) {
      head <- x[seq_len(min(3L, length(x)))]
      head <- if (is.character(head)) vapply(head, describe_string, "") else format(head)
      what <- paste0(what, "[", length(x), "]: ", paste(head, collapse = ", "))
    } else {
      what <- paste0(what, "[", length(x), "]")
    }
    paste0(name, " = ", what)
  }, "")
}

# What the child wrote to stderr about its end: a sanitizer's report or R's
# crash message, without R's own interpreter frames.
crash_report <- function(err_file) {
  lines <- if (file.exists(err_file)) readLines(err_file, warn = FALSE) else character()
  lines <- grep("libR\\.so\\+", lines, value = TRUE, invert = TRUE)
  from <- grep("ERROR: AddressSanitizer|runtime error:|caught segfault|caught illegal|caught bus",
               lines)
  lines <- if (length(from)) lines[from[1]:length(lines)] else utils::tail(lines, 10)
  # R's crash message deparses whole calls: the first frames say enough.
  lines <- utils::head(lines, 20)
  ifelse(nchar(lines) > 160, paste0(substr(lines, 1, 160), "..."), lines)
}

# Generates and runs `calls` calls of `entry`, in batches, each in a new
# child R. Returns the outcomes and the crashes found.
fuzz_entry <- function(entry, make_args, calls, batch_size, dir) {
  lib <- dirname(find.package("Parley"))
  outcomes <- character()
  crashes <- character()
  for (b in seq_len(ceiling(calls / batch_size))) {
    # Later crashes are most likely the same fault again.
    if (length(crashes) >= 3L) {
      crashes <- c(crashes, sprintf("%s: stopped after %d crashes", entry, length(crashes)))
      break
    }
    n <- min(batch_size, calls - (b - 1) * batch_size)
    batch <- replicate(n, make_args(), simplify = FALSE)
    stem <- file.path(dir, sprintf("%s-batch%02d", entry, b))
    batch_file <- paste0(stem, ".rds")
    progress_file <- paste0(stem, ".progress")
    err_file <- paste0(stem, ".stderr")
    saveRDS(batch, batch_file, compress = FALSE)
    res <- tryCatch(
      callr::r(run_batch, list(entry, batch_file, progress_file, lib),
               stdout = NULL, stderr = err_file),
      error = function(e) e)
    if (inherits(res, "error")) {
      seen <- if (file.exists(progress_file)) readLines(progress_file) else character()
      last <- utils::tail(seen, 1)
      if (length(last) && last != "done") {
        i <- as.integer(last)
        what <- c(sprintf("%s crashed the child R at call %d of batch %d (seed %d):",
                          entry, i, b, entry_fuzz_seed),
                  describe_args(batch[[i]]), replay_hint(entry, batch_file, i))
      } else {
        what <- sprintf("%s: batch %d (seed %d) %s", entry, b, entry_fuzz_seed,
                        if (length(last)) "left the child R broken" else "did not start")
      }
      crashes <- c(crashes, paste(c(what, conditionMessage(res), crash_report(err_file)),
                                  collapse = "\n  "))
      next
    }
    outcomes <- c(outcomes, res$outcome)
    if (!identical(res$canary, if (entry == "VOVAR__sendMessage") "NULL" else "list")) {
      crashes <- c(crashes, sprintf("%s: after batch %d a plain call returned %s",
                                    entry, b, res$canary))
    }
    unlink(c(batch_file, progress_file, err_file))
  }
  list(outcomes = outcomes, crashes = crashes)
}

expect_survives_fuzzing <- function(entry, make_args, returns, calls = 5000,
                                    batch_size = 1250) {
  dir <- Sys.getenv("PARLEY_FUZZ_DIR", tempfile("fuzz-entry-"))
  dir.create(dir, showWarnings = FALSE, recursive = TRUE)
  started <- Sys.time()
  res <- fuzz_entry(entry, make_args, calls, batch_size, dir)
  cat(sprintf("\n%s: %d calls in %.1f s, seed %d: %s\n", entry, length(res$outcomes),
              as.numeric(Sys.time() - started, units = "secs"), entry_fuzz_seed,
              paste(names(table(res$outcomes)), table(res$outcomes), sep = " ",
                    collapse = ", ")))
  expect(length(res$crashes) == 0L, paste(res$crashes, collapse = "\n"))
  # Every call either ended with the routine's value or with an R error.
  odd <- setdiff(unique(res$outcomes), c(returns, "error"))
  expect(length(odd) == 0L, paste(entry, "ended calls with:", paste(odd, collapse = ", ")))
  # A run where (almost) every call stops at the first conversion tests little.
  expect_gt(mean(res$outcomes == returns), 0.1)
}

test_that("sendMessage survives random arguments of every type", {
  skip_if_not_installed("callr")
  cat("\nentry fuzz seed:", entry_fuzz_seed, "\n")
  set.seed(entry_fuzz_seed)
  expect_survives_fuzzing("VOVAR__sendMessage", send_message_args, returns = "NULL")
})

test_that("deliver survives random arguments of every type", {
  skip_if_not_installed("callr")
  set.seed(entry_fuzz_seed + 1L)
  expect_survives_fuzzing("parley_deliver", deliver_args, returns = "list")
})

test_that("listen survives random arguments of every type", {
  skip_if_not_installed("callr")
  set.seed(entry_fuzz_seed + 2L)
  expect_survives_fuzzing("parley_listen", listen_args, returns = "list")
})

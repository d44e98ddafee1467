# The native routine's contract, called the way R code may call it: by name,
# positionally, with all six arguments.
send_raw <- function(jid = "bot@parley.invalid", password = "pw",
                     to = "me@parley.invalid", messages = "hi",
                     log_level = 3L, timeout = 0L) {
  .Call("VOVAR__sendMessage", jid, password, to, messages, log_level, timeout)
}

test_that("bad arguments are classed R errors with the conversion's wording", {
  cases <- list(
    list(args = list(log_level = 4L), class = "std::invalid_argument",
         msg = "log_level out of range(one of {0L, 1L, 2L, 3L})"),
    list(args = list(log_level = -1L), class = "std::invalid_argument",
         msg = "log_level out of range(one of {0L, 1L, 2L, 3L})"),
    list(args = list(log_level = NA), class = "std::invalid_argument",
         msg = "log_level out of range(one of {0L, 1L, 2L, 3L})"),
    list(args = list(log_level = "2"), class = "Rcpp::not_compatible",
         msg = "Not compatible with requested type: [type=character; target=integer]."),
    list(args = list(log_level = 1:2), class = "Rcpp::not_compatible",
         msg = "Expecting a single value: [extent=2]."),
    list(args = list(jid = c("a@b", "c@d")), class = "Rcpp::not_compatible",
         msg = "Expecting a single string value: [type=character; extent=2]."),
    list(args = list(jid = 5), class = "Rcpp::not_compatible",
         msg = "Expecting a single string value: [type=double; extent=1]."),
    list(args = list(password = NULL), class = "Rcpp::not_compatible",
         msg = "Expecting a single string value: [type=NULL; extent=0]."),
    list(args = list(to = character()), class = "Rcpp::not_compatible",
         msg = "Expecting a single string value: [type=character; extent=0]."),
    list(args = list(messages = 1:3), class = "Rcpp::not_compatible",
         msg = "Expecting a string vector: [type=integer; required=STRSXP]."),
    list(args = list(messages = list("a")), class = "Rcpp::not_compatible",
         msg = "Expecting a string vector: [type=list; required=STRSXP]."),
    list(args = list(timeout = "5"), class = "Rcpp::not_compatible",
         msg = "Not compatible with requested type: [type=character; target=integer]."),
    list(args = list(timeout = integer()), class = "Rcpp::not_compatible",
         msg = "Expecting a single value: [extent=0].")
  )
  for (case in cases) {
    err <- expect_error(do.call(send_raw, case$args), class = case$class)
    expect_identical(conditionMessage(err), case$msg)
    expect_s3_class(err, c(case$class, "C++Error", "error", "condition"),
                    exact = TRUE)
  }
})

test_that("the level is checked first, then the arguments in order", {
  expect_error(send_raw(jid = 5, log_level = 7L), "log_level out of range",
               fixed = TRUE, class = "std::invalid_argument")
  expect_error(send_raw(jid = 5, to = 6), "[type=double; extent=1]",
               fixed = TRUE, class = "Rcpp::not_compatible")
  expect_error(send_raw(to = 6, messages = 1L), "Expecting a single string",
               fixed = TRUE)
  expect_error(send_raw(messages = 1L, timeout = "x"), "Expecting a string vector",
               fixed = TRUE)
})

test_that("numbers are taken as R coerces them to integer", {
  # 2.9 is level 2 and TRUE is level 1; neither is an error.
  for (level in list(2.9, TRUE, 0, 3L)) {
    expect_null(send_raw(log_level = level))
  }
})

test_that("a wrong argument count is an R error, not a crash", {
  expect_error(.Call("VOVAR__sendMessage", "a@b", "pw", "c@d", "hi", 1L),
               "Incorrect number of arguments (5), expecting 6",
               fixed = TRUE)
  expect_error(.Call("VOVAR__sendMessage", "a@b", "pw", "c@d", "hi", 1L, 1L, 1L),
               "Incorrect number of arguments (7), expecting 6",
               fixed = TRUE)
})

test_that("the routine is found by its name, with or without PACKAGE, and only it", {
  expect_null(.Call("VOVAR__sendMessage", "a@b", "pw", "c@d", "hi", 3L, 0L, PACKAGE = "Parley"))
  # As a user's script calls it, from the global environment.
  expect_null(evalq(.Call("VOVAR__sendMessage", "a@b", "pw", "c@d", "hi", 3L, 0L), globalenv()))
  expect_true(is.loaded("VOVAR__sendMessage", PACKAGE = "Parley"))
  # No symbol search: a function of the library that is not registered is
  # not found, with or without PACKAGE.
  expect_false(unclass(getLoadedDLLs()[["Parley"]])$dynamicLookup)
  expect_error(.Call("parley_test_srv_order", PACKAGE = "Parley"),
               "not available for .Call() for package \"Parley\"", fixed = TRUE)
  expect_error(.Call("parley_test_srv_order"), "not in load table", fixed = TRUE)
})

test_that("the library exports its entry point and none of its own functions", {
  nm <- Sys.which("nm")
  skip_if(!nzchar(nm), "nm is not installed")
  syms <- system2(nm, c("-D", "--defined-only", shQuote(getLoadedDLLs()[["Parley"]][["path"]])),
                  stdout = TRUE)
  # Weak and unique symbols are libstdc++'s template instances, which its
  # headers keep visible; strong ones are the library's own.
  strong <- sub("^\\S+ [TDBR] ", "", grep("^\\S+ [TDBR] ", syms, value = TRUE))
  expect_identical(strong, "R_init_Parley")
})

test_that("an empty or negative budget returns NULL at once", {
  for (timeout in list(0L, -5L, NA_integer_)) {
    elapsed <- system.time(res <- send_raw(timeout = timeout))[["elapsed"]]
    expect_null(res)
    expect_lt(elapsed, 0.5)
  }
})

test_that("text that XML cannot carry is refused before any connection", {
  cases <- list(
    list(args = list(messages = c("fine", "bell\a")),
         msg = "messages[2] holds U+0007"),
    list(args = list(messages = c("a", "b", "nul-like \001")),
         msg = "messages[3] holds U+0001"),
    list(args = list(messages = "\uFFFE"), msg = "messages[1] holds U+FFFE"),
    list(args = list(messages = "\uFFFF"), msg = "messages[1] holds U+FFFF"),
    list(args = list(messages = c("ok", "caf\xe9")),
         msg = "messages[2] is not valid UTF-8"),
    list(args = list(messages = "\xed\xa0\x80"),
         msg = "messages[1] is not valid UTF-8"),
    list(args = list(messages = "\xc0\xaf"), msg = "messages[1] is not valid UTF-8"),
    list(args = list(messages = "cut \xe2\x82"),
         msg = "messages[1] is not valid UTF-8"),
    list(args = list(jid = "bot\033@parley.invalid"), msg = "jid holds U+001B"),
    list(args = list(to = "me@parley.invalid\x80"), msg = "to is not valid UTF-8")
  )
  for (case in cases) {
    # A long budget: were a connection started, the call would last it.
    elapsed <- system.time(
      expect_error(do.call(send_raw, c(case$args, timeout = 30L)), case$msg,
                   fixed = TRUE, class = "std::invalid_argument")
    )[["elapsed"]]
    expect_lt(elapsed, 1)
  }
  # What XML does allow passes the check.
  expect_null(send_raw(messages = c("tab\there", "lines\r\n", "\u00e9\u4e2d\U0001F600",
                                    "\uFFFD", "")))
})

test_that("strings reach the routine as UTF-8", {
  latin1 <- iconv("caf\u00e9", "UTF-8", "latin1")
  expect_identical(Encoding(latin1), "latin1")
  # A latin1 string handed over raw would be refused as invalid UTF-8; once
  # converted it passes, and an empty budget ends the call before any network.
  expect_error(send_message(latin1, to = "me@parley.invalid", jid = "a@parley.invalid",
                            password = "pw", timeout = 0),
               class = "parley_error_timeout")
  expect_error(send_raw(messages = latin1), "not valid UTF-8", fixed = TRUE)
})

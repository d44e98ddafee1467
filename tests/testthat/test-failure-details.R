# The words a report's `detail` holds: the core has one table of them
# (src/detail.h), R/native.R documents the same list, and R's conditions key
# only on words the core can send.

test_that("the core's detail words are exactly the ones R/native.R lists", {
  native <- Parley:::native_failure_details()
  expect_type(native, "character")
  expect_true(length(native) > 0)
  expect_false(anyNA(native) || any(!nzchar(native)))
  expect_identical(anyDuplicated(native), 0L)
  expect_setequal(native, Parley:::failure_details)
})

# Every `detail` word the package's R code compares with: identical(x$detail,
# "word"), x$detail == "word", and the names of switch(x$detail, ...).
detail_words_in <- function(f) {
  found <- character()
  is_detail <- function(e) {
    is.call(e) && identical(e[[1]], as.name("$")) && identical(e[[3]], as.name("detail"))
  }
  walk <- function(e) {
    if (!is.call(e)) return()
    head <- e[[1]]
    args <- as.list(e)[-1]
    if (identical(head, as.name("switch")) && length(args) && is_detail(args[[1]])) {
      found <<- c(found, setdiff(names(args[-1]), ""))
    }
    if ((identical(head, as.name("identical")) || identical(head, as.name("=="))) &&
        length(args) == 2 && any(vapply(args, is_detail, logical(1)))) {
      found <<- c(found, unlist(Filter(is.character, args)))
    }
    for (a in args) if (!missing(a)) walk(a)
  }
  walk(body(f))
  found
}

test_that("R keys only on detail words the core sends", {
  ns <- asNamespace("Parley")
  funs <- Filter(is.function, mget(ls(ns, all.names = TRUE), envir = ns))
  # The conditions' table holds its messages as functions in a list.
  tables <- Filter(is.list, mget(ls(ns, all.names = TRUE), envir = ns))
  inner <- unlist(lapply(tables, function(t) Filter(is.function, unlist(t))), recursive = FALSE)
  used <- unique(unlist(lapply(c(funs, inner), detail_words_in)))
  # The finder sees what conditions.R and sitrep.R key on.
  expect_true(all(c("targets_failed", "key_store", "no_devices") %in% used))
  expect_identical(setdiff(used, Parley:::native_failure_details()), character())
})

test_that("the core's argument errors name the argument as a field", {
  cases <- list(
    list(options = list(server_port = 70000L), argument = "server_port"),
    list(options = list(wait = "never"), argument = "wait"),
    list(options = list(nick = ""), argument = "nick"),
    list(texts = "bell\a", argument = "messages"),
    list(options = list(server_host = "bad\001host"), argument = "server")
  )
  for (case in cases) {
    texts <- if (is.null(case$texts)) "hi" else case$texts
    opts <- if (is.null(case$options)) list() else case$options
    err <- tryCatch(
      .Call("parley_deliver", "bot@parley.invalid", "pw", "me@parley.invalid", texts, 3L, 0,
            opts, PACKAGE = "Parley"),
      error = function(e) e)
    expect_s3_class(err, "std::invalid_argument")
    expect_identical(err$argument, case$argument, label = case$argument)
  }
  # The native routine keeps its errors as they were: no field.
  err <- tryCatch(.Call("VOVAR__sendMessage", "bot@parley.invalid", "pw", "me@parley.invalid",
                        "bell\a", 3L, 0L, PACKAGE = "Parley"), error = function(e) e)
  expect_s3_class(err, "std::invalid_argument")
  expect_match(conditionMessage(err), "messages[1] holds U+0007", fixed = TRUE)
  expect_null(err$argument)
  # And the R functions report the argument from the field: a file name
  # that XML cannot carry is refused by the core only.
  dir <- withr::local_tempdir()
  path <- file.path(dir, "a\001b.txt")
  writeLines("x", path)
  err <- expect_error(send_file(path, to = "me@parley.invalid", jid = "bot@parley.invalid",
                                password = "pw", timeout = 1),
                      "file name[1] holds U+0001", fixed = TRUE, class = "parley_error_argument")
  expect_identical(err$argument, "paths")
})

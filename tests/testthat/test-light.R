# A send that goes through loads neither rlang nor cli: they cost a script a
# tenth of a second, and are there for errors, warnings and printing only.

test_that("successful sends in a fresh R process load neither rlang nor cli", {
  th <- skip_without_test_host()
  skip_if_not_installed("callr")
  rx <- start_receiver(count = 6, timeout = 8)
  child <- function(jid, password, to) {
    heavy <- function() intersect(c("rlang", "cli"), loadedNamespaces())
    seen <- list(start = heavy())
    library(Parley)
    seen$library <- heavy()
    account <- list(to = to, jid = jid, password = password, timeout = 3)
    r1 <- do.call(send_message, c(list("one text"), account))
    seen$send <- heavy()
    # An object's printed lines, with a chosen log level and the other wait.
    r2 <- do.call(send_message, c(list(data.frame(a = 1:2)), account,
                                  list(log_level = "error", wait = "server",
                                       encryption = "none")))
    seen$object <- heavy()
    con <- parley_connect(jid = jid, password = password, timeout = 3)
    r3 <- send_message("through a connection", to = to, connection = con)
    r4 <- send_message("and again", to = to, connection = con)
    parley_disconnect(con)
    seen$connection <- heavy()
    Sys.setenv(PARLEY_JID = jid, PARLEY_PASSWORD = password, PARLEY_TO = to)
    value <- notify_when_done(6 * 7, label = "the sum")
    seen$notify <- heavy()
    printed <- utils::capture.output(print(r1))
    seen$print <- heavy()
    # A refusal afterwards is the usual classed error, worded by rlang and cli.
    err <- tryCatch(send_message("x", wait = "phone"), error = function(e) e)
    seen$error <- heavy()
    list(seen = seen, status = c(r1$status, r2$status, r3$status, r4$status),
         value = value, printed = printed, class = class(err), argument = err$argument,
         message = conditionMessage(err))
  }
  res <- callr::r(child, args = list(jid = test_jid("sender"), password = th$sender_password,
                                     to = test_jid("receiver")),
                  libpath = .libPaths(), timeout = 30)
  for (step in c("start", "library", "send", "object", "connection", "notify", "print")) {
    expect_identical(res$seen[[step]], character(), label = step)
  }
  expect_setequal(res$seen$error, c("rlang", "cli"))
  expect_identical(res$status, rep("accepted", 4))
  expect_identical(res$value, 42)
  expect_match(res$printed, "^1 message to .* accepted by ")
  expect_identical(res$class[1:2], c("parley_error_argument", "parley_error"))
  expect_identical(res$argument, "wait")
  expect_match(res$message, "`wait` must be one of \"server\" or \"delivered\", not \"phone\"",
               fixed = TRUE)
  got <- receiver_messages(rx)
  bodies <- got$body[!is.na(got$body)]
  expect_identical(bodies[c(1, 3, 4)], c("one text", "through a connection", "and again"))
  expect_match(bodies[2], "^```\n", fixed = FALSE)
  expect_match(bodies[5], "^the sum")
})

test_that("the words of wait, log_level and encryption are taken as rlang::arg_match() takes them", {
  cases <- list("server", "delivered", "Delivered", "WARNING", "None", c("delivered", "server"),
                c("server", "delivered"), c("server", "server"), c("server", "delivered", "phone"),
                c("none", "pgp"), "phone", "", NA_character_, NA, character(), TRUE, c(a = "server"),
                NULL)
  checks <- list(
    wait = list(check = check_wait, values = c("server", "delivered"), value = identity),
    log_level = list(check = check_log_level, values = names(log_levels),
                     value = function(word) log_levels[[word]]),
    encryption = list(check = check_encryption, values = c("none", "omemo"), value = identity)
  )
  # A value, or an argument error with rlang's headline (log_level's adds a hint).
  headline <- function(e) unname(sub("\n.*$", "", rlang::cnd_header(e))[1])
  judged <- function(f, x) {
    tryCatch(f(x), error = function(e) c(class(e)[1], e$argument, headline(e)))
  }
  for (name in names(checks)) {
    values <- checks[[name]]$values
    reference <- function(x) {
      if (is.character(x) && length(x) == 1L && !is.na(x)) x <- tolower(x)
      tryCatch(checks[[name]]$value(rlang::arg_match(x, values, error_arg = name,
                                                     error_call = NULL)),
               error = function(e) c("parley_error_argument", name, headline(e)))
    }
    for (x in cases) {
      expect_identical(judged(checks[[name]]$check, x), reference(x),
                       label = paste(name, deparse(x)))
    }
  }
})

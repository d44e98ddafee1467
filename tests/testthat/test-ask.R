# parley_ask(): the question reaches the person, and only their fresh answer
# (of a choice, where there are choices) comes back.

ask_test <- function(..., domain = test_host()$offline_domain, timeout = 3) {
  parley_ask(..., to = test_jid("phone", domain), timeout = timeout,
             jid = test_jid("sender", domain), password = test_password("sender"),
             login_timeout = 3)
}

test_on_servers("an answer is taken only fresh, from the person, as a choice", {
  skip_without_test_host()
  domain <- test_host()$offline_domain
  empty_store()
  # A "yes" that waited in the store from before the question.
  fill_store("yes")
  phone <- test_jid("phone", domain)
  carbon <- paste0(
    "<message to='{asker}' type='chat'><received xmlns='urn:xmpp:carbons:2'>",
    "<forwarded xmlns='urn:xmpp:forward:0'><message xmlns='jabber:client' from='", phone,
    "/x' to='{asker}' type='chat'><body>yes</body></message></forwarded></received></message>")
  rx <- start_answerer(
    c("maybe", "no"),
    raw = c(
      # The person's own messages that are not an answer.
      "<message to='{asker}' type='groupchat'><body>yes</body></message>",
      "<message to='{asker}' type='headline'><body>yes</body></message>",
      "<message to='{asker}' type='chat'><body>yes</body><delay xmlns='urn:xmpp:delay' stamp='2020-01-01T00:00:00Z'/></message>",
      "<message to='{asker}' type='chat'><body>yes</body><addresses xmlns='http://jabber.org/protocol/address'><address type='ofrom' jid='boss@example.org'/></addresses></message>",
      "<message to='{asker}' type='chat'><composing xmlns='http://jabber.org/protocol/chatstates'/></message>",
      carbon),
    stranger = "other",
    stranger_raw = c("<message to='{asker}' type='chat'><body>yes</body></message>", carbon))
  answer <- ask_test("Deploy model v7 (AUC 0.91)?", c("yes", "no"))
  expect_identical(answer, "no")
  got <- receiver_messages(rx)
  # (ejabberd bounces the groupchat one back, body and all.)
  got <- got[!is.na(got$body) & got$type != "error", ]
  # The question, and one reply to "maybe" that lists the choices.
  expect_identical(got$body, c("Deploy model v7 (AUC 0.91)? yes / no",
                               "Please answer yes / no"))
  expect_identical(tolower(bare_jid(got$from)), rep(tolower(test_jid("sender", domain)), 2))
  # The stored "yes" was consumed with the question's round.
  expect_identical(nrow(empty_store()), 0L)
})

test_on_servers("choices match by words or number; other answers wait for one", {
  skip_without_test_host()
  choices <- c("lasso", "Ridge", "elastic net")
  rows <- list(
    list(replies = "  RIDGE \n", want = "Ridge"),
    list(replies = "3", want = "elastic net"),
    list(replies = "1.", want = "lasso"),
    list(replies = c("4", "ridge regression", "Elastic Net"), want = "elastic net", hints = 2L)
  )
  for (row in rows) {
    rx <- start_answerer(row$replies)
    expect_identical(ask_test("Which model?", choices), row$want, label = row$replies[1])
    got <- receiver_messages(rx)
    got <- got$body[!is.na(got$body)]
    expect_identical(got[1], "Which model?\n1 lasso, 2 Ridge, 3 elastic net")
    hints <- if (is.null(row$hints)) 0L else row$hints
    expect_identical(sum(got == "Please answer with a number: 1 lasso, 2 Ridge, 3 elastic net"),
                     hints, label = paste("hints for", row$replies[1]))
  }
})

test_on_servers("a free answer comes back trimmed, capped and without control characters", {
  skip_without_test_host()
  rows <- list(
    list(reply = "  ship it\n", want = "ship it"),
    list(reply = "a\u0085b\u009fc\td", want = "abc\td"),
    list(reply = strrep("\u00e9", 20000), want = strrep("\u00e9", 8192))
  )
  for (row in rows) {
    rx <- start_answerer(row$reply)
    got <- ask_test("Anything to add?")
    expect_identical(got, row$want)
    expect_identical(Encoding(got) %in% c("UTF-8", "unknown"), TRUE)
    wait_client(rx)
  }
})

test_on_servers("no answer in time: a timeout error with the question, or the default", {
  skip_without_test_host()
  rx <- start_answerer(timeout = 4)
  started <- Sys.time()
  e <- tryCatch(ask_test("Deploy?", c("yes", "no"), timeout = 1), parley_error = identity)
  expect_s3_class(e, "parley_error_timeout")
  expect_identical(e$question, "Deploy?")
  expect_lt(as.numeric(Sys.time() - started, units = "secs"), 3)
  expect_identical(ask_test("Deploy?", c("yes", "no"), timeout = 0.5, default = "no"), "no")
  expect_null(ask_test("Deploy?", timeout = 0.5, default = NULL))
  wait_client(rx)
})

test_on_servers("a flood from a stranger costs bounded time and is counted in the log", {
  skip_without_test_host()
  rx <- start_answerer("yes", stranger = "other", stranger_flood = 3000, delay = 0.5,
                       timeout = 10)
  lines <- character()
  started <- Sys.time()
  answer <- withCallingHandlers(
    ask_test("Deploy?", c("yes", "no"), timeout = 8, log_level = "error"),
    message = function(m) {
      lines <<- c(lines, conditionMessage(m))
      invokeRestart("muffleMessage")
    })
  expect_identical(answer, "yes")
  expect_lt(as.numeric(Sys.time() - started, units = "secs"), 8)
  # The answer may pass some of the flood on the way: the two come on two streams.
  counted <- regmatches(lines, regexpr("dropped [0-9]+ messages from other senders", lines))
  expect_length(counted, 1L)
  expect_gt(as.integer(gsub("[^0-9]", "", counted)), 100)
  wait_client(rx)
})

test_that("Ctrl-C ends the wait", {
  skip_without_test_host()
  skip_if_not_installed("callr")
  domain <- test_host()$offline_domain
  child <- function(to, jid, password) {
    library(Parley)
    pid <- Sys.getpid()
    kill <- processx::process$new("sh", c("-c", sprintf("sleep 1.5; kill -INT %d", pid)))
    started <- Sys.time()
    got <- tryCatch(
      parley_ask("Deploy?", to = to, timeout = 60, jid = jid, password = password),
      interrupt = function(e) "interrupt", error = function(e) conditionMessage(e))
    list(got = got, took = as.numeric(Sys.time() - started, units = "secs"))
  }
  res <- callr::r(child, args = list(to = test_jid("phone", domain),
                                     jid = test_jid("sender", domain),
                                     password = test_password("sender")),
                  timeout = 30)
  expect_identical(res$got, "interrupt")
  expect_lt(res$took, 5)
})

test_on_servers("a question to an address that does not exist is refused at once", {
  skip_without_test_host()
  domain <- test_host()$offline_domain
  started <- Sys.time()
  e <- tryCatch(
    parley_ask("Deploy?", to = test_jid("nobody-here", domain), timeout = 30,
               jid = test_jid("sender", domain), password = test_password("sender")),
    parley_error = identity)
  expect_s3_class(e, "parley_error_rejected")
  expect_identical(e$condition, "service-unavailable")
  expect_lt(as.numeric(Sys.time() - started, units = "secs"), 10)
})

test_that("the arguments are checked before any network", {
  args <- list(to = "me@example.org", jid = "bot@example.org", password = "unused")
  bad <- list(
    list(question = NA_character_, argument = "question"),
    list(question = strrep("x", 70000), argument = "question"),
    list(question = "Deploy?", choices = c("yes", " YES"), argument = "choices"),
    list(question = "Deploy?", choices = c("yes", ""), argument = "choices"),
    list(question = "Deploy?", choices = 1:2, argument = "choices"),
    list(question = "Deploy?", timeout = -1, argument = "timeout"),
    list(question = "Deploy?", to = "bot@example.org", argument = "to"),
    list(question = "Deploy?", to = "not an address", argument = "to")
  )
  for (row in bad) {
    call_args <- utils::modifyList(args, row[setdiff(names(row), "argument")])
    e <- tryCatch(do.call(parley_ask, call_args), parley_error = identity)
    expect_s3_class(e, "parley_error_argument")
    expect_identical(e$argument, row$argument)
  }
})

test_that("a login that times out names login_timeout, and parley_inbox() timeout", {
  skip_without_test_host()
  domain <- test_host()$silent_domain
  jid <- test_jid("sender", domain)
  err <- expect_error(
    parley_ask("Deploy?", to = test_jid("phone", domain), timeout = 30, jid = jid,
               password = test_password("sender"), login_timeout = 1),
    class = "parley_error_timeout")
  expect_match(conditionMessage(err), "more time with `login_timeout`", fixed = TRUE)
  err <- expect_error(parley_inbox(jid = jid, password = test_password("sender"), timeout = 1),
                      class = "parley_error_timeout")
  expect_match(conditionMessage(err), "more time with `timeout`", fixed = TRUE)
})

# Delivery receipts (XEP-0184), the text a stream error answered, and
# parley_invite(), on the test host: judged by what a real client got and
# sent back, and by the server's own roster storage.

test_that("wait and parley_invite()'s arguments are checked before any network", {
  account <- list(jid = "bot@example.org", password = "unused")
  cases <- list(
    list(quote(send_message("x", to = "me@example.org", wait = "phone")), "wait"),
    list(quote(send_message("x", to = "me@example.org", wait = c("server", "x", "y"))), "wait"),
    list(quote(send_message("x", to = "me@example.org", wait = NA)), "wait"),
    list(quote(send_file(system.file("DESCRIPTION", package = "Parley"), to = "me@example.org",
                         wait = 1)), "wait"),
    list(quote(parley_invite("me at example.org")), "to"),
    list(quote(parley_invite(c("a@example.org", "b@example.org"))), "to"),
    list(quote(parley_invite("BOT@example.org/phone")), "to"),
    list(quote(parley_invite("me@example.org", nick = "")), "nick"),
    list(quote(parley_invite("me@example.org", nick = c("a", "b"))), "nick")
  )
  for (case in cases) {
    err <- tryCatch(eval(as.call(c(as.list(case[[1]]), account))), error = identity)
    expect_s3_class(err, "parley_error_argument")
    expect_identical(err$argument, case[[2]], info = deparse(case[[1]]))
  }
  # Nothing to send asks for no receipt either: no network.
  expect_identical(nrow(send_message(character(), to = "me@example.org", jid = "bot@example.org",
                                     password = "unused", wait = "delivered")), 0L)
  expect_identical(check_wait("Delivered"), "delivered")
})

test_that("a receipt prints with its count of delivered messages", {
  r <- new_receipt(c("a@x.org", "b@x.org"), 2L, status = c(4L, 2L, 4L, 4L),
                            domain = "x.org", elapsed = 2.004, wait = "delivered")
  expect_identical(format(r), "4 messages to a@x.org, b@x.org accepted by x.org in 2.00 s, 3 of 4 delivered")
  r <- new_receipt("a@x.org", 2L, status = c(2L, 3L), domain = "x.org",
                            wait = "delivered")
  expect_identical(format(r), "1 of 2 messages to a@x.org accepted (1 rejected) by x.org in 0.00 s, 0 of 1 delivered")
  # Without the wait, the line stays as it was.
  r <- new_receipt("a@x.org", 1L, status = 2L, domain = "x.org")
  expect_identical(format(r), "1 message to a@x.org accepted by x.org in 0.00 s")
})

test_on_servers("wait = \"delivered\" returns once the client acknowledged every message and file", {
  th <- skip_without_test_host()
  texts <- c("first", "second")
  rx <- start_receiver(count = 5, timeout = 6, receipts = TRUE)
  out <- capture_both(send_message(texts, to = test_jid("receiver"), jid = test_jid("sender"),
                                   password = th$sender_password, timeout = 3,
                                   wait = "delivered"))
  receipt <- out$value
  expect_s3_class(receipt, "parley_receipt")
  expect_identical(receipt$status, c("delivered", "delivered"))
  # At once: not at the budget.
  expect_lt(out$elapsed, 1)
  expect_match(format(receipt), paste0("^2 messages to ", test_jid("receiver"), " accepted by ",
                                       th$domain, " in 0\\.[0-9]{2} s, 2 of 2 delivered$"))
  expect_identical(attr(receipt, "wait"), "delivered")

  # A file's message asks for one too.
  path <- tempfile(fileext = ".txt")
  writeLines("report", path)
  on.exit(unlink(path))
  f <- send_file(path, messages = "with a file", to = test_jid("receiver"),
                 jid = test_jid("sender"), password = th$sender_password, timeout = 3,
                 wait = "delivered")
  expect_identical(f$status, c("delivered", "delivered"))

  # By default the call asks for none (a receipt that finds the sender gone
  # would land in its offline store) and ends at the server's confirmation.
  d <- send_message("no wait", to = test_jid("receiver"), jid = test_jid("sender"),
                    password = th$sender_password, timeout = 3)
  expect_identical(d$status, "accepted")
  expect_false(grepl("delivered", format(d)))

  got <- receiver_messages(rx)
  got <- got[!is.na(got$body), ]
  expect_identical(got$body[c(1:3, 5)], c(texts, "with a file", "no wait"))
  expect_identical(got$receipt_request, c(TRUE, TRUE, TRUE, TRUE, FALSE))
  expect_identical(got$id[1:2], receipt$id)
})

test_on_servers("an offline recipient's rows stay accepted at the budget, beside a delivered one", {
  th <- skip_without_test_host()
  od <- th$offline_domain
  # Nobody is logged in as this account here: its server stores the messages
  # (on ejabberd and Prosody 13 every account's, on Prosody 0.12 offline.test's).
  away <- test_jid(if (test_server() == "prosody") "receiver" else "desk", od)
  to <- c(away, test_jid("receiver"))
  rx <- start_receiver(count = 1, timeout = 5, receipts = TRUE)
  out <- capture_both(send_message("are you there?", to = to, jid = test_jid("sender", od),
                                   password = th$sender_password, timeout = 2,
                                   wait = "delivered"))
  receipt <- out$value
  expect_s3_class(receipt, "parley_receipt")
  expect_identical(receipt$status, c("accepted", "delivered"))
  expect_true(all(is.na(receipt$error)))
  expect_gte(out$elapsed, 2)
  expect_lt(out$elapsed, 2.5)
  expect_identical(out$stderr, character())
  expect_match(format(receipt), paste0("accepted by ", od, " in 2\\.[0-9]{2} s, 1 of 2 delivered$"))
  expect_identical(receiver_messages(rx)$body, "are you there?")
  skip_on_server(c("ejabberd", "prosody13"), "it stores messages for every offline account")

  # Where nothing stores messages for offline users the server refuses it.
  err <- expect_error(send_message("nobody home", to = test_jid("other"), jid = test_jid("sender"),
                                   password = th$sender_password, timeout = 2,
                                   wait = "delivered"),
                      class = "parley_error_rejected")
  expect_identical(err$receipt$status, "rejected")
  expect_identical(err$receipt$error, "service-unavailable")
})

test_on_servers("a receipt from anyone but the recipient is ignored", {
  th <- skip_without_test_host()
  to <- c(test_jid("receiver"), test_jid("other"))
  # The receiver answers no receipts; the other account answers its own and
  # forges one for the receiver's row.
  quiet <- start_receiver(count = 1, timeout = 5)
  liar <- start_receiver(to[2], password = th$other_password, count = 1, timeout = 5,
                         receipts = TRUE, forge_receipts = 2)
  out <- capture_both(send_message("who got it?", to = to, jid = test_jid("sender"),
                                   password = th$sender_password, timeout = 2,
                                   wait = "delivered", log_level = "debug"))
  receipt <- out$value
  expect_identical(receipt$status, c("accepted", "delivered"))
  expect_gte(out$elapsed, 2)
  # The forged receipt did arrive, naming the receiver's row.
  log <- paste(out$messages, collapse = "\n")
  expect_match(log, paste0("RECV: <message[^\n]*from=\"", test_jid("other"), "/[^\n]*<received ",
                           "[^\n]*id=\"", receipt$id[1], "\""))
  expect_identical(receiver_messages(quiet)$body, "who got it?")
  expect_identical(receiver_messages(liar)$body, "who got it?")
})

test_that("a session replaced while it waits for receipts still returns its receipt", {
  skip_without_test_host()
  withr::local_options(parley.test_server = "ejabberd")
  stock <- test_host()$stock_domain
  skip_if(is.na(stock), "no ejabberd with stock limits in the test host")
  bot <- test_jid("sender", stock)
  # An account that nothing else sends to: no stored message comes first.
  to <- test_jid("desk", stock)
  rx <- start_receiver(to, password = test_password("desk"), count = 1, timeout = 6)
  mark <- server_log_mark()
  call <- callr::r_bg(function(bot, to, password) {
    started <- Sys.time()
    r <- tryCatch(Parley::send_message("still waiting", to = to, jid = bot, password = password,
                                       timeout = 5, wait = "delivered"),
                  error = function(e) e)
    list(class = class(r), status = if (inherits(r, "parley_receipt")) r$status,
         elapsed = as.numeric(Sys.time() - started, units = "secs"))
  }, args = list(bot = bot, to = to, password = test_password("sender")))
  # Once its text arrived, ten more logins of the account: ejabberd replaces
  # the oldest session, ours, with conflict.
  expect_identical(receiver_messages(rx)$body, "still waiting")
  others <- lapply(1:10, function(i) start_contact(bot, timeout = 2))
  call$wait(8000)
  res <- call$get_result()
  # Their own sessions are not the question here (one may be replaced too).
  for (o in others) o$process$kill()
  expect_true(any(grepl(paste0("Closing c2s session for ", bot, "/[^:]*: .*Replaced by new connection"),
                        server_log_since(mark))))
  expect_identical(res$class[1], "parley_receipt")
  expect_identical(res$status, "accepted")
  # At the replacement, not at the budget.
  expect_lt(res$elapsed, 4.5)
})

test_that("a session that a newer login replaced says so, and what to change", {
  f <- list(domain = "example.org", what = "the server ended the stream",
            detail = "stream_error", condition = "conflict", text = "Replaced by new connection")
  msg <- paste(Parley:::delivery_failures$stream$message(f), collapse = "\n")
  expect_match(msg, "conflict: Replaced by new connection", fixed = TRUE)
  expect_match(msg, "max_user_sessions", fixed = TRUE)
})

test_on_servers("a kept connection waits for receipts too, and stays open after the round", {
  th <- skip_without_test_host()
  rx <- start_receiver(count = 2, timeout = 5, receipts = TRUE)
  con <- parley_connect(jid = test_jid("sender"), password = th$sender_password, timeout = 3)
  on.exit(parley_disconnect(con))
  first <- send_message("kept one", to = test_jid("receiver"), timeout = 3, wait = "delivered",
                        connection = con)
  second <- send_message("kept two", to = test_jid("receiver"), timeout = 3, wait = "delivered",
                         connection = con)
  expect_identical(c(first$status, second$status), c("delivered", "delivered"))
  # One login for both, and the stream still open: the round did not close it.
  facts <- Parley:::native_link_facts(con$link)
  expect_true(facts$open)
  expect_identical(facts$logins, 1)
  expect_match(format(con), "2 messages sent$")
  expect_identical(receiver_messages(rx)$body[1:2], c("kept one", "kept two"))
})

test_on_servers("the native routine's messages stay as they were: no id, no receipt asked", {
  skip_without_test_host()
  rx <- start_receiver(count = 2, timeout = 5, receipts = TRUE)
  expect_null(send_native("from the native routine", timeout = 2))
  send_message("from send_message", to = test_jid("receiver"), jid = test_jid("sender"),
               password = test_password("sender"), timeout = 3, wait = "delivered")
  got <- receiver_messages(rx)
  got <- got[!is.na(got$body), ]
  expect_identical(got$body, c("from the native routine", "from send_message"))
  expect_identical(got$receipt_request, c(FALSE, TRUE))
  expect_identical(is.na(got$id), c(TRUE, FALSE))
})

test_on_servers("the text a stream error answered is rejected, named with its size", {
  th <- skip_without_test_host()
  big <- strrep("z", 300 * 1024)
  # Whole, not in parts, so that the server's limit meets it.
  withr::local_options(parley.part_size = Inf)
  to <- c(test_jid("receiver"), test_jid("other"))
  rx <- start_receiver(count = 1, timeout = 4)
  err <- expect_error(send_message(c("before", big, "after"), to = to, jid = test_jid("sender"),
                                   password = th$sender_password, timeout = 3),
                      class = "parley_error_stream")
  r <- err$receipt
  # The receiver's copy went first: the server stopped at it.
  expect_identical(r$status[1:2], c("accepted", "rejected"))
  expect_identical(r$error[2], "policy-violation: XML stanza is too big")
  expect_false(any(r$status[3:6] %in% c("accepted", "rejected")))
  expect_identical(err$index, 2L)
  expect_gt(err$bytes, 300 * 1024)
  expect_lt(err$bytes, 300 * 1024 + 500)
  msg <- conditionMessage(err)
  expect_match(msg, "policy-violation")
  expect_match(msg, paste0("text 2 to ", test_jid("receiver"), ", of ",
                           format(err$bytes, big.mark = ","), " bytes as sent"), fixed = TRUE)
  expect_identical(receiver_messages(rx)$body, "before")
})

test_on_servers("parley_invite() leaves a pending subscription on both sides, with the nick", {
  th <- skip_without_test_host()
  od <- th$offline_domain
  bot <- test_jid("sender", od)
  to <- test_jid("other", od)
  out <- capture_both(parley_invite(to, jid = bot, password = th$sender_password, timeout = 3))
  inv <- out$value
  expect_s3_class(inv, "parley_invite")
  expect_identical(out$stdout, character())
  expect_lt(out$elapsed, 1)
  expect_identical(inv[c("to", "nick", "subscription", "approved", "asked")],
                   list(to = to, nick = "sender", subscription = NA_character_,
                        approved = FALSE, asked = TRUE))
  expect_match(format(inv), paste0("asked ", to, " for a subscription as \"sender\""), fixed = TRUE)
  ours <- roster_storage("sender", od)
  expect_identical(ours$items[ours$items$jid == to, c("subscription", "ask")],
                   data.frame(subscription = "none", ask = "subscribe"), ignore_attr = TRUE)
  theirs <- roster_storage("other", od)
  if (!is.null(theirs$pending)) {
    expect_identical(theirs$pending, data.frame(jid = bot, nick = "sender"))
  }
  expect_identical(nrow(theirs$items), 0L)
  # The contact's client gets the request at its next login, and nothing more
  # (ejabberd passes it on without the nick).
  seen <- contact_presences(start_contact(to))
  expect_identical(seen[seen$type %in% "subscribe", c("from", "nick")],
                   data.frame(from = bot, nick = if (test_server() != "ejabberd") "sender" else NA_character_),
                   ignore_attr = TRUE)
  if (!is.null(theirs$pending)) expect_identical(roster_storage("other", od)$pending$jid, bot)
})

test_on_servers("parley_invite() approves the contact's own request first", {
  th <- skip_without_test_host()
  od <- th$offline_domain
  bot <- test_jid("sender", od)
  to <- test_jid("receiver", od)
  # The person asks first, and goes offline.
  contact_presences(start_contact(to, subscribe = bot, timeout = 0.5))
  ours <- roster_storage("sender", od)
  if (!is.null(ours$pending)) expect_identical(ours$pending$jid, to)
  inv <- parley_invite(to, nick = "Build bot \u2603 <&>", jid = bot,
                       password = th$sender_password, timeout = 3)
  expect_identical(inv[c("approved", "asked")], list(approved = TRUE, asked = TRUE))
  expect_match(format(inv), paste0("approved the request of ", to, "; asked"), fixed = TRUE)
  ours <- roster_storage("sender", od)
  if (!is.null(ours$pending)) expect_identical(nrow(ours$pending), 0L)
  expect_identical(ours$items[ours$items$jid == to, c("subscription", "ask")],
                   data.frame(subscription = "from", ask = "subscribe"), ignore_attr = TRUE)
  theirs <- roster_storage("receiver", od)
  expect_identical(theirs$items[theirs$items$jid == bot, c("subscription", "ask")],
                   data.frame(subscription = "to", ask = ""), ignore_attr = TRUE)
  if (!is.null(theirs$pending)) {
    expect_identical(theirs$pending, data.frame(jid = bot, nick = "Build bot \u2603 <&>"))
  }

  # Once the person accepted, a second call finds the subscription and asks nothing.
  contact_presences(start_contact(to, approve = bot, timeout = 0.5))
  ours <- roster_storage("sender", od)
  expect_identical(ours$items$subscription[ours$items$jid == to], "both")
  again <- parley_invite(to, jid = bot, password = th$sender_password, timeout = 3)
  expect_identical(again[c("subscription", "approved", "asked")],
                   list(subscription = "both", approved = FALSE, asked = FALSE))
  expect_match(format(again), paste(to, "already shares its presence"), fixed = TRUE)
  pending <- roster_storage("receiver", od)$pending
  if (!is.null(pending)) expect_identical(nrow(pending), 0L)
})

test_that("a stream cut while only receipts are awaited leaves the rows accepted, no error", {
  th <- skip_without_test_host()
  # The relay breaks a connection idle for 1 s; the receiver (around it) sends
  # no receipts, so the wait for them is what the cut ends.
  sender <- test_jid("sender", th$idlecut_domain)
  to <- test_jid("receiver")
  rx <- start_receiver(count = 3, timeout = 8, server = "127.0.0.1:5222")
  timed <- function(expr) {
    started <- Sys.time()
    value <- tryCatch(expr, error = identity)
    list(value = value, elapsed = as.numeric(Sys.time() - started, units = "secs"))
  }
  con <- parley_connect(jid = sender, password = th$sender_password, timeout = 3)
  on.exit(parley_disconnect(con))
  rows <- list(
    kept = timed(send_message("kept, no receipt", to = to, connection = con, timeout = 3,
                              wait = "delivered")),
    one_shot = timed(send_message("one shot, no receipt", to = to, jid = sender,
                                  password = th$sender_password, timeout = 3,
                                  wait = "delivered"))
  )
  for (name in names(rows)) {
    r <- rows[[name]]$value
    expect_s3_class(r, "parley_receipt")
    if (!inherits(r, "parley_receipt")) next
    expect_identical(r$status, "accepted", label = name)
    expect_match(format(r), "0 of 1 delivered$", label = name)
    # At the cut, not at the budget.
    expect_lt(rows[[name]]$elapsed, 2.5, label = name)
  }
  # The kept connection logs in again for its next send.
  again <- send_message("kept, after the cut", to = to, connection = con, timeout = 3)
  expect_identical(again$status, "accepted")
  expect_match(format(con), "2 messages sent$")
  expect_identical(receiver_messages(rx)$body,
                   c("kept, no receipt", "one shot, no receipt", "kept, after the cut"))

  # A cut before the server confirmed stays a failure, waiting or not: this
  # relay resets the stream right after the first message.
  rd <- th$reset_domain
  err <- expect_error(send_message(c("one", "two"), to = test_jid("receiver", rd),
                                   jid = test_jid("sender", rd), password = th$sender_password,
                                   timeout = 3, wait = "delivered"),
                      class = "parley_error_stream")
  expect_false(any(err$receipt$status %in% c("accepted", "delivered")))
})

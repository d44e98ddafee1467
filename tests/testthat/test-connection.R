# A connection kept across calls: one login for many sends, reconnection
# without loss or repetition, corrections, and its end.

full_jid <- function(con) Parley:::native_link_facts(con$link)$jid

test_on_servers("one login serves many sends, each delivered once from one full address", {
  th <- skip_without_test_host()
  rec <- start_receiver(count = 5, timeout = 8)
  mark <- server_log_mark()
  con <- parley_connect(jid = test_jid("sender"), password = th$sender_password, timeout = 3)
  expect_s3_class(con, "parley_connection")
  expect_match(format(con), paste0("^<parley connection> ", test_jid("sender"),
                                   "/parley-[0-9a-f]{8} to ", th$domain, " port 5222 since "))
  statuses <- character()
  for (i in 1:3) {
    r <- send_message(paste("update", i), to = test_jid("receiver"), connection = con,
                      timeout = 3)
    statuses <- c(statuses, r$status)
  }
  r <- send_message(c("four", "five"), to = test_jid("receiver"), connection = con)
  statuses <- c(statuses, r$status)
  expect_identical(statuses, rep("accepted", 5))
  got <- receiver_messages(rec)
  expect_delivered(got, c(paste("update", 1:3), "four", "five"))
  expect_identical(unique(got$from), full_jid(con))
  expect_identical(got$id[4:5], r$id)
  expect_identical(logins_since(mark, test_jid("sender")), 1L)
  expect_output(print(con), "since [0-9-]+ [0-9:]+, 5 messages sent$")

  jid <- full_jid(con)
  parley_disconnect(con)
  expect_true(closed_cleanly(mark, jid))
  expect_match(format(con), "closed, 5 messages sent$")
  # Closed is closed: a second disconnect does nothing, a send is refused.
  expect_silent(parley_disconnect(con))
  expect_error(send_message("late", to = test_jid("receiver"), connection = con),
               class = "parley_error_argument")
})

test_that("a stream that died between two sends is replaced: nothing lost, nothing twice", {
  th <- skip_without_test_host()
  # The relays break a connection left idle for 1 s: by a reset, or by carrying
  # nothing more (then the check's ping goes unanswered and the call logs in again).
  cases <- list(
    list(domain = th$idlecut_domain, timeout = 3, within = 1),
    list(domain = th$idlehush_domain, timeout = 4, within = 3.5)
  )
  for (case in cases) {
    sender <- test_jid("sender", case$domain)
    # The receiver goes around the relay, which would break its connection too.
    rec <- start_receiver(count = 3, timeout = 8, server = "127.0.0.1:5222")
    mark <- server_log_mark()
    con <- parley_connect(jid = sender, password = th$sender_password, timeout = 3)
    first <- send_message("before", to = test_jid("receiver"), connection = con)
    Sys.sleep(1.5)
    started <- Sys.time()
    second <- send_message("after", to = test_jid("receiver"), connection = con,
                           timeout = case$timeout)
    elapsed <- as.numeric(Sys.time() - started, units = "secs")
    third <- send_message("again", to = test_jid("receiver"), connection = con)
    expect_identical(c(first$status, second$status, third$status), rep("accepted", 3),
                     label = case$domain)
    expect_lt(elapsed, case$within)
    got <- receiver_messages(rec)
    expect_delivered(got, c("before", "after", "again"), from = sender)
    # The new login binds the same full address, so corrections still apply.
    expect_length(unique(got$from), 1L)
    expect_identical(logins_since(mark, sender), 2L, label = case$domain)
    expect_match(format(con), "3 messages sent$")
    parley_disconnect(con)
  }
})

test_on_servers("a server restarted between two sends: the next send logs in again, nothing lost or twice", {
  th <- skip_without_test_host()
  skip_on_server(c("prosody", "prosody13"),
                 "the test host's Prosody processes are not restarted (ejabberd's row is the case)")
  rec_args <- list(count = 3, timeout = 15)
  con <- parley_connect(jid = test_jid("sender"), password = th$sender_password, timeout = 3)
  on.exit(parley_disconnect(con))
  first <- send_message("before the restart", to = test_jid("receiver"), connection = con)
  expect_identical(system2(th$ctl, "stop"), 0L)
  # While it is down, the send fails as a one-shot call would, and claims nothing.
  err <- expect_error(send_message("while down", to = test_jid("receiver"), connection = con,
                                   timeout = 2),
                      class = "parley_error")
  expect_identical(err$receipt$status, "not sent")
  expect_identical(system2(th$ctl, "start"), 0L)
  rec <- do.call(start_receiver, rec_args)
  mark <- server_log_mark()
  second <- send_message("after the restart", to = test_jid("receiver"), connection = con,
                         timeout = 5)
  third <- send_message("and again", to = test_jid("receiver"), connection = con)
  expect_identical(c(first$status, second$status, third$status), rep("accepted", 3))
  got <- receiver_messages(rec)
  # The first was stored for the receiver while it was away, and comes first.
  expect_identical(got$body, c("before the restart", "after the restart", "and again"))
  expect_identical(logins_since(mark, test_jid("sender")), 1L)
  expect_match(format(con), "3 messages sent$")
})

test_on_servers("a connection closes its stream when it is collected and when R ends", {
  th <- skip_without_test_host()
  mark <- server_log_mark()
  con <- parley_connect(jid = test_jid("sender"), password = th$sender_password, timeout = 3)
  jid <- full_jid(con)
  rm(con)
  gc()
  Sys.sleep(0.3)
  expect_true(closed_cleanly(mark, jid))

  mark <- server_log_mark()
  res <- run_script(c(
    "con <- parley_connect(timeout = 3)",
    "cat(Parley:::native_link_facts(con$link)$jid, '\\n')"
  ), env = sender_env())
  expect_identical(res$status, 0L)
  jid <- trimws(res$stdout)
  expect_match(jid, "/parley-")
  Sys.sleep(0.3)
  expect_true(closed_cleanly(mark, jid))
})

test_on_servers("unloading the package closes its connections first, and it loads again", {
  th <- skip_without_test_host()
  rec <- start_receiver(count = 1, timeout = 10)
  mark <- server_log_mark()
  # The connection's finalizer lives in the code being unloaded: it runs at
  # the unload, closing the stream while `con` still holds its pointer, and
  # leaves that pointer null.
  res <- run_script(c(
    "con <- parley_connect(timeout = 3)",
    "cat(Parley:::native_link_facts(con$link)$jid, '\\n')",
    "unloadNamespace('Parley')",
    "cat('Parley' %in% names(getLoadedDLLs()), capture.output(print(con$link)), '\\n')",
    "invisible(gc())",
    "cat(Parley::send_message('after the reload', timeout = 3)$status, '\\n')"
  ), env = sender_env())
  expect_identical(res$status, 0L, label = res$stderr)
  out <- trimws(strsplit(res$stdout, "\n")[[1]])
  expect_match(out[1], "/parley-")
  expect_identical(out[2:3], c("FALSE <pointer: (nil)>", "accepted"))
  # ejabberd writes its log a moment later.
  for (i in 1:20) {
    if (closed_cleanly(mark, out[1])) break
    Sys.sleep(0.1)
  }
  expect_true(closed_cleanly(mark, out[1]))
  expect_identical(receiver_messages(rec)$body, "after the reload")
})

test_on_servers("a correction replaces the message whose id it names", {
  th <- skip_without_test_host()
  rec <- start_receiver(count = 2, timeout = 5)
  con <- parley_connect(jid = test_jid("sender"), password = th$sender_password, timeout = 3)
  on.exit(parley_disconnect(con))
  draft <- send_message("Fitting: 10%", to = test_jid("receiver"), connection = con)
  fixed <- send_message("Fitting: 20%", to = test_jid("receiver"), connection = con,
                        replace = draft$id)
  expect_identical(fixed$status, "accepted")
  got <- receiver_messages(rec)
  expect_delivered(got, c("Fitting: 10%", "Fitting: 20%"))
  expect_identical(got$replace, c(NA, draft$id))
  expect_identical(got$id, c(draft$id, fixed$id))
  expect_length(unique(got$from), 1L)
})

test_that("a connection's arguments are checked before any network", {
  fake <- structure(new.env(), class = "parley_connection")
  fake$link <- NULL
  cases <- list(
    list(quote(send_message("x", to = "a@b.org", connection = "con")), "connection"),
    list(quote(send_message("x", to = "a@b.org", connection = fake)), "connection"),
    list(quote(send_groupchat("x", room = "r@muc.b.org", connection = list())), "connection"),
    list(quote(send_message(c("x", "y"), to = "a@b.org", jid = "me@b.org",
                            password = "pw", replace = "id-1")), "replace"),
    list(quote(send_message("x", to = c("a@b.org", "c@b.org"), jid = "me@b.org",
                            password = "pw", replace = "id-1")), "replace"),
    list(quote(parley_disconnect(42)), "connection")
  )
  for (case in cases) {
    err <- expect_error(eval(case[[1]]), class = "parley_error_argument")
    expect_identical(err$argument, case[[2]], label = deparse(case[[1]]))
  }
})

test_that("a connection and an account together are refused", {
  th <- skip_without_test_host()
  con <- parley_connect(jid = test_jid("sender"), password = th$sender_password, timeout = 3)
  on.exit(parley_disconnect(con))
  err <- expect_error(send_message("x", to = test_jid("receiver"), connection = con,
                                   jid = test_jid("sender")),
                      class = "parley_error_argument")
  expect_match(conditionMessage(err), "either a connection or an account")
})

test_on_servers("a refused login is the error a one-shot call would give", {
  th <- skip_without_test_host()
  err <- expect_error(parley_connect(jid = test_jid("sender"), password = "wrong",
                                     timeout = 3),
                      class = "parley_error_auth")
  expect_identical(nrow(err$receipt), 0L)
  expect_match(conditionMessage(err), "refused the password")
})

test_that("the connection routines refuse what is not an open connection", {
  foreign <- new("externalptr")
  for (ptr in list(NULL, "x", 1L, list(), foreign)) {
    expect_error(.Call("parley_link_deliver", ptr, "a@b.invalid", "hi", 2L, 1, list(),
                       PACKAGE = "Parley"), "connection")
    expect_error(.Call("parley_link_close", ptr, 1, PACKAGE = "Parley"), "connection")
  }
  expect_null(.Call("parley_link_facts", foreign, PACKAGE = "Parley"))
  # A connection restored from a file has lost its session, and says so.
  th <- skip_without_test_host()
  con <- parley_connect(jid = test_jid("sender"), password = th$sender_password, timeout = 3)
  on.exit(parley_disconnect(con))
  restored <- unserialize(serialize(con, NULL))
  expect_match(format(restored), "closed, 0 messages sent$")
  err <- expect_error(send_message("x", to = test_jid("receiver"), connection = restored),
                      class = "parley_error_argument")
  expect_match(conditionMessage(err), "came from another R process")
  expect_match(conditionMessage(err), "Call parley_connect() in the process", fixed = TRUE)
  expect_silent(parley_disconnect(restored))
  expect_match(format(con), "since")
  # One closed here is only closed.
  parley_disconnect(con)
  err <- expect_error(send_message("x", to = test_jid("receiver"), connection = con),
                      class = "parley_error_argument")
  expect_match(conditionMessage(err), "`connection` is closed")
})

test_on_servers("forked children log in on their own and leave the parent's stream as it was", {
  skip_on_os("windows")
  th <- skip_without_test_host()
  rec <- start_receiver(count = 4, timeout = 10)
  mark <- server_log_mark()
  # A script of its own: the test process's processx handlers would keep
  # parallel from reaping its children.
  res <- run_script(c(
    "facts <- function() Parley:::native_link_facts(con$link)",
    "con <- parley_connect(timeout = 3)",
    "first <- send_message('parent before', connection = con)$status",
    # Two children send and close their connection; two only let go of
    # their copy, one by parley_disconnect(), one by garbage collection.
    "kids <- parallel::mclapply(1:4, function(i) tryCatch({",
    "  if (i <= 2) {",
    "    r <- send_message(paste('child', i), connection = con, timeout = 3)",
    "    from <- facts()$jid",
    "    parley_disconnect(con)",
    "    c(r$status, from)",
    "  } else if (i == 3) {",
    "    parley_disconnect(con)",
    "    c('none', '-')",
    "  } else {",
    "    con$link <- NULL",
    "    invisible(gc())",
    "    c('none', '-')",
    "  }",
    "}, error = function(e) c('error', gsub('[[:space:]]+', ' ', conditionMessage(e)))),",
    "mc.cores = 4, mc.preschedule = FALSE)",
    "last <- send_message('parent after', connection = con)$status",
    "for (k in kids) cat('kid', k, sep = '\\t', fill = TRUE)",
    "cat('parent', first, last, facts()$jid, facts()$logins, sep = '\\t', fill = TRUE)"
    # R CMD check's core limit would refuse the four children.
  ), env = c(sender_env(), `_R_CHECK_LIMIT_CORES_` = "false"))
  expect_identical(res$status, 0L, label = res$stderr)
  rows <- strsplit(strsplit(res$stdout, "\n")[[1]], "\t")
  kids <- do.call(rbind, Filter(function(r) r[1] == "kid", rows))
  expect_identical(kids[, 2], c("accepted", "accepted", "none", "none"),
                   label = paste(kids[, 3], collapse = "; "))
  froms <- kids[1:2, 3]
  out <- Filter(function(r) r[1] == "parent", rows)[[1]]
  parent <- out[4]
  # Resources of their own: the children's logins replace nobody's.
  expect_false(any(froms == parent))
  expect_true(froms[1] != froms[2])
  # The parent's next send went on the same stream, without a new login.
  expect_identical(out[2:3], c("accepted", "accepted"))
  expect_identical(out[5], "1")
  # The parent's login and the two children's, nothing more.
  expect_identical(logins_since(mark, test_jid("sender")), 3L)
  for (from in froms) expect_true(closed_cleanly(mark, from), label = from)
  broken <- grep("bad record mac|decryption failed|ssl_error|tls error|alert",
                 server_log_since(mark), ignore.case = TRUE, value = TRUE)
  expect_identical(broken, character())
  got <- receiver_messages(rec)
  expect_setequal(got$body, c("parent before", "child 1", "child 2", "parent after"))
  expect_identical(got$from[got$body %in% c("parent before", "parent after")], c(parent, parent))
  expect_setequal(got$from[startsWith(got$body, "child")], froms)
})

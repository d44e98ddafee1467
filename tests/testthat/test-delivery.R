# Delivery by both callers of the delivery code, judged by what independent
# clients logged in as the recipients received. Each case is a row; the
# callers are its columns: the native routine runs out its budget, returns
# NULL and says what happened only in its log lines; send_message() returns a
# receipt once the server has confirmed, or fails with a classed error that
# says why. A row names its callers when only one applies.

paths <- c("native", "R")

texts <- c(
  "plain ascii",
  "markup <b>bold</b> & \"quotes\" 'apostrophes' &amp; ]]> <![CDATA[x]]>",
  "caf\u00e9 \u00df \u4e2d\u6587 \u0440\u0443\u0441",
  "emoji \U0001F600\U0001F680 and a flag \U0001F1E9\U0001F1EA",
  "",
  "tab\tand\nnewline",
  "%d %s %n 100%"
)

# A row's setting for one caller: the value named after it, or one for both.
for_path <- function(value, path, default = NULL) {
  if (is.null(value)) return(default)
  if (is.null(names(value))) return(value)
  if (path %in% names(value)) value[[path]] else default
}

# Sends every row by each of its callers, in order. A receiver on each JID of
# `watch` is started first and ended by one last text once every session has
# closed, so that it stops at its count (a stray or duplicate message shows as
# a wrong body) instead of waiting out its timeout. A row sends to `to`, by
# default the receiver on the main domain (the test server routes between its
# own domains), and delivers `arrives` to each watched recipient of it. Returns, per row and caller,
# the call's outcome (`out`) and what it delivered to its first recipient (`got`).
run_rows <- function(rows, watch, budget, timeout) {
  domain <- test_host()$domain
  sent_to <- function(row, path) {
    to <- row$to %||% test_jid("receiver")
    if (path == "native") to[1] else to
  }
  cells <- list()
  for (i in seq_along(rows)) for (path in rows[[i]]$paths %||% paths) {
    cells[[length(cells) + 1]] <- list(row = i, path = path, to = sent_to(rows[[i]], path))
  }
  expected <- stats::setNames(rep(list(character()), length(watch)), watch)
  for (cell in cells) for (jid in intersect(cell$to, watch)) {
    expected[[jid]] <- c(expected[[jid]], rows[[cell$row]]$arrives)
  }
  rx <- lapply(watch, function(jid) {
    start_receiver(jid, password = test_password(sub("@.*$", "", jid)),
                   count = length(expected[[jid]]) + 1, timeout = timeout)
  })
  for (k in seq_along(cells)) {
    row <- rows[[cells[[k]]$row]]
    path <- cells[[k]]$path
    cells[[k]]$out <- send_by(path, row$messages, domain = row$domain %||% domain,
                              to = cells[[k]]$to,
                              budget = for_path(row$budget, path, budget[[path]]),
                              log_level = for_path(row$log_level, path),
                              password = row$password %||% test_password("sender"))
  }
  last <- "the last text of the table"
  for (jid in watch) {
    # A receiver that a stray message brought to its count is gone and this is
    # refused: the checks below say what arrived instead.
    tryCatch(send_message(last, to = jid, jid = test_jid("sender"),
                          password = test_password("sender"), timeout = 5),
             parley_error_rejected = function(e) NULL)
  }
  got <- stats::setNames(lapply(rx, receiver_messages), watch)
  for (jid in watch) {
    n <- nrow(got[[jid]])
    expect_identical(got[[jid]]$body[n], last, label = paste("the last text at", jid))
    # What the rows delivered comes from the sender on the recipient's domain.
    expect_delivered(got[[jid]][-n, ], expected[[jid]],
                     from = test_jid("sender", sub("^[^@]*@", "", jid)))
  }
  res <- lapply(rows, function(row) list())
  at <- stats::setNames(rep(0L, length(watch)), watch)
  for (cell in cells) {
    arrives <- rows[[cell$row]]$arrives
    first <- cell$to[1]
    mine <- if (first %in% watch) got[[first]][at[[first]] + seq_along(arrives), ]
    for (jid in intersect(cell$to, watch)) at[[jid]] <- at[[jid]] + length(arrives)
    res[[cell$row]][[cell$path]] <- list(out = cell$out, got = mine)
  }
  res
}

test_on_servers("every text arrives in order, once, byte for byte, as chat, from both callers", {
  th <- skip_without_test_host()
  coloured <- "\033[1m\033[31mError\033[39m\033[22m in `fit()`: \033[33mno data\033[39m"
  burst <- sprintf("burst %04d <&> \u00e9", 1:1000)
  quick <- sprintf("quick %02d", 1:20)
  rows <- list(
    # It comes first, so that any stray message would arrive before the others.
    list(name = "nothing to send", messages = character(), arrives = character()),
    # The native routine takes one recipient: the first.
    list(name = "assorted texts", messages = texts, arrives = texts,
         to = c(test_jid("receiver"), test_jid("other"))),
    # The SRV-only set-up is one of Prosody's hosts.
    list(name = "a recipient and a sender found only through SRV", servers = "prosody",
         messages = c("via SRV", "\u00e9 & <ok>"), arrives = c("via SRV", "\u00e9 & <ok>"),
         domain = th$srv_domain, to = test_jid("receiver", th$srv_domain)),
    # The native routine drains the queue with a clean close, bounded well under
    # the library's 2 s forced disconnect.
    list(name = "a burst of 1000 texts under a one-second budget", messages = burst,
         arrives = burst, budget = 1, late = 1.5),
    list(name = "a small burst, not held back by Nagle's algorithm", messages = quick,
         arrives = quick, check = function(out, got, label) {
           # With Nagle on, each write after the first waits for a delayed ACK:
           # about 40 ms or more from the first to the last.
           expect_lt(diff(range(got$ts)), 0.025, label = label)
         }),
    # Prosody 0.12 forwards the reference as a raw CR, which the receiver's XML
    # parser reads as a line feed: the server's doing, not ours.
    list(name = "a carriage return, written as a character reference", paths = "R",
         messages = "carriage\rreturn and\r\nCRLF", arrives = "carriage\nreturn and\nCRLF",
         log_level = "debug", check = function(out, got, label) {
           expect_match(paste(out$messages, collapse = "\n"),
                        "<body>carriage&#13;return and&#13;\nCRLF</body>", fixed = TRUE,
                        label = label)
         }),
    list(name = "a factor", paths = "R", messages = factor(c("level b", "level a")),
         arrives = c("level b", "level a")),
    list(name = "a number", paths = "R", messages = 42.5, arrives = "42.5"),
    list(name = "a coloured error message", paths = "R", messages = coloured,
         arrives = "Error in `fit()`: no data")
  )
  rows <- rows_on_server(rows)
  watch <- c(test_jid("receiver"), test_jid("other"),
             if (test_server() == "prosody") test_jid("receiver", th$srv_domain))
  res <- run_rows(rows, watch, budget = list(native = 2, R = 10), timeout = 40)
  for (i in seq_along(rows)) {
    row <- rows[[i]]
    domain <- row$domain %||% th$domain
    for (path in names(res[[i]])) {
      out <- res[[i]][[path]]$out
      label <- paste(row$name, "-", path)
      if (path == "native") {
        budget <- for_path(row$budget, path, 2)
        expect_null(out$value, label = label)
        expect_gte(out$elapsed, budget, label = label)
        expect_lt(out$elapsed, budget + (row$late %||% 0.5), label = label)
        expect_identical(out$stdout, character(), label = paste(label, "output"))
      } else {
        receipt <- out$value
        to <- row$to %||% test_jid("receiver")
        n <- length(row$arrives)
        expect_s3_class(receipt, "parley_receipt")
        # Confirmed in well under a second.
        expect_lt(out$elapsed, 1, label = label)
        expect_identical(receipt$to, rep(to, each = n), label = label)
        expect_identical(receipt$index, rep(seq_len(n), length(to)), label = label)
        expect_identical(receipt$status, rep("accepted", n * length(to)), label = label)
        expect_true(all(is.na(receipt$error)), label = label)
        expect_false(anyDuplicated(receipt$id) > 0, label = label)
        expect_identical(attr(receipt, "domain"), domain, label = label)
        expect_match(format(receipt), if (n == 0) "^No messages sent$" else
          sprintf("^%d messages? to %s accepted by %s in 0\\.[0-9]{2} s$", n * length(to),
                  gsub(".", "\\.", paste(to, collapse = ", "), fixed = TRUE), domain),
          label = label)
        if (is.null(for_path(row$log_level, path))) {
          expect_identical(out$stdout, character(), label = label)
          expect_identical(out$stderr, character(), label = label)
          expect_identical(out$messages, character(), label = label)
        }
      }
      check <- for_path(row$check, path)
      if (!is.null(check)) check(out, res[[i]][[path]]$got, label)
    }
  }
})

test_on_servers("failures: NULL after the budget, or a classed error at once; only what the server took arrives", {
  th <- skip_without_test_host()
  big <- strrep("x", 300 * 1024)
  # Whole, not in parts, so that the server's limit meets it.
  withr::local_options(parley.part_size = Inf)
  # Every sender here could reach the receiver had its login gone through.
  rows <- list(
    list(name = "wrong password", password = "not the password",
         log = "auth ERROR Cannot authenticate with known methods",
         class = "parley_error_auth",
         msg = paste0("refused the password of ", test_jid("sender"), " \\(not-authorized\\)")),
    # The set-ups of the rows up to the unknown recipient are Prosody's hosts
    # and fault servers, or have nothing to do with the server.
    list(name = "server without TLS", domain = th$notls_domain, servers = "prosody",
         log_level = c(native = "debug"),
         log = "xmpp ERROR TLS is not supported, but set as mandatory for this connection",
         class = "parley_error_tls", msg = "offers no TLS",
         check = list(native = function(out, got, label) {
           sent <- grep("SENT:", out$log, value = TRUE, fixed = TRUE)
           # The stream was opened, so the server was reached...
           expect_true(any(grepl("<stream:stream", sent, fixed = TRUE)), label = label)
           expect_true(any(grepl("RECV: <features", out$log, fixed = TRUE)), label = label)
           # ...but nothing of the login went out.
           expect_false(any(grepl("<auth|<response|jabber:iq:auth", sent)), label = label)
           expect_false(any(grepl(th$sender_password, out$log, fixed = TRUE)), label = label)
         })),
    list(name = "untrusted certificate", servers = "prosody", domain = th$untrusted_domain,
         log = "tls ERROR No certfail handler set, canceling connection attempt",
         class = "parley_error_tls", msg = "unable to get local issuer certificate"),
    list(name = "expired certificate", servers = "prosody", domain = th$expired_domain,
         log = "tls ERROR No certfail handler set, canceling connection attempt",
         class = "parley_error_tls", msg = "certificate has expired"),
    list(name = "wrong host name", servers = "prosody", domain = th$wronghost_domain,
         log = "tls ERROR No certfail handler set, canceling connection attempt",
         class = "parley_error_tls", msg = "hostname mismatch"),
    list(name = "nothing listening", servers = "prosody", domain = th$closed_domain,
         log_level = c(native = "debug"), log = "connection failed",
         class = "parley_error_connect", msg = "closed.test.*port 5222: Connection refused"),
    # The native routine logs nothing about it, even at debug.
    list(name = "unknown domain", servers = "prosody", domain = "nowhere.test",
         class = "parley_error_resolve", msg = "nowhere.test"),
    list(name = "unknown recipient", to = test_jid("nobody"), log_level = c(native = "debug"),
         log = paste0("from=\"", test_jid("nobody"), "\"><error[^>]*><service-unavailable"),
         class = "parley_error_rejected",
         msg = paste(test_jid("nobody"), "\\(service-unavailable\\)")),
    # send_message() refuses it unsent; the native routine sends it, and the
    # server refuses it.
    list(name = "malformed recipient", to = "receiver@local host",
         log_level = c(native = "debug"),
         # ejabberd returns the body with the error.
         log = paste0("from=\"receiver@local host\">(<body>[^<]*</body>)?<error[^>]*><",
                      if (test_server() == "ejabberd") "bad-request" else "not-allowed"),
         class = "parley_error_jid", msg = "`to`"),
    # The small one before it was refused on its own, the server's stream error
    # answered the big one, and nothing after it was sent.
    list(name = "oversized text after a rejected one", to = test_jid("nobody"),
         messages = c("small", big, "after"), log_level = c(native = "debug"),
         log = "RECV: <error [^>]*><policy-violation",
         class = "parley_error_stream",
         msg = c("policy-violation", paste0("It answered text 2 to ", test_jid("nobody"), ", of 307,")),
         check = list(R = function(out, got, label) {
           receipt <- out$value$receipt
           expect_identical(receipt$status, c("rejected", "rejected", "not sent"),
                            label = label)
           expect_identical(receipt$error[1:2],
                            c("service-unavailable", "policy-violation: XML stanza is too big"),
                            label = label)
           expect_identical(out$value$index, 2L, label = label)
         })),
    # The first text of the batch counts as accepted; the big one is rejected.
    list(name = "oversized text after an accepted one",
         messages = c("before", strrep("y", 300 * 1024), "after"), arrives = "before",
         log_level = c(native = "debug"), log = "RECV: <error [^>]*><policy-violation",
         class = "parley_error_stream",
         msg = c("policy-violation", "1 of 3 messages were accepted before"),
         check = list(R = function(out, got, label) {
           expect_identical(out$value$receipt$status, c("accepted", "rejected", "not sent"),
                            label = label)
         })),
    # The fault server relays the first message, then resets the client: the
    # lost ones are never claimed.
    list(name = "a reset after the first message", domain = th$reset_domain, servers = "prosody",
         to = test_jid("receiver", th$reset_domain), messages = c("one", "two", "three"),
         arrives = "one",
         class = "parley_error_stream")
  )
  for (i in seq_along(rows)) {
    rows[[i]]$messages <- rows[[i]]$messages %||% paste("must not arrive:", rows[[i]]$name)
    rows[[i]]$arrives <- rows[[i]]$arrives %||% character()
  }
  rows <- rows_on_server(rows)
  watch <- c(test_jid("receiver"),
             if (test_server() == "prosody") test_jid("receiver", th$reset_domain))
  budget <- list(native = 2, R = 5)
  res <- run_rows(rows, watch, budget, timeout = 60)
  for (i in seq_along(rows)) {
    row <- rows[[i]]
    for (path in names(res[[i]])) {
      out <- res[[i]][[path]]$out
      label <- paste(row$name, "-", path)
      if (path == "native") {
        expect_null(out$value, label = label)
        # The whole budget, however early it failed (less a hair of clock).
        expect_gte(out$elapsed, budget$native - 0.01, label = label)
        expect_lt(out$elapsed, budget$native + 1, label = label)
        if (!is.null(row$log)) {
          expect_true(any(grepl(row$log, out$log)), label = paste(label, "log shows", row$log))
        }
      } else {
        err <- out$value
        expect_s3_class(err, row$class)
        expect_s3_class(err, "parley_error")
        for (msg in row$msg) expect_match(conditionMessage(err), msg, info = label)
        # Quiet: the session's lines are in the condition, not on the console;
        # and quick, well inside the budget.
        expect_identical(out$stderr, character(), label = label)
        expect_identical(out$stdout, character(), label = label)
        expect_false(grepl(th$sender_password, conditionMessage(err), fixed = TRUE))
        expect_lt(out$elapsed, 2, label = label)
        if (row$class != "parley_error_jid") {
          expect_s3_class(err$receipt, "parley_receipt")
          expect_false(any(err$receipt$status == "accepted" & err$receipt$index > 1),
                       label = label)
        }
      }
      check <- for_path(row$check, path)
      if (!is.null(check)) check(out, res[[i]][[path]]$got, label)
    }
  }
})

test_that("a burst bigger than the budget: what was written arrives, in order, from both callers", {
  skip_without_test_host()
  # About 8 MB: more than this server reads in the second each call is given.
  # Texts are handed over as the queue drains, so the rest is never sent.
  bulk <- sprintf("bulk %03d %s", 1:500, strrep("x", 16000))
  rec <- start_receiver(count = 2 * length(bulk), timeout = 8)
  native <- send_by("native", bulk, budget = 1, log_level = "debug")
  r <- send_by("R", bulk, budget = 1)
  got <- receiver_messages(rec)
  # The server may still be relaying the first session's texts when the second
  # sends, so they interleave: each session is told by its full JID, and the
  # first to arrive is the native routine's.
  first <- got$from == got$from[1]
  expect_length(unique(got$from[!first]), 1)
  # The native routine: what it wrote (logged as SENT) all arrives, in order.
  written <- sum(grepl("^conn DEBUG SENT: <message ", native$log))
  expect_null(native$value)
  expect_gt(written, 0)
  expect_lt(native$elapsed, 2)
  expect_identical(got$body[first], bulk[seq_len(written)])
  # send_message(): a timeout; what the server accepted arrived, what it never
  # wrote did not.
  err <- r$value
  expect_s3_class(err, "parley_error_timeout")
  expect_lt(r$elapsed, 2)
  status <- err$receipt$status
  accepted <- sum(status == "accepted")
  unconfirmed <- sum(status == "unconfirmed")
  expect_gt(accepted, 0)
  expect_identical(status, rep(c("accepted", "unconfirmed", "not sent"),
                               c(accepted, unconfirmed, length(bulk) - accepted - unconfirmed)))
  rest <- got$body[!first]
  expect_gte(length(rest), accepted)
  expect_lte(length(rest), accepted + unconfirmed)
  expect_identical(rest, bulk[seq_along(rest)])
})

# What only send_message() does.

send_confirmed <- function(messages, to = test_jid("receiver"), timeout = 10, ...) {
  send_message(messages, to = to, jid = test_jid("sender"), password = test_password("sender"),
               timeout = timeout, ...)
}

test_that("fractional budgets are kept, not cut to whole seconds", {
  th <- skip_without_test_host()
  rec <- start_receiver(count = 1, timeout = 4)
  # Half a second is plenty for a login and a round trip here.
  expect_identical(send_confirmed("half a second", timeout = 0.5)$status, "accepted")
  expect_identical(receiver_messages(rec)$body, "half a second")
  for (budget in c(0.6, 1.4)) {
    out <- capture_both(send_message("never", to = test_jid("receiver"), jid = test_jid("sender", th$silent_domain),
                                     password = th$sender_password, timeout = budget))
    expect_s3_class(out$value, "parley_error_timeout")
    expect_gte(out$elapsed, budget)
    expect_lt(out$elapsed, budget + 0.5)
  }
})

test_on_servers("log lines go to standard error as messages, masked, and can be silenced", {
  th <- skip_without_test_host()
  out <- capture_both(send_confirmed("with a log", log_level = "debug",
                                     to = test_jid("nobody")))
  expect_s3_class(out$value, "parley_error_rejected")
  expect_identical(out$stdout, character())
  log <- paste(out$messages, collapse = "\n")
  expect_match(log, "conn DEBUG SENT: <message [^>]*id=\"parley-")
  expect_match(log, "SENT: <auth [^>]*>\\[masked\\]</auth>")
  expect_false(grepl(th$sender_password, log, fixed = TRUE))
  expect_false(grepl(jsonlite::base64_enc(charToRaw(th$sender_password)), log, fixed = TRUE))
  quiet <- capture_both(suppressMessages(
    tryCatch(send_confirmed("quiet", log_level = "debug", to = test_jid("nobody")),
             parley_error = function(e) "failed")
  ))
  expect_identical(quiet$value, "failed")
  expect_identical(quiet$stderr, character())
  expect_identical(quiet$stdout, character())
})

test_that("`server` reaches a server whose domain has no SRV record and no address", {
  th <- skip_without_test_host()
  jid <- test_jid("sender", th$nodns_domain)
  expect_error(send_message("x", to = test_jid("receiver"), jid = jid, password = th$sender_password,
                            timeout = 3), class = "parley_error_resolve")
  rec <- start_receiver(count = 3, timeout = 5)
  for (server in c("127.0.0.1:5222", "localhost", "[::1]:5222")) {
    receipt <- send_message(paste("via", server), to = test_jid("receiver"), jid = jid,
                            password = th$sender_password, timeout = 3, server = server)
    expect_identical(receipt$status, "accepted", label = server)
  }
  expect_identical(receiver_messages(rec)$body,
                   c("via 127.0.0.1:5222", "via localhost", "via [::1]:5222"))
  # The certificate is still checked against the JID's domain, not the server's name.
  err <- expect_error(send_message("x", to = test_jid("receiver"),
                                   jid = test_jid("sender", th$untrusted_domain),
                                   password = th$sender_password, timeout = 3,
                                   server = "localhost"),
                      class = "parley_error_tls")
  expect_match(conditionMessage(err), "untrusted.test", fixed = TRUE)
})

test_on_servers("the stream's close follows the last ping's reply, and the call does not wait for the server's", {
  th <- skip_without_test_host()
  rec <- start_receiver(count = 1, timeout = 4)
  mark <- server_log_mark()
  out <- capture_both(send_message("one flight", to = test_jid("receiver"),
                                   jid = test_jid("sender"), password = th$sender_password,
                                   timeout = 5, log_level = "debug"))
  expect_identical(out$value$status, "accepted")
  log <- unlist(strsplit(out$messages, "\n", fixed = TRUE))
  ping <- grep("SENT: <iq [^>]*id=\"parley-[0-9a-f]+-p1\"", log)
  close <- grep("SENT: </stream:stream>", log, fixed = TRUE)
  reply <- grep("RECV: <iq [^>]*id=\"parley-[0-9a-f]+-p1\"", log)
  expect_length(close, 1)
  expect_length(reply, 1)
  # Only once the texts are confirmed: a server may answer a close at once with
  # its own and drop the ping's reply (ejabberd does).
  expect_true(ping < reply && reply < close)
  expect_false(any(grepl("RECV: </stream:stream>", log, fixed = TRUE)))
  # The server saw a clean close.
  Sys.sleep(0.2)
  expect_true(closed_cleanly(mark, bound_jid(log)))
  expect_identical(receiver_messages(rec)$body, "one flight")
})

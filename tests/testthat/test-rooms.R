# send_groupchat() on the test host's chat service, judged by an occupant.

send_room <- function(room, messages, timeout = 5, ...) {
  send_groupchat(messages = messages, room = room, jid = test_jid("sender"),
                 password = test_password("sender"), timeout = timeout, ...)
}

test_on_servers("texts reach the room's occupants in order, even when our nickname is taken", {
  skip_without_test_host()
  room <- test_room("builds")
  texts <- c("build 1 <ok> & \"done\"", "caf\u00e9", "third")
  # The occupant holds "sender", the nickname the sender would take.
  occ <- start_occupant(room, nick = "sender", count = length(texts))
  out <- capture_both(send_room(room, texts))
  receipt <- out$value
  expect_s3_class(receipt, "parley_receipt")
  expect_identical(receipt$status, rep("accepted", 3))
  expect_identical(receipt$to, rep(room, 3))
  expect_lt(out$elapsed, 2)
  expect_identical(out$messages, character())
  got <- receiver_messages(occ)
  expect_identical(got$body, texts)
  expect_identical(got$type, rep("groupchat", 3))
  expect_match(got$from, paste0("^", room, "/sender-[0-9]{4}$"))
})

test_on_servers("each refusal of a room has its class, and no room is left behind", {
  skip_without_test_host()
  before <- room_list()
  err <- expect_error(send_room(test_room("no-such-room"), "lost"),
                      class = "parley_error_room_not_found")
  expect_s3_class(err, c("parley_error_room_not_found", "parley_error_room", "parley_error",
                         "rlang_error", "error", "condition"), exact = TRUE)
  expect_match(conditionMessage(err), "item-not-found", fixed = TRUE)
  expect_identical(err$receipt$status, "not sent")
  expect_identical(room_list(), before)

  members <- test_room("members")
  occ <- start_occupant(members, members_only = TRUE, timeout = 3)
  err <- expect_error(send_room(members, "not a member"), "registration-required",
                      class = "parley_error_room_not_allowed")
  expect_match(conditionMessage(err), "the room is members-only", fixed = TRUE)
  expect_identical(nrow(receiver_messages(occ)), 0L)

  locked <- test_room("locked")
  occ <- start_occupant(locked, room_password = "room secret", count = 1, timeout = 4)
  err <- expect_error(send_room(locked, "no password"), class = "parley_error_room_password")
  expect_match(conditionMessage(err), "room_password", fixed = TRUE)
  err <- expect_error(send_room(locked, "wrong password", room_password = "not it"),
                      class = "parley_error_room_password")
  expect_match(conditionMessage(err), "the room refused its password", fixed = TRUE)
  out <- capture_both(send_room(locked, "with the password", room_password = "room secret",
                                log_level = "debug"))
  expect_identical(out$value$status, "accepted")
  log <- paste(out$messages, collapse = "\n")
  expect_match(log, "<password>[masked]</password>", fixed = TRUE)
  expect_false(grepl("room secret", log, fixed = TRUE))
  expect_identical(receiver_messages(occ)$body, "with the password")
})

test_on_servers("an address that is no room fails at once, without a join, and leaves no room", {
  th <- skip_without_test_host()
  restricted <- th$restricted_muc_domain
  before <- list(room_list(), room_list(restricted))
  # A user's address (the server answers for it, or for its own account), and a
  # mistyped room on a service that lets only admins create rooms: a join would
  # wait out the budget there, or be refused as if we needed membership.
  cases <- data.frame(
    room = c(test_jid("receiver"), test_jid("sender"), paste0("no-such-room@", restricted),
             test_room("no-such-room")),
    says = c(paste(test_jid("receiver"), "is not a chat room"),
             "it is a user's account",
             paste0('there is no room "no-such-room" on ', restricted),
             paste0('there is no room "no-such-room" on ', th$muc_domain)),
    stringsAsFactors = FALSE
  )
  for (i in seq_len(nrow(cases))) {
    room <- cases$room[i]
    out <- capture_both(send_room(room, "lost", timeout = 3, log_level = "debug"))
    err <- out$value
    expect_s3_class(err, "parley_error_room_not_found")
    expect_identical(err$condition, "item-not-found")
    expect_lt(out$elapsed, 1)
    expect_match(conditionMessage(err), cases$says[i], fixed = TRUE)
    expect_identical(err$receipt$status, "not sent")
    log <- out$messages
    expect_true(any(grepl("disco#info", log, fixed = TRUE)), label = room)
    expect_false(sent_join(log, room), label = room)
  }
  expect_identical(list(room_list(), room_list(restricted)), before)
})

test_on_servers("a room that needs a password is not joined without one", {
  skip_without_test_host()
  vault <- test_room("vault")
  occ <- start_occupant(vault, room_password = "vault secret", count = 1, timeout = 4)
  out <- capture_both(send_room(vault, "no password", timeout = 3, log_level = "debug"))
  err <- out$value
  expect_s3_class(err, "parley_error_room_password")
  expect_match(conditionMessage(err), "the room is password-protected", fixed = TRUE)
  expect_lt(out$elapsed, 1)
  expect_false(sent_join(out$messages, vault))
  # The same room, joined with its password: the log shows the join that the
  # check above did not find.
  out <- capture_both(send_room(vault, "with it", room_password = "vault secret",
                                log_level = "debug"))
  expect_identical(out$value$status, "accepted")
  expect_true(sent_join(out$messages, vault))
  expect_identical(receiver_messages(occ)$body, "with it")
})

test_that("room arguments are checked before any network", {
  expect_error(send_groupchat(room = "room@conference.example.org/nick", messages = "x",
                              jid = "a@example.org", password = "p"), class = "parley_error_jid")
  expect_error(send_groupchat(room = "conference.example.org", messages = "x",
                              jid = "a@example.org", password = "p"), class = "parley_error_jid")
  expect_error(send_groupchat(room = "room@conference.example.org", messages = "x", nick = "",
                              jid = "a@example.org", password = "p"), "`nick`", fixed = TRUE)
  expect_s3_class(send_groupchat(room = "room@conference.example.org", messages = character(),
                                 jid = "a@example.org", password = "p"), "parley_receipt")
})

test_that("a room that renames us, removes us, stays silent or reflects oddly gets a true answer", {
  th <- skip_without_test_host()
  budget <- 3
  sender <- test_jid("sender")
  hostile <- function(name) paste0(name, "@", th$hostile_muc_domain)
  # More than the texts in flight at once: some are never handed over.
  many <- sprintf("text %05d", 1:10000)
  # Receipt statuses in the order a call can leave them: reflected, then written
  # (refused or not), then never handed over.
  in_order <- function(status) {
    !is.unsorted(match(status, c("accepted", "rejected", "unconfirmed", "not sent")) %/% 2)
  }
  # A moderator removes the sender at its first message: what the room reflected
  # is what the other occupant saw, and nothing after it is accepted.
  removed <- function(act) function(receipt, occ, rooms, ended) {
    got <- receiver_messages(occ)
    acts <- occupant_actions(occ)
    expect_identical(acts$action, act)
    expect_true(acts$ok, label = acts$error)
    # At once: not after the texts still in flight were refused one by one.
    expect_lt(ended - acts$ts, 0.5)
    expect_identical(bare_jid(got$from), rep(test_room(paste0(act, "s")), nrow(got)))
    status <- receipt$status
    k <- sum(status == "accepted")
    expect_gt(k, 0)
    expect_identical(got$body, many[seq_len(k)])
    expect_true(in_order(status))
    expect_true(all(status[-seq_len(k)] != "accepted"))
    # Stopped at once: the texts not yet handed over stay unsent.
    expect_true(any(status == "not sent"))
    refused <- receipt$error[status == "rejected"]
    expect_true(all(grepl("^not-acceptable", refused)))
  }
  rows <- list(
    list(name = "renamed to its reserved nickname (210)",
         room = paste0("renames@", th$rename_muc_domain), texts = c("one", "two"),
         occupant = list(reserve = stats::setNames("Parley Bot", sender), count = 2),
         class = NULL, status = c("accepted", "accepted"), max = 2,
         check = function(receipt, occ, rooms, ended) {
           got <- receiver_messages(occ)
           expect_identical(got$body, c("one", "two"))
           expect_identical(got$from, rep(paste0("renames@", th$rename_muc_domain,
                                                 "/Parley Bot"), 2))
         }),
    list(name = "kicked mid-send (307)", room = test_room("kicks"), texts = many,
         occupant = list(act = "kick", reason = "no bots here", count = 20000),
         class = "parley_error_room_not_allowed", says = c("kicked", "no bots here"),
         max = budget - 1, check = removed("kick")),
    list(name = "banned mid-send (301)", room = test_room("bans"), texts = many,
         occupant = list(act = "ban", reason = "spam", count = 20000),
         class = "parley_error_room_not_allowed", says = c("banned", "spam"),
         max = budget - 1, check = removed("ban")),
    list(name = "never answers the join", room = hostile("silent"), texts = c("a", "b"),
         class = "parley_error_timeout", says = paste("the room", hostile("silent"), "did not answer"),
         status = c("not sent", "not sent"), min = budget - 0.05, max = budget + 0.5,
         check = function(receipt, occ, rooms, ended) {
           ev <- rooms[rooms$room == hostile("silent"), ]
           expect_identical(ev$event[1:2], c("info", "join"))
           expect_false(any(ev$event == "message"))
         }),
    list(name = "reflects another body", room = hostile("otherbody"), texts = c("x", "y"),
         class = NULL, status = c("accepted", "accepted"), max = 2,
         check = function(receipt, occ, rooms, ended) {
           ev <- rooms[rooms$room == hostile("otherbody") & rooms$event == "message", ]
           expect_identical(ev$body, c("x", "y"))
           expect_identical(ev$id, receipt$id)
         }),
    list(name = "reflects from our nickname in other case", room = hostile("othercase"),
         texts = "x", class = NULL, status = "accepted", max = 2,
         check = function(receipt, occ, rooms, ended) {
           ev <- rooms[rooms$room == hostile("othercase"), ]
           expect_identical(ev$nick[ev$event == "join"], "sender")
           expect_identical(ev$id[ev$event == "message"], receipt$id)
         }),
    list(name = "reflects from another nickname", room = hostile("othernick"),
         texts = c("x", "y"), class = "parley_error_timeout",
         says = "did not reflect", status = c("unconfirmed", "unconfirmed"),
         min = budget - 0.05, max = budget + 0.5,
         check = function(receipt, occ, rooms, ended) {
           ev <- rooms[rooms$room == hostile("othernick") & rooms$event == "message", ]
           expect_identical(ev$body, c("x", "y"))
           expect_identical(ev$id, receipt$id)
         })
  )
  for (row in rows) {
    label <- row$name
    occ <- if (!is.null(row$occupant)) do.call(start_occupant, c(list(row$room), row$occupant))
    scripted <- endsWith(row$room, paste0("@", th$hostile_muc_domain))
    svc <- if (scripted) start_hostile_rooms(timeout = budget + 1)
    out <- capture_both(send_room(row$room, row$texts, timeout = budget))
    ended <- as.numeric(Sys.time())
    if (is.null(row$class)) {
      expect_s3_class(out$value, "parley_receipt")
      receipt <- out$value
    } else {
      expect_s3_class(out$value, row$class)
      if (!inherits(out$value, "parley_error")) next
      for (words in row$says) {
        expect_match(conditionMessage(out$value), words, fixed = TRUE, label = label)
      }
      receipt <- out$value$receipt
    }
    if (!is.null(row$status)) expect_identical(receipt$status, row$status, label = label)
    expect_lt(out$elapsed, row$max, label = label)
    if (!is.null(row$min)) expect_gte(out$elapsed, row$min, label = label)
    row$check(receipt, occ, if (scripted) room_events(svc), ended)
  }
})

test_that("a room's description that comes after the call reaches nothing of it on a kept connection", {
  th <- skip_without_test_host()
  room <- paste0("slowinfo@", th$hostile_muc_domain)
  svc <- start_hostile_rooms(timeout = 6)
  rec <- start_receiver(count = 1, timeout = 6)
  con <- parley_connect(jid = test_jid("sender"), password = th$sender_password, timeout = 3)
  on.exit(parley_disconnect(con), add = TRUE)
  # The description is given up on after half the budget; the join goes on.
  r <- send_groupchat("in the room", room = room, connection = con, timeout = 2)
  expect_identical(r$status, "accepted")
  # The description comes now, and is read in the next call.
  Sys.sleep(1.5)
  r <- send_message("after the room", to = test_jid("receiver"), connection = con, timeout = 3)
  expect_identical(r$status, "accepted")
  expect_identical(receiver_messages(rec)$body, "after the room")
  ev <- room_events(svc)
  expect_identical(ev$event[ev$event %in% c("info", "message")], c("info", "message"))
})

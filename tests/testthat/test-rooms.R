# send_groupchat() on the test host's chat service, judged by an occupant.

send_room <- function(room, messages, ...) {
  send_groupchat(messages, room = room, jid = test_jid("sender"),
                 password = test_password("sender"), timeout = 5, ...)
}

test_that("texts reach the room's occupants in order, even when our nickname is taken", {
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

test_that("each refusal of a room has its class, and no room is left behind", {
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
  expect_error(send_room(members, "not a member"), "registration-required",
               class = "parley_error_room_not_allowed")
  expect_identical(nrow(receiver_messages(occ)), 0L)

  locked <- test_room("locked")
  occ <- start_occupant(locked, room_password = "room secret", count = 1, timeout = 4)
  err <- expect_error(send_room(locked, "no password"), class = "parley_error_room_password")
  expect_match(conditionMessage(err), "room_password", fixed = TRUE)
  out <- capture_both(send_room(locked, "with the password", room_password = "room secret",
                                log_level = "debug"))
  expect_identical(out$value$status, "accepted")
  log <- paste(out$messages, collapse = "\n")
  expect_match(log, "<password>[masked]</password>", fixed = TRUE)
  expect_false(grepl("room secret", log, fixed = TRUE))
  expect_identical(receiver_messages(occ)$body, "with the password")
})

test_that("room arguments are checked before any network", {
  expect_error(send_groupchat("x", room = "room@conference.example.org/nick", jid = "a@example.org",
                              password = "p"), class = "parley_error_jid")
  expect_error(send_groupchat("x", room = "conference.example.org", jid = "a@example.org",
                              password = "p"), class = "parley_error_jid")
  expect_error(send_groupchat("x", room = "room@conference.example.org", nick = "",
                              jid = "a@example.org", password = "p"), "`nick`", fixed = TRUE)
  expect_s3_class(send_groupchat(character(), room = "room@conference.example.org",
                                 jid = "a@example.org", password = "p"), "parley_receipt")
})

# Chat rooms on the test host's chat service: an occupant (slixmpp) that
# creates and configures the room when it is new, and the service's room list.

test_room <- function(name) paste0(name, "@", test_host()$muc_domain)

# Joins `room` as the "other" account and records the groupchat messages of
# other occupants; pass the result to receiver_messages().
start_occupant <- function(room, nick = "occupant", count = 1, timeout = 4,
                           members_only = FALSE, room_password = NULL) {
  args <- c("--jid", test_jid("other"), "--password", test_password("other"),
            "--room", room, "--nick", nick, "--count", count, "--timeout", timeout)
  if (members_only) args <- c(args, "--members-only")
  if (!is.null(room_password)) args <- c(args, "--room-password", room_password)
  start_client("muc_occupant.py", args, room, count, timeout)
}

# The rooms a chat service has now.
room_list <- function(service = test_host()$muc_domain) {
  res <- processx::run(test_host()$python, c(
    test_fixture("muc_occupant.py"), "--jid", test_jid("other"),
    "--password", test_password("other"), "--list", service
  ), timeout = 20)
  as.character(jsonlite::parse_json(res$stdout, simplifyVector = TRUE))
}

# Whether a debug log shows a join of `room` (our presence to an occupant of it).
sent_join <- function(log, room) {
  any(grepl(paste0("SENT: <presence[^>]* to=\"", room, "/"), log))
}

# Chat rooms on the test host's chat service: an occupant (slixmpp) that
# creates and configures the room when it is new, and the service's room list.

test_room <- function(name) paste0(name, "@", test_host()$muc_domain)

# Joins `room` as the "other" account and records the groupchat messages of
# other occupants; pass the result to receiver_messages().
# As the room's owner it can reserve nicknames (`reserve`, a named vector
# c(<jid> = <nick>)) and `act` ("kick" or "ban") on the author of the first
# message it records, with `reason`; occupant_actions() tells what it did.
start_occupant <- function(room, nick = "occupant", count = 1, timeout = 4,
                           members_only = FALSE, room_password = NULL,
                           reserve = NULL, act = NULL, reason = NULL) {
  args <- c("--jid", test_jid("other"), "--password", test_password("other"),
            "--room", room, "--nick", nick, "--count", count, "--timeout", timeout)
  if (members_only) args <- c(args, "--members-only")
  if (!is.null(room_password)) args <- c(args, "--room-password", room_password)
  for (jid in names(reserve)) args <- c(args, "--reserve", paste0(jid, "=", reserve[[jid]]))
  if (!is.null(act)) args <- c(args, "--act", act)
  if (!is.null(reason)) args <- c(args, "--reason", reason)
  start_client("muc_occupant.py", args, room, count, timeout)
}

# The moderator actions of an occupant that has ended (after receiver_messages()):
# a data.frame with action, nick, jid, ok, error, ts.
occupant_actions <- function(occ) {
  lines <- grep("^\\{", occ$process$read_all_output_lines(), value = TRUE)
  rows <- lapply(lines, jsonlite::parse_json)
  get <- function(r, name, missing) if (is.null(r[[name]])) missing else r[[name]]
  data.frame(
    action = vapply(rows, get, "", "action", NA_character_),
    nick = vapply(rows, get, "", "nick", NA_character_),
    jid = vapply(rows, get, "", "jid", NA_character_),
    ok = vapply(rows, get, NA, "ok", NA),
    error = vapply(rows, get, "", "error", NA_character_),
    ts = vapply(rows, get, 0, "ts", NA_real_),
    stringsAsFactors = FALSE
  )
}

# The scripted chat service (fixtures/hostile_rooms.py), connected to the test
# host's Prosody as its component for `timeout` seconds; pass the result to
# room_events().
start_hostile_rooms <- function(timeout = 8) {
  th <- test_host()
  args <- c("--domain", th$hostile_muc_domain, "--secret", th$hostile_secret,
            "--port", th$component_port, "--timeout", timeout)
  start_client("hostile_rooms.py", args, th$hostile_muc_domain, 0, timeout)
}

# What the scripted rooms got, once the service has ended: one row per stanza
# with room, event ("info", "join", "message", "leave", ...), from, nick, id,
# body, ts.
room_events <- function(rooms) {
  p <- rooms$process
  p$wait(as.integer((rooms$timeout + 5) * 1000))
  if (p$is_alive()) {
    p$kill()
    stop("the scripted chat service did not end in time", call. = FALSE)
  }
  if (!identical(p$get_exit_status(), 0L)) {
    stop("the scripted chat service failed: ", receiver_stderr(rooms), call. = FALSE)
  }
  lines <- readLines(rooms$out, warn = FALSE, encoding = "UTF-8")
  rows <- lapply(lines[nzchar(lines)], jsonlite::parse_json)
  get <- function(r, name, missing) if (is.null(r[[name]])) missing else r[[name]]
  col <- function(name, missing) vapply(rows, get, missing, name, missing)
  data.frame(room = col("room", ""), event = col("event", ""), from = col("from", ""),
             nick = col("nick", NA_character_), id = col("id", NA_character_),
             body = col("body", NA_character_), ts = col("ts", NA_real_),
             stringsAsFactors = FALSE)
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

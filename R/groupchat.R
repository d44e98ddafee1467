#' Send messages to a chat room
#'
#' Asks the room what it is (service discovery, XEP-0030), joins the
#' multi-user chat room (XEP-0045) with a nickname, asking for no history,
#' waits until the room has us in, sends every text of `messages` as a
#' groupchat message, takes the room's reflection of each message as its
#' confirmation, and leaves. It never creates a room by accident: an address
#' that is not a room (a user's, say) or a room that does not exist fails with
#' `parley_error_room_not_found` before any join, whatever the service's
#' policy on creating rooms; and should a join create the room all the same,
#' the room is destroyed again. A room that needs a password fails before the
#' join when `room_password` is missing, and a refused join names what the
#' room requires (its members only, say).
#'
#' A message counts as confirmed when the room sends it back with its id from
#' our own place in the room (the nickname the room gave us, which may not be
#' `nick`); its body may differ, as rooms may rewrite what they pass on.
#'
#' @inheritParams send_message
#' @param room The room's address, such as `"team@conference.example.org"`.
#'   Defaults to the environment variable `PARLEY_ROOM`.
#' @param nick The nickname in the room; by default the local part of `jid`.
#'   When someone else has it, one more try is made with a short suffix.
#' @param room_password The room's password, for rooms that have one.
#' @param encryption Must be `"none"`: rooms are not encrypted end to end, and
#'   `"omemo"` (also from the option `parley.encryption` or the connection) is
#'   an error rather than a message its server can read.
#' @return A receipt, as [send_message()] returns, with the room as `to`.
#'   Failures are the errors of [send_message()], and for the room's refusals
#'   `parley_error_room` with a subclass for the room's condition:
#'   `parley_error_room_not_found` (not a room, or no such room),
#'   `parley_error_room_not_allowed` (members only, or banned:
#'   `registration-required`, `forbidden`; also a kick or a ban while
#'   sending, which ends the call at once, the reason in the message) and
#'   `parley_error_room_password` (`not-authorized`: the password is missing or
#'   wrong).
#' @export
#' @examples
#' # Nothing to send: an empty receipt at once, with no network.
#' send_groupchat(character(), room = "team@conference.example.org",
#'                jid = "bot@example.org", password = "unused")
#'
#' \dontrun{
#' # With PARLEY_JID, PARLEY_PASSWORD and PARLEY_ROOM set in ~/.Renviron:
#' send_groupchat("Nightly build is green")
#' }
send_groupchat <- function(messages, room = Sys.getenv("PARLEY_ROOM"), nick = NULL,
                           room_password = NULL,
                           jid = Sys.getenv("PARLEY_JID"),
                           password = Sys.getenv("PARLEY_PASSWORD"),
                           timeout = getOption("parley.timeout", 10),
                           log_level = getOption("parley.log_level", "warn"),
                           server = NULL, connection = NULL,
                           encryption = default_encryption(),
                           spool = getOption("parley.spool", FALSE)) {
  started <- Sys.time()
  call <- call("send_groupchat")
  check_spool(spool, call)
  if (missing(encryption) && !is.null(connection$encryption)) encryption <- connection$encryption
  if (check_encryption(encryption, call) != "none") {
    abort_parley(c("encryption", "argument"), c(
      "Messages to chat rooms are not encrypted end to end by Parley",
      i = "Send with encryption = \"none\" to post in the room readable by its server, or send to people with send_message()."
    ), argument = "encryption", call = call)
  }
  texts <- if (missing(messages)) missing_messages(call) else as_texts(messages, call)
  room <- check_jids(room, "room", single = TRUE, env = "PARLEY_ROOM",
                     example = "team@conference.example.org", call = call)
  if (!is.na(jid_parts(room)$resource)) {
    abort_argument(c(fmt("{.arg room} is not a room's address: {.val {room}} has a resource"),
                     i = "Give the room without \"/nick\"; the nickname is `nick`."),
                   "room", kind = "jid", call = call)
  }
  settings <- check_settings(jid, password, timeout, log_level, server,
                             log_level_chosen(missing(log_level)), call, connection,
                             !missing(jid) || !missing(password) || !missing(server))
  if (is.null(nick)) nick <- jid_parts(settings$jid)$local
  extra <- list(nick = check_string(nick, "nick", call))
  if (!is.null(room_password)) {
    extra$room_password <- check_string(room_password, "room_password", call)
  }
  deliver(room, texts, settings, extra, started, call, spool = spool)
}

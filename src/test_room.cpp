// The chat room's test driver: a scripted run, on a connection that never
// connects.
#include <chrono>
#include <stdexcept>

#include "outbox.h"
#include "r_list.h"
#include "room.h"
#include "test_driver.h"

namespace test_driver {

namespace {

// `text` with every `from` replaced by `to`.
std::string substitute(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

const char* state_name(VOVAR::Room::State s) {
  switch (s) {
    case VOVAR::Room::kIdle: return "idle";
    case VOVAR::Room::kAsking: return "asking";
    case VOVAR::Room::kJoining: return "joining";
    case VOVAR::Room::kJoined: return "joined";
    case VOVAR::Room::kFailed: return "failed";
  }
  return "?";
}

// The room's side of one run: its parts, in the order they must be made.
struct RoomRun {
  RoomRun(const std::string& jid, const std::string& nick, const std::string& password,
          const std::vector<std::string>& texts)
      : connection(context),
        // The outbox keeps references to its texts and recipients.
        texts(texts),
        to{jid},
        outbox(callback_errors, this->texts, to, true, true),
        // The id the driver gives the query.
        info_id(outbox.id_prefix() + "-info"),
        room(callback_errors, jid, nick, password, info_id, &outbox) {
    if (!context.ctx || !connection.conn) throw std::runtime_error("no library context");
  }
  VOVAR::Context context{nullptr};
  VOVAR::Connection connection;
  VOVAR::CallbackErrors callback_errors;
  const std::vector<std::string> texts, to;
  VOVAR::Outbox outbox;
  const std::string info_id;
  VOVAR::Room room;
};

void run_command(const std::string& command, RoomRun& run, VOVAR::Clock::time_point start) {
  const std::size_t space = command.find(' ');
  const std::string verb = command.substr(0, space);
  std::string xml = space == std::string::npos ? std::string() : command.substr(space + 1);
  xml = substitute(substitute(substitute(xml, "{info-id}", run.info_id), "{prefix}",
                              run.outbox.id_prefix()),
                   "{nick}", run.room.nick());
  if (verb == "advance" || verb == "advance-late") {
    const auto deadline = verb == "advance" ? VOVAR::Clock::now() + std::chrono::hours(1)
                                            : start - std::chrono::seconds(1);
    run.room.advance(run.context, run.connection, deadline);
  } else if (verb == "hand") {
    run.outbox.hand_over(run.context, run.connection);
  } else if (verb == "info" || verb == "presence" || verb == "groupchat") {
    VOVAR::OwnedStanza s(xmpp_stanza_new_from_string(run.context.ctx, xml.c_str()));
    if (!s) throw std::invalid_argument("not XML: " + xml);
    auto handler = verb == "info" ? VOVAR::Room::on_info
                   : verb == "presence" ? VOVAR::Room::on_presence
                                        : VOVAR::Room::on_groupchat;
    handler(run.connection.conn, s.get(), &run.room);
  } else {
    throw std::invalid_argument("unknown command: " + command);
  }
}

}  // namespace

// As `nick` with `password` ("" for none); `texts` go to the room as
// groupchat. Each command of `script` is one of
//   "advance"        the driver's step, the call's deadline an hour away
//   "advance-late"   the same with the deadline passed: the query gives up at once
//   "hand"           the outbox hands its texts over
//   "info XML"       a stanza for the information query's handler
//   "presence XML"   a presence, as every presence reaches the room
//   "groupchat XML"  a groupchat message (a reflection, or someone else's)
// In XML, {info-id} is the query's id, {prefix} the messages' id prefix and
// {nick} our nickname at that point. Returns the state after each command,
// what the room ended with (what, condition, text, removed, nick), the
// outbox's statuses and the first exception a handler kept (NA: none).
SEXP room(const Args& a) {
  RoomRun run(a.string("room"), a.string("nick"), a.string("password"), a.strings("texts"));
  const auto script = a.strings("script");
  std::vector<std::string> states;
  const auto start = VOVAR::Clock::now();
  for (const std::string& command : script) {
    run_command(command, run, start);
    states.push_back(state_name(run.room.state()));
  }
  std::string error;
  bool failed = false;
  try {
    run.callback_errors.rethrow();
  } catch (const std::exception& e) {
    failed = true;
    error = e.what();
  }
  const std::vector<unsigned char> status = run.outbox.status();
  SEXP st = PROTECT(Rf_allocVector(INTSXP, static_cast<R_xlen_t>(status.size())));
  for (std::size_t i = 0; i < status.size(); ++i) INTEGER(st)[i] = status[i];
  NamedList out(8);
  out.add("state", utf8_vector(states));
  out.add("what", utf8(run.room.what()));
  out.add("condition", utf8(run.room.condition()));
  out.add("text", utf8(run.room.text()));
  out.add("removed", Rf_ScalarLogical(run.room.removed()));
  out.add("nick", utf8(run.room.nick()));
  out.add("status", st);
  UNPROTECT(1);
  out.add("error", utf8_or_na(failed, error));
  return out.done();
}

}  // namespace test_driver

// A chat room (XEP-0045): ask the room what it is (XEP-0030), join with a
// nickname asking for no history, wait for the room's presence of ourselves,
// and leave once the texts were reflected. An address that does not answer as
// a room is not joined: a join would go to a user, or be refused on a service
// that restricts creating rooms, and either way say nothing of the mistake.
// A join that creates the room anyway is undone: a mistyped name must not
// leave a room behind.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <random>

#include "room.h"

#include "small_helpers.h"

namespace VOVAR {

namespace {

const char kMucNs[] = "http://jabber.org/protocol/muc";
const char kMucUserNs[] = "http://jabber.org/protocol/muc#user";
const char kMucOwnerNs[] = "http://jabber.org/protocol/muc#owner";
const char kInfoNs[] = "http://jabber.org/protocol/disco#info";

// The information query waits at most this long, and at most half of what is
// left of the call; a service that does not answer then gets the join.
constexpr auto kMaxInfoWait = std::chrono::seconds(2);

// What an address that is no room is, from its identity's category (an
// account's, where one of its identities says so, or the first).
std::string what_it_is(const std::string& category) {
  if (category == "account") return "it is a user's account";
  if (category == "server") return "it is a server";
  if (category.empty()) return "it did not say what it is";
  return "it is an XMPP entity of category \"" + category + "\"";
}

bool same_jid(const char* a, const std::string& b) { return a && same_address(a, b); }

bool has_status(xmpp_stanza_t* x, const char* code) {
  for (xmpp_stanza_t* c = xmpp_stanza_get_children(x); c; c = xmpp_stanza_get_next(c)) {
    const char* name = xmpp_stanza_get_name(c);
    const char* value = xmpp_stanza_get_attribute(c, "code");
    if (name && value && std::strcmp(name, "status") == 0 && std::strcmp(value, code) == 0) {
      return true;
    }
  }
  return false;
}

}  // namespace

Room::Room(CallbackErrors& errors, const std::string& room, const std::string& nick,
           const std::string& password, const std::string& id, Outbox* outbox)
    : errors_(&errors),
      room_(room),
      nick_(nick),
      password_(password),
      info_id_(id),
      outbox_(outbox) {}

void Room::advance(Context& context, Connection& connection, Clock::time_point deadline) {
  const auto now = Clock::now();
  if (state_ == kAsking && now >= give_up_) {
    // No answer: the join decides, and a room it creates is undone.
    asked_ = true;
    state_ = kIdle;
  }
  if (state_ != kIdle) return;
  if (asked_) {
    join(context, connection);
    return;
  }
  give_up_ = now + std::min<Clock::duration>(kMaxInfoWait, (deadline - now) / 2);
  ask(context, connection);
}

void Room::ask(Context& context, Connection& connection) {
  OwnedStanza iq = make_iq(context.ctx, "get", info_id_, room_.c_str());
  add_child(iq.get(), "query", kInfoNs);
  xmpp_id_handler_add(connection.conn, on_info, info_id_.c_str(), this);
  state_ = kAsking;
  xmpp_send(connection.conn, iq.get());
}

void Room::presence(Context& context, Connection& connection, const char* type,
                    bool with_join) {
  OwnedStanza presence = make_presence(context.ctx, occupant(), type);
  if (with_join) {
    xmpp_stanza_t* x = add_child(presence.get(), "x", kMucNs);
    set_attribute(add_child(x, "history"), "maxstanzas", "0");
    if (!password_.empty()) add_text(add_child(x, "password"), password_);
  }
  xmpp_send(connection.conn, presence.get());
}

void Room::join(Context& context, Connection& connection) {
  state_ = kJoining;
  join_sent_ = true;
  presence(context, connection, nullptr, true);
}

void Room::leave(Context& context, Connection& connection) {
  if (!join_sent_ || left_) return;
  left_ = true;
  if (created_) {
    OwnedStanza iq = make_iq(context.ctx, "set", "parley-destroy", room_.c_str());
    add_child(add_child(iq.get(), "query", kMucOwnerNs), "destroy");
    xmpp_send(connection.conn, iq.get());
  }
  presence(context, connection, "unavailable", false);
}

void Room::fail(const std::string& what, const std::string& condition,
                const std::string& text) {
  state_ = kFailed;
  what_ = what;
  condition_ = condition;
  text_ = text;
}

std::string Room::waiting_for() const {
  switch (state_) {
    case kAsking: return "no answer from the room " + room_ + " to our query";
    case kIdle:
    case kJoining: return "the room " + room_ + " did not answer our join";
    case kJoined: return "the room " + room_ + " did not reflect every message in time";
    default: return std::string();
  }
}

int Room::on_info(xmpp_conn_t* conn, xmpp_stanza_t* stanza, void* self) {
  Room& room = *static_cast<Room*>(self);
  return guarded(room.errors_, 0, [&] {
    try {
      return room.handle_info(xmpp_conn_get_context(conn), stanza) ? 1 : 0;
    } catch (const std::exception& e) {
      // A reply it cannot read fails the room, not the call.
      room.fail("reading the answer of the room " + room.room_ + " failed",
                "undefined-condition", e.what());
    }
    return 0;
  });
}

// Returns whether the handler stays: a stanza not from the room is no answer.
bool Room::handle_info(xmpp_ctx_t* ctx, xmpp_stanza_t* stanza) {
  if (state_ != kAsking) return false;  // given up on: the join decides
  if (!same_jid(xmpp_stanza_get_from(stanza), room_)) return true;
  const char* type = xmpp_stanza_get_type(stanza);
  if (!is(type, "result") && !is(type, "error")) return true;
  asked_ = true;
  const std::string local = jid_node(ctx, room_), service = jid_domain(ctx, room_);
  if (is(type, "error")) {
    const StanzaError e = stanza_error(stanza);
    xmpp_stanza_t* error = xmpp_stanza_get_child_by_name(stanza, "error");
    // A passing trouble (wait) says nothing about the room: the join decides.
    if (error && is(xmpp_stanza_get_type(error), "wait")) {
      state_ = kIdle;
      return false;
    }
    const std::string none = "there is no room \"" + local + "\" on " + service;
    if (e.condition == "item-not-found") {
      fail("the room " + room_ + " was not found", "item-not-found", none);
    } else if (e.condition == "service-unavailable" || e.condition == "subscription-required") {
      // What a server answers for a user's address (or a user that is not
      // there): Prosody service-unavailable, ejabberd subscription-required.
      fail(room_ + " is not a chat room", "item-not-found",
           service + " answered " + e.words() + ": a user's address, or nobody's");
    } else {
      fail("the room " + room_ + " was not found", "item-not-found",
           none + ", which answered " + e.words());
    }
    return false;
  }
  xmpp_stanza_t* query = xmpp_stanza_get_child_by_name_and_ns(stanza, "query", kInfoNs);
  bool conference = false;
  std::string category;
  for (xmpp_stanza_t* c = query ? xmpp_stanza_get_children(query) : nullptr; c;
       c = xmpp_stanza_get_next(c)) {
    const char* name = xmpp_stanza_get_name(c);
    if (is(name, "identity")) {
      const char* cat = xmpp_stanza_get_attribute(c, "category");
      if (is(cat, "conference")) {
        conference = true;
      } else if (cat && (category.empty() || is(cat, "account"))) {
        // An account's own address also names its PEP service (ejabberd).
        category = cat;
      }
    } else if (is(name, "feature")) {
      const char* var = xmpp_stanza_get_attribute(c, "var");
      if (is(var, "muc_membersonly")) members_only_ = true;
      if (is(var, "muc_passwordprotected")) password_protected_ = true;
    }
  }
  if (!conference) {
    fail(room_ + " is not a chat room", "item-not-found", what_it_is(category));
    return false;
  }
  if (password_protected_ && password_.empty()) {
    fail("the room " + room_ + " needs a password", "not-authorized",
         "the room is password-protected and no room password was given");
    return false;
  }
  state_ = kIdle;
  return false;
}

std::string Room::refusal_words(const StanzaError& e) const {
  std::string why;
  const std::string& c = e.condition;
  if (c == "registration-required" || (c == "not-allowed" && members_only_)) {
    why = "the room is members-only";
  } else if (c == "not-authorized") {
    why = password_.empty() ? "the room needs a password" : "the room refused its password";
  } else if (c == "forbidden") {
    why = "the room has banned us";
  } else if (c == "service-unavailable") {
    why = "the room is full";
  } else if (c == "not-allowed") {
    why = "the service does not let us create the room";
  } else if (c == "conflict") {
    why = "the nickname " + nick_ + " is taken";
  }
  if (why.empty()) return e.text;
  return e.text.empty() ? why : why + "; " + e.text;
}

int Room::on_presence(xmpp_conn_t* conn, xmpp_stanza_t* stanza, void* self) {
  Room& room = *static_cast<Room*>(self);
  return guarded(room.errors_, 1, [&] {
    room.handle(xmpp_conn_get_context(conn), stanza);
    return 1;
  });
}

void Room::handle(xmpp_ctx_t* ctx, xmpp_stanza_t* stanza) {
  if (state_ != kJoining && state_ != kJoined) return;
  const char* from = xmpp_stanza_get_from(stanza);
  if (!from || !same_jid(jid_bare(ctx, from).c_str(), room_)) return;
  const char* type = xmpp_stanza_get_type(stanza);
  if (is(type, "error")) {
    if (state_ != kJoining) return;
    const StanzaError e = stanza_error(stanza);
    // Someone has the nickname: the driver joins once more with a suffix.
    if (e.condition == "conflict" && conflicts_++ == 0) {
      std::random_device device;
      nick_ += "-" + std::to_string(device() % 9000 + 1000);
      state_ = kIdle;
      return;
    }
    fail("the room " + room_ + " refused us", e.condition, refusal_words(e));
    return;
  }
  xmpp_stanza_t* x = xmpp_stanza_get_child_by_ns(stanza, kMucUserNs);
  // Status 110 marks the room's presence of us, under whatever nickname the
  // room gave us: one that renames us (210) sends it from the new nickname.
  const bool self_status = x && has_status(x, "110");
  // Nicknames keep their case: "Sender" is someone else (the room is checked above).
  if (!self_status && jid_resource(ctx, from) != nick_) return;
  if (is(type, "unavailable")) {
    handle_removal(x);
    return;
  }
  if (!self_status) return;
  const std::string nick = jid_resource(ctx, from);
  if (!nick.empty()) nick_ = nick;
  if (state_ == kJoined) return;
  if (has_status(x, "201")) {
    // The join created the room: the driver destroys it again.
    created_ = true;
    fail("the room " + room_ + " was not found", "item-not-found",
         "no such room (joining created it; it was destroyed again)");
    return;
  }
  state_ = kJoined;
}

void Room::handle_removal(xmpp_stanza_t* x) {
  if (left_) return;  // the room confirms our own leave
  xmpp_stanza_t* item = x ? xmpp_stanza_get_child_by_name(x, "item") : nullptr;
  if (x && has_status(x, "303")) {
    // A new nickname: the room's presence of us under it follows.
    const char* nick = item ? xmpp_stanza_get_attribute(item, "nick") : nullptr;
    if (nick && *nick) {
      nick_ = nick;
      return;
    }
  }
  const std::string reason = element_text(
      item ? xmpp_stanza_get_child_by_name(item, "reason") : nullptr);
  const std::string because = reason.empty() ? "" : ": " + reason;
  std::string what, condition = "forbidden", text;
  if (x && has_status(x, "301")) {
    what = "the room " + room_ + " banned us";
    text = "we are banned from the room" + because;
  } else if (x && has_status(x, "307")) {
    what = "the room " + room_ + " kicked us";
    text = "a moderator kicked us out of the room" + because;
  } else if (x && has_status(x, "321")) {
    what = "the room " + room_ + " removed us";
    text = "our affiliation with the room was taken away" + because;
  } else if (x && has_status(x, "322")) {
    what = "the room " + room_ + " removed us";
    condition = "registration-required";
    text = "the room is now members-only" + because;
  } else if (x && has_status(x, "332")) {
    what = "the room " + room_ + " removed us";
    condition = "service-unavailable";
    text = "the chat service is shutting down" + because;
  } else if (state_ == kJoining) {
    what = "the room " + room_ + " refused us";
    condition = "item-not-found";
    text = "the room removed us while joining" + because;
  } else {
    what = "the room " + room_ + " removed us";
    condition = "undefined-condition";
    text = reason.empty() ? "the room gave no reason" : reason;
  }
  // We are no occupant any more: there is nothing to leave.
  left_ = true;
  removed_ = true;
  fail(what, condition, text);
}

int Room::on_groupchat(xmpp_conn_t*, xmpp_stanza_t* stanza, void* self) {
  Room& room = *static_cast<Room*>(self);
  return guarded(room.errors_, 1, [&] {
    // Our message comes back from our own occupant JID; the room may have
    // rewritten its body, but another occupant's message with our id is not it.
    if (room.outbox_ && same_jid(xmpp_stanza_get_from(stanza), room.occupant())) {
      room.outbox_->on_reflection(xmpp_stanza_get_id(stanza));
    }
    return 1;
  });
}

void Room::attach(xmpp_conn_t* conn) {
  xmpp_handler_add(conn, on_presence, nullptr, "presence", nullptr, this);
  xmpp_handler_add(conn, on_groupchat, nullptr, "message", "groupchat", this);
}

void Room::detach(xmpp_conn_t* conn) {
  xmpp_handler_delete(conn, on_presence);
  xmpp_handler_delete(conn, on_groupchat);
  // The room's description, if it never came (also once given up on).
  xmpp_id_handler_delete(conn, on_info, info_id_.c_str());
}

TaskState Room::advance(const RoundStep& step) {
  if (!step.observed.ended) advance(step.context, step.connection, step.deadline);
  if (state_ == kFailed) return TaskState::failed;
  return state_ == kJoined ? TaskState::done : TaskState::working;
}

void Room::report(Report& report) {
  if (state_ != kFailed) return;
  VOVAR::fail(report, Failure::room, Detail::room, what_);
  report.condition = condition_;
  report.text = text_;
}

bool Room::report_timeout(Report& report) const {
  VOVAR::fail(report, Failure::timeout, Detail::room_waiting, waiting_for());
  return true;
}

Leaving Room::end(Context& context, Connection& connection) {
  // Leaving (and undoing a room the join created) before the stream closes;
  // the leave is not answered.
  leave(context, connection);
  return removed_ ? Leaving::spent : Leaving::unanswered;
}

}  // namespace VOVAR

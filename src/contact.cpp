// Becoming a contact of one address.
#include "contact.h"

#include "small_helpers.h"

namespace VOVAR {

namespace {

// Sets up a mutual presence subscription with one address in a single round. advance() announces
// the session and asks for the roster, sends only the approval or request that the roster shows to
// be missing, and closes with a ping. Handlers meanwhile record requests, errors and roster pushes
// in the shared result, and the replies let the steps move on. The roster has to come first,
// because both decisions rest on it.
const char kRosterNs[] = "jabber:iq:roster";
const char kNickNs[] = "http://jabber.org/protocol/nick";
const char kPingNs[] = "urn:xmpp:ping";

// Resources are cut from both sides, so any device of an account matches its bare address.
bool same_bare(const std::string& a, const std::string& b) {
  return same_address(jid_bare(a), jid_bare(b));
}

}  // namespace

// The result is held by reference and must outlive the invitation.
Invite::Invite(const std::string& contact, const std::string& nick, Invited& result)
    : contact_(jid_bare(contact)), nick_(nick), result_(result) {}

// A stanza without a sender never counts as the contact's.
bool Invite::from_contact(xmpp_stanza_t* stanza) const {
  const char* from = xmpp_stanza_get_from(stanza);
  return from && same_bare(from, contact_);
}

int Invite::on_presence(xmpp_conn_t*, xmpp_stanza_t* stanza, void* self) {
  auto* invite = static_cast<Invite*>(self);
  return guarded(invite->errors_, 1, [&] {
    invite->handle_presence(stanza);
    return 1;  // keep listening
  });
}

// The 0 removes the handler after one reply, while the presence and push handlers return 1 and
// stay for the whole round.
int Invite::on_reply(xmpp_conn_t*, xmpp_stanza_t* stanza, void* self) {
  auto* invite = static_cast<Invite*>(self);
  return guarded(invite->errors_, 0, [&] {
    invite->handle_reply(stanza);
    return 0;  // one reply per question
  });
}

int Invite::on_push(xmpp_conn_t* conn, xmpp_stanza_t* stanza, void* self) {
  auto* invite = static_cast<Invite*>(self);
  return guarded(invite->errors_, 1, [&] {
    invite->handle_push(conn, stanza);
    return 1;  // keep listening
  });
}

// The roster push that our approval brought: the contact now sees our
// presence, so a request of theirs had been waiting.
void Invite::handle_push(xmpp_conn_t* conn, xmpp_stanza_t* stanza) {
  // Only our own server pushes (no from, or our bare address).
  const char* from = xmpp_stanza_get_from(stanza);
  const char* id = xmpp_stanza_get_id(stanza);
  // Before a resource is bound, the empty string stands in for our address, which avoids building
  // a string from null.
  if (from && !same_bare(from, xmpp_conn_get_bound_jid(conn) ? xmpp_conn_get_bound_jid(conn)
                                                               : "")) {
    return;
  }
  // The acknowledgement comes before the contact is checked, so pushes about other roster entries
  // are answered too.
  if (id) {
    OwnedStanza ack = make_iq(xmpp_conn_get_context(conn), "result", id);
    xmpp_send(conn, ack.get());
  }
  xmpp_stanza_t* query = xmpp_stanza_get_child_by_name_and_ns(stanza, "query", kRosterNs);
  xmpp_stanza_t* item = query ? xmpp_stanza_get_child_by_name(query, "item") : nullptr;
  const char* jid = item ? xmpp_stanza_get_attribute(item, "jid") : nullptr;
  // Pushes from before the approval went out prove nothing about it and are passed over.
  if (!approving_ || !jid || !same_bare(jid, contact_)) return;
  const char* subscription = xmpp_stanza_get_attribute(item, "subscription");
  // "from" and "both" are the two states in which the contact receives our presence.
  if (is(subscription, "from") || is(subscription, "both")) result_.approved = true;
}

void Invite::handle_presence(xmpp_stanza_t* stanza) {
  if (!from_contact(stanza)) return;
  const char* type = xmpp_stanza_get_type(stanza);
  // Only noted here; advance() decides on the approval once the roster is in.
  if (is(type, "subscribe")) {
    result_.request_found = true;
  } else if (is(type, "error") && result_.condition.empty()) {
    const StanzaError e = stanza_error(stanza);
    result_.condition = e.condition.empty() ? "undefined-condition" : e.condition;
    result_.text = e.text;
  }
}

void Invite::handle_reply(xmpp_stanza_t* stanza) {
  // Set for an error as well: without a roster the round goes on with the subscription as it stood
  // in the result.
  answered_ = true;
  // Here, not in advance(): the server's close may come in the same read.
  if (step_ == kConfirming) step_ = kFinished;
  if (step_ != kRoster || is(xmpp_stanza_get_type(stanza), "error")) return;
  xmpp_stanza_t* query = xmpp_stanza_get_child_by_name_and_ns(stanza, "query", kRosterNs);
  for (xmpp_stanza_t* item = query ? xmpp_stanza_get_children(query) : nullptr; item;
       item = xmpp_stanza_get_next(item)) {
    const char* jid = xmpp_stanza_get_attribute(item, "jid");
    if (!is(xmpp_stanza_get_name(item), "item") || !jid || !same_bare(jid, contact_)) continue;
    const char* subscription = xmpp_stanza_get_attribute(item, "subscription");
    // An entry without the attribute counts as "none", the default in the roster protocol.
    result_.subscription = subscription ? subscription : "none";
    // ask="subscribe" marks a request of ours that the contact has not answered yet.
    result_.pending_out = is(xmpp_stanza_get_attribute(item, "ask"), "subscribe");
  }
}

void Invite::advance(Context& context, Connection& connection) {
  xmpp_conn_t* conn = connection.conn;
  switch (step_) {
    case kStart: {
      OwnedStanza presence = make_presence(context.ctx, "");
      // Being available makes the server deliver waiting subscription requests, while a negative
      // priority keeps messages for the bare address away from this short session.
      add_text(add_child(presence.get(), "priority"), "-1");
      xmpp_send(conn, presence.get());
      OwnedStanza iq = make_iq(context.ctx, "get", id("roster"));
      add_child(iq.get(), "query", kRosterNs);
      xmpp_id_handler_add(conn, on_reply, id("roster").c_str(), this);
      xmpp_send(conn, iq.get());
      step_ = kRoster;
      return;
    }
    case kRoster: {
      if (!answered_) return;
      answered_ = false;
      // The two tests are independent: "none" sends both stanzas, "to" only the approval, "from"
      // only the request, and "both" goes straight to the ping.
      if (result_.subscription != "from" && result_.subscription != "both") {
        xmpp_send(conn, make_presence(context.ctx, contact_, "subscribed").get());
        approving_ = true;
        // A request already seen makes the approval certain enough to record now; one not yet seen
        // is left for handle_push() to confirm.
        if (result_.request_found) result_.approved = true;
      }
      // Asking again where we already see the contact's presence changes nothing.
      if (result_.subscription != "to" && result_.subscription != "both") {
        OwnedStanza subscribe = make_presence(context.ctx, contact_, "subscribe");
        add_text(add_child(subscribe.get(), "nick", kNickNs), nick_);
        xmpp_send(conn, subscribe.get());
        result_.asked = true;
      }
      // The server handles a stream's stanzas in order, so the reply to this ping means that it
      // has taken the presences sent before it.
      OwnedStanza iq = make_iq(context.ctx, "get", id("invited"));
      add_child(iq.get(), "ping", kPingNs);
      xmpp_id_handler_add(conn, on_reply, id("invited").c_str(), this);
      xmpp_send(conn, iq.get());
      step_ = kConfirming;
      return;
    }
    // handle_reply() makes the move from kConfirming to kFinished, so there is nothing to send
    // here.
    case kConfirming:
    case kFinished:
      return;
  }
}

std::string Invite::waiting_for() const {
  switch (step_) {
    case kStart: return "the session to start";
    case kRoster: return "the roster";
    case kConfirming: return "the server to confirm the subscription request";
    case kFinished: break;
  }
  return "";
}

void Invite::attach(xmpp_conn_t* conn) {
  xmpp_handler_add(conn, on_presence, nullptr, "presence", nullptr, this);
  // Type "set" picks out the pushes; the roster we asked for comes as a result and goes to the id
  // handler.
  xmpp_handler_add(conn, on_push, "jabber:iq:roster", "iq", "set", this);
}

// The handlers hold this object as a raw pointer, so they must be gone before it is.
void Invite::detach(xmpp_conn_t* conn) {
  xmpp_handler_delete(conn, on_presence);
  xmpp_handler_delete(conn, on_push);
  xmpp_id_handler_delete(conn, on_reply, id("roster").c_str());
  xmpp_id_handler_delete(conn, on_reply, id("invited").c_str());
}

TaskState Invite::advance(const RoundStep& step) {
  // After the stream has ended nothing is sent, but the state is still checked: a ping reply read
  // together with the server's close counts as done.
  if (!step.observed.ended) advance(step.context, step.connection);
  return finished() ? TaskState::done : TaskState::working;
}

bool Invite::report_timeout(Report& report) const {
  fail(report, Failure::timeout, Detail::invite_waiting,
       "no answer came in time: the invitation waited for " + waiting_for());
  return true;
}

}  // namespace VOVAR

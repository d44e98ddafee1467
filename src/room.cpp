// A chat room (XEP-0045): join with a nickname asking for no history, wait
// for the room's presence of ourselves, and leave once the texts were
// reflected. A join that creates the room is undone: a mistyped name must not
// leave a room behind.
#include <cctype>
#include <cstring>
#include <random>
#include <stdexcept>

#include "parley.h"

namespace VOVAR {

namespace {

const char kMucNs[] = "http://jabber.org/protocol/muc";
const char kMucUserNs[] = "http://jabber.org/protocol/muc#user";
const char kMucOwnerNs[] = "http://jabber.org/protocol/muc#owner";

bool same_jid(const char* a, const std::string& b) {
  if (!a || std::strlen(a) != b.size()) return false;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::string bare(const char* jid) {
  if (!jid) return std::string();
  const char* slash = std::strchr(jid, '/');
  return slash ? std::string(jid, slash - jid) : std::string(jid);
}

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

// An owned stanza that builds a tree.
struct Node {
  Node(Context& context, const char* name) : holder(std::make_unique<Stanza>(context)) {
    if (!holder->stanza) throw std::runtime_error("xmpp_stanza_new failed");
    xmpp_stanza_set_name(holder->stanza, name);
  }
  xmpp_stanza_t* get() const { return holder->stanza; }
  std::unique_ptr<Stanza> holder;
};

}  // namespace

Room::Room(const SessionOptions& options)
    : room_(options.room), nick_(options.nick), password_(options.room_password) {}

void Room::presence(Context& context, Connection& connection, const char* type,
                    bool with_join) {
  Node presence(context, "presence");
  xmpp_stanza_set_attribute(presence.get(), "to", occupant().c_str());
  if (type) xmpp_stanza_set_type(presence.get(), type);
  if (with_join) {
    Node x(context, "x");
    xmpp_stanza_set_ns(x.get(), kMucNs);
    Node history(context, "history");
    xmpp_stanza_set_attribute(history.get(), "maxstanzas", "0");
    xmpp_stanza_add_child(x.get(), history.get());
    if (!password_.empty()) {
      Node password(context, "password");
      auto text = std::make_unique<Stanza>(context);
      if (!text->stanza) throw std::runtime_error("xmpp_stanza_new failed");
      xmpp_stanza_set_text(text->stanza, password_.c_str());
      xmpp_stanza_add_child(password.get(), text->stanza);
      xmpp_stanza_add_child(x.get(), password.get());
    }
    xmpp_stanza_add_child(presence.get(), x.get());
  }
  xmpp_send(connection.conn, presence.get());
}

void Room::join(Context& context, Connection& connection) {
  state_ = kJoining;
  presence(context, connection, nullptr, true);
}

void Room::leave(Context& context, Connection& connection) {
  if (state_ == kIdle) return;
  if (created_) {
    Node iq(context, "iq");
    xmpp_stanza_set_type(iq.get(), "set");
    xmpp_stanza_set_id(iq.get(), "parley-destroy");
    xmpp_stanza_set_to(iq.get(), room_.c_str());
    Node query(context, "query");
    xmpp_stanza_set_ns(query.get(), kMucOwnerNs);
    Node destroy(context, "destroy");
    xmpp_stanza_add_child(query.get(), destroy.get());
    xmpp_stanza_add_child(iq.get(), query.get());
    xmpp_send(connection.conn, iq.get());
  }
  presence(context, connection, "unavailable", false);
}

void Room::fail(const std::string& condition, const std::string& text) {
  state_ = kFailed;
  condition_ = condition;
  text_ = text;
}

int Room::on_presence(xmpp_conn_t* conn, xmpp_stanza_t* stanza, void* self) {
  try {
    static_cast<Room*>(self)->handle(conn, stanza);
  } catch (...) {
  }
  return 1;
}

void Room::handle(xmpp_conn_t*, xmpp_stanza_t* stanza) {
  if (state_ != kJoining) return;
  const char* from = xmpp_stanza_get_from(stanza);
  if (!same_jid(bare(from).c_str(), room_)) return;
  const char* type = xmpp_stanza_get_type(stanza);
  if (type && std::strcmp(type, "error") == 0) {
    const StanzaError e = stanza_error(stanza);
    // Someone has the nickname: the driver joins once more with a suffix.
    if (e.condition == "conflict" && conflicts_++ == 0) {
      std::random_device device;
      nick_ += "-" + std::to_string(device() % 9000 + 1000);
      state_ = kIdle;
      return;
    }
    fail(e.condition, e.text);
    return;
  }
  if (!same_jid(from, occupant())) return;
  if (type && std::strcmp(type, "unavailable") == 0) {
    fail("item-not-found", "the room removed us while joining");
    return;
  }
  xmpp_stanza_t* x = xmpp_stanza_get_child_by_ns(stanza, kMucUserNs);
  if (!x || !has_status(x, "110")) return;
  if (has_status(x, "201")) {
    // The join created the room: the driver destroys it again.
    created_ = true;
    fail("item-not-found", "no such room (joining created it; it was destroyed again)");
    return;
  }
  state_ = kJoined;
}

int Room::on_groupchat(xmpp_conn_t*, xmpp_stanza_t* stanza, void* outbox) {
  try {
    static_cast<Outbox*>(outbox)->on_reflection(xmpp_stanza_get_id(stanza));
  } catch (...) {
  }
  return 1;
}

}  // namespace VOVAR

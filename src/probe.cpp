// The questions of parley_sitrep() once the login went through: one ping to
// the server, timed (XEP-0199), then service discovery (XEP-0030): the
// server's items, and what each of them (and the server itself) is, to find
// the upload service (XEP-0363) and the chat-room service (XEP-0045).
// Nothing is sent to anyone but the account's own server and its services.
#include <cstring>
#include <stdexcept>

#include "parley.h"

namespace VOVAR {

namespace {

const char kItemsNs[] = "http://jabber.org/protocol/disco#items";
const char kInfoNs[] = "http://jabber.org/protocol/disco#info";
const char kUploadNs[] = "urn:xmpp:http:upload:0";
const char kPingNs[] = "urn:xmpp:ping";

// A server listing more items than this is asked about these only.
constexpr std::size_t kMaxItems = 64;

bool is(const char* a, const char* b) { return a && std::strcmp(a, b) == 0; }

}  // namespace

Probe::Probe(const std::string& domain, const std::string& id_prefix, Facts& facts)
    : domain_(domain), prefix_(id_prefix), facts_(facts) {}

int Probe::on_reply(xmpp_conn_t*, xmpp_stanza_t* stanza, void* self) {
  try {
    static_cast<Probe*>(self)->handle(stanza);
  } catch (...) {
  }
  return 0;  // one reply per question
}

std::string Probe::ask(Context& context, Connection& connection, const char* to,
                       const char* name, const char* ns) {
  const std::string id = prefix_ + "-p" + std::to_string(++serial_);
  auto iq = std::make_unique<Stanza>(context);
  auto query = std::make_unique<Stanza>(context);
  if (!iq->stanza || !query->stanza) throw std::runtime_error("xmpp_stanza_new failed");
  xmpp_stanza_set_name(iq->stanza, "iq");
  xmpp_stanza_set_type(iq->stanza, "get");
  xmpp_stanza_set_id(iq->stanza, id.c_str());
  xmpp_stanza_set_to(iq->stanza, to);
  xmpp_stanza_set_name(query->stanza, name);
  xmpp_stanza_set_ns(query->stanza, ns);
  xmpp_stanza_add_child(iq->stanza, query->stanza);
  xmpp_id_handler_add(connection.conn, on_reply, id.c_str(), this);
  open_[id] = to;
  xmpp_send(connection.conn, iq->stanza);
  return id;
}

void Probe::advance(Context& context, Connection& connection) {
  if (!open_.empty()) return;
  switch (step_) {
    case kStart:
      // First, while the stream is idle: the time is the server's alone.
      step_ = kPing;
      ask(context, connection, domain_.c_str(), "ping", kPingNs);
      ping_sent_ = Clock::now();
      return;
    case kPing:
      step_ = kItems;
      ask(context, connection, domain_.c_str(), "query", kItemsNs);
      return;
    case kItems:
      step_ = kInfo;
      // Some servers serve uploads (or rooms) on their own domain.
      ask(context, connection, domain_.c_str(), "query", kInfoNs);
      for (const auto& item : facts_.items) {
        if (item != domain_) ask(context, connection, item.c_str(), "query", kInfoNs);
      }
      return;
    case kInfo:
      step_ = kFinished;
      return;
    case kFinished:
      return;
  }
}

void Probe::handle(xmpp_stanza_t* stanza) {
  const char* id = xmpp_stanza_get_id(stanza);
  const auto asked = id ? open_.find(id) : open_.end();
  if (asked == open_.end()) return;
  const std::string from = asked->second;
  open_.erase(asked);
  const bool error = is(xmpp_stanza_get_type(stanza), "error");
  switch (step_) {
    case kPing:
      facts_.rtt_seconds = std::chrono::duration<double>(Clock::now() - ping_sent_).count();
      // An error reply (a server without ping) still took one round trip.
      if (error) facts_.ping_error = stanza_error(stanza).words();
      return;
    case kItems: {
      if (error) return;
      facts_.discovered = true;
      xmpp_stanza_t* query = xmpp_stanza_get_child_by_ns(stanza, kItemsNs);
      for (xmpp_stanza_t* i = query ? xmpp_stanza_get_children(query) : nullptr;
           i && facts_.items.size() < kMaxItems; i = xmpp_stanza_get_next(i)) {
        const char* jid = xmpp_stanza_get_attribute(i, "jid");
        if (is(xmpp_stanza_get_name(i), "item") && jid && *jid) facts_.items.push_back(jid);
      }
      return;
    }
    case kInfo:
      if (!error) take_info(from, xmpp_stanza_get_child_by_ns(stanza, kInfoNs));
      return;
    case kStart:
    case kFinished:
      return;
  }
}

void Probe::take_info(const std::string& jid, xmpp_stanza_t* query) {
  if (!query) return;
  bool upload = false, rooms = false;
  for (xmpp_stanza_t* c = xmpp_stanza_get_children(query); c; c = xmpp_stanza_get_next(c)) {
    const char* name = xmpp_stanza_get_name(c);
    if (is(name, "feature") && is(xmpp_stanza_get_attribute(c, "var"), kUploadNs)) {
      upload = true;
    } else if (is(name, "identity") && is(xmpp_stanza_get_attribute(c, "category"), "conference")) {
      // A gateway to IRC, say, is a conference too; text rooms are XEP-0045's.
      const char* type = xmpp_stanza_get_attribute(c, "type");
      rooms = rooms || !type || is(type, "text");
    }
  }
  // The replies come in any order: an item beats the domain, and the first
  // item listed beats the later ones.
  auto rank = [this](const std::string& j) {
    for (std::size_t i = 0; i < facts_.items.size(); ++i) {
      if (facts_.items[i] == j) return i;
    }
    return facts_.items.size();
  };
  if (upload && (facts_.upload_service.empty() || rank(jid) < rank(facts_.upload_service))) {
    facts_.upload_service = jid;
    facts_.upload_max_size = upload_max_file_size(query);
  }
  if (rooms && (facts_.groupchat_service.empty() ||
                rank(jid) < rank(facts_.groupchat_service))) {
    facts_.groupchat_service = jid;
  }
}

std::string Probe::waiting_for() const {
  switch (step_) {
    case kStart: return "the session to start";
    case kPing: return "the reply to a ping";
    case kItems: return "the list of the server's services";
    case kInfo: return "the description of its services";
    case kFinished: break;
  }
  return "";
}

}  // namespace VOVAR

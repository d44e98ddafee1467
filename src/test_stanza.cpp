// The stanzas' test drivers: the message the outbox writes, read back as a
// receiving client's parser reads it, and addresses split two ways.
#include <stdexcept>

#include "outbox.h"
#include "r_list.h"
#include "stanza.h"
#include "test_driver.h"

namespace test_driver {

namespace {

// A library string, copied and freed.
std::string library_string(xmpp_ctx_t* ctx, char* s) {
  if (!s) return std::string();
  std::string copy(s);
  xmpp_free(ctx, s);
  return copy;
}

// What a receiving client's parser makes of a message written as `text`: its
// body, its id and its out-of-band URL.
struct Received {
  bool parsed = false, has_id = false, has_url = false;
  std::string body, id, url;
};

Received receive(xmpp_ctx_t* ctx, const std::string& text) {
  Received r;
  VOVAR::OwnedStanza s(xmpp_stanza_new_from_string(ctx, text.c_str()));
  if (!s) return r;
  r.parsed = true;
  r.body = library_string(ctx, xmpp_message_get_body(s.get()));
  const char* id = xmpp_stanza_get_id(s.get());
  r.has_id = id != nullptr;
  if (id) r.id = id;
  xmpp_stanza_t* oob = xmpp_stanza_get_child_by_ns(s.get(), "jabber:x:oob");
  xmpp_stanza_t* url = oob ? xmpp_stanza_get_child_by_name(oob, "url") : nullptr;
  r.has_url = url != nullptr;
  if (url) r.url = library_string(ctx, xmpp_stanza_get_text(url));
  return r;
}

SEXP received_list(const Received& r) {
  NamedList out(4);
  out.add("parsed", Rf_ScalarLogical(r.parsed));
  out.add("body", utf8(r.body));
  out.add("id", utf8_or_na(r.has_id, r.id));
  out.add("url", utf8_or_na(r.has_url, r.url));
  return out.done();
}

}  // namespace

// The message the outbox writes for `text` to `to` (`id` NA: without
// confirmation, so no id; `file`: a file's URL with out-of-band data). Returns
// the library's text of it, the outbox's wire text (what goes out with
// confirmation), and what a parser reads back from each.
SEXP message(const Args& a) {
  const std::string to = a.string("to"), body = a.string("text");
  const bool no_id = a.is_na("id");
  const std::string id = no_id ? std::string() : a.string("id");
  const bool file = a.flag("file"), group = a.flag("groupchat");
  VOVAR::Context context(nullptr);
  if (!context.ctx) throw std::runtime_error("no library context");
  VOVAR::OwnedStanza m = VOVAR::text_message(context.ctx, group ? "groupchat" : "chat", to,
                                             no_id ? nullptr : id.c_str(), body, file,
                                             nullptr, true);
  const std::string library = VOVAR::stanza_text(m.get()), wire = VOVAR::wire_text(m.get());
  const Received from_library = receive(context.ctx, library), from_wire = receive(context.ctx, wire);
  NamedList out(4);
  out.add("library", utf8(library));
  out.add("wire", utf8(wire));
  out.add("library_read", received_list(from_library));
  out.add("wire_read", received_list(from_wire));
  return out.done();
}

// Each address split by the library's xmpp_jid_* and by the core's own
// context-free versions: node, domain, bare and resource.
SEXP jid(const Args& a) {
  const char* const parts[] = {"node", "domain", "bare", "resource"};
  std::vector<std::string> library[4], own[4];
  VOVAR::Context context(nullptr);
  if (!context.ctx) throw std::runtime_error("no library context");
  for (const std::string& j : a.strings("jids")) {
    library[0].push_back(VOVAR::jid_node(context.ctx, j));
    library[1].push_back(VOVAR::jid_domain(context.ctx, j));
    library[2].push_back(VOVAR::jid_bare(context.ctx, j));
    library[3].push_back(VOVAR::jid_resource(context.ctx, j));
    own[0].push_back(VOVAR::jid_node(j));
    own[1].push_back(VOVAR::jid_domain(j));
    own[2].push_back(VOVAR::jid_bare(j));
    own[3].push_back(VOVAR::jid_resource(j));
  }
  NamedList lib(4), pure(4);
  for (int k = 0; k < 4; ++k) {
    lib.add(parts[k], utf8_vector(library[k]));
    pure.add(parts[k], utf8_vector(own[k]));
  }
  NamedList out(2);
  out.add("library", lib.done());
  out.add("own", pure.done());
  return out.done();
}

}  // namespace test_driver

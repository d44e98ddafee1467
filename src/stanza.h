// Owners of the library's handles, builders of the stanzas we send, and
// addresses split as the library splits them. The readers of what servers
// send back are in stanza_read.h, included here for the files that still
// expect them from this header.
#ifndef PARLEY_STANZA_H
#define PARLEY_STANZA_H

#include <strophe.h>

#include <cstddef>
#include <memory>
#include <string>

#include "stanza_read.h"

namespace VOVAR {

// Single owners of the library's handles; a null handle frees nothing.
struct Context {
  // The logger must outlive the context: the library keeps the pointer.
  explicit Context(const xmpp_log_t* logger);
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  xmpp_ctx_t* ctx;
};

struct Connection {
  explicit Connection(Context& context);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  xmpp_conn_t* conn;
};

// Owns a stanza the library made (xmpp_iq_new and the like) or one of ours.
struct ReleaseStanza {
  void operator()(xmpp_stanza_t* s) const {
    if (s) xmpp_stanza_release(s);
  }
};
using OwnedStanza = std::unique_ptr<xmpp_stanza_t, ReleaseStanza>;

// Builders on the library's own constructors. Each throws when the library
// could not make its part (it fails only when out of memory): the one place
// that checks. A `const char*` argument may be null for "no such attribute";
// the library itself would crash on a null text or attribute value.
//
// xmpp_message_new sets type, id and to, skipping a null one; with a null id
// the message has no id attribute (the outbox sends one only to match replies).
OwnedStanza make_message(xmpp_ctx_t* ctx, const char* type, const std::string& to,
                         const char* id);
OwnedStanza make_iq(xmpp_ctx_t* ctx, const char* type, const std::string& id,
                    const char* to = nullptr);
// `to` first (none when empty: a broadcast), then `type`: the order of the
// attributes on the wire follows it.
OwnedStanza make_presence(xmpp_ctx_t* ctx, const std::string& to, const char* type = nullptr);
// An element to add to another.
OwnedStanza make_child(xmpp_ctx_t* ctx, const char* name, const char* ns = nullptr);
// Appends `child` to `parent`, which then owns it alone; returns it.
xmpp_stanza_t* add_child(xmpp_stanza_t* parent, OwnedStanza child);
// Appends a new element `name` (in `ns`, unless null); returns it.
xmpp_stanza_t* add_child(xmpp_stanza_t* parent, const char* name, const char* ns = nullptr);
// Appends a text node; the library escapes it once, when it writes the stanza.
void add_text(xmpp_stanza_t* parent, const std::string& text);
// A <body> with `text`, to a message that has none yet.
void set_body(xmpp_stanza_t* message, const std::string& text);
void set_attribute(xmpp_stanza_t* stanza, const char* name, const std::string& value);
// The stanza as the library writes it to the stream.
std::string stanza_text(xmpp_stanza_t* stanza);

// "parley-" and `digits` random hex digits: stanza ids, a kept session's resource.
std::string random_name(std::size_t digits);

// The parts of an address as the library's xmpp_jid_* read it: the node is
// what comes before the first '@' ("" without one), the domain what follows
// that '@' (the whole address without one) up to the next '/', the bare
// address what comes before the first '/', the resource what follows it.
// There is no validation (R checks the addresses).
std::string jid_node(xmpp_ctx_t* ctx, const std::string& jid);
std::string jid_domain(xmpp_ctx_t* ctx, const std::string& jid);
std::string jid_bare(xmpp_ctx_t* ctx, const std::string& jid);
std::string jid_resource(xmpp_ctx_t* ctx, const std::string& jid);
// The same where there is no context yet: the library's versions allocate
// through the context and dereference it, so a null one would crash them.
std::string jid_node(const std::string& jid);
std::string jid_domain(const std::string& jid);
std::string jid_bare(const std::string& jid);
std::string jid_resource(const std::string& jid);

}  // namespace VOVAR

#endif

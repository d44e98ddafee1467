// Building what we send on the library's own constructors, and splitting
// addresses with the library's own functions.
#include <cstring>
#include <stdexcept>
#include <utility>

#include <random>

#include "stanza.h"

namespace VOVAR {

namespace {

// The library's constructors return null, and its setters an error, only when
// memory ran out; a stanza missing a part must not go out.
xmpp_stanza_t* made(xmpp_stanza_t* stanza, const char* what) {
  if (!stanza) throw std::runtime_error(std::string(what) + " failed");
  return stanza;
}

void check(int rc, const char* what) {
  if (rc != XMPP_EOK) throw std::runtime_error(std::string(what) + " failed");
}

// A string the library allocated, copied and freed; null is "".
std::string take(xmpp_ctx_t* ctx, char* s) {
  if (!s) return std::string();
  std::string copy(s);
  xmpp_free(ctx, s);
  return copy;
}

}  // namespace

OwnedStanza make_message(xmpp_ctx_t* ctx, const char* type, const std::string& to,
                         const char* id) {
  return OwnedStanza(made(xmpp_message_new(ctx, type, to.c_str(), id), "xmpp_message_new"));
}

OwnedStanza make_iq(xmpp_ctx_t* ctx, const char* type, const std::string& id, const char* to) {
  OwnedStanza iq(made(xmpp_iq_new(ctx, type, id.c_str()), "xmpp_iq_new"));
  if (to) check(xmpp_stanza_set_to(iq.get(), to), "xmpp_stanza_set_to");
  return iq;
}

OwnedStanza make_presence(xmpp_ctx_t* ctx, const std::string& to, const char* type) {
  OwnedStanza presence(made(xmpp_presence_new(ctx), "xmpp_presence_new"));
  if (!to.empty()) check(xmpp_stanza_set_to(presence.get(), to.c_str()), "xmpp_stanza_set_to");
  if (type) check(xmpp_stanza_set_type(presence.get(), type), "xmpp_stanza_set_type");
  return presence;
}

OwnedStanza make_child(xmpp_ctx_t* ctx, const char* name, const char* ns) {
  OwnedStanza child(made(xmpp_stanza_new(ctx), "xmpp_stanza_new"));
  check(xmpp_stanza_set_name(child.get(), name), "xmpp_stanza_set_name");
  if (ns) check(xmpp_stanza_set_ns(child.get(), ns), "xmpp_stanza_set_ns");
  return child;
}

xmpp_stanza_t* add_child(xmpp_stanza_t* parent, OwnedStanza child) {
  // Without a clone the parent takes our reference: it releases the child.
  check(xmpp_stanza_add_child_ex(parent, child.get(), 0), "xmpp_stanza_add_child_ex");
  return child.release();
}

xmpp_stanza_t* add_child(xmpp_stanza_t* parent, const char* name, const char* ns) {
  return add_child(parent, make_child(xmpp_stanza_get_context(parent), name, ns));
}

void add_text(xmpp_stanza_t* parent, const std::string& text) {
  OwnedStanza node(made(xmpp_stanza_new(xmpp_stanza_get_context(parent)), "xmpp_stanza_new"));
  check(xmpp_stanza_set_text(node.get(), text.c_str()), "xmpp_stanza_set_text");
  add_child(parent, std::move(node));
}

void set_body(xmpp_stanza_t* message, const std::string& text) {
  check(xmpp_message_set_body(message, text.c_str()), "xmpp_message_set_body");
}

void set_attribute(xmpp_stanza_t* stanza, const char* name, const std::string& value) {
  check(xmpp_stanza_set_attribute(stanza, name, value.c_str()), "xmpp_stanza_set_attribute");
}

std::string stanza_text(xmpp_stanza_t* stanza) {
  char* buf = nullptr;
  std::size_t len = 0;
  if (xmpp_stanza_to_text(stanza, &buf, &len) != XMPP_EOK || !buf) {
    throw std::runtime_error("xmpp_stanza_to_text failed");
  }
  xmpp_ctx_t* ctx = xmpp_stanza_get_context(stanza);
  std::string text(buf, len);
  xmpp_free(ctx, buf);
  return text;
}

std::string jid_node(xmpp_ctx_t* ctx, const std::string& jid) {
  // Null also for an address without a node.
  return take(ctx, xmpp_jid_node(ctx, jid.c_str()));
}

std::string jid_domain(xmpp_ctx_t* ctx, const std::string& jid) {
  char* domain = xmpp_jid_domain(ctx, jid.c_str());
  if (!domain) throw std::runtime_error("xmpp_jid_domain failed");
  return take(ctx, domain);
}

std::string jid_bare(xmpp_ctx_t* ctx, const std::string& jid) {
  char* bare = xmpp_jid_bare(ctx, jid.c_str());
  if (!bare) throw std::runtime_error("xmpp_jid_bare failed");
  return take(ctx, bare);
}

std::string jid_resource(xmpp_ctx_t* ctx, const std::string& jid) {
  // Null also for an address without a resource.
  return take(ctx, xmpp_jid_resource(ctx, jid.c_str()));
}

// RFC 7622's rules, as libstrophe 0.14 has them (0.12 took the first '@'
// even after a '/'), on the address up to its first NUL as the library sees it.
namespace {
// The '@' that ends the node: the first one before the first '/'.
const char* node_end(const char* s) {
  const char* at = static_cast<const char*>(std::memchr(s, '@', std::strcspn(s, "/")));
  return at;
}
}  // namespace

std::string jid_node(const std::string& jid) {
  const char* s = jid.c_str();
  const char* at = node_end(s);
  return at ? std::string(s, at) : std::string();
}

std::string jid_domain(const std::string& jid) {
  const char* s = jid.c_str();
  const char* at = node_end(s);
  const char* from = at ? at + 1 : s;
  return std::string(from, std::strcspn(from, "/"));
}

std::string jid_bare(const std::string& jid) {
  const char* s = jid.c_str();
  return std::string(s, std::strcspn(s, "/"));
}

std::string jid_resource(const std::string& jid) {
  const char* slash = std::strchr(jid.c_str(), '/');
  return slash ? std::string(slash + 1) : std::string();
}

std::string random_name(std::size_t digits) {
  std::random_device device;
  std::uniform_int_distribution<unsigned> hex(0, 15);
  std::string s = "parley-";
  for (std::size_t i = 0; i < digits; ++i) s += "0123456789abcdef"[hex(device)];
  return s;
}

}  // namespace VOVAR

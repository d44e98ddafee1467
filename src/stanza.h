// Owners of the library's handles, and readers of what servers send back.
#ifndef PARLEY_STANZA_H
#define PARLEY_STANZA_H

#include <strophe.h>

#include <memory>
#include <string>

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

struct Stanza {
  explicit Stanza(Context& context);
  ~Stanza();
  Stanza(const Stanza&) = delete;
  Stanza& operator=(const Stanza&) = delete;
  xmpp_stanza_t* stanza;
};

// Owns a stanza the library made (xmpp_iq_new and the like) or one of ours.
struct ReleaseStanza {
  void operator()(xmpp_stanza_t* s) const {
    if (s) xmpp_stanza_release(s);
  }
};
using OwnedStanza = std::unique_ptr<xmpp_stanza_t, ReleaseStanza>;

// A stanza's error: its defined condition and text.
struct StanzaError {
  std::string condition, text;
  std::string words() const;  // "condition: text"
};
StanzaError stanza_error(xmpp_stanza_t* stanza);
std::string element_text(xmpp_stanza_t* element);

}  // namespace VOVAR

#endif

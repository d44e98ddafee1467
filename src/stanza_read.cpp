// Reading what servers send back: a stanza's error and an element's text.
#include <cstring>

#include "stanza.h"

namespace VOVAR {

namespace {
const char kStanzasNs[] = "urn:ietf:params:xml:ns:xmpp-stanzas";
}

std::string element_text(xmpp_stanza_t* element) {
  if (!element) return std::string();
  const char* t = xmpp_stanza_get_text_ptr(xmpp_stanza_get_children(element));
  return t ? t : "";
}

StanzaError stanza_error(xmpp_stanza_t* stanza) {
  StanzaError e{"undefined-condition", ""};
  xmpp_stanza_t* error = xmpp_stanza_get_child_by_name(stanza, "error");
  for (xmpp_stanza_t* c = error ? xmpp_stanza_get_children(error) : nullptr; c;
       c = xmpp_stanza_get_next(c)) {
    const char* name = xmpp_stanza_get_name(c);
    const char* ns = xmpp_stanza_get_ns(c);
    // Application conditions (XEP-0363's file-too-large, say) come beside
    // the defined one.
    if (!name || (ns && std::strcmp(ns, kStanzasNs) != 0)) continue;
    if (std::strcmp(name, "text") == 0) {
      e.text = element_text(c);
    } else {
      e.condition = name;
    }
  }
  return e;
}

std::string StanzaError::words() const {
  return text.empty() ? condition : condition + ": " + text;
}

}  // namespace VOVAR

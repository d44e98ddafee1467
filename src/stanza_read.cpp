// Reading what servers send back: a stanza's error, an element's text, a
// stream's announced limit.
#include "stanza_read.h"

#include <cstdlib>
#include <cstring>

#include "small_helpers.h"

namespace VOVAR {

namespace {
const char kStanzasNs[] = "urn:ietf:params:xml:ns:xmpp-stanzas";
const char kStreamLimitsNs[] = "urn:xmpp:stream-limits:0";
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
    if (!name || (ns && !is(ns, kStanzasNs))) continue;
    if (is(name, "text")) {
      e.text = element_text(c);
    } else {
      e.condition = name;
    }
  }
  return e;
}

std::size_t announced_max_bytes(const std::string& features) {
  const std::size_t limits = features.find(kStreamLimitsNs);
  if (limits == std::string::npos) return 0;
  const std::string open = "<max-bytes>";
  const std::size_t at = features.find(open, limits);
  const std::size_t end = features.find("</limits>", limits);
  if (at == std::string::npos || (end != std::string::npos && at > end)) return 0;
  const char* digits = features.c_str() + at + open.size();
  char* stop = nullptr;
  const unsigned long long n = std::strtoull(digits, &stop, 10);
  // Digits only, ending the element; a value past any real limit is none.
  if (stop == digits || std::strncmp(stop, "</max-bytes>", 12) != 0 || n > (1ULL << 40)) return 0;
  return static_cast<std::size_t>(n);
}

std::string StanzaError::words() const {
  return text.empty() ? condition : condition + ": " + text;
}

}  // namespace VOVAR

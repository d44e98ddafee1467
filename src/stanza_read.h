// Reading what servers send back: a stanza's error, an element's text, a
// stream's announced limit.
#ifndef PARLEY_STANZA_READ_H
#define PARLEY_STANZA_READ_H

#include <strophe.h>

#include <cstddef>
#include <string>

namespace VOVAR {

// A stanza's error: its defined condition and text.
struct StanzaError {
  std::string condition, text;
  std::string words() const;  // "condition: text"
};
StanzaError stanza_error(xmpp_stanza_t* stanza);
std::string element_text(xmpp_stanza_t* element);
// The largest stanza a stream's features announce (XEP-0478's max-bytes), as
// the library's RECV line shows them; 0 where they announce none.
std::size_t announced_max_bytes(const std::string& features);

}  // namespace VOVAR

#endif

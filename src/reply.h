// Reading a message that came to the account: what it says and who sent it,
// or why it is no message of a person to us.
#ifndef PARLEY_REPLY_H
#define PARLEY_REPLY_H

#include <strophe.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace VOVAR {

// The most bytes of a body that are kept; the rest is cut off (at a
// character's end).
constexpr std::size_t kMaxReplyBytes = 16384;

// A message with a body (or an encrypted one), as it came.
struct Heard {
  std::string from;   // as the server stamped it, full address
  std::string text;   // cleaned (see clean_text); empty when encrypted
  std::string stamp;  // its XEP-0203 delay stamp, when stored; else ""
  bool encrypted = false;
  bool opened = false;      // encrypted, and decrypted into `text`
  std::string problem;      // encrypted and not read: why, as one word
};

enum class Verdict {
  message,    // a body, or an encrypted payload (OMEMO)
  noise,      // no body: receipts, markers, chat states, key transport
  forwarded,  // a copy of another message (carbons, forwarding), or one
              // that names another sender inside it
  refused,    // an error, a room's message, a headline where none is taken
};

// Reads a message stanza. `out` is filled for a message.
Verdict read_message(xmpp_stanza_t* stanza, bool headlines, Heard& out);

// The text without control characters (tab and line feed stay), at most
// `max_bytes` long, ending at a character's end.
std::string clean_text(std::string_view text, std::size_t max_bytes);

// The text without the white space around it.
std::string trimmed(const std::string& text);

// Node and domain compared without (ASCII) case; resources ignored.
bool same_bare(const std::string& a, const std::string& b);

// Which of `choices` (0-based) a reply picks: the same words but for ASCII
// case and the space around them, or its number (1-based, "2", "2." or
// "2)"); -1 for none.
int match_choice(const std::string& reply, const std::vector<std::string>& choices);

}  // namespace VOVAR

#endif

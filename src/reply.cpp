// Reading what came to the account, defensively: a reply is only what its
// sender's server stamped, never what the payload claims.
#include <algorithm>
#include <cctype>
#include <cstring>

#include "reply.h"
#include "small_helpers.h"
#include "stanza.h"

namespace VOVAR {

namespace {

const char kOmemoNs[] = "eu.siacs.conversations.axolotl";
const char kDelayNs[] = "urn:xmpp:delay";

bool starts(const char* s, const char* prefix) {
  return s && std::strncmp(s, prefix, std::strlen(prefix)) == 0;
}

// A child that carries another message or another sender: a carbon copy
// (XEP-0280), a forwarded or archived one (XEP-0297, XEP-0313), an address
// block that names an original sender (XEP-0033), or a message inside.
bool carries_another(xmpp_stanza_t* stanza) {
  for (xmpp_stanza_t* c = xmpp_stanza_get_children(stanza); c; c = xmpp_stanza_get_next(c)) {
    if (!xmpp_stanza_is_tag(c)) continue;
    const char* name = xmpp_stanza_get_name(c);
    const char* ns = xmpp_stanza_get_ns(c);
    if (starts(ns, "urn:xmpp:carbons:") || starts(ns, "urn:xmpp:forward:") ||
        starts(ns, "urn:xmpp:mam:") || is(ns, "http://jabber.org/protocol/address") ||
        is(name, "message") || is(name, "forwarded")) {
      return true;
    }
  }
  return false;
}

bool ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string folded(const std::string& s) { return lower(trimmed(s)); }

}  // namespace

Verdict read_message(xmpp_stanza_t* stanza, bool headlines, Heard& out) {
  const char* type = xmpp_stanza_get_type(stanza);
  if (is(type, "error") || is(type, "groupchat")) return Verdict::refused;
  if (is(type, "headline") && !headlines) return Verdict::refused;
  if (type && !is(type, "chat") && !is(type, "normal") && !is(type, "headline")) {
    return Verdict::refused;
  }
  if (carries_another(stanza)) return Verdict::forwarded;
  const char* from = xmpp_stanza_get_from(stanza);
  out = Heard();
  out.from = from ? from : "";
  xmpp_stanza_t* delay = xmpp_stanza_get_child_by_name_and_ns(stanza, "delay", kDelayNs);
  const char* stamp = delay ? xmpp_stanza_get_attribute(delay, "stamp") : nullptr;
  if (stamp) out.stamp = clean_text(stamp, 64);
  xmpp_stanza_t* encrypted = xmpp_stanza_get_child_by_name_and_ns(stanza, "encrypted", kOmemoNs);
  if (encrypted) {
    // One with no payload only carries keys.
    if (!xmpp_stanza_get_child_by_name(encrypted, "payload")) return Verdict::noise;
    out.encrypted = true;
    return Verdict::message;
  }
  xmpp_stanza_t* body = xmpp_stanza_get_child_by_name(stanza, "body");
  if (!body) return Verdict::noise;
  // Read in place: a body may be as large as the server lets a stanza be.
  for (xmpp_stanza_t* t = xmpp_stanza_get_children(body); t && out.text.size() < kMaxReplyBytes;
       t = xmpp_stanza_get_next(t)) {
    const char* chunk = xmpp_stanza_is_text(t) ? xmpp_stanza_get_text_ptr(t) : nullptr;
    if (chunk) out.text += clean_text(chunk, kMaxReplyBytes - out.text.size());
  }
  return Verdict::message;
}

std::string clean_text(std::string_view text, std::size_t max_bytes) {
  std::string out;
  out.reserve(std::min(text.size(), max_bytes));
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    if (i + len > text.size()) break;
    if (out.size() + len > max_bytes) break;
    const bool control = (c < 0x20 && c != '\t' && c != '\n') || c == 0x7F ||
                         (c == 0xC2 && len == 2 && static_cast<unsigned char>(text[i + 1]) < 0xA0);
    // A stray continuation byte cannot come from the parser; dropped all the same.
    if (!control && !(c >= 0x80 && c < 0xC0)) out.append(text.substr(i, len));
    i += len;
  }
  return out;
}

std::string trimmed(const std::string& text) {
  std::size_t b = 0, e = text.size();
  while (b < e && ascii_space(text[b])) ++b;
  while (e > b && ascii_space(text[e - 1])) --e;
  return text.substr(b, e - b);
}

bool same_bare(const std::string& a, const std::string& b) {
  const std::string x = jid_bare(a);
  return !x.empty() && same_address(x, jid_bare(b));
}

int match_choice(const std::string& reply, const std::vector<std::string>& choices) {
  const std::string r = folded(reply);
  if (r.empty()) return -1;
  for (std::size_t i = 0; i < choices.size(); ++i) {
    if (folded(choices[i]) == r) return static_cast<int>(i);
  }
  std::string digits = r;
  if (digits.back() == '.' || digits.back() == ')') digits.pop_back();
  if (digits.empty() || digits.size() > 6) return -1;
  for (char c : digits) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return -1;
  }
  const long n = std::stol(digits);
  if (n < 1 || n > static_cast<long>(choices.size())) return -1;
  return static_cast<int>(n - 1);
}

}  // namespace VOVAR

// The library's log lines on the R console, with credentials masked.
#include <R_ext/Print.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "parley.h"

namespace VOVAR {

namespace {

// Prints libstrophe's log lines on the R console after replacing credentials with a fixed mask.
// console_log() filters by level and hands each line to mask_credentials(), which runs a Masker
// over any line that contains markup. The Masker goes through the line once, copying it to an
// output string and keeping a stack of open elements; content inside an element marked secret is
// masked, while the tags around it stay readable. Each line gets its own Masker, so nothing
// carries over from one line to the next.
const char kMask[] = "[masked]";
const char kSaslNs[] = "urn:ietf:params:xml:ns:xmpp-sasl";
const char kLegacyAuthNs[] = "jabber:iq:auth";

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Bytes from 0x80 up are accepted, so UTF-8 names pass without being decoded. The cast keeps those
// bytes from comparing as negative numbers.
bool is_name_start(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || u == '_' ||
         u == ':' || u >= 0x80;
}

// Names of the elements that carry credentials; used only where the
// namespace cannot be told (an undeclared prefix, a fragment).
bool is_credential_name(const std::string& local) {
  static const char* const names[] = {
      "auth",     "response", "challenge", "success",  "failure",
      "abort",    "query",    "password",  "digest",   "username",
      "resource"};
  for (const char* name : names) {
    if (local == name) return true;
  }
  return false;
}

// An open element. default_ns is the namespace in force, inherited or its own, whereas prefixes
// holds only the declarations made on this element, so a prefix lookup has to walk the stack.
struct Element {
  std::string name;
  std::string default_ns;
  std::vector<std::pair<std::string, std::string>> prefixes;
  bool secret;
};

// Good for one run() over one line. It keeps a reference to the input, which must stay alive until
// run() returns.
class Masker {
 public:
  explicit Masker(const std::string& in) : in_(in) {}

  std::string run() {
    // Each pass either moves pos_ forward or ends the loop, so the scan finishes on malformed
    // input too.
    while (pos_ < in_.size()) {
      if (in_[pos_] != '<') {
        text();
      } else if (!markup()) {
        // Cannot be parsed safely: whatever follows may be a credential.
        out_.resize(markup_start_);
        // The mask stands for the whole rest of the line, and the output before the broken markup
        // is kept.
        out_ += kMask;
        break;
      }
    }
    return out_;
  }

 private:
  // Looking at the top of the stack is enough, because start_tag() passes the mark on to nested
  // elements.
  bool secret() const { return !stack_.empty() && stack_.back().secret; }

  // Content from the current position up to `end`, or the mask in its place.
  void emit(std::size_t end) {
    // The mask has the same length whatever it replaces. pos_ is left for the caller to move.
    if (secret()) {
      out_ += kMask;
    } else {
      out_.append(in_, pos_, end - pos_);
    }
  }

  void text() {
    // Without a further '<', find() gives npos and min() turns it into the end of the line.
    const std::size_t end = std::min(in_.find('<', pos_), in_.size());
    // Noted before emit() appends, so that end_tag() can cut this text out again.
    text_start_ = out_.size();
    emit(end);
    last_was_text_ = true;
    pos_ = end;
  }

  // Copies (or masks) everything up to `terminator`; false when it is missing.
  bool copy_until(const char* terminator) {
    const std::size_t end = in_.find(terminator, pos_);
    if (end == std::string::npos) return false;
    const std::size_t stop = end + std::strlen(terminator);
    emit(stop);
    pos_ = stop;
    last_was_text_ = false;
    return true;
  }

  // The special forms are tested before start_tag(), which takes whatever is left. A DOCTYPE fails
  // there, since '!' cannot start a name, and the rest of the line is masked.
  bool markup() {
    markup_start_ = out_.size();
    if (in_.compare(pos_, 4, "<!--") == 0) return copy_until("-->");
    if (in_.compare(pos_, 9, "<![CDATA[") == 0) return copy_until("]]>");
    if (in_.compare(pos_, 2, "<?") == 0) return copy_until("?>");
    if (in_.compare(pos_, 2, "</") == 0) return end_tag();
    return start_tag();
  }

  // Moves i past the name, or leaves it in place and returns an empty string when no name starts
  // there. A colon counts as part of the name, so the prefix is kept.
  std::string name_at(std::size_t& i) const {
    const std::size_t begin = i;
    if (i >= in_.size() || !is_name_start(in_[i])) return std::string();
    while (i < in_.size() && !is_space(in_[i]) && in_[i] != '/' &&
           in_[i] != '>' && in_[i] != '=' && in_[i] != '<' && in_[i] != '"' &&
           in_[i] != '\'') {
      ++i;
    }
    return in_.substr(begin, i - begin);
  }

  bool end_tag() {
    std::size_t i = pos_ + 2;
    const std::string name = name_at(i);
    while (i < in_.size() && is_space(in_[i])) ++i;
    if (name.empty() || i >= in_.size() || in_[i] != '>') return false;
    // Finds the innermost open element of that name. Closing it also drops unclosed elements
    // inside it: with a and b open, an end tag for a empties the stack. An end tag that matches
    // nothing leaves the stack alone.
    std::size_t depth = stack_.size();
    while (depth > 0 && stack_[depth - 1].name != name) --depth;
    if (depth > 0) {
      stack_.resize(depth - 1);
    } else if (last_was_text_ && is_credential_name(local_part(name))) {
      // A fragment whose start tag is not in this line: the text just before
      // its end tag may be a credential.
      out_.resize(text_start_);
      // For example, the text abc followed by an auth end tag comes out as the mask followed by
      // that tag.
      out_ += kMask;
    }
    out_.append(in_, pos_, i + 1 - pos_);
    pos_ = i + 1;
    last_was_text_ = false;
    return true;
  }

  // Reads the whole tag before writing any of it, so a false return leaves the output as it was.
  bool start_tag() {
    std::size_t i = pos_ + 1;
    Element element;
    element.name = name_at(i);
    if (element.name.empty()) return false;
    element.default_ns = stack_.empty() ? std::string() : stack_.back().default_ns;
    bool self_closing = false;
    for (;;) {
      while (i < in_.size() && is_space(in_[i])) ++i;
      if (i >= in_.size()) return false;
      if (in_[i] == '>') break;
      if (in_[i] == '/') {
        if (i + 1 >= in_.size() || in_[i + 1] != '>') return false;
        self_closing = true;
        // Steps onto the '>', so that both ways out of the loop leave i there for the copy below.
        ++i;
        break;
      }
      const std::string attr = name_at(i);
      if (attr.empty()) return false;
      while (i < in_.size() && is_space(in_[i])) ++i;
      if (i >= in_.size() || in_[i] != '=') return false;
      ++i;
      while (i < in_.size() && is_space(in_[i])) ++i;
      if (i >= in_.size() || (in_[i] != '"' && in_[i] != '\'')) return false;
      // The value ends at the same kind of quote that opened it; a '>' or the other quote inside
      // it does not end the tag.
      const std::size_t close = in_.find(in_[i], i + 1);
      if (close == std::string::npos) return false;
      const std::string value = in_.substr(i + 1, close - i - 1);
      i = close + 1;
      if (attr == "xmlns") {
        element.default_ns = value;
      } else if (attr.compare(0, 6, "xmlns:") == 0) {
        element.prefixes.emplace_back(attr.substr(6), value);
      }
    }
    // Decided after the attributes are read, because a namespace declared on an element applies to
    // its own name. Once an element is secret, everything nested in it is too, whatever its
    // namespace.
    element.secret = secret() || in_secret_namespace(element);
    out_.append(in_, pos_, i + 1 - pos_);
    pos_ = i + 1;
    last_was_text_ = false;
    // A self-closing element has no content; pushing it would wrongly treat the text after it as
    // its own.
    if (!self_closing) stack_.push_back(std::move(element));
    return true;
  }

  static std::string local_part(const std::string& name) {
    const std::size_t colon = name.find(':');
    return colon == std::string::npos ? name : name.substr(colon + 1);
  }

  bool in_secret_namespace(const Element& element) const {
    const std::size_t colon = element.name.find(':');
    std::string ns;
    if (colon == std::string::npos) {
      ns = element.default_ns;
    } else {
      const std::string prefix = element.name.substr(0, colon);
      // With an undeclared prefix x, x:auth counts as secret by its local name and x:body does
      // not.
      if (!lookup_prefix(element, prefix, ns)) {
        return is_credential_name(local_part(element.name));
      }
    }
    return ns == kSaslNs || ns == kLegacyAuthNs;
  }

  bool lookup_prefix(const Element& element, const std::string& prefix,
                     std::string& ns) const {
    // The element is not on the stack yet, so its own declarations are searched first. The stack
    // is then walked from the innermost element outwards, so that an inner redeclaration of a
    // prefix wins.
    for (const auto& p : element.prefixes) {
      if (p.first == prefix) return ns = p.second, true;
    }
    for (auto it = stack_.rbegin(); it != stack_.rend(); ++it) {
      for (const auto& p : it->prefixes) {
        if (p.first == prefix) return ns = p.second, true;
      }
    }
    return false;
  }

  const std::string& in_;
  std::string out_;
  std::size_t pos_ = 0;
  // This offset and text_start_ are positions in out_, whereas pos_ is a position in in_; masking
  // makes the two drift apart.
  std::size_t markup_start_ = 0;
  std::size_t text_start_ = 0;
  bool last_was_text_ = false;
  std::vector<Element> stack_;
};

// Indexed by the level itself, so the order has to follow libstrophe's enum.
const char* const kLevelNames[] = {"DEBUG", "INFO", "WARN", "ERROR"};

// One fixed threshold per logger. Its address travels as the logger's userdata, which
// console_log() only reads, hence the const_cast below.
const xmpp_log_level_t kThresholds[] = {XMPP_LEVEL_DEBUG, XMPP_LEVEL_INFO,
                                        XMPP_LEVEL_WARN, XMPP_LEVEL_ERROR};

void console_log(void* userdata, xmpp_log_level_t level, const char* area,
                 const char* msg) {
  // Nothing may be thrown into the library.
  try {
    const auto threshold = *static_cast<const xmpp_log_level_t*>(userdata);
    // The upper check also keeps the index into kLevelNames in range. A WARN threshold lets WARN
    // and ERROR through.
    if (level < threshold || level > XMPP_LEVEL_ERROR) return;
    const std::string line = mask_credentials(msg ? msg : "");
    Rprintf("%s %s %s\n", area ? area : "", kLevelNames[level], line.c_str());
  } catch (...) {
  }
}

// The library keeps a pointer to its logger, so these live for the process.
const xmpp_log_t kLoggers[] = {
    {console_log, const_cast<xmpp_log_level_t*>(&kThresholds[0])},
    {console_log, const_cast<xmpp_log_level_t*>(&kThresholds[1])},
    {console_log, const_cast<xmpp_log_level_t*>(&kThresholds[2])},
    {console_log, const_cast<xmpp_log_level_t*>(&kThresholds[3])}};

}  // namespace

// The level is used directly as an index, so it must be one of the four named levels. The logger
// has static storage and is not the caller's to free.
const xmpp_log_t* logger_for(xmpp_log_level_t level) {
  return &kLoggers[level];
}

std::string mask_credentials(const std::string& message) {
  // Without a '<' there is no element that could be secret, so the line is returned unchanged, as
  // a Masker would return it.
  if (message.find('<') == std::string::npos) return message;
  return Masker(message).run();
}

}  // namespace VOVAR

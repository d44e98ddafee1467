// Credentials masked out of the library's log lines: SASL and legacy-auth
// content, in one linear pass whatever the markup.
#include <algorithm>
#include <initializer_list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "mask.h"
#include "small_helpers.h"

namespace VOVAR {

namespace {

const char kMask[] = "[masked]";
const char kSaslNs[] = "urn:ietf:params:xml:ns:xmpp-sasl";
const char kLegacyAuthNs[] = "jabber:iq:auth";

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool is_name_start(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || u == '_' ||
         u == ':' || u >= 0x80;
}

bool is_one_of(std::string_view local,
               std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) {
    if (local == name) return true;
  }
  return false;
}

// Elements that hold nothing but credentials wherever they appear, so a
// mangled namespace does not show their content.
bool always_secret(std::string_view local) {
  return is_one_of(local,
                   {"auth", "response", "challenge", "success", "password"});
}

// Names of the elements of the login exchange; used where the namespace
// cannot be told (an undeclared prefix, a fragment).
bool is_credential_name(std::string_view local) {
  return always_secret(local) ||
         is_one_of(local, {"failure", "abort", "query", "digest", "username",
                           "resource"});
}

std::string_view local_part(std::string_view name) {
  const std::size_t colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code point of a reference written without its '&' and ';' ("amp",
// "#45", "#x2D"), or -1 when it names none.
long reference_value(std::string_view ref) {
  if (ref == "lt") return '<';
  if (ref == "gt") return '>';
  if (ref == "amp") return '&';
  if (ref == "quot") return '"';
  if (ref == "apos") return '\'';
  if (ref.size() < 2 || ref[0] != '#') return -1;
  const bool hex = ref[1] == 'x';
  std::string_view digits = ref.substr(hex ? 2 : 1);
  if (digits.empty()) return -1;
  long value = 0;
  for (char c : digits) {
    const int d = hex ? hex_digit(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
    if (d < 0) return -1;
    value = value * (hex ? 16 : 10) + d;
    if (value > 0x10FFFF) return -1;
  }
  if (value == 0 || (value >= 0xD800 && value <= 0xDFFF)) return -1;
  return value;
}

// Whether a namespace value, read as XML reads it, is one of the login
// namespaces. A value whose references cannot be read counts as one: what
// it names cannot be told, so its content is masked.
bool is_credential_ns(std::string_view raw) {
  std::string ns;
  bool comparable = true;  // false once a non-ASCII character appears
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '&') {
      ns += raw[i];
      continue;
    }
    const std::size_t semi = raw.find(';', i + 1);
    if (semi == std::string_view::npos) return true;
    const long value = reference_value(raw.substr(i + 1, semi - i - 1));
    if (value < 0) return true;
    if (value < 0x80) {
      ns += static_cast<char>(value);
    } else {
      comparable = false;
    }
    i = semi;
  }
  return comparable && (ns == kSaslNs || ns == kLegacyAuthNs);
}

// A prefix bound to a namespace by the element at `depth`.
struct Binding {
  bool secret;
  std::size_t depth;
};

struct Frame {
  std::string_view name;
  bool secret;          // its content is masked
  bool default_secret;  // the default namespace in its scope is a login one
  std::vector<std::size_t>* same_name;  // open elements of this name
  std::size_t declared;  // its prefix bindings start here in `declared_`
};

// One pass over the line: every byte is looked at a bounded number of times,
// whatever the markup, so a long or hostile line costs linear time.
class Masker {
 public:
  explicit Masker(const std::string& in) : in_(in) {
    out_.reserve(in.size() + sizeof kMask);
  }

  std::string run() {
    while (pos_ < in_.size()) {
      if (in_[pos_] != '<') {
        text();
      } else if (!markup()) {
        // Cannot be parsed safely: whatever follows may be a credential, and
        // so may what came before the end of a login element further on.
        out_.resize(markup_start_);
        if (login_end_ahead()) mask_fragment();
        out_ += kMask;
        break;
      }
    }
    return std::move(out_);
  }

 private:
  bool secret() const { return !stack_.empty() && stack_.back().secret; }

  // Content from the current position up to `end`, or the mask in its place.
  void emit(std::size_t end) {
    const std::size_t begin = out_.size();
    if (secret()) {
      out_ += kMask;
    } else {
      out_.append(in_, pos_, end - pos_);
    }
    runs_.emplace_back(begin, out_.size());
    pos_ = end;
  }

  void text() {
    emit(std::min(in_.find('<', pos_), in_.size()));
  }

  // A comment, CDATA section or processing instruction, copied or masked
  // whole. The library writes none that holds markup (nor a comment with
  // "--"), so one that does is a mangled line: false, as for a missing end.
  bool opaque(std::size_t open, std::string_view terminator, bool comment) {
    for (std::size_t i = pos_ + open; i < in_.size(); ++i) {
      if (in_.compare(i, terminator.size(), terminator) == 0) {
        emit(i + terminator.size());
        return true;
      }
      if (in_[i] == '<' || (comment && in_[i] == '-' && i + 1 < in_.size() &&
                            in_[i + 1] == '-')) {
        return false;
      }
    }
    return false;
  }

  bool markup() {
    markup_start_ = out_.size();
    if (in_.compare(pos_, 4, "<!--") == 0) return opaque(4, "-->", true);
    if (in_.compare(pos_, 9, "<![CDATA[") == 0) return opaque(9, "]]>", false);
    if (in_.compare(pos_, 2, "<?") == 0) return opaque(2, "?>", false);
    if (in_.compare(pos_, 2, "</") == 0) return end_tag();
    return start_tag();
  }

  std::string_view name_at(std::size_t& i) const {
    const std::size_t begin = i;
    if (i >= in_.size() || !is_name_start(in_[i])) return std::string_view();
    while (i < in_.size() && !is_space(in_[i]) && in_[i] != '/' &&
           in_[i] != '>' && in_[i] != '=' && in_[i] != '<' && in_[i] != '"' &&
           in_[i] != '\'') {
      ++i;
    }
    return std::string_view(in_).substr(begin, i - begin);
  }

  void skip_space(std::size_t& i) const {
    while (i < in_.size() && is_space(in_[i])) ++i;
  }

  void pop() {
    Frame& frame = stack_.back();
    frame.same_name->pop_back();
    for (std::size_t k = frame.declared; k < declared_.size(); ++k) {
      declared_[k]->pop_back();
    }
    declared_.resize(frame.declared);
    stack_.pop_back();
  }

  // An end tag of the login exchange whose start tag is not open: the start
  // was lost or mangled, so any content before it in the line may be a
  // credential. The content since the last such tag is masked, markup kept.
  void mask_fragment() {
    std::string kept;
    kept.reserve(out_.size() - fragment_start_);
    std::size_t at = fragment_start_;
    for (const auto& run : runs_) {
      kept.append(out_, at, run.first - at);
      kept += kMask;
      at = run.second;
    }
    kept.append(out_, at, std::string::npos);
    out_.resize(fragment_start_);
    out_ += kept;
  }

  bool is_open(std::string_view name) const {
    const auto open = open_.find(name);
    return open != open_.end() && !open->second.empty();
  }

  // Whether the rest of the line holds an end tag of the login exchange
  // whose start is not open, other than the end of the start tag that
  // failed here.
  bool login_end_ahead() const {
    std::size_t i = pos_ + 1;
    std::string_view own = in_.compare(pos_, 2, "</") == 0
                               ? std::string_view()
                               : name_at(i);
    for (i = in_.find("</", pos_); i != std::string::npos;
         i = in_.find("</", i)) {
      i += 2;
      const std::string_view name = name_at(i);
      if (!own.empty() && name == own) {
        own = std::string_view();
      } else if (is_credential_name(local_part(name)) && !is_open(name)) {
        return true;
      }
    }
    return false;
  }

  bool end_tag() {
    std::size_t i = pos_ + 2;
    const std::string_view name = name_at(i);
    skip_space(i);
    if (name.empty() || i >= in_.size() || in_[i] != '>') return false;
    const bool lost = !is_open(name);
    if (!lost) {
      const std::size_t depth = open_.find(name)->second.back();
      while (stack_.size() > depth) pop();
    }
    const bool fragment = lost && is_credential_name(local_part(name));
    if (fragment) mask_fragment();
    out_.append(in_, pos_, i + 1 - pos_);
    if (fragment) {
      runs_.clear();
      fragment_start_ = out_.size();
    }
    pos_ = i + 1;
    return true;
  }

  // Reads a quoted attribute value at `i`; false when it is not closed or
  // holds '<' or '>', which the library always escapes.
  bool value_at(std::size_t& i, std::string_view& value) const {
    if (i >= in_.size() || (in_[i] != '"' && in_[i] != '\'')) return false;
    const char quote = in_[i];
    const std::size_t begin = i + 1;
    for (std::size_t k = begin; k < in_.size(); ++k) {
      if (in_[k] == quote) {
        value = std::string_view(in_).substr(begin, k - begin);
        i = k + 1;
        return true;
      }
      if (in_[k] == '<' || in_[k] == '>') return false;
    }
    return false;
  }

  bool start_tag() {
    std::size_t i = pos_ + 1;
    const std::string_view name = name_at(i);
    if (name.empty()) return false;
    const std::size_t depth = stack_.size();
    Frame frame{name, false, depth > 0 && stack_.back().default_secret,
                nullptr, declared_.size()};
    bool default_declared = false;
    bool self_closing = false;
    for (;;) {
      const std::size_t before = i;
      skip_space(i);
      if (i >= in_.size()) return false;
      if (in_[i] == '>') break;
      if (in_[i] == '/') {
        if (i + 1 >= in_.size() || in_[i + 1] != '>') return false;
        self_closing = true;
        ++i;
        break;
      }
      // Attributes are apart, as XML has them; text run into a tag is not one.
      if (i == before) return false;
      const std::string_view attr = name_at(i);
      if (attr.empty()) return false;
      skip_space(i);
      if (i >= in_.size() || in_[i] != '=') return false;
      ++i;
      skip_space(i);
      std::string_view value;
      if (!value_at(i, value)) return false;
      if (attr == "xmlns") {
        // Declared twice, the namespace cannot be told: count it as a login one.
        frame.default_secret = default_declared || is_credential_ns(value);
        default_declared = true;
      } else if (starts_with(attr, "xmlns:")) {
        auto& bindings = prefixes_[attr.substr(6)];
        if (!bindings.empty() && bindings.back().depth == depth) {
          bindings.back().secret = true;
        } else {
          bindings.push_back(Binding{is_credential_ns(value), depth});
          declared_.push_back(&bindings);
        }
      }
    }
    frame.secret = secret() || always_secret(local_part(name)) ||
                   (in_secret_namespace(frame) && !offered_mechanisms(frame));
    out_.append(in_, pos_, i + 1 - pos_);
    pos_ = i + 1;
    frame.same_name = &open_[name];
    frame.same_name->push_back(depth);
    stack_.push_back(frame);
    if (self_closing) pop();
    return true;
  }

  // The server's list of SASL mechanisms names no secret, and which ones it
  // offers (SCRAM-*-PLUS or not) is what a failed login is read by.
  bool offered_mechanisms(const Frame& frame) const {
    const std::string_view local = local_part(frame.name);
    if (local == "mechanisms") return true;
    return local == "mechanism" && !stack_.empty() &&
           local_part(stack_.back().name) == "mechanisms";
  }

  bool in_secret_namespace(const Frame& frame) const {
    const std::size_t colon = frame.name.find(':');
    if (colon == std::string_view::npos) return frame.default_secret;
    const auto bound = prefixes_.find(frame.name.substr(0, colon));
    if (bound == prefixes_.end() || bound->second.empty()) {
      return is_credential_name(local_part(frame.name));
    }
    return bound->second.back().secret;
  }

  const std::string& in_;
  std::string out_;
  std::size_t pos_ = 0;
  std::size_t markup_start_ = 0;
  // Output since the last unmatched login end tag: where it starts, and the
  // content runs in it.
  std::size_t fragment_start_ = 0;
  std::vector<std::pair<std::size_t, std::size_t>> runs_;
  std::vector<Frame> stack_;
  // Open elements by name (their depths), and prefix bindings by prefix, so
  // that no lookup walks the stack. The vectors stay put when the maps grow.
  std::unordered_map<std::string_view, std::vector<std::size_t>> open_;
  std::unordered_map<std::string_view, std::vector<Binding>> prefixes_;
  std::vector<std::vector<Binding>*> declared_;
};

}  // namespace

std::string mask_credentials(const std::string& message) {
  if (message.find('<') == std::string::npos) return message;
  return Masker(message).run();
}

}  // namespace VOVAR

// What libstrophe 0.12.2 needs worked around. File:line references are to
// its source at tag 0.12.2.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "stanza.h"
#include "starts_with.h"
#include "strophe_quirks.h"

namespace VOVAR {

// ---------------------------------------------------------------------------
// Failures told only in the library's log.
// ---------------------------------------------------------------------------

namespace {

// The library re-serialises what it received for its RECV lines, escaped.
std::string unescape(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '&') {
      static const std::pair<const char*, char> entities[] = {
          {"&lt;", '<'}, {"&gt;", '>'}, {"&amp;", '&'}, {"&quot;", '"'}, {"&apos;", '\''}};
      bool done = false;
      for (const auto& e : entities) {
        if (s.compare(i, std::strlen(e.first), e.first) == 0) {
          out += e.second;
          i += std::strlen(e.first) - 1;
          done = true;
          break;
        }
      }
      if (done) continue;
    }
    out += s[i];
  }
  return out;
}

// The condition and text of a SASL <failure>, as the library re-serialises it.
void read_sasl_failure(const std::string& msg, Observed& o) {
  const std::size_t at = msg.find("<failure");
  if (at == std::string::npos) return;
  o.auth_failed = true;
  const std::size_t open = msg.find('>', at);
  if (open == std::string::npos || msg[open - 1] == '/') return;
  std::size_t pos = open + 1;
  while ((pos = msg.find('<', pos)) != std::string::npos) {
    if (msg.compare(pos, 2, "</") == 0) break;
    std::size_t name_end = pos + 1;
    while (name_end < msg.size() && msg[name_end] != ' ' && msg[name_end] != '/' &&
           msg[name_end] != '>') {
      ++name_end;
    }
    const std::string name = msg.substr(pos + 1, name_end - pos - 1);
    const std::size_t tag_end = msg.find('>', name_end);
    if (tag_end == std::string::npos) break;
    if (name == "text") {
      const std::size_t close = msg.find("</text>", tag_end);
      if (close == std::string::npos) break;
      o.sasl_text = unescape(msg.substr(tag_end + 1, close - tag_end - 1));
      pos = close + 7;
    } else {
      if (o.sasl_condition.empty()) o.sasl_condition = name;
      pos = tag_end + 1;
    }
  }
}

}  // namespace

void observe_line(const char* area, const std::string& msg, Observed& o) {
  // Each stream's features replace the last's: after the login, the limit of
  // the stream that carries the messages (Prosody 13 announces 10000 before).
  if (starts_with(msg, "RECV: <features") || starts_with(msg, "RECV: <stream:features")) {
    o.max_bytes = announced_max_bytes(msg);
  }
  int code = 0;
  if (std::sscanf(msg.c_str(), "connection failed, error %d", &code) == 1) {
    // A refused connection: DEBUG only, and the handler's DISCONNECT carries
    // error 0, as the errno is never stored (event.c:273).
    o.connect_errno = code;
  } else if (msg == "Connection attempt timed out.") {
    // The library's own 5 s connect timeout (event.c:213), INFO only; named
    // like a refusal's errno.
    o.connect_errno = ETIMEDOUT;
  } else if (starts_with(msg, "TLS is not supported, but set as mandatory")) {
    // With XMPP_CONN_FLAG_MANDATORY_TLS and no STARTTLS offered, this line
    // and a DISCONNECT with error 0 are all there is (auth.c:636).
    o.tls_refused = true;
  } else if (starts_with(msg, "Couldn't start TLS!")) {
    // A failed handshake: DEBUG only (conn.c:1140); the handler later sees
    // a send error's DISCONNECT.
    o.tls_failed = true;
  } else if (std::strcmp(area, "tls") == 0 && starts_with(msg, "error=")) {
    // "error=SSL_ERROR_SYSCALL(5) errno=104 lasterror=0", DEBUG only
    // (_tls_set_error): the errno means something only under SSL_ERROR_SYSCALL.
    constexpr int kSslErrorSyscall = 5;
    int ssl_error = 0, sys_errno = 0;
    if (o.tls_errno == 0 &&
        std::sscanf(msg.c_str(), "error=%*[^(](%d) errno=%d", &ssl_error, &sys_errno) == 2 &&
        ssl_error == kSslErrorSyscall && sys_errno > 0) {
      o.tls_errno = sys_errno;
    }
  } else if (o.tls_reason.empty() && std::strcmp(area, "tls") == 0 &&
             starts_with(msg, "error:")) {
    // OpenSSL's queue, "error:0A00010B:SSL routines::wrong version number":
    // the first is the cause.
    o.tls_reason = msg.substr(msg.rfind(':') + 1);
  } else if (o.cert_error.empty() && std::strcmp(area, "tls") == 0 &&
             starts_with(msg, "Certificate verification FAILED, result=")) {
    // OpenSSL's reason, DEBUG only (tls_openssl.c:768); used only when the
    // certificate handler was not told it.
    o.cert_error = msg.substr(std::strlen("Certificate verification FAILED, result="));
  } else if (starts_with(msg, "SENT: <auth ")) {
    // The mechanism the library chose: no API tells it.
    const std::size_t at = msg.find("mechanism=\"");
    const std::size_t from = at == std::string::npos ? at : at + std::strlen("mechanism=\"");
    const std::size_t to = at == std::string::npos ? at : msg.find('"', from);
    if (to != std::string::npos) o.sasl_mechanism = msg.substr(from, to - from);
  } else if (starts_with(msg, "RECV: <failure") &&
             msg.find("urn:ietf:params:xml:ns:xmpp-sasl") != std::string::npos) {
    // The server's SASL condition and text: the library tries the next
    // mechanism and keeps neither.
    read_sasl_failure(msg, o);
  } else if ((starts_with(msg, "RECV: <features") ||
              starts_with(msg, "RECV: <stream:features")) &&
             msg.find("urn:ietf:params:xml:ns:xmpp-sasl") != std::string::npos) {
    // The mechanisms offered: the library tells which it picked, never which
    // it could not use.
    o.offered_mechanisms.clear();
    const std::string open = "<mechanism>", close = "</mechanism>";
    for (std::size_t at = msg.find(open); at != std::string::npos;
         at = msg.find(open, at)) {
      at += open.size();
      const std::size_t end = msg.find(close, at);
      if (end == std::string::npos) break;
      o.offered_mechanisms.push_back(msg.substr(at, end - at));
    }
  } else if (starts_with(msg, "Cannot authenticate with known methods") ||
             starts_with(msg, "No node in JID") ||
             starts_with(msg, "Password hasn't been set")) {
    // A login given up (auth.c:705, 710, 824): then a DISCONNECT with error 0
    // and no stream error, like a clean close.
    o.auth_failed = true;
  }
}

namespace {

const char* const kStreamConditions[] = {
    "bad-format", "bad-namespace-prefix", "conflict", "connection-timeout",
    "host-gone", "host-unknown", "improper-addressing", "internal-server-error",
    "invalid-from", "invalid-id", "invalid-namespace", "invalid-xml",
    "not-authorized", "policy-violation", "remote-connection-failed",
    "resource-constraint", "restricted-xml", "see-other-host", "system-shutdown",
    "undefined-condition", "unsupported-encoding", "unsupported-stanza-type",
    "unsupported-version", "not-well-formed"};

}  // namespace

std::string stream_condition(const xmpp_stream_error_t& error) {
  std::string name;
  const auto type = static_cast<std::size_t>(error.type);
  if (type < sizeof kStreamConditions / sizeof *kStreamConditions) {
    name = kStreamConditions[type];
  }
  // The element's first child that is not its text.
  if (error.stanza) {
    xmpp_stanza_t* child = xmpp_stanza_get_children(error.stanza);
    for (; child; child = xmpp_stanza_get_next(child)) {
      const char* n = xmpp_stanza_get_name(child);
      if (n && std::strcmp(n, "text") != 0) return n;
    }
  }
  return name;
}

int loaded_strophe_minor() {
#if defined(LIBXMPP_VERSION_MAJOR) && defined(LIBXMPP_VERSION_MINOR)
  // xmpp_version_check(major, m) holds for every m from the library's minor on.
  static const int minor = [] {
    for (int m = 0; m <= 1000; ++m) {
      if (xmpp_version_check(LIBXMPP_VERSION_MAJOR, m)) return m;
    }
    return -1;
  }();
  return minor;
#else
  return -1;
#endif
}

bool only_channel_binding(const Observed& o) {
  if (!o.auth_failed || !o.sasl_condition.empty() || o.offered_mechanisms.empty()) return false;
  for (const std::string& m : o.offered_mechanisms) {
    if (m.size() < 5 || m.compare(m.size() - 5, 5, "-PLUS") != 0) return false;
  }
  return true;
}

}  // namespace VOVAR

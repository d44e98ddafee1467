// The questions of parley_sitrep() once the login went through: one ping to
// the server, timed (XEP-0199), then service discovery (XEP-0030): the
// server's items, and what each of them (and the server itself) is, to find
// the upload service (XEP-0363) and the chat-room service (XEP-0045).
// Nothing is sent to anyone but the account's own server and its services.
//
// And the TLS version the server negotiates. libstrophe 0.12.2 neither logs
// it nor exposes its SSL handle, so the probe asks the same address again: a
// stream header, STARTTLS, and one handshake with OpenSSL set up as
// libstrophe sets it up (TLS 1.1 and later, SNI and the certificate checked
// against the JID's domain). No credential goes over that connection; it
// closes after the handshake.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "call_guard.h"
#include "probe.h"
#include "small_helpers.h"
#include "upload.h"

#ifdef PARLEY_HAVE_OPENSSL
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cerrno>
#endif

namespace VOVAR {

namespace {

const char kItemsNs[] = "http://jabber.org/protocol/disco#items";
const char kInfoNs[] = "http://jabber.org/protocol/disco#info";
const char kRosterNs[] = "jabber:iq:roster";
const char kUploadNs[] = "urn:xmpp:http:upload:0";

const char kPingNs[] = "urn:xmpp:ping";

// A server listing more items than this is asked about these only.
constexpr std::size_t kMaxItems = 64;


#ifndef PARLEY_HAVE_OPENSSL

std::string negotiated_tls_version(const Endpoint&, const std::string&, Clock::time_point,
                                   CallGuard&, std::string& why) {
  why = "Parley was built without OpenSSL's headers";
  return "";
}

#else

// Each wait is short, so that Ctrl-C and the deadline are seen.
constexpr int kPollMs = 50;

struct Socket {
  int fd = -1;
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
};

struct Tls {
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  ~Tls() {
    if (ssl) SSL_free(ssl);
    if (ctx) SSL_CTX_free(ctx);
  }
};

// Waits for `events` on fd; false at the deadline or on Ctrl-C.
bool wait_for(int fd, short events, Clock::time_point deadline, CallGuard& guard) {
  while (Clock::now() < deadline && !guard.interrupted()) {
    pollfd p{fd, events, 0};
    const int rc = ::poll(&p, 1, kPollMs);
    if (rc > 0) return true;
    if (rc < 0 && errno != EINTR) return false;
  }
  return false;
}

bool send_all(int fd, const std::string& s, Clock::time_point deadline, CallGuard& guard) {
  std::size_t done = 0;
  while (done < s.size()) {
    const ssize_t n = ::send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (!wait_for(fd, POLLOUT, deadline, guard)) return false;
    } else {
      return false;
    }
  }
  return true;
}

// Reads until `end` (0) or `other` (1) has arrived; -1 when neither did.
int read_until(int fd, std::string& seen, const char* end, const char* other,
               Clock::time_point deadline, CallGuard& guard) {
  char buf[4096];
  for (;;) {
    if (seen.find(end) != std::string::npos) return 0;
    if (other && seen.find(other) != std::string::npos) return 1;
    // A server that talks this much before its features is not one to wait on.
    if (seen.size() > 64 * 1024) return -1;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      seen.append(buf, static_cast<std::size_t>(n));
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (!wait_for(fd, POLLIN, deadline, guard)) return -1;
    } else {
      return -1;
    }
  }
}

bool connect_to(Socket& s, const Endpoint& e, Clock::time_point deadline, CallGuard& guard) {
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(e.address.c_str(), std::to_string(e.port).c_str(), &hints, &found) != 0) {
    return false;
  }
  s.fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  bool ok = s.fd >= 0 && fcntl(s.fd, F_SETFL, O_NONBLOCK) == 0;
  if (ok && ::connect(s.fd, found->ai_addr, found->ai_addrlen) != 0) {
    ok = errno == EINPROGRESS && wait_for(s.fd, POLLOUT, deadline, guard);
    int error = 0;
    socklen_t len = sizeof error;
    ok = ok && getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
  }
  freeaddrinfo(found);
  // The watchdog shuts it down at the hard deadline or on Ctrl-C.
  if (ok) guard.set_socket(s.fd);
  return ok;
}

// The TLS version the server at `e` negotiates; "" with `why` set when unknown.
std::string negotiated_tls_version(const Endpoint& e, const std::string& domain,
                                   Clock::time_point deadline, CallGuard& guard,
                                   std::string& why) {
  struct Clear {
    CallGuard& g;
    ~Clear() { g.clear_socket(); }
  } clear{guard};
  if (domain.find_first_of("'\"<>&") != std::string::npos) {
    why = "the domain cannot go into a stream header";
    return "";
  }
  Socket s;
  if (!connect_to(s, e, deadline, guard)) {
    why = "could not connect again to ask";
    return "";
  }
  const std::string open =
      "<?xml version='1.0'?><stream:stream to='" + domain +
      "' xmlns='jabber:client' xmlns:stream='http://etherx.jabber.org/streams' version='1.0'>";
  std::string seen;
  if (!send_all(s.fd, open, deadline, guard) ||
      read_until(s.fd, seen, "</stream:features>", nullptr, deadline, guard) < 0 ||
      seen.find("urn:ietf:params:xml:ns:xmpp-tls") == std::string::npos) {
    why = "the second connection was not offered STARTTLS";
    return "";
  }
  seen.clear();
  if (!send_all(s.fd, "<starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>", deadline, guard) ||
      read_until(s.fd, seen, "<proceed", "<failure", deadline, guard) != 0) {
    why = "the second connection's STARTTLS was not accepted";
    return "";
  }

  Tls t;
  t.ctx = SSL_CTX_new(TLS_client_method());
  if (!t.ctx) {
    why = "OpenSSL could not set up";
    return "";
  }
  SSL_CTX_set_options(t.ctx, SSL_OP_ALL | SSL_OP_NO_SSLv2 | SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1);
  SSL_CTX_set_default_verify_paths(t.ctx);
  t.ssl = SSL_new(t.ctx);
  if (!t.ssl || SSL_set_fd(t.ssl, s.fd) != 1) {
    why = "OpenSSL could not set up";
    return "";
  }
  SSL_set_tlsext_host_name(t.ssl, domain.c_str());
  SSL_set_verify(t.ssl, SSL_VERIFY_PEER, nullptr);
  X509_VERIFY_PARAM* param = SSL_get0_param(t.ssl);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  X509_VERIFY_PARAM_set1_host(param, domain.c_str(), 0);
  for (;;) {
    const int rc = SSL_connect(t.ssl);
    if (rc == 1) break;
    const int error = SSL_get_error(t.ssl, rc);
    const short events = error == SSL_ERROR_WANT_READ    ? POLLIN
                         : error == SSL_ERROR_WANT_WRITE ? POLLOUT
                                                         : 0;
    if (!events || !wait_for(s.fd, events, deadline, guard)) {
      why = "the second handshake did not complete";
      return "";
    }
  }
  // Only a peer that passed the same checks as the session counts.
  if (SSL_get_verify_result(t.ssl) != X509_V_OK) {
    why = "the second handshake met a certificate that failed verification";
    return "";
  }
  const std::string version = SSL_get_version(t.ssl);
  SSL_shutdown(t.ssl);  // close_notify, not waited for
  return version;
}

#endif

}  // namespace

std::string tls_version_of(const Endpoint& e, const std::string& domain,
                           Clock::time_point deadline, CallGuard& guard, std::string& why) {
  return negotiated_tls_version(e, domain, deadline, guard, why);
}

Probe::Probe(const std::string& domain, Facts& facts) : domain_(domain), facts_(facts) {}
Probe::~Probe() = default;

void Probe::detach(xmpp_conn_t* conn) {
  for (std::size_t n = 1; n <= asked_.size(); ++n) {
    if (!asked_[n - 1].empty()) {
      xmpp_id_handler_delete(conn, on_reply, id("p" + std::to_string(n)).c_str());
    }
  }
}

void Probe::note_login(Connection& connection, const Observed& o, Clock::time_point start) {
  if (facts_.logged_in) return;
  Facts& f = facts_;
  f.logged_in = true;
  f.login_seconds = std::chrono::duration<double>(Clock::now() - start).count();
  f.sasl_mechanism = o.sasl_mechanism;
  if (const char* bound = xmpp_conn_get_bound_jid(connection.conn)) f.bound_jid = bound;
  xmpp_tlscert_t* cert = xmpp_conn_get_peer_cert(connection.conn);
  if (!cert) return;
  auto text = [cert](xmpp_cert_element_t e) {
    const char* t = xmpp_tlscert_get_string(cert, e);
    return std::string(t ? t : "");
  };
  f.cert_subject = text(XMPP_CERT_SUBJECT);
  f.cert_issuer = text(XMPP_CERT_ISSUER);
  f.cert_not_before = text(XMPP_CERT_NOTBEFORE);
  f.cert_not_after = text(XMPP_CERT_NOTAFTER);
  for (std::size_t n = 0;; ++n) {
    const char* name = xmpp_tlscert_get_dnsname(cert, n);
    if (!name) break;
    f.cert_names.push_back(name);
  }
  xmpp_tlscert_free(cert);
}

bool Probe::ask_tls_version(Clock::time_point deadline, const InterruptProbe& pending) {
  Facts& f = facts_;
  if (!f.logged_in) return true;
  if (Clock::now() >= deadline) {
    f.tls_version_note = "no time was left to ask";
    return true;
  }
  CallGuard guard(deadline, pending);
  f.tls_version = tls_version_of(Endpoint{f.host, f.address, f.port}, domain_, deadline, guard,
                                 f.tls_version_note);
  return !guard.interrupted();
}

int Probe::on_reply(xmpp_conn_t*, xmpp_stanza_t* stanza, void* self) {
  auto* probe = static_cast<Probe*>(self);
  return guarded(probe->errors_, 0, [&] {
    probe->handle(stanza);
    return 0;  // one reply per question
  });
}

void Probe::ask(Context& context, Connection& connection, const char* to, const char* name,
                const char* ns) {
  asked_.push_back(to);
  ++open_;
  const std::string question = id("p" + std::to_string(asked_.size()));
  OwnedStanza iq = make_iq(context.ctx, "get", question, to);
  add_child(iq.get(), name, ns);
  xmpp_id_handler_add(connection.conn, on_reply, question.c_str(), this);
  xmpp_send(connection.conn, iq.get());
}

void Probe::advance(Context& context, Connection& connection) {
  if (open_ > 0) return;
  switch (step_) {
    case kStart:
      // First, while the stream is idle: the time is the server's alone.
      step_ = kPing;
      ask(context, connection, domain_.c_str(), "ping", kPingNs);
      ping_sent_ = Clock::now();
      return;
    case kPing:
      step_ = kItems;
      ask(context, connection, domain_.c_str(), "query", kItemsNs);
      return;
    case kItems:
      step_ = kInfo;
      // Some servers serve uploads (or rooms) on their own domain.
      ask(context, connection, domain_.c_str(), "query", kInfoNs);
      for (const auto& item : facts_.items) {
        if (item != domain_) ask(context, connection, item.c_str(), "query", kInfoNs);
      }
      return;
    case kInfo:
      step_ = kRoster;
      if (facts_.contact.empty() || facts_.bound_jid.empty()) {
        step_ = kFinished;
        return;
      }
      // Whether the address the notifications go to has the bot as a contact.
      ask(context, connection, jid_bare(facts_.bound_jid).c_str(), "query", kRosterNs);
      return;
    case kRoster:
      step_ = kFinished;
      return;
    case kFinished:
      return;
  }
}

void Probe::handle(xmpp_stanza_t* stanza) {
  // Our ids are the prefix, "-p" and the question's number; an answered
  // question's entry is cleared.
  const std::string mine = id("p");
  const char* got = xmpp_stanza_get_id(stanza);
  if (!got || std::strncmp(got, mine.c_str(), mine.size()) != 0) return;
  const unsigned long n = std::strtoul(got + mine.size(), nullptr, 10);
  if (n < 1 || n > asked_.size() || asked_[n - 1].empty()) return;
  const std::string from = asked_[n - 1];
  asked_[n - 1].clear();
  --open_;
  const bool error = is(xmpp_stanza_get_type(stanza), "error");
  switch (step_) {
    case kPing:
      facts_.rtt_seconds = std::chrono::duration<double>(Clock::now() - ping_sent_).count();
      // An error reply (a server without ping) still took one round trip.
      if (error) facts_.ping_error = stanza_error(stanza).words();
      return;
    case kItems: {
      if (error) return;
      facts_.discovered = true;
      xmpp_stanza_t* query = xmpp_stanza_get_child_by_ns(stanza, kItemsNs);
      for (xmpp_stanza_t* i = query ? xmpp_stanza_get_children(query) : nullptr;
           i && facts_.items.size() < kMaxItems; i = xmpp_stanza_get_next(i)) {
        const char* jid = xmpp_stanza_get_attribute(i, "jid");
        if (is(xmpp_stanza_get_name(i), "item") && jid && *jid) facts_.items.push_back(jid);
      }
      return;
    }
    case kInfo:
      if (!error) take_info(from, xmpp_stanza_get_child_by_ns(stanza, kInfoNs));
      return;
    case kRoster: {
      if (error) return;
      facts_.roster_read = true;
      xmpp_stanza_t* query = xmpp_stanza_get_child_by_ns(stanza, kRosterNs);
      const std::string wanted = lower(jid_bare(facts_.contact));
      for (xmpp_stanza_t* i = query ? xmpp_stanza_get_children(query) : nullptr; i;
           i = xmpp_stanza_get_next(i)) {
        const char* jid = xmpp_stanza_get_attribute(i, "jid");
        if (!is(xmpp_stanza_get_name(i), "item") || !jid || lower(jid) != wanted) continue;
        const char* sub = xmpp_stanza_get_attribute(i, "subscription");
        facts_.contact_subscription = sub && *sub ? sub : "none";
        facts_.contact_asked = is(xmpp_stanza_get_attribute(i, "ask"), "subscribe");
        break;
      }
      return;
    }
    case kStart:
    case kFinished:
      return;
  }
}

std::size_t Probe::rank(const std::string& jid) const {
  std::size_t i = 0;
  while (i < facts_.items.size() && facts_.items[i] != jid) ++i;
  return i;
}

void Probe::take_info(const std::string& jid, xmpp_stanza_t* query) {
  if (!query) return;
  bool upload = false, rooms = false;
  for (xmpp_stanza_t* c = xmpp_stanza_get_children(query); c; c = xmpp_stanza_get_next(c)) {
    const char* name = xmpp_stanza_get_name(c);
    if (is(name, "feature") && is(xmpp_stanza_get_attribute(c, "var"), kUploadNs)) {
      upload = true;
    } else if (is(name, "identity") && is(xmpp_stanza_get_attribute(c, "category"), "conference")) {
      // A gateway to IRC, say, is a conference too; text rooms are XEP-0045's.
      const char* type = xmpp_stanza_get_attribute(c, "type");
      rooms = rooms || !type || is(type, "text");
    }
  }
  // The replies come in any order: an item beats the domain, and the first
  // item listed beats the later ones.
  if (upload && (facts_.upload_service.empty() || rank(jid) < rank(facts_.upload_service))) {
    facts_.upload_service = jid;
    facts_.upload_max_size = max_file_size(query);
  }
  // A server may have several chat services: all of them, in the items' order.
  if (rooms) {
    auto& all = facts_.groupchat_services;
    all.insert(std::upper_bound(all.begin(), all.end(), jid,
                                [this](const std::string& a, const std::string& b) {
                                  return rank(a) < rank(b);
                                }),
               jid);
  }
}

std::string Probe::waiting_for() const {
  switch (step_) {
    case kStart: return "the session to start";
    case kPing: return "the reply to a ping";
    case kItems: return "the list of the server's services";
    case kInfo: return "the description of its services";
    case kRoster: return "the account's contact list";
    case kFinished: break;
  }
  return "";
}

TaskState Probe::advance(const RoundStep& step) {
  note_login(step.connection, step.observed, step.start);
  if (!step.observed.ended) advance(step.context, step.connection);
  // The close waits for the answers: those of the server's services are
  // not ordered with the server's own close.
  return finished() ? TaskState::done : TaskState::working;
}

bool Probe::report_timeout(Report& report) const {
  fail(report, Failure::timeout, Detail::probe_waiting,
       "no answer came in time: the probe waited for " + waiting_for());
  return true;
}

}  // namespace VOVAR

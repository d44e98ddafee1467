// HTTP File Upload (XEP-0363): find the account's upload service by service
// discovery (XEP-0030: the server's items, then each item's features), ask it
// for a slot per file, and have the caller PUT the bytes there. Only https
// slots are used: the PUT carries a bearer of the account's rights.
//
// And the same discovery for parley_sitrep()'s probe, below: it shares this
// file's namespaces and form reading (and one file costs the library less
// debug information than two).
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <utility>

#include "call_guard.h"
#include "resolve.h"
#include "starts_with.h"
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

// The URL a message carries for an uploaded file: an encrypted one's is
// aesgcm:// with the key in the fragment, which no HTTP request sends.
std::string shared_url(const std::string& get_url, const std::string& fragment) {
  const std::string https = "https://";
  if (fragment.empty() || get_url.compare(0, https.size(), https) != 0) return get_url;
  return "aesgcm://" + get_url.substr(https.size()) + "#" + fragment;
}

const char kItemsNs[] = "http://jabber.org/protocol/disco#items";
const char kInfoNs[] = "http://jabber.org/protocol/disco#info";
const char kRosterNs[] = "jabber:iq:roster";
const char kUploadNs[] = "urn:xmpp:http:upload:0";
const char kDataNs[] = "jabber:x:data";

// The time a PUT may take: what is left, less a reserve for the messages
// that follow, shared among the files still to go by size (small files
// count as this much), so that one upload that stalls cannot take it all.
constexpr double kMinShareBytes = 64 * 1024;
constexpr double kReserveSeconds = 1;

// Larger sizes are not exact in a double (nor in R): a limit beyond this is
// no limit anyone means.
constexpr double kMaxStatedBytes = 9007199254740992.0;  // 2^53

// A stated size: a plain decimal count of bytes, within the limit above; -1
// for anything else (negative, junk, a sign, an exponent, too large).
double stated_size(const std::string& value) {
  const auto first = value.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return -1;
  const auto last = value.find_last_not_of(" \t\r\n");
  double size = 0;
  for (std::size_t i = first; i <= last; ++i) {
    const char c = value[i];
    if (c < '0' || c > '9') return -1;
    size = size * 10 + (c - '0');
    if (size > kMaxStatedBytes) return -1;
  }
  return size;
}

// The advertised limit in a disco#info reply's upload form; -1 when none, or
// none that makes sense.
double max_file_size(xmpp_stanza_t* query) {
  for (xmpp_stanza_t* x = xmpp_stanza_get_children(query); x; x = xmpp_stanza_get_next(x)) {
    const char* ns = xmpp_stanza_get_ns(x);
    if (!ns || std::strcmp(ns, kDataNs) != 0) continue;
    bool upload_form = false;
    double size = -1;
    for (xmpp_stanza_t* f = xmpp_stanza_get_children(x); f; f = xmpp_stanza_get_next(f)) {
      const char* var = xmpp_stanza_get_attribute(f, "var");
      if (!var) continue;
      const std::string value = element_text(xmpp_stanza_get_child_by_name(f, "value"));
      if (std::strcmp(var, "FORM_TYPE") == 0 && value == kUploadNs) upload_form = true;
      if (std::strcmp(var, "max-file-size") == 0) size = stated_size(value);
    }
    if (upload_form) return size;
  }
  return -1;
}

}  // namespace

Uploader::Uploader(const std::vector<FileToSend>& files, const std::string& domain,
                   Outbox& outbox, PutFile put)
    : files_(files), domain_(domain), outbox_(outbox), put_(std::move(put)) {
  if (files_.empty()) state_ = kDone;
}

void Uploader::fail(const std::string& condition, const std::string& text) {
  state_ = kFailed;
  condition_ = condition;
  text_ = text;
}

int Uploader::on_reply(xmpp_conn_t*, xmpp_stanza_t* stanza, void* self) {
  auto* uploader = static_cast<Uploader*>(self);
  return guarded(&uploader->outbox_.callback_errors(), 0, [&] {
    uploader->handle(stanza);
    return 0;
  });
}

void Uploader::ask(Context& context, Connection& connection, const char* to,
                   OwnedStanza payload) {
  pending_id_ = outbox_.id_prefix() + "-u" + std::to_string(++serial_);
  OwnedStanza iq = make_iq(context.ctx, "get", pending_id_, to);
  add_child(iq.get(), std::move(payload));
  xmpp_id_handler_add(connection.conn, on_reply, pending_id_.c_str(), this);
  answered_ = false;
  xmpp_send(connection.conn, iq.get());
}

void Uploader::handle(xmpp_stanza_t* stanza) {
  const char* id = xmpp_stanza_get_id(stanza);
  if (!id || pending_id_ != id) return;
  answered_ = true;
  const char* type = xmpp_stanza_get_type(stanza);
  const bool error = type && std::strcmp(type, "error") == 0;
  switch (step_) {
    case kItems: {
      if (error) return fail("no-upload-service", "the server does not list its services");
      xmpp_stanza_t* query = xmpp_stanza_get_child_by_ns(stanza, kItemsNs);
      for (xmpp_stanza_t* i = query ? xmpp_stanza_get_children(query) : nullptr; i;
           i = xmpp_stanza_get_next(i)) {
        const char* jid = xmpp_stanza_get_attribute(i, "jid");
        if (jid) candidates_.push_back(jid);
      }
      // Some servers serve uploads on their own domain.
      candidates_.push_back(domain_);
      step_ = kInfo;
      return;
    }
    case kInfo: {
      xmpp_stanza_t* query = error ? nullptr : xmpp_stanza_get_child_by_ns(stanza, kInfoNs);
      bool found = false;
      for (xmpp_stanza_t* f = query ? xmpp_stanza_get_children(query) : nullptr; f;
           f = xmpp_stanza_get_next(f)) {
        const char* name = xmpp_stanza_get_name(f);
        const char* var = xmpp_stanza_get_attribute(f, "var");
        if (name && var && std::strcmp(name, "feature") == 0 && std::strcmp(var, kUploadNs) == 0) {
          found = true;
        }
      }
      if (found) {
        service_ = candidates_[candidate_];
        max_size_ = max_file_size(query);
        step_ = kSlot;
      } else if (++candidate_ >= candidates_.size()) {
        fail("no-upload-service", domain_ + " offers no HTTP upload service");
      }
      return;
    }
    case kSlot: {
      if (error) {
        // Which file: servers refuse some that others take (ejabberd an empty one).
        const FileToSend& file = files_[file_];
        return fail("slot-refused", service_ + " refused a slot for " + file.name + " (" +
                                        std::to_string(static_cast<long long>(file.size)) +
                                        " bytes): " + stanza_error(stanza).words());
      }
      xmpp_stanza_t* slot = xmpp_stanza_get_child_by_ns(stanza, kUploadNs);
      xmpp_stanza_t* put = slot ? xmpp_stanza_get_child_by_name(slot, "put") : nullptr;
      xmpp_stanza_t* get = slot ? xmpp_stanza_get_child_by_name(slot, "get") : nullptr;
      const char* put_url = put ? xmpp_stanza_get_attribute(put, "url") : nullptr;
      const char* get_url = get ? xmpp_stanza_get_attribute(get, "url") : nullptr;
      if (!put_url || !get_url) return fail("slot-refused", "the service's slot has no URLs");
      slot_ = Slot();
      slot_.put_url = put_url;
      slot_.get_url = get_url;
      if (!starts_with(slot_.put_url, "https://") || !starts_with(slot_.get_url, "https://")) {
        return fail("not-https", "the service offered a slot that is not https");
      }
      // Only the headers XEP-0363 allows, and none that could split a request.
      for (xmpp_stanza_t* h = xmpp_stanza_get_children(put); h; h = xmpp_stanza_get_next(h)) {
        const char* name = xmpp_stanza_get_attribute(h, "name");
        if (!name) continue;
        const std::string value = element_text(h);
        const bool allowed = strcasecmp(name, "Authorization") == 0 ||
                             strcasecmp(name, "Cookie") == 0 || strcasecmp(name, "Expires") == 0;
        if (allowed && value.find_first_of("\r\n") == std::string::npos) {
          slot_.headers.emplace_back(name, value);
        }
      }
      step_ = kPut;
      return;
    }
    case kPut:
      return;
  }
}

void Uploader::advance(Context& context, Connection& connection, Clock::time_point deadline,
                       bool may_put) {
  if (state_ == kDone || state_ == kFailed) return;
  if (state_ == kIdle) {
    state_ = kBusy;
    ask(context, connection, domain_.c_str(), make_child(context.ctx, "query", kItemsNs));
    return;
  }
  if (!answered_) return;
  switch (step_) {
    case kItems:
      return;
    case kInfo:
      ask(context, connection, candidates_[candidate_].c_str(),
          make_child(context.ctx, "query", kInfoNs));
      return;
    case kSlot: {
      const FileToSend& file = files_[file_];
      if (max_size_ >= 0 && file.size > max_size_) {
        return fail("file-too-large", file.name + " has " + std::to_string(static_cast<long long>(file.size)) +
                                          " bytes; " + service_ + " takes at most " +
                                          std::to_string(static_cast<long long>(max_size_)));
      }
      OwnedStanza request = make_child(context.ctx, "request", kUploadNs);
      set_attribute(request.get(), "filename", file.name);
      set_attribute(request.get(), "size", std::to_string(static_cast<long long>(file.size)));
      set_attribute(request.get(), "content-type", file.content_type);
      ask(context, connection, service_.c_str(), std::move(request));
      return;
    }
    case kPut: {
      // The session stands still while a PUT runs: the texts go first.
      if (!may_put) return;
      const FileToSend& file = files_[file_];
      const double left =
          std::chrono::duration<double>(deadline - Clock::now()).count();
      double weights = 0;
      for (std::size_t i = file_; i < files_.size(); ++i) {
        weights += std::max(files_[i].size, kMinShareBytes);
      }
      const double share = (left - std::min(kReserveSeconds, left / 4)) *
                           std::max(file.size, kMinShareBytes) / weights;
      std::string error;
      const int status = left > 0 ? put_(slot_, file, share, error) : 0;
      if (left <= 0) error = "no time was left for the upload";
      if (status < 200 || status > 299) {
        return fail("put-failed", file.name + ": " +
                                      (status > 0 ? "HTTP status " + std::to_string(status)
                                                  : error));
      }
      outbox_.set_file_url(file_, shared_url(slot_.get_url, files_[file_].fragment));
      if (++file_ >= files_.size()) {
        state_ = kDone;
      } else {
        step_ = kSlot;
        answered_ = true;
      }
      return;
    }
  }
}

// ---------------------------------------------------------------------------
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
// ---------------------------------------------------------------------------

namespace {

const char kPingNs[] = "urn:xmpp:ping";

// A server listing more items than this is asked about these only.
constexpr std::size_t kMaxItems = 64;

bool is(const char* a, const char* b) { return a && std::strcmp(a, b) == 0; }

// Addresses compare without case here (their local part and domain).
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

#ifndef PARLEY_HAVE_OPENSSL

std::string tls_version_of(const Endpoint&, const std::string&, Clock::time_point,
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
std::string tls_version_of(const Endpoint& e, const std::string& domain,
                           Clock::time_point deadline, CallGuard& guard, std::string& why) {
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

Facts::Facts() = default;
Facts::~Facts() = default;

Probe::Probe(const std::string& domain, Facts& facts) : domain_(domain), facts_(facts) {}
Probe::~Probe() = default;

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
  const std::string id = prefix_ + "-p" + std::to_string(asked_.size());
  OwnedStanza iq = make_iq(context.ctx, "get", id, to);
  add_child(iq.get(), name, ns);
  xmpp_id_handler_add(connection.conn, on_reply, id.c_str(), this);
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
  const char* id = xmpp_stanza_get_id(stanza);
  const std::string mine = prefix_ + "-p";
  if (!id || std::strncmp(id, mine.c_str(), mine.size()) != 0) return;
  const unsigned long n = std::strtoul(id + mine.size(), nullptr, 10);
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
    case kFinished: break;
  }
  return "";
}

}  // namespace VOVAR

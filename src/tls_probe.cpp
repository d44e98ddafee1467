// The TLS version a server negotiates. libstrophe 0.12.2 neither logs it nor
// exposes its SSL handle, so a probe asks the same address again: a stream
// header, STARTTLS, and one handshake with OpenSSL set up as libstrophe sets
// it up (TLS 1.1 and later, SNI and the certificate checked against the JID's
// domain). No credential goes over this connection; it closes after the
// handshake.
#include "parley.h"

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

#ifndef PARLEY_HAVE_OPENSSL

std::string tls_version_of(const Endpoint&, const std::string&, Clock::time_point,
                           CallGuard&, std::string& why) {
  why = "Parley was built without OpenSSL's headers";
  return "";
}

#else

namespace {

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

// Reads until one of `ends` has arrived; returns its index, or -1.
int read_until(int fd, std::string& seen, const std::vector<const char*>& ends,
               Clock::time_point deadline, CallGuard& guard) {
  char buf[4096];
  for (;;) {
    for (std::size_t i = 0; i < ends.size(); ++i) {
      if (seen.find(ends[i]) != std::string::npos) return static_cast<int>(i);
    }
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

}  // namespace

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
      read_until(s.fd, seen, {"</stream:features>"}, deadline, guard) < 0 ||
      seen.find("urn:ietf:params:xml:ns:xmpp-tls") == std::string::npos) {
    why = "the second connection was not offered STARTTLS";
    return "";
  }
  seen.clear();
  if (!send_all(s.fd, "<starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>", deadline, guard) ||
      read_until(s.fd, seen, {"<proceed", "<failure"}, deadline, guard) != 0) {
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

}  // namespace VOVAR

// Finding the account's server within the call's budget. libstrophe looks the
// server up inside xmpp_connect_client with the resolver's own timeouts (10 s
// per name with one dead nameserver) and tries only the first address; here
// the SRV query is sent and awaited without blocking, the addresses are looked
// up on a worker thread that the call stops waiting for at the deadline, and
// the session is given every address to try.
#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <resolv.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include "parley.h"

namespace VOVAR {

namespace {

constexpr int kDefaultPort = 5222;

struct Target {
  std::string host;
  int port;
  int priority;
  int weight;
};

// A socket that is closed on every path.
struct Socket {
  explicit Socket(int family) : fd(::socket(family, SOCK_DGRAM | SOCK_NONBLOCK, 0)) {}
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd;
};

struct ResolverState {
  struct __res_state rs;
  ResolverState() {
    std::memset(&rs, 0, sizeof rs);
    ok = res_ninit(&rs) == 0;
  }
  ~ResolverState() { res_nclose(&rs); }
  ResolverState(const ResolverState&) = delete;
  ResolverState& operator=(const ResolverState&) = delete;
  bool ok;
};

unsigned get16(const unsigned char* p) { return (p[0] << 8) | p[1]; }

enum class SrvAnswer { records, none, timed_out, stopped };

// Parses the SRV records of a DNS reply; false when the reply is not one.
bool parse_srv(const unsigned char* msg, int len, unsigned id,
               std::vector<Target>& out, bool& negative) {
  if (len < 12 || get16(msg) != id || !(msg[2] & 0x80)) return false;
  const unsigned rcode = msg[3] & 0x0F;
  negative = rcode != 0;
  if (negative) return true;
  const unsigned char* end = msg + len;
  const unsigned char* p = msg + 12;
  const unsigned qd = get16(msg + 4), an = get16(msg + 6);
  for (unsigned i = 0; i < qd; ++i) {
    const int n = dn_skipname(p, end);
    if (n < 0 || p + n + 4 > end) return false;
    p += n + 4;
  }
  for (unsigned i = 0; i < an; ++i) {
    const int n = dn_skipname(p, end);
    if (n < 0 || p + n + 10 > end) return false;
    p += n;
    const unsigned type = get16(p), rdlen = get16(p + 8);
    p += 10;
    if (p + rdlen > end) return false;
    if (type == 33 && rdlen >= 7) {  // SRV
      char name[NS_MAXDNAME];
      if (dn_expand(msg, end, p + 6, name, sizeof name) >= 0) {
        out.push_back({name, static_cast<int>(get16(p + 4)),
                       static_cast<int>(get16(p)), static_cast<int>(get16(p + 2))});
      }
    }
    p += rdlen;
  }
  return true;
}

SrvAnswer query_srv(const std::string& name, Clock::time_point deadline,
                    bool (*stop)(), std::vector<Target>& out) {
  ResolverState state;
  if (!state.ok || state.rs.nscount <= 0) return SrvAnswer::none;
  unsigned char query[NS_PACKETSZ];
  const int qlen = res_nmkquery(&state.rs, ns_o_query, name.c_str(), ns_c_in,
                                ns_t_srv, nullptr, 0, nullptr, query, sizeof query);
  if (qlen <= 0) return SrvAnswer::none;
  const unsigned id = get16(query);

  std::vector<sockaddr_storage> servers;
  for (int i = 0; i < state.rs.nscount && i < MAXNS; ++i) {
    sockaddr_storage ss{};
#ifdef __GLIBC__
    // glibc keeps IPv6 nameservers apart, leaving the IPv4 slot empty.
    if (state.rs._u._ext.nsaddrs[i] != nullptr &&
        state.rs._u._ext.nsaddrs[i]->sin6_family == AF_INET6) {
      std::memcpy(&ss, state.rs._u._ext.nsaddrs[i], sizeof(sockaddr_in6));
      servers.push_back(ss);
      continue;
    }
#endif
    if (state.rs.nsaddr_list[i].sin_family == AF_INET) {
      std::memcpy(&ss, &state.rs.nsaddr_list[i], sizeof(sockaddr_in));
      servers.push_back(ss);
    }
  }
  if (servers.empty()) return SrvAnswer::none;

  Socket v4(AF_INET), v6(AF_INET6);
  auto send_all = [&] {
    for (const auto& ss : servers) {
      const int fd = ss.ss_family == AF_INET6 ? v6.fd : v4.fd;
      if (fd < 0) continue;
      const socklen_t len = ss.ss_family == AF_INET6 ? sizeof(sockaddr_in6)
                                                     : sizeof(sockaddr_in);
      ::sendto(fd, query, qlen, 0, reinterpret_cast<const sockaddr*>(&ss), len);
    }
  };
  send_all();
  // Resent after 1, 2, 4 ... seconds: a lost datagram costs a retry, not the call.
  auto resend_at = Clock::now() + std::chrono::seconds(1);
  auto gap = std::chrono::seconds(1);
  unsigned char reply[4096];
  for (;;) {
    const auto now = Clock::now();
    if (now >= deadline) return SrvAnswer::timed_out;
    if (stop()) return SrvAnswer::stopped;
    if (now >= resend_at) {
      send_all();
      gap *= 2;
      resend_at = now + gap;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::min(deadline, resend_at) - now).count();
    pollfd fds[2] = {{v4.fd, POLLIN, 0}, {v6.fd, POLLIN, 0}};
    const int ready = ::poll(fds, 2, static_cast<int>(std::min<long long>(left + 1, 50)));
    if (ready <= 0) continue;
    for (const auto& f : fds) {
      if (f.fd < 0 || !(f.revents & POLLIN)) continue;
      sockaddr_storage from{};
      socklen_t fromlen = sizeof from;
      const ssize_t n = ::recvfrom(f.fd, reply, sizeof reply, 0,
                                   reinterpret_cast<sockaddr*>(&from), &fromlen);
      if (n <= 0) continue;
      std::vector<Target> found;
      bool negative = false;
      if (!parse_srv(reply, static_cast<int>(n), id, found, negative)) continue;
      if (negative || found.empty()) return SrvAnswer::none;
      out = std::move(found);
      return SrvAnswer::records;
    }
  }
}

// The address look-ups of one call, shared with the worker thread, which may
// outlive the call when the resolver does not answer in time.
struct Lookup {
  std::vector<Target> targets;
  std::mutex mutex;
  std::vector<Endpoint> endpoints;
  std::string error;
  std::atomic<bool> done{false};
};

void look_up(std::shared_ptr<Lookup> lookup) {
  std::vector<Endpoint> found;
  std::string error;
  for (const Target& t : lookup->targets) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    const int rc = ::getaddrinfo(t.host.c_str(), nullptr, &hints, &res);
    if (rc != 0) {
      if (error.empty()) error = t.host + ": " + ::gai_strerror(rc);
      continue;
    }
    for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
      char text[INET6_ADDRSTRLEN] = "";
      if (::getnameinfo(ai->ai_addr, ai->ai_addrlen, text, sizeof text, nullptr,
                        0, NI_NUMERICHOST) != 0) {
        continue;
      }
      const bool seen = std::any_of(found.begin(), found.end(), [&](const Endpoint& e) {
        return e.address == text && e.port == t.port;
      });
      if (!seen) found.push_back({t.host, text, t.port});
    }
    ::freeaddrinfo(res);
  }
  std::lock_guard<std::mutex> lock(lookup->mutex);
  lookup->endpoints = std::move(found);
  lookup->error = std::move(error);
  lookup->done.store(true);
}

}  // namespace

Resolved resolve_server(const std::string& domain, const std::string& host,
                        int port, Clock::time_point deadline, bool (*stop)()) {
  Resolved result;
  auto lookup = std::make_shared<Lookup>();
  if (!host.empty()) {
    lookup->targets.push_back({host, port > 0 ? port : kDefaultPort, 0, 0});
  } else {
    std::vector<Target> srv;
    switch (query_srv("_xmpp-client._tcp." + domain, deadline, stop, srv)) {
      case SrvAnswer::timed_out:
        result.timed_out = true;
        result.error = "no answer from the resolver for _xmpp-client._tcp." + domain;
        return result;
      case SrvAnswer::stopped:
        result.error = "interrupted";
        return result;
      case SrvAnswer::none:
        // No SRV record: the domain itself, on the default port.
        lookup->targets.push_back({domain, kDefaultPort, 0, 0});
        break;
      case SrvAnswer::records:
        // "." alone says the service is decidedly not available.
        if (srv.size() == 1 && (srv[0].host.empty() || srv[0].host == ".")) {
          result.error = domain + " says it offers no XMPP service (SRV target \".\")";
          return result;
        }
        std::stable_sort(srv.begin(), srv.end(), [](const Target& a, const Target& b) {
          return a.priority != b.priority ? a.priority < b.priority : a.weight > b.weight;
        });
        lookup->targets = std::move(srv);
        break;
    }
  }

  std::thread worker(look_up, lookup);
  for (;;) {
    if (lookup->done.load()) {
      worker.join();
      break;
    }
    if (Clock::now() >= deadline || stop()) {
      // getaddrinfo cannot be cancelled: let it finish on its own.
      worker.detach();
      result.timed_out = Clock::now() >= deadline;
      std::string names;
      for (const Target& t : lookup->targets) names += (names.empty() ? "" : ", ") + t.host;
      result.error = result.timed_out ? "no answer from the resolver for " + names
                                      : "interrupted";
      return result;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::lock_guard<std::mutex> lock(lookup->mutex);
  result.endpoints = lookup->endpoints;
  if (result.endpoints.empty()) {
    result.error = "could not resolve " +
                   (lookup->error.empty() ? lookup->targets.front().host : lookup->error);
  }
  return result;
}

}  // namespace VOVAR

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
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "resolve.h"

namespace VOVAR {

namespace {

constexpr int kDefaultPort = 5222;
// The UDP reply size the query advertises (EDNS0): large enough for a few SRV
// records, small enough not to be fragmented, whose pieces could be forged.
constexpr int kEdnsBuffer = 1232;

struct Target {
  std::string host;
  int port;
  int priority;
  int weight;
};

// A descriptor that is closed on every path.
struct Fd {
  Fd() = default;
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd(other.fd) { other.fd = -1; }
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset(other.fd);
      other.fd = -1;
    }
    return *this;
  }
  void reset(int v = -1) {
    if (fd >= 0) ::close(fd);
    fd = v;
  }
  int fd = -1;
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

// The question we asked, to match replies against (RFC 5452).
struct Question {
  unsigned id;
  std::string name;  // without the final dot
};

// What one reply says. `ignore`: not an answer to our question (another ID,
// another question): a forgery or a stale reply, dropped. `failed`: the
// server's answer is broken or it declines; ask the others. `truncated`: ask
// that server over TCP. `formerr`: it may not know EDNS.
enum class Verdict { ignore, records, none, failed, truncated, formerr };

// Judges a reply to `q` of `len` bytes, of which `max_len` were allowed,
// collecting its SRV records into `out`.
Verdict judge_reply(const unsigned char* msg, std::size_t len, std::size_t max_len,
                    const Question& q, std::vector<Target>& out) {
  if (len < 12 || get16(msg) != q.id || !(msg[2] & 0x80)) return Verdict::ignore;
  const unsigned char* end = msg + len;
  const unsigned char* p = msg + 12;
  const unsigned rcode = msg[3] & 0x0F;
  // A server that cannot read the query may not repeat it.
  if (rcode == ns_r_formerr && get16(msg + 4) == 0) return Verdict::formerr;
  // Only a reply to our question counts (RFC 5452); once it is one, whatever
  // is wrong with the rest is that server's failure.
  if (get16(msg + 4) != 1) return Verdict::ignore;
  char name[NS_MAXDNAME];
  const int n = dn_expand(msg, end, p, name, sizeof name);
  if (n < 0 || p + n + 4 > end) return Verdict::ignore;
  p += n;
  if (strcasecmp(name, q.name.c_str()) != 0 || get16(p) != ns_t_srv ||
      get16(p + 2) != ns_c_in) {
    return Verdict::ignore;
  }
  p += 4;
  if (len > max_len) return Verdict::failed;
  // Whatever a truncated reply holds may be cut anywhere: not used.
  if (msg[2] & 0x02) return Verdict::truncated;
  if (rcode == ns_r_formerr) return Verdict::formerr;
  if (rcode == ns_r_nxdomain) return Verdict::none;
  if (rcode != ns_r_noerror) return Verdict::failed;
  std::vector<Target> found;
  const unsigned an = get16(msg + 6);
  for (unsigned i = 0; i < an; ++i) {
    const int skip = dn_skipname(p, end);
    if (skip < 0 || p + skip + 10 > end) return Verdict::failed;
    p += skip;
    const unsigned type = get16(p), klass = get16(p + 2), rdlen = get16(p + 8);
    p += 10;
    if (p + rdlen > end) return Verdict::failed;
    if (type == ns_t_srv && klass == ns_c_in) {
      if (rdlen < 7 || dn_expand(msg, end, p + 6, name, sizeof name) < 0) {
        return Verdict::failed;
      }
      found.push_back({name, static_cast<int>(get16(p + 4)),
                       static_cast<int>(get16(p)), static_cast<int>(get16(p + 2))});
    }
    p += rdlen;
  }
  if (found.empty()) return Verdict::none;
  out = std::move(found);
  return Verdict::records;
}

// One nameserver of resolv.conf, asked over a UDP socket connected to it: the
// kernel then drops datagrams from any other address or port. After a
// truncated reply it is asked again over TCP.
struct Nameserver {
  sockaddr_storage addr{};
  socklen_t addrlen = 0;
  Fd udp, tcp;
  bool failed = false;
  bool edns = true;
  std::vector<unsigned char> out;  // the TCP query, length first
  std::size_t sent = 0;
  std::vector<unsigned char> in;   // the TCP reply as read so far
};

// Appends an OPT record advertising kEdnsBuffer bytes to a query that has
// none (RFC 6891); returns the new length.
int add_edns(unsigned char* query, int len, int size) {
  if (len + 11 > size) return len;
  const unsigned char opt[11] = {0,  // the root
                                 0, ns_t_opt, kEdnsBuffer >> 8, kEdnsBuffer & 0xFF,
                                 0, 0, 0, 0,  // extended rcode, version, flags
                                 0, 0};       // no options
  std::memcpy(query + len, opt, sizeof opt);
  query[10] = 0;
  query[11] = 1;  // ARCOUNT
  return len + 11;
}

bool start_tcp(Nameserver& ns, const unsigned char* query, int qlen) {
  ns.udp.reset();
  ns.tcp.reset(::socket(ns.addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (ns.tcp.fd < 0) return false;
  if (::connect(ns.tcp.fd, reinterpret_cast<const sockaddr*>(&ns.addr), ns.addrlen) != 0 &&
      errno != EINPROGRESS) {
    return false;
  }
  ns.out.assign({static_cast<unsigned char>(qlen >> 8), static_cast<unsigned char>(qlen)});
  ns.out.insert(ns.out.end(), query, query + qlen);
  ns.sent = 0;
  ns.in.clear();
  return true;
}

SrvAnswer query_srv(const std::string& name, Clock::time_point deadline,
                    bool (*stop)(), std::vector<Target>& out) {
  ResolverState state;
  if (!state.ok || state.rs.nscount <= 0) return SrvAnswer::none;
  unsigned char plain[NS_PACKETSZ], query[NS_PACKETSZ];
  const int plain_len = res_nmkquery(&state.rs, ns_o_query, name.c_str(), ns_c_in,
                                     ns_t_srv, nullptr, 0, nullptr, plain, sizeof plain);
  if (plain_len <= 0) return SrvAnswer::none;
  std::memcpy(query, plain, plain_len);
  const int qlen = add_edns(query, plain_len, sizeof query);
  Question question{get16(query), name};
  while (!question.name.empty() && question.name.back() == '.') question.name.pop_back();

  std::vector<Nameserver> servers(std::min(state.rs.nscount, MAXNS));
  std::size_t count = 0;
  for (int i = 0; i < state.rs.nscount && i < MAXNS; ++i) {
    Nameserver& ns = servers[count];
#ifdef __GLIBC__
    // glibc keeps IPv6 nameservers apart, leaving the IPv4 slot empty.
    if (state.rs._u._ext.nsaddrs[i] != nullptr &&
        state.rs._u._ext.nsaddrs[i]->sin6_family == AF_INET6) {
      std::memcpy(&ns.addr, state.rs._u._ext.nsaddrs[i], sizeof(sockaddr_in6));
      ns.addrlen = sizeof(sockaddr_in6);
    } else
#endif
    if (state.rs.nsaddr_list[i].sin_family == AF_INET) {
      std::memcpy(&ns.addr, &state.rs.nsaddr_list[i], sizeof(sockaddr_in));
      ns.addrlen = sizeof(sockaddr_in);
    } else {
      continue;
    }
    ns.udp.reset(::socket(ns.addr.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (ns.udp.fd < 0 ||
        ::connect(ns.udp.fd, reinterpret_cast<const sockaddr*>(&ns.addr), ns.addrlen) != 0) {
      ns.udp.reset();
      continue;
    }
    ++count;
  }
  servers.resize(count);
  if (servers.empty()) return SrvAnswer::none;

  auto send_udp = [&](Nameserver& ns) {
    // A refusal (ICMP) comes back here or on the next receive.
    if (::send(ns.udp.fd, ns.edns ? query : plain, ns.edns ? qlen : plain_len, 0) < 0 &&
        errno == ECONNREFUSED) {
      ns.failed = true;
    }
  };
  auto send_all = [&] {
    for (Nameserver& ns : servers) {
      if (!ns.failed && ns.tcp.fd < 0) send_udp(ns);
    }
  };
  send_all();
  // Resent after 1, 2, 4 ... seconds: a lost datagram costs a retry, not the call.
  auto resend_at = Clock::now() + std::chrono::seconds(1);
  auto gap = std::chrono::seconds(1);
  std::vector<unsigned char> reply(65536);
  for (;;) {
    // Every server failed: as if there were no record (libstrophe does the same).
    if (std::all_of(servers.begin(), servers.end(),
                    [](const Nameserver& ns) { return ns.failed; })) {
      return SrvAnswer::none;
    }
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
    std::vector<pollfd> fds;
    for (const Nameserver& ns : servers) {
      if (ns.failed) {
        fds.push_back({-1, 0, 0});
      } else if (ns.tcp.fd >= 0) {
        fds.push_back({ns.tcp.fd, static_cast<short>(ns.sent < ns.out.size() ? POLLOUT : POLLIN), 0});
      } else {
        fds.push_back({ns.udp.fd, POLLIN, 0});
      }
    }
    const int ready = ::poll(fds.data(), fds.size(),
                             static_cast<int>(std::min<long long>(left + 1, 50)));
    if (ready <= 0) continue;
    for (std::size_t i = 0; i < servers.size(); ++i) {
      Nameserver& ns = servers[i];
      if (ns.failed || fds[i].revents == 0) continue;
      std::vector<Target> found;
      Verdict verdict = Verdict::ignore;
      if (ns.tcp.fd < 0) {
        const ssize_t n = ::recv(ns.udp.fd, reply.data(), reply.size(), 0);
        if (n < 0) {
          if (errno == ECONNREFUSED) ns.failed = true;
          continue;
        }
        // Without EDNS a server may send 512 bytes; more than asked for is broken.
        verdict = judge_reply(reply.data(), static_cast<std::size_t>(n),
                              ns.edns ? kEdnsBuffer : NS_PACKETSZ, question, found);
        if (verdict == Verdict::formerr && ns.edns) {
          ns.edns = false;
          send_udp(ns);
          continue;
        }
        if (verdict == Verdict::truncated && !start_tcp(ns, ns.edns ? query : plain,
                                                        ns.edns ? qlen : plain_len)) {
          ns.failed = true;
        }
      } else if (ns.sent < ns.out.size()) {
        const ssize_t n = ::send(ns.tcp.fd, ns.out.data() + ns.sent, ns.out.size() - ns.sent,
                                 MSG_NOSIGNAL);
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) ns.failed = true;
        if (n > 0) ns.sent += static_cast<std::size_t>(n);
        continue;
      } else {
        const ssize_t n = ::recv(ns.tcp.fd, reply.data(), reply.size(), 0);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n <= 0) {
          ns.failed = true;  // closed, or reset, before the whole reply
          continue;
        }
        ns.in.insert(ns.in.end(), reply.data(), reply.data() + n);
        if (ns.in.size() < 2 || ns.in.size() < 2 + get16(ns.in.data())) continue;
        const std::size_t len = get16(ns.in.data());
        verdict = judge_reply(ns.in.data() + 2, len, len, question, found);
        // Over TCP there is no other reply to wait for.
        if (verdict != Verdict::records && verdict != Verdict::none) ns.failed = true;
      }
      switch (verdict) {
        case Verdict::failed:
          ns.failed = true;
          break;
        case Verdict::none:
          return SrvAnswer::none;
        case Verdict::records:
          out = std::move(found);
          return SrvAnswer::records;
        default:
          break;
      }
    }
  }
}

// The address look-ups of one call, shared with the worker thread, which may
// outlive the call when the resolver does not answer in time.
struct Lookup {
  std::vector<Target> targets;
  Clock::time_point deadline;
  std::atomic<bool> abandoned{false};  // the call stopped waiting
  std::mutex mutex;
  std::vector<Endpoint> endpoints;
  std::string error;
  bool out_of_time = false;  // the deadline came before every name was asked
  std::atomic<bool> done{false};
};

// The job of the process's one look-up thread, while it runs. A call that
// finds it still running waits for it instead of starting another, so that
// stuck look-ups cannot pile up threads and sockets.
std::mutex g_worker_mutex;
std::shared_ptr<Lookup> g_worker;

// getaddrinfo cannot be cancelled, but glibc keeps the resolver's settings per
// thread: this thread's waits are cut so that a look-up ends about when the
// call does, never later than resolv.conf would have it end.
class ResolverWaits {
 public:
  ResolverWaits() {
#ifdef __GLIBC__
    // From resolv.conf itself: a thread may inherit the last settings of
    // the thread whose descriptor glibc reuses for it.
    ResolverState fresh;
    if (fresh.ok && res_init() == 0) {
      retrans_ = fresh.rs.retrans;
      retry_ = fresh.rs.retry;
    }
#endif
  }
  ~ResolverWaits() {
#ifdef __GLIBC__
    // Leave the next user of this thread descriptor glibc's usual settings.
    if (retrans_ > 0) {
      _res.retrans = retrans_;
      _res.retry = retry_;
      _res.options &= ~static_cast<decltype(_res.options)>(kNoReload);
    }
#endif
  }
  ResolverWaits(const ResolverWaits&) = delete;
  ResolverWaits& operator=(const ResolverWaits&) = delete;

  void fit(Clock::time_point deadline) const {
#ifdef __GLIBC__
    if (retrans_ <= 0 || retry_ <= 0) return;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - Clock::now()).count();
    const long left = std::max<long>(1, (ms + 999) / 1000);
    const long ns = std::max(1, _res.nscount);
    // glibc waits retrans per nameserver on the first try, then
    // (retrans << try) / nscount per nameserver.
    auto total = [ns](long wait, int tries) {
      long sum = wait * ns;
      for (int t = 1; t < tries; ++t) sum += wait << t;
      return sum;
    };
    int tries = retry_;
    while (tries > 1 && total(retrans_, tries) > left) --tries;
    long wait = retrans_;
    if (total(wait, tries) > left) wait = std::max<long>(1, left / ns);
    _res.retry = tries;
    _res.retrans = static_cast<int>(wait);
    // Otherwise glibc may find the settings differ from resolv.conf's and
    // load those again.
    _res.options |= kNoReload;
#else
    (void)deadline;
#endif
  }

 private:
#ifdef RES_NORELOAD
  static constexpr unsigned long kNoReload = RES_NORELOAD;
#else
  static constexpr unsigned long kNoReload = 0;
#endif
  int retrans_ = 0, retry_ = 0;  // as configured
};

void look_up(std::shared_ptr<Lookup> lookup) {
  std::vector<Endpoint> found;
  std::string error;
  bool out_of_time = false;
  const ResolverWaits waits;
  for (const Target& t : lookup->targets) {
    // The call has given up (or is about to): the names left are nobody's business.
    if (lookup->abandoned.load() || Clock::now() >= lookup->deadline) {
      out_of_time = true;
      break;
    }
    waits.fit(lookup->deadline);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    const int rc = ::getaddrinfo(t.host.c_str(), nullptr, &hints, &res);
    if (rc != 0) {
      // Waits cut to the deadline end as EAI_AGAIN: that is running out of time.
      if (rc == EAI_AGAIN && Clock::now() >= lookup->deadline) out_of_time = true;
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
  lookup->out_of_time = out_of_time;
  lookup->done.store(true);
}

// The first few names and how many more, for a message.
std::string target_names(const std::vector<Target>& targets) {
  constexpr std::size_t kNamed = 3;
  std::string names;
  for (std::size_t i = 0; i < targets.size() && i < kNamed; ++i) {
    names += (names.empty() ? "" : ", ") + targets[i].host;
  }
  if (targets.size() > kNamed) {
    names += " and " + std::to_string(targets.size() - kNamed) + " more";
  }
  return names;
}

}  // namespace

const char* judge_srv_reply(const unsigned char* msg, std::size_t len, std::size_t max_len,
                            unsigned id, const std::string& name,
                            std::vector<SrvRecord>& out) {
  std::vector<Target> found;
  const Verdict v = judge_reply(msg, len, max_len, Question{id, name}, found);
  for (const Target& t : found) out.push_back({t.host, t.port, t.priority, t.weight});
  switch (v) {
    case Verdict::ignore: return "ignore";
    case Verdict::records: return "records";
    case Verdict::none: return "none";
    case Verdict::failed: return "failed";
    case Verdict::truncated: return "truncated";
    case Verdict::formerr: return "formerr";
  }
  return "";
}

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
        // Port 0 leads nowhere (after the check above: "." comes with port 0).
        srv.erase(std::remove_if(srv.begin(), srv.end(),
                                 [](const Target& t) { return t.port == 0; }),
                  srv.end());
        if (srv.empty()) {  // as if there were no record
          lookup->targets.push_back({domain, kDefaultPort, 0, 0});
          break;
        }
        std::stable_sort(srv.begin(), srv.end(), [](const Target& a, const Target& b) {
          return a.priority != b.priority ? a.priority < b.priority : a.weight > b.weight;
        });
        lookup->targets = std::move(srv);
        break;
    }
  }

  lookup->deadline = deadline;
  // A look-up an earlier call left behind ends about at that call's deadline.
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(g_worker_mutex);
      if (!g_worker || g_worker->done.load()) {
        g_worker = lookup;
        break;
      }
    }
    if (Clock::now() >= deadline || stop()) {
      result.timed_out = Clock::now() >= deadline;
      result.error = result.timed_out
                         ? "the resolver is still busy with an earlier call's look-up"
                         : "interrupted";
      return result;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  std::thread worker;
  try {
    worker = std::thread(look_up, lookup);
  } catch (...) {
    lookup->done.store(true);
    throw;
  }
  for (;;) {
    if (lookup->done.load()) {
      worker.join();
      break;
    }
    if (Clock::now() >= deadline || stop()) {
      // getaddrinfo cannot be cancelled: let it finish on its own, and no
      // further.
      lookup->abandoned.store(true);
      worker.detach();
      result.timed_out = Clock::now() >= deadline;
      result.error = result.timed_out
                         ? "no answer from the resolver for " + target_names(lookup->targets)
                         : "interrupted";
      return result;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::lock_guard<std::mutex> lock(lookup->mutex);
  result.endpoints = lookup->endpoints;
  if (result.endpoints.empty() && lookup->out_of_time) {
    result.timed_out = true;
    result.error = "no answer from the resolver for " + target_names(lookup->targets);
  } else if (result.endpoints.empty()) {
    result.error = "could not resolve " +
                   (lookup->error.empty() ? lookup->targets.front().host : lookup->error);
  }
  return result;
}

}  // namespace VOVAR

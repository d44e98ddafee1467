// Finding the account's server within the call's budget. libstrophe looks the
// server up inside xmpp_connect_client with the resolver's own timeouts (10 s
// per name with one dead nameserver), tries only the first address and knows
// no record for Direct TLS; here both services' SRV queries are sent together
// and awaited without blocking, the first kMaxTargets targets of the answer are
// kept, their addresses are looked up on a worker thread of the call's own that
// the call stops waiting for at the deadline, and the session is given every
// address to try.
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
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include "resolve.h"

namespace VOVAR {

namespace {

constexpr int kDefaultPort = 5222;
// Where Direct TLS is served when no SRV record says otherwise (libstrophe's too).
constexpr int kDefaultDirectTlsPort = 5223;
// The UDP reply size the query advertises (EDNS0): large enough for a few SRV
// records, small enough not to be fragmented, whose pieces could be forged.
constexpr int kEdnsBuffer = 1232;

struct Target {
  std::string host;
  int port;
  int priority;
  int weight;
  bool direct_tls = false;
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

// One SRV question of a look-up, and what became of it.
struct Ask {
  std::string name;
  unsigned char plain[NS_PACKETSZ], query[NS_PACKETSZ];
  int plain_len = 0, qlen = 0;
  Question question;
  bool settled = false;
  SrvAnswer answer = SrvAnswer::timed_out;
  std::vector<Target> records;
};

// One question put to one nameserver of resolv.conf.
struct Asker : Nameserver {
  std::size_t ask = 0;
};

// Once one question is answered, the others get one more resend and this long
// for its reply: a resolver that drops one name must not cost the call.
constexpr auto kOtherAnswerWait = std::chrono::milliseconds(500);

// Puts every question of `asks` to every nameserver at once and waits for the
// answers until `deadline`. False when `stop` said so.
bool query_srv(std::vector<Ask>& asks, Clock::time_point deadline, bool (*stop)()) {
  ResolverState state;
  auto settle_all = [&](SrvAnswer a) {
    for (Ask& q : asks) {
      if (!q.settled) q.answer = a;
      q.settled = true;
    }
  };
  if (!state.ok || state.rs.nscount <= 0) {
    settle_all(SrvAnswer::none);
    return true;
  }
  for (Ask& q : asks) {
    q.plain_len = res_nmkquery(&state.rs, ns_o_query, q.name.c_str(), ns_c_in, ns_t_srv,
                               nullptr, 0, nullptr, q.plain, sizeof q.plain);
    if (q.plain_len <= 0) {
      q.settled = true;
      q.answer = SrvAnswer::none;
      continue;
    }
    std::memcpy(q.query, q.plain, q.plain_len);
    q.qlen = add_edns(q.query, q.plain_len, sizeof q.query);
    q.question = Question{get16(q.query), q.name};
    while (!q.question.name.empty() && q.question.name.back() == '.') {
      q.question.name.pop_back();
    }
  }

  // A socket per question and nameserver: the kernel then drops datagrams
  // from any other address or port, and each reply is read for its question.
  std::vector<Asker> askers;
  for (std::size_t a = 0; a < asks.size(); ++a) {
    if (asks[a].settled) continue;
    for (int i = 0; i < state.rs.nscount && i < MAXNS; ++i) {
      Asker ns;
      ns.ask = a;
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
        continue;
      }
      askers.push_back(std::move(ns));
    }
  }

  auto send_udp = [&](Asker& ns) {
    const Ask& q = asks[ns.ask];
    // A refusal (ICMP) comes back here or on the next receive.
    if (::send(ns.udp.fd, ns.edns ? q.query : q.plain, ns.edns ? q.qlen : q.plain_len, 0) < 0 &&
        errno == ECONNREFUSED) {
      ns.failed = true;
    }
  };
  auto send_all = [&] {
    for (Asker& ns : askers) {
      if (!ns.failed && ns.tcp.fd < 0 && !asks[ns.ask].settled) send_udp(ns);
    }
  };
  send_all();
  // Resent after 1, 2, 4 ... seconds: a lost datagram costs a retry, not the call.
  auto resend_at = Clock::now() + std::chrono::seconds(1);
  auto gap = std::chrono::seconds(1);
  std::optional<Clock::time_point> others_until;
  auto settle = [&](Ask& q, SrvAnswer a, std::vector<Target> records) {
    if (q.settled) return;
    q.settled = true;
    q.answer = a;
    q.records = std::move(records);
    if (!others_until) others_until = std::max(Clock::now(), resend_at) + kOtherAnswerWait;
  };
  std::vector<unsigned char> reply(65536);
  for (;;) {
    // Every server failed on a question: as if there were no record
    // (libstrophe does the same).
    for (std::size_t a = 0; a < asks.size(); ++a) {
      if (asks[a].settled) continue;
      const bool all_failed = std::all_of(askers.begin(), askers.end(), [a](const Asker& ns) {
        return ns.ask != a || ns.failed;
      });
      if (all_failed) settle(asks[a], SrvAnswer::none, {});
    }
    if (std::all_of(asks.begin(), asks.end(), [](const Ask& q) { return q.settled; })) {
      return true;
    }
    const auto now = Clock::now();
    if (now >= deadline) {
      settle_all(SrvAnswer::timed_out);
      return true;
    }
    if (stop()) return false;
    if (others_until && now >= *others_until) {
      settle_all(SrvAnswer::none);
      return true;
    }
    if (now >= resend_at) {
      send_all();
      gap *= 2;
      resend_at = now + gap;
    }
    auto until = std::min(deadline, resend_at);
    if (others_until) until = std::min(until, *others_until);
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
    std::vector<pollfd> fds;
    for (const Asker& ns : askers) {
      if (ns.failed || asks[ns.ask].settled) {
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
    for (std::size_t i = 0; i < askers.size(); ++i) {
      Asker& ns = askers[i];
      Ask& q = asks[ns.ask];
      if (ns.failed || q.settled || fds[i].revents == 0) continue;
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
                              ns.edns ? kEdnsBuffer : NS_PACKETSZ, q.question, found);
        if (verdict == Verdict::formerr && ns.edns) {
          ns.edns = false;
          send_udp(ns);
          continue;
        }
        if (verdict == Verdict::truncated && !start_tcp(ns, ns.edns ? q.query : q.plain,
                                                        ns.edns ? q.qlen : q.plain_len)) {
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
        verdict = judge_reply(ns.in.data() + 2, len, len, q.question, found);
        // Over TCP there is no other reply to wait for.
        if (verdict != Verdict::records && verdict != Verdict::none) ns.failed = true;
      }
      switch (verdict) {
        case Verdict::failed:
          ns.failed = true;
          break;
        case Verdict::none:
          settle(q, SrvAnswer::none, {});
          break;
        case Verdict::records:
          settle(q, SrvAnswer::records, std::move(found));
          break;
        default:
          break;
      }
    }
  }
}

}  // namespace

// The address look-ups of one call, shared with the worker thread, which may
// outlive the call when the resolver does not answer in time.
struct Lookup {
  std::vector<Target> targets;
  // Looked up after the targets, for the session to try last.
  std::optional<Target> fallback;
  Clock::time_point deadline;
  std::atomic<bool> abandoned{false};  // the call stopped waiting
  std::mutex mutex;
  std::vector<Endpoint> endpoints, fallback_endpoints;
  std::string error;
  bool out_of_time = false;  // the deadline came before every name was asked
  std::atomic<bool> targets_done{false};
  std::atomic<bool> done{false};
};

namespace {

// How many targets of one SRV answer are kept: the first in the order they are
// tried (RFC 2782's), repeats left out. A hostile answer over TCP holds some
// 3,000 records, each a look-up of its own; a real service lists a few.
constexpr std::size_t kMaxTargets = 32;

// Every call looks its addresses up on a thread of its own, so that no call
// waits for another's look-ups. getaddrinfo cannot be cancelled: a look-up
// that its call stopped waiting for (at the deadline, on an interrupt, or once
// a target was reached while the domain's own addresses were still looked up)
// asks no further name and ends when the name it is asking ends, whose waits
// are cut to that call's deadline (ResolverWaits). At most this many look-up
// threads run at once: a call that finds as many left running by earlier calls
// waits for one of them to end, so that stuck look-ups cannot pile up threads
// and sockets.
constexpr int kMaxThreads = 8;

// The look-up threads running, the calling call's own included. A plain atomic:
// a thread left running may end while the process exits.
std::atomic<int> g_running{0};

// Takes a place for one more look-up thread; false when kMaxThreads run.
bool take_thread_place() {
  int n = g_running.load();
  while (n < kMaxThreads) {
    if (g_running.compare_exchange_weak(n, n + 1)) return true;
  }
  return false;
}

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

// What one name's look-up gave: getaddrinfo's code and the numeric addresses.
struct NameAnswer {
  std::string name;
  int rc = 0;
  std::vector<std::string> addresses;
};

// Adds the addresses of `t` to `found`; false when the deadline came first. A
// name already asked in `asked` (another port, or Direct TLS beside STARTTLS)
// is not asked again.
bool look_up_one(const Target& t, const Lookup& lookup, const ResolverWaits& waits,
                 std::vector<NameAnswer>& asked, std::vector<Endpoint>& found,
                 std::string& error) {
  auto known = std::find_if(asked.begin(), asked.end(), [&t](const NameAnswer& a) {
    return strcasecmp(a.name.c_str(), t.host.c_str()) == 0;
  });
  if (known == asked.end()) {
    // The call has given up (or is about to): the names left are nobody's business.
    if (lookup.abandoned.load() || Clock::now() >= lookup.deadline) return false;
    waits.fit(lookup.deadline);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    NameAnswer answer;
    answer.name = t.host;
    answer.rc = ::getaddrinfo(t.host.c_str(), nullptr, &hints, &res);
    for (addrinfo* ai = answer.rc == 0 ? res : nullptr; ai != nullptr; ai = ai->ai_next) {
      char text[INET6_ADDRSTRLEN] = "";
      if (::getnameinfo(ai->ai_addr, ai->ai_addrlen, text, sizeof text, nullptr, 0,
                        NI_NUMERICHOST) == 0) {
        answer.addresses.emplace_back(text);
      }
    }
    if (res != nullptr) ::freeaddrinfo(res);
    asked.push_back(std::move(answer));
    known = asked.end() - 1;
  }
  if (known->rc != 0) {
    if (error.empty()) error = t.host + ": " + ::gai_strerror(known->rc);
    // Waits cut to the deadline end as EAI_AGAIN: that is running out of time.
    return !(known->rc == EAI_AGAIN && Clock::now() >= lookup.deadline);
  }
  for (const std::string& address : known->addresses) {
    const bool seen = std::any_of(found.begin(), found.end(), [&](const Endpoint& e) {
      return e.address == address && e.port == t.port && e.direct_tls == t.direct_tls;
    });
    if (!seen) found.push_back({t.host, address, t.port, t.direct_tls});
  }
  return true;
}

void look_up_all(Lookup& lookup) {
  std::vector<NameAnswer> asked;
  std::vector<Endpoint> found;
  std::string error;
  bool out_of_time = false;
  const ResolverWaits waits;
  for (const Target& t : lookup.targets) {
    if (!look_up_one(t, lookup, waits, asked, found, error)) {
      out_of_time = true;
      if (lookup.abandoned.load() || Clock::now() >= lookup.deadline) break;
    }
  }
  {
    std::lock_guard<std::mutex> lock(lookup.mutex);
    lookup.endpoints = std::move(found);
    lookup.error = std::move(error);
    lookup.out_of_time = out_of_time;
    lookup.targets_done.store(true);
  }
  if (lookup.fallback) {
    std::vector<Endpoint> more;
    std::string ignored;
    look_up_one(*lookup.fallback, lookup, waits, asked, more, ignored);
    std::lock_guard<std::mutex> lock(lookup.mutex);
    lookup.fallback_endpoints = std::move(more);
  }
}

// The worker thread's body, which holds one of g_running's places.
void look_up(std::shared_ptr<Lookup> lookup) noexcept {
  try {
    look_up_all(*lookup);
  } catch (...) {
    // Out of memory: no address, and the call is not left waiting.
    lookup->targets_done.store(true);
  }
  lookup->done.store(true);
  lookup.reset();
  g_running.fetch_sub(1);
}

// The first few names and how many more, for a message; with `records`, the
// number of the answer's records when only the first targets were kept.
std::string target_names(const std::vector<Target>& targets, std::size_t records) {
  constexpr std::size_t kNamed = 3;
  std::string names;
  for (std::size_t i = 0; i < targets.size() && i < kNamed; ++i) {
    names += (names.empty() ? "" : ", ") + targets[i].host;
  }
  if (targets.size() > kNamed) {
    names += " and " + std::to_string(targets.size() - kNamed) + " more";
  }
  if (records > 0) {
    names += " (the first " + std::to_string(targets.size()) + " targets of " +
             std::to_string(records) + " SRV records)";
  }
  return names;
}

// The first kMaxTargets targets of `order`, in its order, each name, port and
// service once; `cut` says whether others were left out.
std::vector<Target> first_targets(const std::vector<SrvRecord>& order, bool& cut) {
  std::vector<Target> out;
  cut = false;
  for (const SrvRecord& r : order) {
    const bool repeat = std::any_of(out.begin(), out.end(), [&r](const Target& t) {
      return t.port == r.port && t.direct_tls == r.direct_tls &&
             strcasecmp(t.host.c_str(), r.host.c_str()) == 0;
    });
    if (repeat) continue;
    if (out.size() == kMaxTargets) {
      cut = true;
      break;
    }
    out.push_back({r.host, r.port, r.priority, r.weight, r.direct_tls});
  }
  return out;
}

// The records of one service's answer; false when it says "." alone: that
// service is decidedly not available (RFC 2782).
bool usable(const Ask& q, bool direct_tls, std::vector<SrvRecord>& out) {
  if (q.answer != SrvAnswer::records) return true;
  if (q.records.size() == 1 && (q.records[0].host.empty() || q.records[0].host == ".")) {
    return false;
  }
  for (const Target& t : q.records) {
    out.push_back({t.host, t.port, t.priority, t.weight, direct_tls});
  }
  return true;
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

std::vector<SrvRecord> order_srv(const std::vector<SrvRecord>& records, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<SrvRecord> left;
  for (const SrvRecord& r : records) {
    if (r.port != 0) left.push_back(r);
  }
  std::stable_sort(left.begin(), left.end(), [](const SrvRecord& a, const SrvRecord& b) {
    if (a.priority != b.priority) return a.priority < b.priority;
    return a.direct_tls && !b.direct_tls;
  });
  std::vector<SrvRecord> out;
  for (std::size_t i = 0; i < left.size();) {
    std::size_t j = i;
    while (j < left.size() && left[j].priority == left[i].priority &&
           left[j].direct_tls == left[i].direct_tls) {
      ++j;
    }
    std::vector<SrvRecord> group(left.begin() + static_cast<long>(i),
                                 left.begin() + static_cast<long>(j));
    // Weight 0 first (RFC 2782), in the order the answer gave them.
    std::stable_partition(group.begin(), group.end(),
                          [](const SrvRecord& r) { return r.weight == 0; });
    while (!group.empty()) {
      std::uint64_t sum = 0;
      for (const SrvRecord& r : group) sum += static_cast<std::uint64_t>(r.weight);
      const std::uint64_t pick = std::uniform_int_distribution<std::uint64_t>(0, sum)(rng);
      std::uint64_t running = 0;
      std::size_t k = 0;
      for (; k + 1 < group.size(); ++k) {
        running += static_cast<std::uint64_t>(group[k].weight);
        if (running >= pick) break;
      }
      out.push_back(group[k]);
      group.erase(group.begin() + static_cast<long>(k));
    }
    i = j;
  }
  return out;
}

DomainFallback::DomainFallback(std::shared_ptr<Lookup> lookup) : lookup_(std::move(lookup)) {}

DomainFallback::~DomainFallback() { lookup_->abandoned.store(true); }

bool DomainFallback::ready() const { return lookup_->done.load(); }

std::vector<Endpoint> DomainFallback::take(Clock::time_point deadline, bool (*stop)()) {
  while (!lookup_->done.load()) {
    if (Clock::now() >= deadline || stop()) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::lock_guard<std::mutex> lock(lookup_->mutex);
  return lookup_->fallback_endpoints;
}

Resolved resolve_server(const std::string& domain, const std::string& host, int port,
                        bool direct_tls, Clock::time_point deadline, bool (*stop)()) {
  Resolved result;
  auto lookup = std::make_shared<Lookup>();
  const Target own{domain, kDefaultPort, 0, 0, false};
  // The answer's records, when only the first targets were kept: for messages.
  std::size_t records_cut = 0;
  if (!host.empty()) {
    const int default_port = direct_tls ? kDefaultDirectTlsPort : kDefaultPort;
    lookup->targets.push_back({host, port > 0 ? port : default_port, 0, 0, direct_tls});
  } else {
    // Direct TLS and STARTTLS are asked for together: one wait, not two.
    std::vector<Ask> asks(2);
    asks[0].name = "_xmpps-client._tcp." + domain;
    asks[1].name = "_xmpp-client._tcp." + domain;
    if (!query_srv(asks, deadline, stop)) {
      result.error = "interrupted";
      return result;
    }
    std::vector<SrvRecord> records;
    usable(asks[0], true, records);
    const bool starttls_offered = usable(asks[1], false, records);
    const bool any_answer = std::any_of(asks.begin(), asks.end(), [](const Ask& q) {
      return q.answer != SrvAnswer::timed_out;
    });
    if (!any_answer) {
      result.timed_out = true;
      result.error = "no answer from the resolver for " + asks[0].name + " and " + asks[1].name;
      return result;
    }
    const std::vector<SrvRecord> order = order_srv(records, std::random_device{}());
    if (order.empty() && !starttls_offered) {
      // "." for the service itself, and no Direct TLS to go to instead.
      result.error = domain + " says it offers no XMPP service (SRV target \".\")";
      return result;
    }
    if (order.empty()) {
      // No SRV record (or none leads anywhere): the domain itself, on the
      // default port.
      lookup->targets.push_back(own);
    } else {
      bool cut = false;
      lookup->targets = first_targets(order, cut);
      if (cut) records_cut = order.size();
      // The domain's own addresses last, unless a target already is them.
      const bool among =
          std::any_of(lookup->targets.begin(), lookup->targets.end(), [&](const Target& t) {
            return !t.direct_tls && t.port == kDefaultPort &&
                   strcasecmp(t.host.c_str(), domain.c_str()) == 0;
          });
      if (!among) lookup->fallback = own;
    }
  }

  lookup->deadline = deadline;
  // A thread of the call's own, once fewer than kMaxThreads look-ups that
  // earlier calls stopped waiting for are still running.
  while (!take_thread_place()) {
    if (Clock::now() >= deadline || stop()) {
      result.timed_out = Clock::now() >= deadline;
      result.error = result.timed_out
                         ? "the resolver is still busy with " + std::to_string(kMaxThreads) +
                               " earlier calls' look-ups"
                         : "interrupted";
      return result;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::thread worker;
  try {
    worker = std::thread(look_up, lookup);
  } catch (...) {
    g_running.fetch_sub(1);
    throw;
  }
  for (;;) {
    if (lookup->done.load()) {
      worker.join();
      break;
    }
    if (lookup->targets_done.load()) {
      std::lock_guard<std::mutex> lock(lookup->mutex);
      // The domain's own addresses are looked up while the targets are tried;
      // with no target to try, they are waited for.
      if (!lookup->endpoints.empty()) {
        worker.detach();
        break;
      }
    }
    if (Clock::now() >= deadline || stop()) {
      // getaddrinfo cannot be cancelled: let it finish on its own, and no
      // further.
      lookup->abandoned.store(true);
      worker.detach();
      result.timed_out = Clock::now() >= deadline;
      result.error = result.timed_out ? "no answer from the resolver for " +
                                            target_names(lookup->targets, records_cut)
                                      : "interrupted";
      return result;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::lock_guard<std::mutex> lock(lookup->mutex);
  result.endpoints = lookup->endpoints;
  if (result.endpoints.empty() && lookup->done.load()) {
    result.endpoints = lookup->fallback_endpoints;
  } else if (lookup->fallback) {
    result.fallback = std::make_shared<DomainFallback>(lookup);
  }
  if (result.endpoints.empty() && lookup->out_of_time) {
    result.timed_out = true;
    result.error = "no answer from the resolver for " + target_names(lookup->targets, records_cut);
  } else if (result.endpoints.empty()) {
    result.error = "could not resolve " +
                   (lookup->error.empty() ? lookup->targets.front().host : lookup->error);
  }
  return result;
}

}  // namespace VOVAR

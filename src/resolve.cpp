// Finding the account's server within the call's budget. libstrophe looks the
// server up inside xmpp_connect_client with the resolver's own timeouts (10 s
// per name with one dead nameserver), tries only the first address and knows
// no record for Direct TLS. Here c-ares asks, on a channel of the call's own
// that the call drives between its waits: both services' SRV questions
// together, then the addresses of the first kMaxTargets targets, and the
// session is given every address to try. No thread: what is not answered by
// the deadline ends with the channel.
#include <ares.h>
#include <arpa/nameser.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <deque>
#include <optional>
#include <random>
#include <stdexcept>

#include "resolve.h"

namespace VOVAR {

namespace {

constexpr int kDefaultPort = 5222;
// Where Direct TLS is served when no SRV record says otherwise (libstrophe's too).
constexpr int kDefaultDirectTlsPort = 5223;
// The UDP reply size the query advertises (EDNS0): large enough for a few SRV
// records, small enough not to be fragmented, whose pieces could be forged.
constexpr int kEdnsBuffer = 1232;
// How many targets of one SRV answer are kept: the first in the order they are
// tried (RFC 2782's), repeats left out. A hostile answer over TCP holds some
// 3,000 records, each a look-up of its own; a real service lists a few.
constexpr std::size_t kMaxTargets = 32;
// A question is resent after 1, 2, 4 ... seconds (c-ares doubles the wait
// each round of nameservers): a lost datagram costs a retry, not the call.
constexpr int kFirstWaitMs = 1000;
constexpr int kTries = 6;
// Once one SRV question is answered, the other gets its first resend and this
// long for the reply: a resolver that drops one name must not cost the call.
constexpr auto kOtherAnswerWait = std::chrono::milliseconds(500);
// The longest wait between two looks at `stop` (Ctrl-C).
constexpr int kPollMs = 50;

struct Target {
  std::string host;
  int port;
  int priority;
  int weight;
  bool direct_tls = false;
};

unsigned get16(const unsigned char* p) { return (p[0] << 8) | p[1]; }

// The bytes of the question after the header (name, type, class), or 0.
int question_length(const unsigned char* msg, int len) {
  char* name = nullptr;
  long n = 0;
  if (len < HFIXEDSZ || ares_expand_name(msg + HFIXEDSZ, msg, len, &name, &n) != ARES_SUCCESS) {
    return 0;
  }
  ares_free_string(name);
  return HFIXEDSZ + n + QFIXEDSZ <= len ? static_cast<int>(n) + QFIXEDSZ : 0;
}

// What a datagram from a nameserver is to the channel. c-ares drops what is
// not from that server or not for one of its questions (ID, name, type and
// class, RFC 5452), and asks over TCP after a truncated reply; this drops
// what is not a reply, and makes a reply that is bigger than advertised or
// whose SRV records cannot be read a failure of that server (SERVFAIL): the
// channel then asks the next one instead of handing it on. Returns the
// length to hand on, 0 to drop it.
int judge_datagram(unsigned char* msg, int len) {
  if (len < HFIXEDSZ || !(msg[2] & 0x80)) return 0;
  const int rcode = msg[3] & 0x0F;
  if (rcode != ns_r_noerror && rcode != ns_r_nxdomain) return len;
  const int qlen = question_length(msg, len);
  if (qlen == 0 || get16(msg + 4) != 1) return len;  // not ours: c-ares drops it
  if (len > kEdnsBuffer) {
    std::memset(msg + 6, 0, 6);  // no records: the header and the question only
    len = HFIXEDSZ + qlen;
  } else {
    if (msg[2] & 0x02) return len;  // truncated: asked again over TCP
    if (get16(msg + HFIXEDSZ + qlen - 4) != ns_t_srv) return len;
    ares_srv_reply* records = nullptr;
    const int rc = ares_parse_srv_reply(msg, len, &records);
    if (records != nullptr) ares_free_data(records);
    if (rc == ARES_SUCCESS || rc == ARES_ENODATA || rc == ARES_ENOMEM) return len;
  }
  msg[2] &= static_cast<unsigned char>(~0x02);
  msg[3] = static_cast<unsigned char>((msg[3] & 0xF0) | ns_r_servfail);
  return len;
}

// The questions sent over UDP, by socket and ID: an old server's FORMERR to
// EDNS that does not repeat the question (RFC 6891 allows it) is given it
// back, so that c-ares, which drops a reply to no question of its own, asks
// that server again without EDNS.
class SentQuestions {
 public:
  void opened(ares_socket_t fd) { udp_.push_back(fd); }
  void closed(ares_socket_t fd) {
    udp_.erase(std::remove(udp_.begin(), udp_.end(), fd), udp_.end());
    sent_.erase(std::remove_if(sent_.begin(), sent_.end(),
                               [fd](const Sent& q) { return q.fd == fd; }),
                sent_.end());
  }
  void sent(ares_socket_t fd, const iovec* parts, int n) {
    if (n != 1 || std::find(udp_.begin(), udp_.end(), fd) == udp_.end()) return;
    const auto* msg = static_cast<const unsigned char*>(parts[0].iov_base);
    const int qlen = question_length(msg, static_cast<int>(parts[0].iov_len));
    if (qlen == 0) return;
    if (sent_.size() == kKept) sent_.pop_front();
    sent_.push_back({fd, get16(msg), {msg + HFIXEDSZ, msg + HFIXEDSZ + qlen}});
  }
  // The length of `msg` once its question is put back, or `len`.
  int restore(ares_socket_t fd, unsigned char* msg, int len, std::size_t size) const {
    if (len != HFIXEDSZ || (msg[3] & 0x0F) != ns_r_formerr || get16(msg + 4) != 0) return len;
    for (const Sent& q : sent_) {
      if (q.fd != fd || q.id != get16(msg) || HFIXEDSZ + q.question.size() > size) continue;
      std::copy(q.question.begin(), q.question.end(), msg + HFIXEDSZ);
      msg[5] = 1;
      return HFIXEDSZ + static_cast<int>(q.question.size());
    }
    return len;
  }

 private:
  static constexpr std::size_t kKept = 128;  // more than a call asks
  struct Sent {
    ares_socket_t fd;
    unsigned id;
    std::vector<unsigned char> question;
  };
  std::vector<ares_socket_t> udp_;
  std::deque<Sent> sent_;
};

// The channel's sockets, with replies judged. c-ares leaves sockets of the
// caller's making as they are: non-blocking, close-on-exec and, over TCP, no
// Nagle delay are set here.
ares_socket_t open_socket(int family, int type, int protocol, void* self) {
  const int fd = ::socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
  const int one = 1;
  if (fd >= 0 && type == SOCK_STREAM) ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (fd >= 0 && type == SOCK_DGRAM) {
    try {
      static_cast<SentQuestions*>(self)->opened(fd);
    } catch (...) {
      // Out of memory: that server's FORMERR without a question is dropped.
    }
  }
  return fd;
}
int close_socket(ares_socket_t fd, void* self) {
  static_cast<SentQuestions*>(self)->closed(fd);
  return ::close(fd);
}
int connect_socket(ares_socket_t fd, const sockaddr* addr, ares_socklen_t len, void*) {
  return ::connect(fd, addr, len);
}
ares_ssize_t send_socket(ares_socket_t fd, const iovec* parts, int n, void* self) {
  try {
    static_cast<SentQuestions*>(self)->sent(fd, parts, n);
  } catch (...) {
  }
  msghdr m{};
  m.msg_iov = const_cast<iovec*>(parts);
  m.msg_iovlen = static_cast<std::size_t>(n);
  return ::sendmsg(fd, &m, MSG_NOSIGNAL);
}
ares_ssize_t receive_socket(ares_socket_t fd, void* buf, std::size_t size, int flags,
                            sockaddr* from, ares_socklen_t* from_len, void* self) {
  if (from == nullptr) return ::recv(fd, buf, size, flags);  // TCP: a stream
  auto* msg = static_cast<unsigned char*>(buf);
  for (;;) {
    const ares_ssize_t n = ::recvfrom(fd, buf, size, flags, from, from_len);
    if (n <= 0) return n;
    const int len = static_cast<SentQuestions*>(self)->restore(fd, msg, static_cast<int>(n), size);
    const int keep = judge_datagram(msg, len);
    if (keep > 0) return keep;
  }
}
const ares_socket_functions kSockets = {open_socket, close_socket, connect_socket,
                                        receive_socket, send_socket};

// One c-ares channel with the nameservers of resolv.conf, its queries ended
// (their callbacks told ARES_EDESTRUCTION) and its sockets closed with it.
class Channel {
 public:
  Channel() {
    static const int library = ares_library_init(ARES_LIB_INIT_ALL);
    ares_options o{};
    o.flags = ARES_FLAG_EDNS;
    o.ednspsz = kEdnsBuffer;
    o.timeout = kFirstWaitMs;
    o.tries = kTries;
    const int rc = library != ARES_SUCCESS
                       ? library
                       : ares_init_options(&channel_, &o,
                                           ARES_OPT_FLAGS | ARES_OPT_EDNSPSZ |
                                               ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES);
    if (rc != ARES_SUCCESS) {
      channel_ = nullptr;
      error_ = ares_strerror(rc);
      return;
    }
    ares_set_socket_functions(channel_, &kSockets, &sent_);
  }
  ~Channel() {
    if (channel_ != nullptr) ares_destroy(channel_);
  }
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  ares_channel get() const { return channel_; }
  const std::string& error() const { return error_; }

  enum class Wait { done, deadline, stopped };
  // Runs the channel's I/O until `done()`, `until` or `stop`.
  template <typename Done>
  Wait run(Clock::time_point until, bool (*stop)(), Done done) {
    for (;;) {
      if (done()) return Wait::done;
      const auto now = Clock::now();
      if (now >= until) return Wait::deadline;
      if (stop()) return Wait::stopped;
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
      step(static_cast<int>(std::min<long long>(left, kPollMs)));
    }
  }
  // Waits up to `ms` for the sockets or the next resend, and handles what came.
  void step(int ms) {
    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    const int bits = ares_getsock(channel_, socks, ARES_GETSOCK_MAXNUM);
    std::vector<pollfd> fds;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short events = 0;
      if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
      if (events != 0) fds.push_back({socks[i], events, 0});
    }
    timeval most{ms / 1000, (ms % 1000) * 1000}, tv{};
    const timeval* wait = ares_timeout(channel_, &most, &tv);
    const int wait_ms = static_cast<int>(wait->tv_sec * 1000 + (wait->tv_usec + 999) / 1000);
    const int ready = ::poll(fds.data(), fds.size(), wait_ms);
    bool handled = false;
    for (const pollfd& p : fds) {
      if (ready <= 0 || p.revents == 0) continue;
      const bool in = p.revents & (POLLIN | POLLERR | POLLHUP);
      ares_process_fd(channel_, in ? p.fd : ARES_SOCKET_BAD,
                      p.revents & POLLOUT ? p.fd : ARES_SOCKET_BAD);
      handled = true;
    }
    // Resends and given-up questions.
    if (!handled) ares_process_fd(channel_, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
  }

 private:
  SentQuestions sent_;  // before the channel, whose sockets it outlives
  ares_channel channel_ = nullptr;
  std::string error_;
};

enum class SrvAnswer { records, none, timed_out };

// One SRV question and what became of it.
struct SrvAsk {
  std::string name;
  bool direct_tls = false;
  bool settled = false;
  SrvAnswer answer = SrvAnswer::timed_out;
  std::vector<Target> records;
};

// An answer nobody can read, a refusal or every nameserver failing: as if
// there were no record (libstrophe does the same).
void srv_answered(void* arg, int status, int, unsigned char* abuf, int alen) {
  auto& q = *static_cast<SrvAsk*>(arg);
  if (status == ARES_EDESTRUCTION || q.settled) return;
  q.settled = true;
  q.answer = status == ARES_ETIMEOUT ? SrvAnswer::timed_out : SrvAnswer::none;
  ares_srv_reply* list = nullptr;
  if (status != ARES_SUCCESS || ares_parse_srv_reply(abuf, alen, &list) != ARES_SUCCESS) return;
  try {
    for (const ares_srv_reply* r = list; r != nullptr; r = r->next) {
      q.records.push_back({r->host, r->port, r->priority, r->weight, q.direct_tls});
    }
    q.answer = SrvAnswer::records;
  } catch (...) {
    q.records.clear();  // out of memory: no record, and no exception through c-ares
  }
  ares_free_data(list);
}

// One name's addresses, numeric.
struct NameAsk {
  std::string name;
  bool done = false;
  int status = ARES_SUCCESS;
  std::vector<std::string> addresses;
};

void addresses_found(void* arg, int status, int, ares_addrinfo* res) {
  auto& a = *static_cast<NameAsk*>(arg);
  if (status != ARES_EDESTRUCTION) {
    a.done = true;
    a.status = status;
    for (const ares_addrinfo_node* n = res != nullptr ? res->nodes : nullptr; n != nullptr;
         n = n->ai_next) {
      char text[INET6_ADDRSTRLEN] = "";
      if (::getnameinfo(n->ai_addr, n->ai_addrlen, text, sizeof text, nullptr, 0,
                        NI_NUMERICHOST) != 0) {
        continue;
      }
      try {
        a.addresses.emplace_back(text);
      } catch (...) {
        break;
      }
    }
  }
  if (res != nullptr) ares_freeaddrinfo(res);
}

}  // namespace

// The look-ups of one call: the channel and what its callbacks write to, which
// outlive resolve_server() while the domain's own addresses are awaited.
struct Lookup {
  // Declared before the channel: its callbacks may write here until it is gone.
  std::array<SrvAsk, 2> srv;
  std::deque<NameAsk> names;
  std::optional<Target> fallback;
  Channel channel;

  // The look-up of `name`, started unless one of the same name was.
  NameAsk& ask(const std::string& name) {
    for (NameAsk& a : names) {
      if (strcasecmp(a.name.c_str(), name.c_str()) == 0) return a;
    }
    NameAsk& a = names.emplace_back();
    a.name = name;
    ares_addrinfo_hints hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    ares_getaddrinfo(channel.get(), a.name.c_str(), nullptr, &hints, addresses_found, &a);
    return a;
  }
};

namespace {

// Asks both services' SRV questions at once and waits for the answers until
// `deadline`; false when `stop` said so.
bool ask_srv(Lookup& lookup, const std::string& domain, Clock::time_point deadline,
             bool (*stop)()) {
  std::array<SrvAsk, 2>& asks = lookup.srv;
  asks[0].name = "_xmpps-client._tcp." + domain;
  asks[0].direct_tls = true;
  asks[1].name = "_xmpp-client._tcp." + domain;
  const auto started = Clock::now();
  for (SrvAsk& q : asks) ares_query(lookup.channel.get(), q.name.c_str(), ns_c_in, ns_t_srv,
                                    srv_answered, &q);
  auto settled = [&asks](bool all) {
    return all ? asks[0].settled && asks[1].settled : asks[0].settled || asks[1].settled;
  };
  Channel::Wait w = lookup.channel.run(deadline, stop, [&] { return settled(false); });
  auto until = deadline;
  if (w == Channel::Wait::done && !settled(true)) {
    until = std::min(deadline, std::max(Clock::now(), started + std::chrono::milliseconds(
                                                                    kFirstWaitMs)) +
                                   kOtherAnswerWait);
    w = lookup.channel.run(until, stop, [&] { return settled(true); });
  }
  if (w == Channel::Wait::stopped) return false;
  for (SrvAsk& q : asks) {
    if (q.settled) continue;
    q.settled = true;  // an answer that comes later is not used
    q.answer = until < deadline ? SrvAnswer::none : SrvAnswer::timed_out;
  }
  return true;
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
bool usable(const SrvAsk& q, std::vector<SrvRecord>& out) {
  if (q.answer != SrvAnswer::records) return true;
  if (q.records.size() == 1 && (q.records[0].host.empty() || q.records[0].host == ".")) {
    return false;
  }
  for (const Target& t : q.records) {
    out.push_back({t.host, t.port, t.priority, t.weight, q.direct_tls});
  }
  return true;
}

// Where the SRV answers lead: the targets to look up, and the domain itself
// last unless it is among them. False, with `result` saying why, when they
// lead nowhere.
bool srv_targets(Lookup& lookup, const std::string& domain, std::vector<Target>& targets,
                 std::size_t& records_cut, Resolved& result) {
  std::vector<SrvRecord> records;
  usable(lookup.srv[0], records);
  const bool starttls_offered = usable(lookup.srv[1], records);
  if (lookup.srv[0].answer == SrvAnswer::timed_out &&
      lookup.srv[1].answer == SrvAnswer::timed_out) {
    result.timed_out = true;
    result.error = "no answer from the resolver for " + lookup.srv[0].name + " and " +
                   lookup.srv[1].name;
    return false;
  }
  const std::vector<SrvRecord> order = order_srv(records, std::random_device{}());
  const Target own{domain, kDefaultPort, 0, 0, false};
  if (order.empty() && !starttls_offered) {
    // "." for the service itself, and no Direct TLS to go to instead.
    result.error = domain + " says it offers no XMPP service (SRV target \".\")";
    return false;
  }
  if (order.empty()) {
    // No SRV record (or none leads anywhere): the domain itself, on the
    // default port.
    targets.push_back(own);
    return true;
  }
  bool cut = false;
  targets = first_targets(order, cut);
  if (cut) records_cut = order.size();
  const bool among = std::any_of(targets.begin(), targets.end(), [&](const Target& t) {
    return !t.direct_tls && t.port == kDefaultPort &&
           strcasecmp(t.host.c_str(), domain.c_str()) == 0;
  });
  if (!among) lookup.fallback = own;
  return true;
}

// Adds the addresses of `a` for `t` to `found`, each address, port and
// service once.
void add_endpoints(const NameAsk& a, const Target& t, std::vector<Endpoint>& found) {
  for (const std::string& address : a.addresses) {
    const bool seen = std::any_of(found.begin(), found.end(), [&](const Endpoint& e) {
      return e.address == address && e.port == t.port && e.direct_tls == t.direct_tls;
    });
    if (!seen) found.push_back({t.host, address, t.port, t.direct_tls});
  }
}

// What the targets' look-ups gave.
struct TargetAddresses {
  std::vector<Endpoint> endpoints;
  std::string error;  // the first name that failed, and why
  bool out_of_time = false;
  bool stopped = false;
};

// Looks the targets up one after the other, as they are to be tried, until
// `deadline`: a name that is never answered costs its own wait only.
TargetAddresses look_up_targets(Lookup& lookup, const std::vector<Target>& targets,
                                Clock::time_point deadline, bool (*stop)()) {
  TargetAddresses out;
  for (const Target& t : targets) {
    NameAsk& a = lookup.ask(t.host);
    const Channel::Wait w = lookup.channel.run(deadline, stop, [&a] { return a.done; });
    if (w != Channel::Wait::done) {
      out.stopped = w == Channel::Wait::stopped;
      out.out_of_time = !out.stopped;
      return out;
    }
    if (a.status == ARES_SUCCESS) {
      add_endpoints(a, t, out.endpoints);
    } else {
      if (a.status == ARES_ETIMEOUT) out.out_of_time = true;
      if (out.error.empty()) out.error = t.host + ": " + ares_strerror(a.status);
    }
  }
  return out;
}

}  // namespace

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

DomainFallback::~DomainFallback() = default;

bool DomainFallback::ready() const {
  NameAsk& a = lookup_->ask(lookup_->fallback->host);
  if (!a.done) lookup_->channel.step(0);
  return a.done;
}

std::vector<Endpoint> DomainFallback::take(Clock::time_point deadline, bool (*stop)()) {
  NameAsk& a = lookup_->ask(lookup_->fallback->host);
  std::vector<Endpoint> out;
  if (lookup_->channel.run(deadline, stop, [&a] { return a.done; }) == Channel::Wait::done &&
      a.status == ARES_SUCCESS) {
    add_endpoints(a, *lookup_->fallback, out);
  }
  return out;
}

Resolved resolve_server(const std::string& domain, const std::string& host, int port,
                        bool direct_tls, Clock::time_point deadline, bool (*stop)()) {
  Resolved result;
  auto lookup = std::make_shared<Lookup>();
  if (lookup->channel.get() == nullptr) {
    result.error = "the resolver could not start: " + lookup->channel.error();
    return result;
  }
  std::vector<Target> targets;
  // The answer's records, when only the first targets were kept: for messages.
  std::size_t records_cut = 0;
  if (!host.empty()) {
    const int default_port = direct_tls ? kDefaultDirectTlsPort : kDefaultPort;
    targets.push_back({host, port > 0 ? port : default_port, 0, 0, direct_tls});
  } else if (!ask_srv(*lookup, domain, deadline, stop)) {
    result.error = "interrupted";
    return result;
  } else if (!srv_targets(*lookup, domain, targets, records_cut, result)) {
    return result;
  }
  TargetAddresses found = look_up_targets(*lookup, targets, deadline, stop);
  if (!found.stopped && lookup->fallback && Clock::now() < deadline) {
    // Asked now, awaited while the first targets are tried.
    lookup->ask(lookup->fallback->host);
    auto fallback = std::make_shared<DomainFallback>(lookup);
    if (found.endpoints.empty()) {
      // Nothing else to try: the domain's own addresses are waited for.
      found.endpoints = fallback->take(deadline, stop);
    } else {
      result.fallback = std::move(fallback);
    }
  }
  result.endpoints = std::move(found.endpoints);
  if (!result.endpoints.empty()) return result;
  if (found.stopped || stop()) {
    result.error = "interrupted";
  } else if (found.out_of_time || Clock::now() >= deadline) {
    result.timed_out = true;
    result.error = "no answer from the resolver for " + target_names(targets, records_cut);
  } else {
    result.error = "could not resolve " + (found.error.empty() ? targets.front().host : found.error);
  }
  return result;
}

}  // namespace VOVAR

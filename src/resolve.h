// Finding the account's server within the call's budget.
#ifndef PARLEY_RESOLVE_H
#define PARLEY_RESOLVE_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "clock.h"

namespace VOVAR {

// Where the account's server can be reached: addresses to try, in order.
struct Endpoint {
  std::string host;     // the name it came from, for messages
  std::string address;  // numeric
  int port;
  bool direct_tls = false;  // TLS from the first byte (XEP-0368), not STARTTLS
};

struct Lookup;
// The domain's own addresses (STARTTLS, the default port), asked after the
// SRV targets' and awaited while the first targets are tried: the last resort
// once every SRV target failed. Holds the call's resolver channel, whose
// sockets close with it.
class DomainFallback {
 public:
  explicit DomainFallback(std::shared_ptr<Lookup> lookup);
  ~DomainFallback();
  DomainFallback(const DomainFallback&) = delete;
  DomainFallback& operator=(const DomainFallback&) = delete;
  // Whether the look-up has ended; handles what the resolver sent meanwhile.
  bool ready() const;
  // Waits for the look-up until `deadline`; what it found (nothing when it
  // failed or did not end in time).
  std::vector<Endpoint> take(Clock::time_point deadline, bool (*stop)());

 private:
  std::shared_ptr<Lookup> lookup_;
};

struct Resolved {
  std::vector<Endpoint> endpoints;
  bool timed_out = false;
  std::string error;  // empty when endpoints were found
  // Set when the endpoints came from SRV records.
  std::shared_ptr<DomainFallback> fallback;
};
// Bounded by `deadline`; `stop` is asked between waits. With `host` given,
// only it is looked up, on `port` (0: the default), with Direct TLS when
// `direct_tls`; otherwise the first 32 targets of the SRV answers in
// order_srv's order, then the domain itself. Asked on a resolver channel of
// the call's own (c-ares, the nameservers of resolv.conf) and no thread:
// nothing is left running once the call and its fallback are done.
Resolved resolve_server(const std::string& domain, const std::string& host, int port,
                        bool direct_tls, Clock::time_point deadline, bool (*stop)());

// One SRV record, of _xmpps-client when `direct_tls`.
struct SrvRecord {
  std::string host;
  int port, priority, weight;
  bool direct_tls = false;  // from _xmpps-client
};

// The records of both services in the order to try them: by priority, Direct
// TLS first at equal priority, and within each RFC 2782's weighted random
// choice drawn from `seed`. Records on port 0 lead nowhere and are dropped.
std::vector<SrvRecord> order_srv(const std::vector<SrvRecord>& records, std::uint32_t seed);

}  // namespace VOVAR

#endif

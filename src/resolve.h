// Finding the account's server within the call's budget.
#ifndef PARLEY_RESOLVE_H
#define PARLEY_RESOLVE_H

#include <cstddef>
#include <string>
#include <vector>

#include "clock.h"

namespace VOVAR {

// Where the account's server can be reached: addresses to try, in order.
struct Endpoint {
  std::string host;     // the name it came from, for messages
  std::string address;  // numeric
  int port;
};
struct Resolved {
  std::vector<Endpoint> endpoints;
  bool timed_out = false;
  std::string error;  // empty when endpoints were found
};
// Bounded by `deadline`; `stop` is asked between waits.
Resolved resolve_server(const std::string& domain, const std::string& host,
                        int port, Clock::time_point deadline,
                        bool (*stop)());

// The judgement of one reply to our SRV question (id `id`, name `name`
// without the final dot) of `len` bytes, of which `max_len` were allowed; the
// records go to `out` only when the verdict is "records". For the tests:
// "ignore", "records", "none", "failed", "truncated" or "formerr".
struct SrvRecord {
  std::string host;
  int port, priority, weight;
};
const char* judge_srv_reply(const unsigned char* msg, std::size_t len, std::size_t max_len,
                            unsigned id, const std::string& name,
                            std::vector<SrvRecord>& out);

}  // namespace VOVAR

#endif

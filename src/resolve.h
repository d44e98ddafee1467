// Finding the account's server within the call's budget.
#ifndef PARLEY_RESOLVE_H
#define PARLEY_RESOLVE_H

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

}  // namespace VOVAR

#endif

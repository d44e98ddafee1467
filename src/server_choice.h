// The server a call names, where it does not leave it to the JID's domain.
#ifndef PARLEY_SERVER_CHOICE_H
#define PARLEY_SERVER_CHOICE_H

#include <string>

namespace VOVAR {

struct ServerChoice {
  std::string host;        // empty: found from the JID's domain
  int port = 0;            // 0: the default, or the SRV record's
  bool direct_tls = false;  // `host` speaks TLS from the first byte
};

}  // namespace VOVAR

#endif

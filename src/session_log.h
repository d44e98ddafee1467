// A session's log: the masked lines for the caller, and what the raw lines tell.
#ifndef PARLEY_SESSION_LOG_H
#define PARLEY_SESSION_LOG_H

#include <strophe.h>

#include <cstddef>
#include <string>
#include <vector>

#include "runtime.h"

namespace VOVAR {

// What the library told about the connection, for the failure report.
struct Observed {
  bool tcp_up = false;
  bool tls_refused = false;       // "TLS is not supported, but set as mandatory"
  bool tls_failed = false;        // the handshake did not complete
  std::string cert_error;         // OpenSSL's words for a refused certificate
  int connect_errno = 0;
  bool auth_failed = false;
  std::string sasl_mechanism;     // the last <auth> we sent
  std::string sasl_condition, sasl_text;
  bool ended = false;             // DISCONNECT seen
  int disconnect_error = 0;
  bool stream_error = false;
  std::string stream_condition, stream_text;
};

// Reads one raw library line (its area and text) into `o`: what 0.12.2 tells
// nowhere else about why a connection or a login failed.
void observe_line(const char* area, const std::string& msg, Observed& o);

// The native routine's sink: masked lines at or above `threshold` to the
// console. It must outlive the context that logs into it.
class ConsoleLog {
 public:
  ConsoleLog(xmpp_log_level_t threshold, ConsoleWriter write);
  const xmpp_log_t* logger() const { return &logger_; }

 private:
  static void handle(void* self, xmpp_log_level_t level, const char* area,
                     const char* msg);
  xmpp_log_t logger_;
  xmpp_log_level_t threshold_;
  ConsoleWriter write_;
};

// A log sink that keeps the masked lines for the caller, and shows every raw
// line to an observer that picks out why a session failed.
class SessionLog {
 public:
  explicit SessionLog(xmpp_log_level_t threshold);
  // Where the raw lines of the current connection attempt are read into.
  void observe_into(Observed* observed) { observed_ = observed; }
  const xmpp_log_t* logger() const { return &logger_; }
  const std::vector<std::string>& lines() const { return lines_; }
  std::size_t dropped() const { return dropped_; }
  // For a sink that serves many calls: each call keeps its own lines.
  void start_call(xmpp_log_level_t threshold) {
    threshold_ = threshold;
    lines_.clear();
    dropped_ = 0;
  }

 private:
  static void handle(void* self, xmpp_log_level_t level, const char* area,
                     const char* msg);
  void observe(const char* area, const std::string& msg);
  xmpp_log_t logger_;
  xmpp_log_level_t threshold_;
  Observed* observed_ = nullptr;
  std::vector<std::string> lines_;
  std::size_t dropped_ = 0;
};

}  // namespace VOVAR

#endif

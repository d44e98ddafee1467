// A session's log: the masked lines for the caller, and what the raw lines tell.
#ifndef PARLEY_SESSION_LOG_H
#define PARLEY_SESSION_LOG_H

#include <strophe.h>

#include <cstddef>
#include <string>
#include <vector>

#include "callback_errors.h"
#include "runtime.h"
#include "strophe_quirks.h"

namespace VOVAR {

// The native routine's sink: masked lines at or above `threshold` to the
// console. It must outlive the context that logs into it.
class ConsoleLog {
 public:
  ConsoleLog(xmpp_log_level_t threshold, ConsoleWriter write);
  const xmpp_log_t* logger() const { return &logger_; }
  // Where an exception in the sink is kept (null: it is dropped). Clear it
  // before `errors` goes, and only once the connection and the context that
  // log into the sink are released.
  void report_errors_to(CallbackErrors* errors) { errors_ = errors; }

 private:
  static void handle(void* self, xmpp_log_level_t level, const char* area,
                     const char* msg);
  xmpp_log_t logger_;
  xmpp_log_level_t threshold_;
  ConsoleWriter write_;
  CallbackErrors* errors_ = nullptr;
};

// A log sink that keeps the masked lines for the caller, and shows every raw
// line to an observer that picks out why a session failed.
class SessionLog {
 public:
  explicit SessionLog(xmpp_log_level_t threshold);
  // Where the raw lines of the current connection attempt are read into.
  void observe_into(Observed* observed) { observed_ = observed; }
  // As ConsoleLog's.
  void report_errors_to(CallbackErrors* errors) { errors_ = errors; }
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
  xmpp_log_t logger_;
  xmpp_log_level_t threshold_;
  Observed* observed_ = nullptr;
  CallbackErrors* errors_ = nullptr;
  std::vector<std::string> lines_;
  std::size_t dropped_ = 0;
};

}  // namespace VOVAR

#endif

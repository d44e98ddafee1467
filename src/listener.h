// A job that answers while it runs: a session on a thread of its own,
// which answers the job's recipients ("status", "stop") while R computes.
// Nothing here touches R: the thread only uses the core and the library.
#ifndef PARLEY_LISTENER_H
#define PARLEY_LISTENER_H

#include <pthread.h>
#include <strophe.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "clock.h"

namespace VOVAR {

struct ListenerOptions {
  std::string jid, password;
  std::string server_host;  // empty: found from the JID's domain
  int server_port = 0;
  bool server_direct_tls = false;
  std::vector<std::string> to;  // whose words count (resources ignored)
  std::string label;            // what the job is called in the answers
  double login_budget = 10;     // seconds for each login
  xmpp_log_level_t level = XMPP_LEVEL_WARN;
};

// What the thread heard, in message stanzas.
struct ListenerCounts {
  std::size_t words = 0;      // from a recipient, answered
  std::size_t strangers = 0;  // from another address
  std::size_t forwarded = 0;  // copies (carbons, forwards), or naming another sender
  std::size_t refused = 0;    // errors, rooms' messages, headlines
  std::size_t stale = 0;      // stored by the server before we listened
  std::size_t over_cap = 0;   // past the most a job reads
  std::size_t unanswered = 0; // past the most replies a minute
  std::size_t logins = 0;
};

// The thread's state that R's thread reads or writes, under `mutex`.
struct ListenerShared {
  std::mutex mutex;
  std::condition_variable wake;
  std::string progress;    // the latest progress text, from R
  std::string stopped_by;  // who confirmed a stop (its full address)
  bool stopping = false;   // the job ended: no interrupt from now on
  bool done = false;       // the thread is over
  std::vector<std::string> lines;
  ListenerCounts counts;
};

// Starts listening at once; stop() (or the destructor) ends it: available
// presence at the start, unavailable at the end, and a clean close. A
// confirmed stop interrupts `r_thread` with SIGINT, as Ctrl-C would.
class Listener {
 public:
  explicit Listener(ListenerOptions options);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Copies the text (cut and cleaned) into the slot the answers read.
  void set_progress(const std::string& text);
  // Ends the thread and joins it; within about a second. A second call
  // does nothing.
  void stop();
  // Who stopped the job, or "".
  std::string stopped_by();
  // The thread's log lines and counts (complete once stopped).
  std::vector<std::string> lines();
  ListenerCounts counts();

 private:
  void run() noexcept;
  void serve();
  // Waits `d`, or less when stopped; false when stopped.
  bool pause(Clock::duration d);
  void note(const std::string& line);

  const ListenerOptions options_;
  const Clock::time_point started_;
  const pthread_t r_thread_;
  ListenerShared shared_;
  std::atomic<bool> stop_{false};   // end cleanly
  std::atomic<bool> abort_{false};  // end now: the clean end took too long
  bool joined_ = false;
  std::thread thread_;  // last: it uses everything above
};

// "0.4 s", "12 s", "3 min 12 s", "2 h 5 min", "1 d 3 h" (as R's wrappers say it).
std::string human_duration(double seconds);

}  // namespace VOVAR

#endif

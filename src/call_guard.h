// Signals and a watchdog for the length of one call.
#ifndef PARLEY_CALL_GUARD_H
#define PARLEY_CALL_GUARD_H

#include <atomic>
#include <memory>

#include "clock.h"
#include "runtime.h"

namespace VOVAR {

// For the length of one call: SIGPIPE ignored (a write to a closed socket
// must not reach R's handler), Ctrl-C caught into a flag, and a watchdog
// thread that shuts the session's socket down once the hard deadline passes
// or Ctrl-C was pressed, so that a library call blocked on it returns. The
// previous dispositions and signal mask are restored on the way out.
class CallGuard {
 public:
  // `pending` tells of interrupts that reach the host without our signal.
  CallGuard(Clock::time_point hard_deadline, InterruptProbe pending);
  // For a thread of our own, beside a call that may run on R's thread: no
  // signal disposition or mask is touched (they belong to that call), and
  // interrupted() is `stop`; the watchdog shuts the socket down at the hard
  // deadline or once `stop` is set. Its thread must block every signal.
  CallGuard(Clock::time_point hard_deadline, const std::atomic<bool>& stop);
  ~CallGuard();
  CallGuard(const CallGuard&) = delete;
  CallGuard& operator=(const CallGuard&) = delete;

  void set_socket(int fd);
  void clear_socket();
  // The socket is also shut down at `t`, if that comes first: a handshake that
  // blocks inside the library then ends when the attempt's time is up.
  void cut_at(Clock::time_point t);
  void clear_cut();
  int socket() const;
  // Ctrl-C seen by our handler, or pending in the host (asked from this thread).
  bool interrupted();
  // R's own Ctrl-C handling, while R code runs in the middle of the call; a
  // Ctrl-C meanwhile is still seen by interrupted() afterwards, whatever the R
  // code made of it.
  void suspend();
  void resume();
  // An interrupt that reached R code run in the middle of the call.
  void note_interrupt();
  // The guard of the call in progress on this thread, if any.
  static CallGuard* current();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace VOVAR

#endif

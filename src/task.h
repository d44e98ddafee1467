// One piece of a round's work on an open stream: a room to join, the keys to
// fetch, the files to upload, the questions of a probe or an invitation.
// The session runs a round's tasks side by side and knows none of them.
#ifndef PARLEY_TASK_H
#define PARLEY_TASK_H

#include <strophe.h>

#include <string>

#include "callback_errors.h"
#include "clock.h"
#include "report.h"
#include "strophe_quirks.h"

namespace VOVAR {

struct Context;
struct Connection;

enum class TaskState {
  working,  // the round's texts must wait for it
  ready,    // the texts may go; it has more to do
  done,     // nothing more to do this round
  failed,   // the round ends; report() says why
};

// What a task sees of its round at each step.
struct RoundStep {
  Context& context;
  Connection& connection;
  const Observed& observed;  // what the stream showed so far
  Clock::time_point start;     // the call's
  Clock::time_point deadline;  // the round's
  bool texts_settled;          // every text handed over and confirmed
};

// What a task's last words left on the stream.
enum class Leaving {
  quiet,       // nothing
  unanswered,  // stanzas the server does not answer (a room's leave)
  spent,       // nothing more should go: close at once
};

class Task {
 public:
  virtual ~Task() = default;
  // Its library handlers, registered for the round and removed after it:
  // nothing owed to the task may reach it once the round is over.
  virtual void attach(xmpp_conn_t*) {}
  virtual void detach(xmpp_conn_t*) {}
  // Moves on after each step of the stream (while it is logged in).
  virtual TaskState advance(const RoundStep& step) = 0;
  // Whether it has failed by now (also from a handler, between advances).
  virtual bool failed() const { return false; }
  // After the texts of a step were handed over and before they are written:
  // false when they must not be (they are dropped with the stream).
  virtual bool commit() { return true; }
  // At the round's end (not interrupted): its failure where it failed, and
  // its results, into the report.
  virtual void report(Report&) {}
  // At the deadline: what it still waits for, as the report's failure;
  // false when it waits for nothing.
  virtual bool report_timeout(Report&) const { return false; }
  // The round is over (done, or failed by this task): what it sends before
  // the stream closes.
  virtual Leaving end(Context&, Connection&) { return Leaving::quiet; }
};

// A task that asks the server questions of its own: their ids begin with the
// round's prefix, and its reply handlers keep their exceptions for the session.
class AskingTask : public Task {
 public:
  void set_id_prefix(const std::string& prefix, CallbackErrors& errors) {
    prefix_ = prefix;
    errors_ = &errors;
  }

 protected:
  std::string id(const std::string& what) const { return prefix_ + "-" + what; }
  CallbackErrors* errors_ = nullptr;
  std::string prefix_;
};

}  // namespace VOVAR

#endif

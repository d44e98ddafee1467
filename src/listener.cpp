// The listening thread: its own session (its own context and connection),
// which answers a job's recipients while R computes.
#include <signal.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <deque>
#include <memory>
#include <stdexcept>

#include "call_guard.h"
#include "listener.h"
#include "reply.h"
#include "session.h"
#include "session_log.h"
#include "small_helpers.h"
#include "stanza.h"
#include "task.h"

namespace VOVAR {

namespace {

const char kPingNs[] = "urn:xmpp:ping";

// The progress text is a line, not a document.
constexpr std::size_t kMaxProgressBytes = 1024;
// A flood costs bounded time and memory: past this many messages a job reads
// none, and it answers at most this many a minute (the rest go unanswered).
constexpr std::size_t kMaxHandled = 10000;
constexpr std::size_t kMaxRepliesPerMinute = 20;
// Counts the answers that wait between two turns of listen(); a further one is dropped and counted
// as unanswered, not kept for later.
constexpr std::size_t kMaxQueued = 8;
// A stop waits this long for its yes.
constexpr auto kConfirmWait = std::chrono::minutes(2);
// The stream says something each minute; two pings unanswered in a row
// tell a dead one.
constexpr auto kPingEvery = std::chrono::seconds(60);
// On a stream that falls silent after the presence, pings go out at 60 s and 120 s; at 180 s the
// count reaches 3 and listen() disconnects.
constexpr std::size_t kMaxUnanswered = 2;
// A stream lost mid-job is logged into again, this many times at most, this
// long apart.
constexpr std::size_t kMaxLogins = 4;
constexpr auto kRelogin = std::chrono::seconds(5);
// The clean end (unavailable presence, the stream's close) gets this long
// before the socket is shut.
constexpr auto kCleanEnd = std::chrono::milliseconds(800);
constexpr auto kCloseWait = std::chrono::milliseconds(500);

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// The round on the open stream: presence, then the words, until stopped.
class Conversation : public Task {
 public:
  Conversation(const ListenerOptions& options, ListenerShared& shared, Clock::time_point started,
               pthread_t r_thread, const std::atomic<bool>& stop, CallbackErrors& errors)
      : options_(options),
        shared_(shared),
        started_(started),
        r_thread_(r_thread),
        stop_(stop),
        errors_(errors),
        ping_id_(random_name(12) + "-alive") {}

  // Both handlers carry a bare pointer to this object, and serve() keeps the session longer than
  // the round, so detach() has to take off what attach() added.
  void attach(xmpp_conn_t* conn) override {
    xmpp_handler_add(conn, on_message, nullptr, "message", nullptr, this);
    xmpp_id_handler_add(conn, on_pong, ping_id_.c_str(), this);
  }
  void detach(xmpp_conn_t* conn) override {
    xmpp_handler_delete(conn, on_message);
    xmpp_id_handler_delete(conn, on_pong, ping_id_.c_str());
  }
  TaskState advance(const RoundStep& step) override {
    return listen(step.context, step.connection) ? TaskState::done : TaskState::working;
  }
  bool stopped() const { return ended_; }

 private:
  // A status answer carries no text: send() builds it, so it shows the progress at sending time.
  // Building it in hear() would also lock the shared mutex a second time, since handle() already
  // holds it.
  struct Answer {
    std::string to;
    enum Kind { status, plain } kind = plain;
    std::string text;
  };
  static int on_message(xmpp_conn_t*, xmpp_stanza_t* stanza, void* self) {
    auto* c = static_cast<Conversation*>(self);
    return guarded(&c->errors_, 1, [&] {
      c->handle(stanza);
      return 1;
    });
  }
  // The stanza is not looked at: an error reply with this id proves the stream alive just as well
  // as a result does.
  static int on_pong(xmpp_conn_t*, xmpp_stanza_t*, void* self) {
    static_cast<Conversation*>(self)->unanswered_ = 0;
    return 1;  // the same id serves every ping
  }
  // True once stopped.
  bool listen(Context& context, Connection& connection);
  void handle(xmpp_stanza_t* stanza);
  void hear(const Heard& h);
  void answer(const std::string& to, Answer::Kind kind, std::string text = std::string());
  void send(Context& context, Connection& connection, const Answer& a);
  std::string status_text();
  // Bare addresses are compared, so a recipient may write from whichever client is at hand.
  bool counts_as_recipient(const std::string& from) const {
    return std::any_of(options_.to.begin(), options_.to.end(),
                       [&](const std::string& to) { return same_bare(from, to); });
  }

  const ListenerOptions& options_;
  ListenerShared& shared_;
  const Clock::time_point started_;
  const pthread_t r_thread_;
  const std::atomic<bool>& stop_;
  CallbackErrors& errors_;
  const std::string ping_id_;
  bool present_ = false;
  bool ended_ = false;
  std::size_t handled_ = 0;
  // Filled under the shared mutex by answer() and emptied under it by listen().
  std::deque<Answer> queue_;
  // Replies sent in the current minute.
  Clock::time_point minute_;
  std::size_t replies_ = 0;
  // A stop asked for and not yet answered.
  bool confirming_ = false;
  Clock::time_point asked_at_;
  std::string confirmed_by_;  // a yes, to act on in advance()
  Clock::time_point pinged_at_;
  std::size_t unanswered_ = 0;
};

// Holds the shared mutex to its end, so hear() and answer() run under it and must not lock it
// themselves: std::mutex is not recursive.
void Conversation::handle(xmpp_stanza_t* stanza) {
  std::lock_guard<std::mutex> lock(shared_.mutex);
  ListenerCounts& n = shared_.counts;
  // Counted before the message is looked at, so noise and strangers use up the cap too. The
  // 10000th message is still read, the 10001st only adds to over_cap.
  if (++handled_ > kMaxHandled) {
    ++n.over_cap;
    return;
  }
  Heard h;
  switch (read_message(stanza, false, h)) {
    case Verdict::noise: return;
    case Verdict::forwarded: ++n.forwarded; return;
    case Verdict::refused: ++n.refused; return;
    case Verdict::message: break;
  }
  if (!counts_as_recipient(h.from)) {
    ++n.strangers;
    return;
  }
  // Stored while nobody listened: a yes from an hour ago stops nothing.
  if (!h.stamp.empty()) {
    ++n.stale;
    return;
  }
  ++n.words;
  hear(h);
}

// Turns one message into at most one queued answer. Nothing is sent from here; listen() does that
// on its next turn, once handle() has let go of the mutex.
void Conversation::hear(const Heard& h) {
  if (h.encrypted) {
    return answer(h.from, Answer::plain,
                  "I cannot read encrypted messages: please write without encryption.");
  }
  const std::string word = lower(trimmed(h.text));
  const auto now = Clock::now();
  // Must come before the words are compared: with a stop at 12:00:00, a yes at 12:02:01 finds the
  // question expired and is told to say stop first.
  if (confirming_ && now - asked_at_ > kConfirmWait) confirming_ = false;
  if (word == "status" || word == "?") return answer(h.from, Answer::status);
  // A repeated stop asks again and starts the two minutes afresh. There is one question for the
  // whole job, so the yes may come from another recipient than the stop.
  if (word == "stop") {
    confirming_ = true;
    asked_at_ = now;
    return answer(h.from, Answer::plain, "Stop " + options_.label + "? yes / no");
  }
  if ((word == "yes" || word == "no") && !confirming_) {
    return answer(h.from, Answer::plain, "Nothing to confirm: say stop first.");
  }
  if (word == "yes") {
    confirming_ = false;
    // Only noted here: listen() first sends the queued answers, this one among them, and then
    // interrupts R.
    confirmed_by_ = h.from;
    return answer(h.from, Answer::plain, "Stopping " + options_.label + ".");
  }
  if (word == "no") {
    confirming_ = false;
    return answer(h.from, Answer::plain, options_.label + " goes on.");
  }
  answer(h.from, Answer::plain,
         "I answer: status (or ?) for how " + options_.label +
             " is doing, stop to interrupt it.");
}

// The caller holds the shared mutex, which guards both the queue and the count.
void Conversation::answer(const std::string& to, Answer::Kind kind, std::string text) {
  if (queue_.size() >= kMaxQueued) {
    ++shared_.counts.unanswered;
    return;
  }
  queue_.push_back(Answer{to, kind, std::move(text)});
}

// Takes the shared mutex itself, so it must not be called with the mutex held. The progress is
// copied out, and the text is put together after the lock is gone.
std::string Conversation::status_text() {
  std::string progress;
  {
    std::lock_guard<std::mutex> lock(shared_.mutex);
    progress = shared_.progress;
  }
  std::string s = options_.label + ": running for " + human_duration(seconds_since(started_));
  if (!progress.empty()) s += "\n" + progress;
  return s;
}

void Conversation::send(Context& context, Connection& connection, const Answer& a) {
  const auto now = Clock::now();
  // A fixed window, opened by the first reply that comes a minute or more after the last opening.
  // If 20 replies go out in its first 10 seconds, one due at 30 seconds is dropped, and one due at
  // 60 seconds opens a new window.
  if (now - minute_ >= std::chrono::minutes(1)) {
    minute_ = now;
    replies_ = 0;
  }
  if (replies_ >= kMaxRepliesPerMinute) {
    std::lock_guard<std::mutex> lock(shared_.mutex);
    ++shared_.counts.unanswered;
    return;
  }
  ++replies_;
  OwnedStanza m = make_message(context.ctx, "chat", a.to, nullptr);
  set_body(m.get(), a.kind == Answer::status ? status_text() : a.text);
  xmpp_send(connection.conn, m.get());
}

// One turn of the round. The order matters: presence before the first answer, waiting answers
// before the interrupt and before the goodbye, and the ping last, so that a stopped round sends
// none.
bool Conversation::listen(Context& context, Connection& connection) {
  xmpp_conn_t* conn = connection.conn;
  const auto now = Clock::now();
  if (!present_) {
    // Priority 0: the server routes messages for the bare address here.
    OwnedStanza presence = make_presence(context.ctx, "");
    add_text(add_child(presence.get(), "priority"), "0");
    xmpp_send(conn, presence.get());
    present_ = true;
    pinged_at_ = now;
  }
  std::deque<Answer> due;
  {
    std::lock_guard<std::mutex> lock(shared_.mutex);
    // Only the swap is done under the lock, because send() takes the same mutex for a status text
    // or a dropped reply.
    due.swap(queue_);
  }
  for (const Answer& a : due) send(context, connection, a);
  if (!confirmed_by_.empty()) {
    std::lock_guard<std::mutex> lock(shared_.mutex);
    // Under the lock: once the job has ended, no interrupt reaches what runs next.
    if (!shared_.stopping && shared_.stopped_by.empty()) {
      // Set once and never cleared, so a second yes, even after a new login, sends no second
      // SIGINT. The signal goes to R's thread by name, as this thread has its signals blocked.
      shared_.stopped_by = confirmed_by_;
      pthread_kill(r_thread_, SIGINT);
    }
    confirmed_by_.clear();
  }
  if (stop_.load()) {
    xmpp_send(conn, make_presence(context.ctx, "", "unavailable").get());
    // Tells serve() that this end was asked for: it then closes the stream and does not log in
    // again.
    ended_ = true;
    return true;
  }
  if (now - pinged_at_ >= kPingEvery) {
    // Counted before the ping is sent, and set back to zero by on_pong(). After the disconnect
    // ended_ is still false, so serve() takes the stream for lost and may log in again.
    if (++unanswered_ > kMaxUnanswered) {
      xmpp_disconnect(conn);
      return false;
    }
    OwnedStanza iq = make_iq(context.ctx, "get", ping_id_);
    add_child(iq.get(), "ping", kPingNs);
    xmpp_send(conn, iq.get());
    pinged_at_ = now;
  }
  return false;
}

// Runs `f` with every signal blocked on this thread: a thread it starts
// takes none (they stay with R's thread).
template <typename F>
void with_signals_blocked(F&& f) {
  sigset_t all, old;
  sigfillset(&all);
  // A new thread inherits the signal mask of the thread that creates it, so the mask has to be in
  // place before f() runs.
  pthread_sigmask(SIG_SETMASK, &all, &old);
  try {
    f();
  } catch (...) {
    // Without this, a thread that failed to start would leave R's thread deaf to Ctrl-C.
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    throw;
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

}  // namespace

// Gives tenths of a second below 10 s, and above that the largest unit with at most the one after
// it: 3725 s splits into 0 d, 1 h, 2 min, 5 s and reads "1 h 2 min".
std::string human_duration(double seconds) {
  char buf[64];
  // Written as a negation so that NaN, which fails every comparison, becomes 0 as well.
  if (!(seconds >= 0)) seconds = 0;
  if (seconds < 10) {
    std::snprintf(buf, sizeof buf, "%.1f s", std::round(seconds * 10) / 10);
    return buf;
  }
  // Rounded before the split, so 59.6 s becomes 60 and reads "1 min", not "60 s".
  long long s = std::llround(seconds);
  const long long units[] = {86400, 3600, 60, 1};
  const char* names[] = {"d", "h", "min", "s"};
  long long parts[4];
  for (int i = 0; i < 4; ++i) {
    parts[i] = s / units[i];
    s %= units[i];
  }
  int first = 0;
  while (first < 3 && parts[first] == 0) ++first;
  std::string out = std::to_string(parts[first]) + " " + names[first];
  // Only the neighbouring unit is looked at: 3605 s reads "1 h", its 5 s left out. The first test
  // also keeps the index inside the array when seconds lead.
  if (first < 3 && parts[first + 1] > 0) {
    out += " " + std::to_string(parts[first + 1]) + " " + names[first + 1];
  }
  return out;
}

// Must run on R's thread, since pthread_self() here decides where the SIGINT of a confirmed stop
// goes. The thread starts in the body, after the members it uses are set up.
Listener::Listener(ListenerOptions options)
    : options_(std::move(options)), started_(Clock::now()), r_thread_(pthread_self()) {
  with_signals_blocked([this] { thread_ = std::thread([this] { run(); }); });
}

// Destroying a std::thread that was not joined would end the process.
Listener::~Listener() { stop(); }

// Cleaning comes before the lock, and the old text is freed after it, so the listening thread
// waits no longer than a swap takes.
void Listener::set_progress(const std::string& text) {
  std::string clean = clean_text(text, kMaxProgressBytes);
  std::lock_guard<std::mutex> lock(shared_.mutex);
  shared_.progress.swap(clean);
}

// Asks for a clean end first, waits up to 800 ms for run() to report done, and only then raises
// abort_, which cuts the conversation or the close short. A second call, such as the destructor's,
// does nothing.
void Listener::stop() {
  if (joined_) return;
  {
    std::lock_guard<std::mutex> lock(shared_.mutex);
    shared_.stopping = true;
    // Set under the mutex so that pause() cannot miss it between testing the flag and falling
    // asleep.
    stop_.store(true);
  }
  shared_.wake.notify_all();
  {
    std::unique_lock<std::mutex> lock(shared_.mutex);
    if (!shared_.wake.wait_for(lock, kCleanEnd, [this] { return shared_.done; })) {
      abort_.store(true);
    }
  }
  thread_.join();
  joined_ = true;
}

std::string Listener::stopped_by() {
  std::lock_guard<std::mutex> lock(shared_.mutex);
  return shared_.stopped_by;
}

std::vector<std::string> Listener::lines() {
  std::lock_guard<std::mutex> lock(shared_.mutex);
  return shared_.lines;
}

ListenerCounts Listener::counts() {
  std::lock_guard<std::mutex> lock(shared_.mutex);
  return shared_.counts;
}

void Listener::note(const std::string& line) {
  std::lock_guard<std::mutex> lock(shared_.mutex);
  // The limit of 200 is shared with the session logs that serve() appends: the earliest lines
  // stay, later ones are dropped.
  if (shared_.lines.size() < 200) shared_.lines.push_back("listening: " + line);
}

// True when the whole time went by, false when a stop cut it short.
bool Listener::pause(Clock::duration d) {
  std::unique_lock<std::mutex> lock(shared_.mutex);
  return !shared_.wake.wait_for(lock, d, [this] { return stop_.load(); });
}

// An exception that left the thread would end the process, so each kind stops here. Whichever way
// serve() ended, done is set, which is what stop() waits for.
void Listener::run() noexcept {
  try {
    serve();
  } catch (const Interrupted&) {
    // Stopped while logging in, or its clean end took too long.
  } catch (const std::exception& e) {
    note(std::string("ended: ") + e.what());
  } catch (...) {
    note("ended");
  }
  {
    std::lock_guard<std::mutex> lock(shared_.mutex);
    shared_.done = true;
  }
  shared_.wake.notify_all();
}

void Listener::serve() {
  const auto login = seconds(options_.login_budget);
  // Kept for the length of a job; the turns' deadlines are only for the library.
  const auto far = std::chrono::hours(24 * 365);
  // The first login counts too: four attempts in all, with at most three pauses between them,
  // whether a login failed or a stream was lost.
  for (std::size_t attempt = 0; attempt < kMaxLogins && !stop_.load(); ++attempt) {
    if (attempt > 0 && !pause(kRelogin)) break;
    // Declared before the session, which holds a pointer to it.
    SessionLog log(options_.level);
    Report report;
    auto session = std::make_unique<Session>(
        Policy::confirm, options_.jid, options_.password, options_.server_host,
        options_.server_port, log.logger(), &log, 0, options_.server_direct_tls);
    bool opened = false;
    {
      const auto start = Clock::now();
      // Watches stop_, so a stop breaks off a login at once: there is no conversation yet to end
      // politely.
      CallGuard guard(start + login, stop_);
      Turn turn{start, start + login, start + login, guard, report};
      opened = session->open(turn);
    }
    bool ended = false;
    if (opened) {
      {
        std::lock_guard<std::mutex> lock(shared_.mutex);
        ++shared_.counts.logins;
      }
      Conversation round(options_, shared_, started_, r_thread_, stop_,
                         session->callback_errors());
      const auto start = Clock::now();
      {
        // Watches abort_ instead of stop_: the round has to see the stop itself to send its
        // unavailable presence, and is cut off only when that takes too long.
        CallGuard guard(start + far, abort_);
        Turn turn{start, start + far, start + far, guard, report};
        session->converse(turn, round);
      }
      ended = round.stopped();
      if (ended) {
        const auto until = Clock::now() + kCloseWait;
        CallGuard guard(until + kCloseWait, abort_);
        Turn turn{Clock::now(), until, until + kCloseWait, guard, report};
        session->close(turn, until);
      } else if (!stop_.load()) {
        note("the stream ended" + (report.what.empty() ? std::string() : ": " + report.what));
      }
    } else if (!stop_.load()) {
      note("could not log in" + (report.what.empty() ? std::string() : ": " + report.what));
      // The same account and certificate would fail again.
      if (report.failure == Failure::auth || report.failure == Failure::tls) ended = true;
    }
    // The session goes before the log is read, so that lines written while it is torn down are
    // kept as well.
    session.reset();
    {
      std::lock_guard<std::mutex> lock(shared_.mutex);
      for (const std::string& line : log.lines()) {
        if (shared_.lines.size() < 200) shared_.lines.push_back(line);
      }
    }
    if (ended) break;
  }
}

}  // namespace VOVAR

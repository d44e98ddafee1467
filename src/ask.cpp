// A round that hears the account's messages: the offline store, then the
// answer to a question.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "ask.h"
#include "call_guard.h"
#include "omemo.h"
#include "omemo_xml.h"
#include "session.h"
#include "small_helpers.h"
#include "text_check.h"

namespace VOVAR {

namespace {

// Runs one listening round from two sides that share step_ and the Hearing: stanza handlers sort
// what arrives and move the step on, while advance() sends what the current step calls for. The
// reply to the first ping divides the round, since messages before it count as stored and only
// later ones can answer the question. Replies owed to unusable answers are noted by the handlers
// and sent by a later advance(). run_listen() sets up the deadline, the optional decryption and
// the session, then hands the round over.
const char kPingNs[] = "urn:xmpp:ping";
const char kDiscoInfoNs[] = "http://jabber.org/protocol/disco#info";
const char kOfflineNode[] = "http://jabber.org/protocol/offline";

// A stream kept for an hour says something each minute; one that answers
// two pings in a row with silence is taken for dead.
constexpr auto kPingEvery = std::chrono::seconds(60);
// With pings at 60 and 120 seconds unanswered, the third one due at 180 seconds is not sent and
// the stream is dropped instead. Only replies reset the count; incoming messages do not.
constexpr std::size_t kMaxUnanswered = 2;
// A flood costs bounded time: past this many messages a call reads none.
constexpr std::size_t kMaxHandled = 10000;
// And it answers at most this many wrong answers.
constexpr std::size_t kMaxHints = 5;
// The log names this many unreadable answers; the count has them all.
constexpr std::size_t kMaxUnread = 5;

// "word: words" as the word alone.
std::string word_of(const std::string& error) { return error.substr(0, error.find(':')); }

// The count in XEP-0013's disco#info form, or -1.
long offline_count(xmpp_stanza_t* result) {
  // A missing query or form leaves a null pointer that skips the loop, so an incomplete result
  // ends as -1.
  xmpp_stanza_t* query = xmpp_stanza_get_child_by_name_and_ns(result, "query", kDiscoInfoNs);
  xmpp_stanza_t* x = query ? xmpp_stanza_get_child_by_name_and_ns(query, "x", "jabber:x:data")
                           : nullptr;
  for (xmpp_stanza_t* f = x ? xmpp_stanza_get_children(x) : nullptr; f;
       f = xmpp_stanza_get_next(f)) {
    if (!is(xmpp_stanza_get_name(f), "field") ||
        !is(xmpp_stanza_get_attribute(f, "var"), "number_of_messages")) {
      continue;
    }
    const std::string value = trimmed(element_text(xmpp_stanza_get_child_by_name(f, "value")));
    // Nine digits at most, so 999999999 is the largest value and fits a 32-bit long. Signs and
    // letters were ruled out too, so strtol() needs no error check.
    if (value.empty() || value.size() > 9 ||
        value.find_first_not_of("0123456789") != std::string::npos) {
      return -1;
    }
    return std::strtol(value.c_str(), nullptr, 10);
  }
  return -1;
}

}  // namespace

// The options are copied, but heard is held by reference and must outlive the round. Cutting `to`
// to its bare address here serves both the sending and the comparison of senders.
Listen::Listen(const Listening& options, Hearing& heard) : options_(options), heard_(heard) {
  options_.to = jid_bare(options_.to);
}

void Listen::attach(xmpp_conn_t* conn) {
  xmpp_handler_add(conn, on_message, nullptr, "message", nullptr, this);
}

// The handlers carry this object as a raw pointer, so none may stay registered once it is gone.
void Listen::detach(xmpp_conn_t* conn) {
  if (sealer_) sealer_->detach(conn);
  xmpp_handler_delete(conn, on_message);
  // The replies still owed find no handler.
  xmpp_id_handler_delete(conn, on_reply, id("drained").c_str());
  xmpp_id_handler_delete(conn, on_reply, id("offline").c_str());
  // The ping names are rebuilt from the counter: after three pings, alive-1 to alive-3 are
  // removed, answered or not.
  for (std::size_t i = 1; i <= pings_; ++i) {
    xmpp_id_handler_delete(conn, on_reply, id("alive-" + std::to_string(i)).c_str());
  }
}

int Listen::on_message(xmpp_conn_t*, xmpp_stanza_t* stanza, void* self) {
  auto* l = static_cast<Listen*>(self);
  return guarded(l->errors_, 1, [&] {
    l->handle_message(stanza);
    return 1;  // keep listening
  });
}

// Returning 0 makes libstrophe drop the handler, which also happens when the body throws;
// on_message() returns 1 in both cases and stays.
int Listen::on_reply(xmpp_conn_t*, xmpp_stanza_t* stanza, void* self) {
  auto* l = static_cast<Listen*>(self);
  return guarded(l->errors_, 0, [&] {
    l->handle_reply(stanza);
    return 0;  // one reply per question
  });
}

void Listen::handle_reply(xmpp_stanza_t* stanza) {
  const char* id = xmpp_stanza_get_id(stanza);
  if (!id) return;
  // The reply's type is not looked at: an error to the ping also shows that the server has got
  // past the presence.
  if (id == this->id("drained")) {
    // Here, not in advance(): a live message may follow in the same read.
    if (step_ == kDraining) step_ = kDrained;
  } else if (id == this->id("offline")) {
    // An error leaves stored_count at -1. The step skips kEnding, as a count has no presence to
    // withdraw.
    if (!is(xmpp_stanza_get_type(stanza), "error")) heard_.stored_count = offline_count(stanza);
    step_ = kFinished;
  } else if (pings_unanswered_ > 0) {
    pings_unanswered_ = 0;  // any answer tells a live stream
  }
}

void Listen::handle_message(xmpp_stanza_t* stanza) {
  // Messages of every kind use up the cap, noise included. The 10001st is the first to go unread,
  // even if it is the answer, and the round then goes on waiting.
  if (++handled_ > kMaxHandled) {
    ++heard_.over_cap;
    return;
  }
  // Our question, bounced.
  const char* id = xmpp_stanza_get_id(stanza);
  // Only an error with the question's id ends the wait; other errors go on to read_message(). The
  // condition is never left empty, so it always tells the caller that the question bounced.
  if (is(xmpp_stanza_get_type(stanza), "error") && id && id == this->id("question")) {
    const StanzaError e = stanza_error(stanza);
    heard_.condition = e.condition.empty() ? "undefined-condition" : e.condition;
    heard_.text = clean_text(e.text, 1024);
    if (step_ == kWaiting) step_ = kEnding;
    return;
  }
  Heard h;
  const bool asking = options_.mode == Listening::ask;
  switch (read_message(stanza, !asking, h)) {
    case Verdict::noise: ++heard_.noise; return;
    case Verdict::forwarded: ++heard_.forwarded; return;
    case Verdict::refused: ++heard_.refused; return;
    case Verdict::message: break;
  }
  // kStart belongs here because a message may come in before the first advance() has run.
  if (step_ == kDraining || step_ == kStart) {
    ++heard_.stored;
    if (asking) return;  // old: never an answer to this question
    // A message that cannot be decrypted is still kept, with its problem filled in.
    if (h.encrypted) open(stanza, h);
    heard_.inbox.push_back(std::move(h));
    // Adding first and trimming after keeps the newest: with keep at 20, the 21st message pushes
    // out the first, and with keep at 0 nothing stays.
    if (heard_.inbox.size() > options_.keep) heard_.inbox.pop_front();
    return;
  }
  // Once the store is drained, an inbox round neither keeps nor counts live messages.
  if (!asking) return;
  if (!same_bare(h.from, options_.to)) {
    ++heard_.strangers;
    return;
  }
  // Between the store's end and the question, or late from a store.
  if (step_ != kWaiting || !h.stamp.empty()) {
    ++heard_.stale;
    return;
  }
  // With an opener, a failed decryption is logged and the wait goes on with no reply sent. Without
  // one, the message falls through to take_answer(), which owes the sender a hint.
  if (h.encrypted && open_) {
    open(stanza, h);
    if (!h.opened) {
      ++heard_.encrypted;
      if (heard_.unread.size() < kMaxUnread) heard_.unread.push_back(h.problem);
      return;
    }
  }
  take_answer(h);
}

// Leaves either opened set, with the cleaned text, or a problem; callers test opened to tell
// which.
void Listen::open(xmpp_stanza_t* stanza, Heard& h) {
  if (!open_) {
    h.problem = "encryption_off";
    return;
  }
  const OpenedMessage o = open_(stanza);
  if (o.ok) {
    h.text = clean_text(o.plaintext, kMaxReplyBytes);
    h.opened = true;
    return;
  }
  // An error without a colon is kept whole, since find() then returns npos.
  h.problem = word_of(o.error);
  if (options_.mode == Listening::ask) {
    // The whole of it, for the log.
    h.problem = h.from + " (device " + std::to_string(o.device) + "): " + o.error;
  }
}

// When sealed, the plain body holds only the fallback words, and the real text goes to seal()
// alone. If the keys cannot be saved, nothing is sent: a restart from older key state could use
// the same message keys again.
bool Listen::send_text(Context& context, Connection& connection, const std::string& text,
                       const char* id) {
  if (!sealer_) {
    OwnedStanza m = make_message(context.ctx, "chat", options_.to, id);
    set_body(m.get(), text);
    xmpp_send(connection.conn, m.get());
    return true;
  }
  OwnedStanza m = make_message(context.ctx, "chat", options_.to, id);
  set_body(m.get(), kOmemoFallback);
  sealer_->seal(context.ctx, m.get(), options_.to, text);
  // What a sealed message used of the keys is on disk before it goes.
  if (!sealer_->save_if_changed()) return false;
  xmpp_send(connection.conn, m.get());
  return true;
}

// Ends the round only for a usable answer; in the other cases step_ stays at kWaiting, so the
// sender can try again.
void Listen::take_answer(const Heard& h) {
  if (h.encrypted && !h.opened) {
    ++heard_.encrypted;
    // A flag, not a count: several encrypted answers still bring a single reply.
    encrypted_hint_owed_ = true;
    return;
  }
  const std::string text = trimmed(h.text);
  // Blank text is passed over without a counter or a hint.
  if (text.empty()) return;
  if (!options_.choices.empty()) {
    const int choice = match_choice(text, options_.choices);
    if (choice < 0) {
      ++heard_.no_choice;
      ++hints_owed_;
      return;
    }
    heard_.choice = choice;
  }
  heard_.answered = true;
  heard_.answer = text;
  // Hints still owed are dropped, because kEnding sends none.
  step_ = kEnding;
}

// The null id keeps a bounced hint from being taken for the bounced question.
void Listen::say(Context& context, Connection& connection, const std::string& text) {
  send_text(context, connection, text, nullptr);
}

bool Listen::advance(Context& context, Connection& connection) {
  xmpp_conn_t* conn = connection.conn;
  switch (step_) {
    case kStart: {
      if (options_.mode == Listening::count) {
        OwnedStanza iq = make_iq(context.ctx, "get", id("offline"));
        xmpp_stanza_t* query = add_child(iq.get(), "query", kDiscoInfoNs);
        set_attribute(query, "node", kOfflineNode);
        xmpp_id_handler_add(conn, on_reply, id("offline").c_str(), this);
        xmpp_send(conn, iq.get());
        // A count shares kDraining but never reaches kDrained: handle_reply() takes it straight to
        // kFinished.
        step_ = kDraining;
        return false;
      }
      OwnedStanza presence = make_presence(context.ctx, "");
      add_text(add_child(presence.get(), "priority"), "0");
      xmpp_send(conn, presence.get());
      OwnedStanza iq = make_iq(context.ctx, "get", id("drained"));
      add_child(iq.get(), "ping", kPingNs);
      xmpp_id_handler_add(conn, on_reply, id("drained").c_str(), this);
      xmpp_send(conn, iq.get());
      step_ = kDraining;
      return false;
    }
    // Only handle_reply() leads out of this step.
    case kDraining:
      return false;
    case kDrained: {
      // The nested call runs kEnding at once, so an inbox round ends in the same pass.
      if (options_.mode != Listening::ask) {
        step_ = kEnding;
        return advance(context, connection);
      }
      // The question waits for the devices it is sealed for.
      if (sealer_ && sealer_->state() != Encryption::kReady) return false;
      if (!send_text(context, connection, options_.question, id("question").c_str())) {
        return false;  // failed(): the keys could not be saved
      }
      // Both clocks start as the question goes out. With a wait of 300 seconds, pings fall due at
      // 60, 120, 180 and 240, and at 300 the wait ends before another is sent.
      asked_at_ = pinged_at_ = Clock::now();
      step_ = kWaiting;
      return false;
    }
    case kWaiting: {
      const auto now = Clock::now();
      // The limit holds for the whole round: seven wrong answers at once bring five hints, and the
      // two left over are forgotten below.
      for (; hints_owed_ > 0 && hints_sent_ < kMaxHints; --hints_owed_, ++hints_sent_) {
        say(context, connection, options_.hint);
      }
      hints_owed_ = 0;
      if (encrypted_hint_owed_ && !encrypted_hint_sent_) {
        say(context, connection,
            "I cannot read encrypted answers yet: please answer without encryption.");
        encrypted_hint_sent_ = true;
      }
      if (now - asked_at_ >= options_.wait) {
        heard_.waited_out = true;
        step_ = kEnding;
        return advance(context, connection);
      }
      if (now - pinged_at_ >= kPingEvery) {
        // The step is left alone after the disconnect, and false says that the round did not
        // finish by itself.
        if (++pings_unanswered_ > kMaxUnanswered) {
          xmpp_disconnect(conn);
          return false;
        }
        const std::string ping = id("alive-" + std::to_string(++pings_));
        OwnedStanza iq = make_iq(context.ctx, "get", ping);
        add_child(iq.get(), "ping", kPingNs);
        xmpp_id_handler_add(conn, on_reply, ping.c_str(), this);
        xmpp_send(conn, iq.get());
        // Counting from now rather than from the missed due time keeps a late pass from sending
        // several pings in a row.
        pinged_at_ = now;
      }
      return false;
    }
    case kEnding:
      if (options_.mode != Listening::count) {
        xmpp_send(conn, make_presence(context.ctx, "", "unavailable").get());
      }
      step_ = kFinished;
      [[fallthrough]];
    case kFinished:
      return true;
  }
  return false;
}

// The sealer goes first, so that it can become ready in the same pass that sends the question.
// Once the stream has ended, the round sends nothing more. failed() is asked after the step
// because a failed save only makes the inner advance() return false.
TaskState Listen::advance(const RoundStep& step) {
  if (sealer_ && sealer_->advance(step) == TaskState::failed) return TaskState::failed;
  if (step.observed.ended) return TaskState::working;
  const bool over = advance(step.context, step.connection);
  if (failed()) return TaskState::failed;
  return over ? TaskState::done : TaskState::working;
}

bool Listen::failed() const { return sealer_ && sealer_->failed(); }

void Listen::report(Report& report) {
  if (sealer_) sealer_->report(report);
}

// The sealer may name a more exact cause; otherwise the round's own step supplies the words.
bool Listen::report_timeout(Report& report) const {
  if (sealer_ && sealer_->report_timeout(report)) return true;
  fail(report, Failure::timeout, Detail::listen_waiting,
       "no answer came in time: the round waited for " + waiting_for());
  return true;
}

std::string Listen::waiting_for() const {
  switch (step_) {
    case kStart: return "the session to start";
    case kDraining:
      return options_.mode == Listening::count ? "the count of stored messages"
                                               : "the stored messages";
    case kDrained:
    case kWaiting: return "an answer";
    case kEnding:
    case kFinished: break;
  }
  return "";
}

void run_listen(SessionLog& log, double budget, const ServerChoice& server, const std::string& jid,
                const std::string& password, const Listening& listening, Hearing& heard,
                Report& report, const Runtime& runtime) {
  check_password(password);
  report.domain = domain_of(jid);
  if (budget <= 0) return no_time(report);
  const auto start = Clock::now();
  const auto login = seconds(budget);
  // The login's share covers the store's flush too; the wait starts with the question.
  const auto deadline =
      start + login + (listening.mode == Listening::ask ? login + listening.wait : Clock::duration{});
  CallGuard guard(deadline, runtime.interrupt_pending);
  Turn turn{start, deadline, deadline, guard, report};
  // Before the session: its connection goes first.
  Listen listen(listening, heard);
  // Before the session too, as the listener that uses it.
  std::unique_ptr<Encryption> sealer;
  // Declared last, the session is destroyed first, while the listener and sealer that its handlers
  // point to still exist.
  Session session(Policy::confirm, jid, password, server.host, server.port, log.logger(), &log,
                  0, server.direct_tls);
  if (!listening.omemo_dir.empty() && listening.mode == Listening::ask) {
    try {
      // The sealer needs the session's error store, so it can only be made after the session. It
      // gets the login's time limit, not the whole deadline.
      sealer = std::make_unique<Encryption>(session.callback_errors(), listening.omemo_dir, jid,
                                            std::vector<std::string>{listening.to},
                                            random_name(12), start + login);
    } catch (const std::runtime_error& e) {
      return fail(report, Failure::encryption, Detail::key_store, e.what());
    }
    Encryption* e = sealer.get();
    listen.encrypt_with(e, [e](xmpp_stanza_t* m) { return e->open(m); });
  } else if (!listening.omemo_dir.empty() && listening.mode == Listening::inbox) {
    // Nothing is sent: the store is had for each message alone.
    const std::string dir = listening.omemo_dir;
    const auto until = start + login;
    // The captures are copies, so the opener depends on no local of this function. With a null
    // sealer, send_text() would send in the clear, but an inbox round has no text to send.
    listen.encrypt_with(nullptr, [dir, jid, until](xmpp_stanza_t* m) {
      return open_message(dir, jid, m, until);
    });
  }
  if (session.open(turn)) {
    session.end_with_next_round();
    session.ask(turn, listen);
    session.close(turn, deadline);
  }
}

}  // namespace VOVAR

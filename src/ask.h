// Hearing the account's messages: parley_ask() (a question, then its answer)
// and parley_inbox() (what the server stored meanwhile).
#ifndef PARLEY_ASK_H
#define PARLEY_ASK_H

#include <strophe.h>

#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "callback_errors.h"
#include "clock.h"
#include "omemo_open.h"
#include "reply.h"
#include "runtime.h"
#include "server_choice.h"
#include "stanza.h"
#include "task.h"

namespace VOVAR {

// What a listening round is asked.
struct Listening {
  enum Mode { inbox, ask, count } mode = inbox;
  std::size_t keep = 20;     // inbox: the last this many messages are kept
  std::string to;            // ask: whose reply counts (its bare address)
  std::string question;      // ask: the text sent, choices included
  std::vector<std::string> choices;  // ask: empty takes any text
  std::string hint;          // ask: the reply to an answer that is no choice
  Clock::duration wait{};    // ask: from the question out
  // The account's key directory: the question goes encrypted, and what
  // comes encrypted is decrypted. "" for neither.
  std::string omemo_dir;
};

// What it heard; counts are of message stanzas.
struct Hearing {
  std::deque<Heard> inbox;   // the last `keep` messages, oldest first
  std::size_t stored = 0;    // messages the offline store handed over
  std::size_t noise = 0;     // receipts, markers, chat states, key transport
  std::size_t strangers = 0; // replies from another address than `to`
  std::size_t forwarded = 0; // copies and messages naming another sender
  std::size_t refused = 0;   // errors, rooms' messages, headlines
  std::size_t stale = 0;     // came with a delay stamp while we waited
  std::size_t over_cap = 0;  // past the cap of a call, not read
  std::size_t no_choice = 0; // answers that were none of the choices
  std::size_t encrypted = 0; // answers we could not read
  // Those answers: "address (device N): word: words", the first few.
  std::vector<std::string> unread;
  bool answered = false;
  std::string answer;        // the reply's text, cleaned and trimmed
  int choice = -1;           // which choice it picked (0-based)
  bool waited_out = false;   // no answer within the wait
  // The question came back as an error.
  std::string condition, text;
  // count: the server's number of stored messages (XEP-0013); -1: it cannot tell.
  long stored_count = -1;
};

// One round. Available presence (priority 0, so that the server hands over
// what it stored and routes messages for the bare address here) with a
// ping right behind it: servers flush the offline store when they take the
// presence, before they read the ping, so its answer means that everything
// stored is here. Those are kept for the inbox, or (to ask) counted and
// dropped: a stale answer must not pass for one to the question. Then the
// question goes out and the round waits, pinging each minute to keep the
// stream, for a reply from `to`'s bare address. Unavailable presence ends it.
// count asks the offline node's disco#info and sends no presence.
class Encryption;

// Decrypts one message that came.
using Opener = std::function<OpenedMessage(xmpp_stanza_t*)>;

class Listen : public AskingTask {
 public:
  Listen(const Listening& options, Hearing& heard);
  // With encryption: `sealer` seals what the round sends (and its device
  // questions run beside the round's own); `open` reads what comes.
  void encrypt_with(Encryption* sealer, Opener open) {
    sealer_ = sealer;
    open_ = std::move(open);
  }
  // Its handlers on the connection, and off again (before the round's state goes).
  void attach(xmpp_conn_t* conn) override;
  void detach(xmpp_conn_t* conn) override;
  TaskState advance(const RoundStep& step) override;
  bool failed() const override;
  void report(Report& report) override;
  bool report_timeout(Report& report) const override;
  std::string waiting_for() const;

 private:
  enum Step { kStart, kDraining, kDrained, kWaiting, kEnding, kFinished };
  static int on_message(xmpp_conn_t* conn, xmpp_stanza_t* stanza, void* self);
  static int on_reply(xmpp_conn_t* conn, xmpp_stanza_t* stanza, void* self);
  void handle_message(xmpp_stanza_t* stanza);
  void handle_reply(xmpp_stanza_t* stanza);
  void take_answer(const Heard& h);
  // Fills in an encrypted message's text, or its problem.
  void open(xmpp_stanza_t* stanza, Heard& h);
  // The message `text` to `to`, sealed when the round encrypts; false when
  // the keys could not be saved first.
  bool send_text(Context& context, Connection& connection, const std::string& text,
                 const char* id);
  // Sends what the step calls for; true once the round is over.
  bool advance(Context& context, Connection& connection);
  void say(Context& context, Connection& connection, const std::string& text);

  Listening options_;
  Hearing& heard_;
  Encryption* sealer_ = nullptr;
  Opener open_;
  Step step_ = kStart;
  std::size_t handled_ = 0;
  // Replies owed to the answers that were no choice, and to an encrypted one.
  std::size_t hints_owed_ = 0, hints_sent_ = 0;
  bool encrypted_hint_owed_ = false, encrypted_hint_sent_ = false;
  Clock::time_point asked_at_, pinged_at_;
  std::size_t pings_ = 0, pings_unanswered_ = 0;
};

class SessionLog;

// Logs in (within `budget` seconds), runs one listening round and closes; for
// an answer the round gets the budget again plus `listening.wait`.
void run_listen(SessionLog& log, double budget, const ServerChoice& server, const std::string& jid,
                const std::string& password, const Listening& listening, Hearing& heard,
                Report& report, const Runtime& runtime);

}  // namespace VOVAR

#endif

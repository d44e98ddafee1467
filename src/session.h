// One messaging session, for the native routine and the R functions.
#ifndef PARLEY_SESSION_H
#define PARLEY_SESSION_H

#include <strophe.h>

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "clock.h"
#include "outbox.h"
#include "report.h"
#include "resolve.h"
#include "runtime.h"
#include "server_choice.h"
#include "session_log.h"
#include "sm.h"

namespace VOVAR {

class CallGuard;
class Task;
class AskingTask;
struct DeliveryOptions;
struct ProbeOptions;
struct InviteOptions;
struct Facts;
struct Invited;

// How a session's work ends, for its two kinds of caller.
enum class Policy {
  run_out,  // the native routine: hand everything over, keep the loop turning
            // until the budget is spent, ask for no confirmation
  confirm,  // the R functions: ids and pings; end once the server confirmed
};

// Shared by the session, the connection handler and the message sender. It
// must outlive the connection: releasing a live connection calls the handler.
struct UserData {
  xmpp_ctx_t* ctx = nullptr;
  bool connected = false;  // logged in
  bool sent = false;       // every text of the round handed over
  Outbox* outbox = nullptr;        // the round's texts, while a round runs
  Observed* observed = nullptr;    // what the handler saw
  CallbackErrors* errors = nullptr;
  Resumer* resumer = nullptr;      // while a resumption logs in
};

// The domain of a JID ("name@domain/resource").
std::string domain_of(const std::string& jid);

void conn_handler(xmpp_conn_t* conn, xmpp_conn_event_t status, int error,
                  xmpp_stream_error_t* stream_error, void* userdata);
// Hands the texts to the library as its queue drains; sets `sent` once the
// last one is handed over.
void send_message(Context& context, Connection& connection, UserData& data);

// One call's hold on a session: its clock, its guard and its report.
struct Turn {
  Clock::time_point start, deadline;
  // The native routine's clean close may run a little past the deadline.
  Clock::time_point hard_deadline;
  CallGuard& guard;
  Report& report;
};

// One account's connection, through its phases: resolve the server, try its
// addresses, log in (open); then rounds of work on the open stream (deliver,
// probe); then close. A session may outlive the call that opened it; every
// phase runs within the turn of the call that asks for it. Its members are
// declared so that they are torn down in the order the library needs: the
// connection first (releasing it calls the handler, which uses the state
// declared before it), then the context.
class Session {
 public:
  Session(Policy policy, const std::string& jid, const std::string& password,
          const std::string& server_host, int server_port, const xmpp_log_t* logger,
          SessionLog* log, long step_cap_ms = 0, bool server_direct_tls = false);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const std::string& domain() const { return domain_; }
  CallbackErrors& callback_errors() { return errors_; }
  bool logged_in() const;
  // Resolves the server, tries its addresses in turn and logs in. False when
  // no attempt got there: the turn's report says why.
  bool open(Turn& turn);
  // One round on the open stream: joins `options.room` and uploads
  // `options.files` where asked (see delivery.h), hands every text to every
  // recipient over, and ends as the policy says. The rows go to the turn's
  // report.
  void deliver(Turn& turn, const DeliveryOptions& options,
               const std::vector<std::string>& recipients,
               const std::vector<std::string>& texts);
  // One task that asks the server as the round, its ids fresh: a probe of
  // what the server offers, an invitation, a listen for messages.
  void ask(Turn& turn, AskingTask& task);
  // A caller's own task as the round (see listener.h): until it is done, the
  // stream ends or the turn runs out.
  void converse(Turn& turn, Task& task);
  // The next round is the session's last: the stream's close goes out right
  // behind its last stanza (with the last ping), and the round ends on the
  // answers, not on the server's close. For the one-shot calls only.
  void end_with_next_round() { last_round_ = true; }
  // For a session kept between calls, which nobody turned meanwhile: whether
  // the stream still works, by a ping answered within `wait` (and the turn).
  // A dead stream is let go; the caller then opens again.
  // With stream management and `by_count` (the round confirms by the
  // server's count, which tells a silent stream too), only what the stream
  // holds is read: a closed or reset one shows without a round trip.
  bool alive(Turn& turn, Clock::duration wait, bool by_count = false);
  // Closes the stream cleanly, waiting for the server's close until `until`,
  // then lets the connection go. After a last round, whose close is already
  // out, it only sees the close written.
  void close(Turn& turn, Clock::time_point until);
  // Sends the stream's close without waiting for the server's, and lets the
  // connection go; for the end of a session that no call serves (a finalizer).
  void close_quickly() noexcept;
  // Lets the connection go as it is: after a round that may have left replies
  // owed to state that is gone.
  void drop() { release(); }
  const Endpoint& endpoint() const { return wire_->endpoint; }
  // What the last attempt's lines told (its mechanism, say).
  const Observed& observed() const { return wire_->observed; }

  // Stream management, on a stream that just logged in: asked for where the
  // server offers it, and waited for (within the turn). True when it is on.
  bool enable_acks(Turn& turn);
  bool acks_on() const { return wire_->sm.on(); }
  // What a resumption needs, while the stream could be resumed.
  std::optional<ResumeState> resume_state() const;
  // Logs in at `endpoint` and takes the stream of `state` back (XEP-0198),
  // in place of binding a new one. True when the server took it back; `h`
  // is then its count of our stanzas.
  bool resume(Turn& turn, const ResumeState& state, const Endpoint& endpoint, std::uint32_t& h);

 private:
  // stalled: TCP came up, the login did not, and the attempt's time is up.
  enum class Ending { done, tcp_failed, stalled, failed, deadline, interrupted };
  class Attach;
  struct Work;
  struct Round;
  class RoundScope;
  struct Race;
  // One connection attempt: its own context (so that the lines of two
  // attempts racing each other are told apart), its connection, and what
  // their lines and callbacks told. The library holds pointers to `tap` and
  // `data`, so a wire stays where it was made.
  struct Wire {
    explicit Wire(Session& owner);
    Wire(const Wire&) = delete;
    Wire& operator=(const Wire&) = delete;
    Session& owner;
    xmpp_log_t tap{};
    Observed observed;
    UserData data;
    Endpoint endpoint{};
    bool heard = false;  // its server has sent something
    int fd = -1;
    bool sm_offered = false;         // the last features offered stream management
    Clock::time_point heard_at;      // when the server last sent something
    StreamManagement sm;
    Clock::time_point give_up;  // when the next address starts beside it
    std::unique_ptr<Context> context;
    std::unique_ptr<Connection> connection;  // released before its context
  };
  // The login's attempts, racing (see open()).
  void take_fallback(Race& race);
  void start_next(Race& race, Clock::time_point now);
  void step_racing(Race& race);
  void adopt(Race& race, std::size_t k);
  bool end_with(Race& race, const Endpoint& endpoint);
  bool reap(Race& race);
  bool out_of_time(Race& race);
  // A round's tasks (and texts) until they are over, the stream ends or the
  // turn runs out; then how it ended, into the turn's report.
  void run_round(Turn& turn, Round& round);
  std::optional<Ending> advance_round(Turn& turn, Round& round);
  bool went_silent(Turn& turn, Round& round);
  void end_round(Turn& turn, Round& round, Ending ending);
  void prepare(Outbox& outbox, const DeliveryOptions& options, const Round& round);
  // A wire connecting to `endpoint`, whose share of the budget ends at `give_up`.
  std::unique_ptr<Wire> start_attempt(const Endpoint& endpoint, Clock::time_point give_up);
  void drop(Wire& w);
  void point_at(Wire& w);
  // Steps until `work` says it is over, the stream ends or the turn runs out.
  Ending pump(Turn& turn, Work& work);
  void step(Wire& w, long wait);
  void configure(Wire& w, bool direct_tls);
  // Why a failed login may be passed over for the next address; empty when
  // the failure would be the same at every address.
  std::string passed_over_why(const Wire& w) const;
  // Every library line passes here first, then goes to the caller's logger.
  static void on_log(void* self, xmpp_log_level_t level, const char* area, const char* msg);
  void close_now(Clock::time_point until);
  // The stream's close, once, without waiting for the server's.
  void send_close(bool answered);
  // Writes what the library still holds, and waits for the peer's TCP to
  // take it, until `until` (one write at least).
  void flush(Clock::time_point until);
  void release();
  void release(Wire& w);
  void classify(Report& report) const;
  static int on_ping_reply(xmpp_conn_t* conn, xmpp_stanza_t* stanza, void* self);
  // Error replies that come right behind a resumption, before a round listens.
  static int on_held_error(xmpp_conn_t* conn, xmpp_stanza_t* stanza, void* self);
  std::vector<std::pair<std::string, std::string>> held_errors_;

  const Policy policy_;
  const std::string jid_, password_, domain_, server_host_;
  const int server_port_;
  const bool server_direct_tls_;
  const xmpp_log_t* logger_;
  SessionLog* log_;  // null: the console
  const long step_cap_ms_;

  CallbackErrors errors_;
  Turn* turn_ = nullptr;  // the call being served, while one is
  std::size_t pings_ = 0;
  bool ping_answered_ = false;
  bool last_round_ = false;
  bool close_sent_ = false;
  bool close_alone_ = false;  // everything before the close was answered
  // The attempt that logged in (or the last one tried). Declared last: its
  // connection goes first, and releasing it calls the handler, which uses
  // the state above.
  std::unique_ptr<Wire> wire_;
};

// A call given no time: it fails as a timeout before any network.
void no_time(Report& report);

// Logs in, hands every text over once the session is ready, and runs out the
// budget (the native routine's contract).
void run_session(xmpp_log_level_t level, const std::string& jid,
                 const std::string& password, const std::string& to,
                 const std::vector<std::string>& messages, int timeout,
                 const Runtime& runtime);
// Logs in, delivers, ends once the server has confirmed everything.
void run_delivery(SessionLog& log, const DeliveryOptions& options,
                  const std::string& jid, const std::string& password,
                  const std::vector<std::string>& recipients,
                  const std::vector<std::string>& messages, Report& report,
                  const Runtime& runtime);
// Logs in and invites `contact`; sends no message. What it found goes to
// `invited`.
void run_invite(SessionLog& log, const InviteOptions& options, const std::string& jid,
                const std::string& password, const std::string& contact, Report& report,
                Invited& invited, const Runtime& runtime);
// Logs in and probes; sends no message. What it learnt goes to `facts`.
void run_probe(SessionLog& log, const ProbeOptions& options, const std::string& jid,
               const std::string& password, Report& report, Facts& facts,
               const Runtime& runtime);

}  // namespace VOVAR

#endif

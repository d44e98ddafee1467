// Types and functions shared by the entry routines, the session driver and
// the log sinks.
#ifndef PARLEY_PARLEY_H
#define PARLEY_PARLEY_H

#include <strophe.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace VOVAR {

using Clock = std::chrono::steady_clock;

// Single owners of the library's handles; a null handle frees nothing.
struct Context {
  explicit Context(xmpp_log_level_t level);
  // The logger must outlive the context: the library keeps the pointer.
  explicit Context(const xmpp_log_t* logger);
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  xmpp_ctx_t* ctx;
};

struct Connection {
  explicit Connection(Context& context);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  xmpp_conn_t* conn;
};

struct Stanza {
  explicit Stanza(Context& context);
  ~Stanza();
  Stanza(const Stanza&) = delete;
  Stanza& operator=(const Stanza&) = delete;
  xmpp_stanza_t* stanza;
};

// Why a session ended without doing its job, for the callers that ask.
enum class Failure { none, resolve, connect, tls, auth, stream, timeout, room, upload };

// What happened to each message: one row per recipient and text.
enum RowStatus : unsigned char {
  kNotSent = 0,
  kUnconfirmed = 1,  // written, not (yet) confirmed by the server
  kAccepted = 2,
  kRejected = 3
};

// A file to upload (XEP-0363) before the texts go out.
struct FileToSend {
  std::string path, name, content_type;
  double size = 0;
};

// An upload slot: where to PUT the bytes (with which headers), and the URL
// that fetches them afterwards.
struct Slot {
  std::string put_url, get_url;
  std::vector<std::pair<std::string, std::string>> headers;
};

// Does the PUT; returns the HTTP status, or 0 with `error` set. It runs on
// the calling thread, between two steps of the session.
using PutFile = std::function<int(const Slot&, const FileToSend&, double seconds,
                                  std::string& error)>;

// What a call asks of the session beyond the account and the texts.
struct SessionOptions {
  double budget = 0;        // seconds, from the start of the call
  bool confirm = false;     // ids and pings; end once the server confirmed
  bool run_out = false;     // keep the loop turning until the budget is spent
  std::string server_host;  // empty: found from the JID's domain
  int server_port = 0;      // 0: the default, or the SRV record's
  std::string room;         // a chat room to join and send to, if any
  std::string nick;
  std::string room_password;
  std::vector<FileToSend> files;  // uploaded first; their URLs follow the texts
  PutFile put;
  // Log in, look at what the server offers and ping it once; send nothing.
  bool probe = false;
};

// The messages of one call and how far each got.
class Outbox {
 public:
  // `groupchat`: the texts go to a room, and the room's reflection of each
  // message confirms it instead of a ping.
  // `files` more texts follow `texts`: each an uploaded file's URL, set with
  // set_file_url(), and sent with it as out-of-band data; one left without a
  // URL is not sent. The texts (to every recipient) are handed over first; the
  // files' messages only once settle_files() said the uploads are over.
  Outbox(const std::vector<std::string>& texts,
         const std::vector<std::string>& recipients, bool confirm,
         bool groupchat = false, std::size_t files = 0);

  std::size_t rows() const { return per_recipient() * recipients_.size(); }
  std::size_t per_recipient() const { return texts_.size() + urls_.size(); }
  void set_file_url(std::size_t file, const std::string& url) { urls_[file] = url; }
  void settle_files() { files_settled_ = true; }
  bool all_handed() const { return next_ >= rows(); }
  // Every text handed over and confirmed (or, without confirmation, written).
  bool texts_settled() const { return next_ >= text_rows() && pending_.empty(); }
  // Every message handed over and every ping answered.
  bool all_confirmed() const { return all_handed() && pending_.empty(); }

  // Hands the next messages to the connection while the window allows.
  void hand_over(Context& context, Connection& connection);
  // The library has written all but `queued` of the elements handed to it.
  void note_queue(int queued);
  // A reply to one of our pings, or an error reply to one of our messages.
  bool on_ping_reply(const char* id);
  bool on_message_error(const char* id, const std::string& why);
  bool on_reflection(const char* id);

  const std::string& id_prefix() const { return prefix_; }
  const std::vector<unsigned char>& status() const { return status_; }
  const std::map<std::size_t, std::string>& errors() const { return errors_; }

 private:
  struct Item {
    std::size_t seq;  // position among the elements handed to the library
    long row;         // -1: a ping
    std::size_t bytes;
  };
  void send_text(Context& context, Connection& connection, std::size_t row);
  void send_ping(Context& context, Connection& connection);
  void compact();
  // Everything handed over up to and including the element `seq` was processed.
  void confirm_through(std::size_t seq);
  long row_of(const char* id) const;
  std::size_t text_rows() const { return texts_.size() * recipients_.size(); }
  // The row handed over `n`th: the texts of every recipient, then the files'.
  std::size_t row_at(std::size_t n) const;

  const std::vector<std::string>& texts_;
  std::vector<std::string> urls_;
  const std::vector<std::string>& recipients_;
  const bool confirm_;
  const bool groupchat_;
  std::string prefix_;
  std::size_t next_ = 0;  // rows handed over (or skipped), in row_at() order
  bool files_settled_ = false;
  std::size_t handed_ = 0;   // elements handed to the library
  std::size_t written_ = 0;  // of which the library has written
  std::vector<Item> pending_;  // handed, not yet confirmed (or written)
  std::size_t pending_head_ = 0;
  std::size_t window_bytes_ = 0, window_msgs_ = 0;
  std::size_t batch_bytes_ = 0, batch_msgs_ = 0;
  std::size_t pings_ = 0, pings_answered_ = 0;
  std::vector<unsigned char> status_;
  std::map<std::size_t, std::string> errors_;
};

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

// Shared by the driver, the connection handler and the message sender for one
// call. It must outlive the connection: releasing a live connection calls the
// handler.
struct UserData {
  xmpp_ctx_t* ctx;
  const std::vector<std::string>& messages;
  const char* recipient;
  bool connected;
  bool sent;
  Outbox* outbox;      // how the texts are handed over and confirmed
  Observed* observed;  // what the handler saw
};

void conn_handler(xmpp_conn_t* conn, xmpp_conn_event_t status, int error,
                  xmpp_stream_error_t* stream_error, void* userdata);
// Hands the texts to the library as its queue drains; sets `sent` once the
// last one is handed over.
void send_message(Context& context, Connection& connection, UserData& data);

// What a probe learnt about the account's server; empty or negative where it
// did not get that far.
struct Facts {
  // Out of line: every Report holds one, and its many members would otherwise
  // be built and destroyed inline wherever a Report is.
  Facts();
  ~Facts();
  std::string host, address;  // the endpoint of the last attempt
  int port = 0;
  bool logged_in = false;
  double login_seconds = -1;  // from the start of the call
  std::string bound_jid;
  std::string sasl_mechanism;
  std::string tls_version;
  std::string tls_version_note;  // why it is not known
  std::string cert_subject, cert_issuer, cert_not_before, cert_not_after;
  std::vector<std::string> cert_names;  // the certificate's DNS names
  bool discovered = false;              // the server listed its items
  std::vector<std::string> items;
  std::string upload_service;
  double upload_max_size = -1;  // -1: no limit advertised
  std::vector<std::string> groupchat_services;
  double rtt_seconds = -1;
  std::string ping_error;  // the server answered the ping with an error
};

// The whole report of one session, for the caller that wants one.
struct Report {
  Failure failure = Failure::none;
  std::string what;        // what failed, in words
  std::string host;        // where, when it matters
  std::string condition;   // the server's condition, when it gave one
  std::string text;        // and its text
  std::string domain;
  std::string id_prefix;
  std::vector<unsigned char> status;
  std::map<std::size_t, std::string> errors;
  Facts facts;  // filled in by a probe
};

class SessionLog;

// Finds the account's upload service and uploads each file: a slot, then the
// PUT; the files' URLs then go out as messages.
class Uploader {
 public:
  enum State { kIdle, kBusy, kDone, kFailed };
  Uploader(const SessionOptions& options, const std::string& domain, Outbox& outbox,
           PutFile put);
  State state() const { return state_; }
  // Moves on when the last request was answered. A PUT waits for `may_put`,
  // and gets a share of the time left before `deadline`.
  void advance(Context& context, Connection& connection, Clock::time_point deadline,
               bool may_put);
  static int on_reply(xmpp_conn_t* conn, xmpp_stanza_t* stanza, void* self);
  const std::string& condition() const { return condition_; }
  const std::string& text() const { return text_; }

 private:
  enum Step { kItems, kInfo, kSlot, kPut };
  void ask(Context& context, Connection& connection, const char* to, const char* ns,
           xmpp_stanza_t* payload_or_null);
  void fail(const std::string& condition, const std::string& text);
  void handle(xmpp_stanza_t* stanza);

  const SessionOptions& options_;
  std::string domain_;
  Outbox& outbox_;
  PutFile put_;
  State state_ = kIdle;
  Step step_ = kItems;
  bool answered_ = false;
  std::vector<std::string> candidates_;
  std::size_t candidate_ = 0;
  std::string service_;
  double max_size_ = -1;  // unknown
  std::size_t file_ = 0;
  Slot slot_;
  std::string pending_id_;
  unsigned serial_ = 0;
  std::string condition_, text_;
};

struct StanzaError;
// A probe's questions once logged in: one ping, timed, then the server's
// items and what each is (disco#items, then disco#info of each, all at once).
class Probe {
 public:
  Probe(const std::string& domain, Facts& facts);
  ~Probe();
  void set_id_prefix(const std::string& prefix) { prefix_ = prefix; }
  // Once, when the session is up: the certificate, the mechanism, the address bound.
  void note_login(Connection& connection, const Observed& observed, Clock::time_point start);
  // Asks the next questions once the last ones were answered.
  void advance(Context& context, Connection& connection);
  // After the session: the TLS version, from a handshake of our own; false
  // when Ctrl-C cut it short.
  bool ask_tls_version(Clock::time_point deadline);
  bool finished() const { return step_ == kFinished; }
  // Which question is still open, in words, for a timeout.
  std::string waiting_for() const;
  static int on_reply(xmpp_conn_t* conn, xmpp_stanza_t* stanza, void* self);

 private:
  enum Step { kStart, kItems, kInfo, kPing, kFinished };
  void ask(Context& context, Connection& connection, const char* to, const char* name,
           const char* ns);
  void handle(xmpp_stanza_t* stanza);
  void take_info(const std::string& jid, xmpp_stanza_t* query);
  // Where `jid` stands among the server's items; after them all when not listed.
  std::size_t rank(const std::string& jid) const;

  std::string domain_, prefix_;
  Facts& facts_;
  Step step_ = kStart;
  std::vector<std::string> asked_;  // whom each question went to; "" once answered
  std::size_t open_ = 0;             // questions not yet answered
  Clock::time_point ping_sent_;
};

// Joining a chat room (XEP-0045) before the texts go to it, and leaving it.
// It asks the room for its information (XEP-0030) first: an address that is
// no room, or a room that needs a password we lack, fails without a join, so
// a join never creates a room by mistake where the service would let it.
class Room {
 public:
  enum State { kIdle, kAsking, kJoining, kJoined, kFailed };
  // `id` names our information query; the room's reflections of our messages
  // confirm them in `outbox`.
  Room(const SessionOptions& options, const std::string& id, Outbox* outbox);
  State state() const { return state_; }
  // Asks, then joins once the answer allows it (or none came by the time the
  // query is given up, at most `deadline`).
  void advance(Context& context, Connection& connection, Clock::time_point deadline);
  void leave(Context& context, Connection& connection);
  // Registered for every presence, and for groupchat messages (reflections).
  static int on_presence(xmpp_conn_t* conn, xmpp_stanza_t* stanza, void* self);
  static int on_groupchat(xmpp_conn_t* conn, xmpp_stanza_t* stanza, void* self);
  static int on_info(xmpp_conn_t* conn, xmpp_stanza_t* stanza, void* self);
  const std::string& what() const { return what_; }
  const std::string& condition() const { return condition_; }
  const std::string& text() const { return text_; }
  const std::string& nick() const { return nick_; }
  // The room put us out (a kick, a ban): there is nothing left to leave.
  bool removed() const { return removed_; }
  // What the room still owes us, for a call that ran out of time.
  std::string waiting_for() const;

 private:
  void ask(Context& context, Connection& connection);
  void join(Context& context, Connection& connection);
  void presence(Context& context, Connection& connection, const char* type,
                bool with_join);
  void handle(xmpp_conn_t* conn, xmpp_stanza_t* stanza);
  bool handle_info(xmpp_stanza_t* stanza);
  // Our unavailable presence from the room: removed, or renamed (303).
  void handle_removal(xmpp_stanza_t* x);
  std::string occupant() const { return room_ + "/" + nick_; }
  void fail(const std::string& what, const std::string& condition, const std::string& text);
  // The server's refusal of our join, with what the room requires.
  std::string refusal_words(const StanzaError& e) const;

  std::string room_, nick_, password_, info_id_;
  Outbox* outbox_;
  int conflicts_ = 0;
  bool asked_ = false;       // the information query is settled
  bool join_sent_ = false;
  bool left_ = false;        // we left, or the room removed us
  bool removed_ = false;
  bool members_only_ = false, password_protected_ = false;
  bool created_ = false;
  Clock::time_point give_up_;
  State state_ = kIdle;
  std::string what_, condition_, text_;
};

// Logs in, hands every text over once the session is ready, and either runs
// out the budget (the native routine's contract) or ends once the server has
// confirmed everything.
void run_session(xmpp_log_level_t level, const std::string& jid,
                 const std::string& password, const std::string& to,
                 const std::vector<std::string>& messages, int timeout);
void run_delivery(SessionLog& log, const SessionOptions& options,
                  const std::string& jid, const std::string& password,
                  const std::vector<std::string>& recipients,
                  const std::vector<std::string>& messages, Report& report);
// Logs in and probes (`options` with probe and confirm set, no room, no
// files); sends no message.
void run_probe(SessionLog& log, const SessionOptions& options, const std::string& jid,
               const std::string& password, Report& report);

// Where the account's server can be reached: addresses to try, in order.
struct Endpoint {
  std::string host;     // the name it came from, for messages
  std::string address;  // numeric
  int port;
};
struct Resolved {
  std::vector<Endpoint> endpoints;
  bool timed_out = false;
  std::string error;  // empty when endpoints were found
};
// Bounded by `deadline`; `stop` is asked between waits.
Resolved resolve_server(const std::string& domain, const std::string& host,
                        int port, Clock::time_point deadline,
                        bool (*stop)());

// For the length of one call: SIGPIPE ignored (a write to a closed socket
// must not reach R's handler), Ctrl-C caught into a flag, and a watchdog
// thread that shuts the session's socket down once the hard deadline passes
// or Ctrl-C was pressed, so that a library call blocked on it returns. The
// previous dispositions and signal mask are restored on the way out.
class CallGuard {
 public:
  explicit CallGuard(Clock::time_point hard_deadline);
  ~CallGuard();
  CallGuard(const CallGuard&) = delete;
  CallGuard& operator=(const CallGuard&) = delete;

  void set_socket(int fd);
  void clear_socket();
  int socket() const;
  // Ctrl-C seen by our handler, or pending in R (asked from this thread).
  bool interrupted();
  // R's own Ctrl-C handling, while R code runs in the middle of the call; a
  // Ctrl-C meanwhile is still seen by interrupted() afterwards, whatever the R
  // code made of it.
  void suspend();
  void resume();
  // An interrupt that reached R code run in the middle of the call.
  void note_interrupt();
  // The guard of the call in progress, if any.
  static CallGuard* current();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// A stanza's error: its defined condition and text.
struct StanzaError {
  std::string condition, text;
  std::string words() const;  // "condition: text"
};
StanzaError stanza_error(xmpp_stanza_t* stanza);
std::string element_text(xmpp_stanza_t* element);

// Console log sink.
const xmpp_log_t* logger_for(xmpp_log_level_t level);
std::string mask_credentials(const std::string& message);
// What a session's log keeps of a line: mask_credentials(), and the
// credentials of rooms and upload slots.
std::string mask_log_line(const std::string& message);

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

// Throws std::invalid_argument naming `what` (and `what[index]` when index is
// not 0) unless `text` is UTF-8 that an XML 1.0 document can carry.
void check_xml_text(const std::string& text, const char* what, std::size_t index = 0);

// Longer passwords are refused before any network: a SCRAM login with one
// would run for seconds inside a single library step.
constexpr std::size_t kMaxPasswordBytes = 1024;
void check_password(const std::string& password);

}  // namespace VOVAR

#endif

// One messaging session: find the server, log in, hand every text over once
// the session is ready, then either keep the loop turning until the budget is
// spent or end as soon as the server has confirmed everything; close cleanly.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <thread>

#include "ask.h"
#include "call_guard.h"
#include "contact.h"
#include "delivery.h"
#include "probe.h"
#include "session.h"
#include "small_helpers.h"
#include "strophe_quirks.h"
#include "task.h"
#include "text_check.h"

namespace VOVAR {

Context::Context(const xmpp_log_t* logger) : ctx(xmpp_ctx_new(nullptr, logger)) {}
Context::~Context() {
  if (ctx) xmpp_ctx_free(ctx);
}

Connection::Connection(Context& context) : conn(xmpp_conn_new(context.ctx)) {}
Connection::~Connection() {
  if (conn) xmpp_conn_release(conn);
}

namespace {

void handle_connection(xmpp_conn_t* conn, xmpp_conn_event_t status, int error,
                       xmpp_stream_error_t* stream_error, UserData* data) {
  if (data->resumer) {
    // A raw connection: each stream opened is a CONNECT; logged in only
    // once the server took the stream back.
    if (status == XMPP_CONN_RAW_CONNECT) data->resumer->on_raw_connect(conn);
    if (status == XMPP_CONN_RAW_CONNECT || status == XMPP_CONN_CONNECT) return;
  }
  if (status == XMPP_CONN_CONNECT) {
    data->connected = true;
    // Logged in: from now on the attempt is never given up for another.
    if (CallGuard* guard = CallGuard::current()) guard->clear_cut();
    return;
  }
  if (status == XMPP_CONN_RAW_CONNECT) return;
  xmpp_stop(data->ctx);
  if (!data->observed) return;
  Observed& o = *data->observed;
  o.ended = true;
  o.disconnect_error = error;
  if (stream_error) {
    o.stream_error = true;
    o.stream_condition = stream_condition(*stream_error);
    if (stream_error->text) o.stream_text = stream_error->text;
  }
}

}  // namespace

std::string domain_of(const std::string& jid) { return jid_domain(jid); }

void conn_handler(xmpp_conn_t* conn, xmpp_conn_event_t status, int error,
                  xmpp_stream_error_t* stream_error, void* userdata) {
  auto* data = static_cast<UserData*>(userdata);
  // Also the DISCONNECT of a connection released while an exception unwinds:
  // the state is still good enough to note what happened.
  guarded(data->errors, 0, [&] {
    handle_connection(conn, status, error, stream_error, data);
    return 0;
  });
}

void send_message(Context& context, Connection& connection, UserData& data) {
  if (!data.connected || data.sent) {
    throw std::logic_error(
        "data should not be sent and connection should be establish");
  }
  data.outbox->hand_over(context, connection);
  if (data.outbox->all_handed()) data.sent = true;
}

namespace {

// Step wait while output is pending: short enough to keep the socket full.
constexpr long kBusyWaitMs = 1;
constexpr long kIdleWaitMs = 50;
// The clean close after the native routine's budget gets at most this long.
constexpr auto kCloseGrace = std::chrono::milliseconds(500);
// And the close after a room put us out: the texts still in flight would only
// be refused one by one, and a full window of them takes the server a while.
constexpr auto kRemovedGrace = std::chrono::milliseconds(200);
// An attempt that has not logged in (a connect neither refused nor answered,
// or a server that accepted and then stalls) is given up for the next address
// after its share of the budget, within these bounds (the library's own
// connect limit is 5 s); the last address gets what is left.
constexpr auto kMaxAttempt = std::chrono::seconds(5);
constexpr auto kMinAttempt = std::chrono::seconds(1);
// Past its share, an attempt's step may hold the others up this long.
constexpr auto kRacingBlock = std::chrono::milliseconds(500);

// The session being driven, for the callbacks that are given no userdata;
// per thread, as a listening thread drives one beside R's calls.
thread_local Observed* g_observed = nullptr;
thread_local CallbackErrors* g_errors = nullptr;
thread_local int* g_socket = nullptr;

void set_option(int fd, int level, int name, int value) {
  setsockopt(fd, level, name, &value, sizeof value);
}

// libstrophe leaves Nagle on, which holds back small bursts by tens of
// milliseconds. The socket is also handed to the watchdog.
int on_socket(xmpp_conn_t*, void* sock) {
  return guarded(g_errors, 0, [sock] {
    const int fd = *static_cast<int*>(sock);
    set_option(fd, IPPROTO_TCP, TCP_NODELAY, 1);
    if (g_socket) *g_socket = fd;
    if (CallGuard* guard = CallGuard::current()) guard->set_socket(fd);
    return 0;
  });
}

int on_certificate_failure(const xmpp_tlscert_t*, const char* const errormsg) {
  return guarded(g_errors, 0, [errormsg] {
    if (g_observed && g_observed->cert_error.empty() && errormsg) {
      g_observed->cert_error = errormsg;
    }
    return 0;  // refuse
  });
}

int on_message_error(xmpp_conn_t*, xmpp_stanza_t* stanza, void* userdata) {
  auto* outbox = static_cast<Outbox*>(userdata);
  return guarded(&outbox->callback_errors(), 1, [&] {
    outbox->on_message_error(xmpp_stanza_get_id(stanza), stanza_error(stanza).words());
    return 1;  // keep listening
  });
}

// A delivery receipt (XEP-0184): <received id='...'/> in a message.
int on_receipt(xmpp_conn_t*, xmpp_stanza_t* stanza, void* userdata) {
  auto* outbox = static_cast<Outbox*>(userdata);
  return guarded(&outbox->callback_errors(), 1, [&] {
    const char* type = xmpp_stanza_get_type(stanza);
    xmpp_stanza_t* received =
        xmpp_stanza_get_child_by_name_and_ns(stanza, "received", "urn:xmpp:receipts");
    if (received && !(type && std::strcmp(type, "error") == 0)) {
      outbox->on_receipt(xmpp_stanza_get_from(stanza), xmpp_stanza_get_attribute(received, "id"));
    }
    return 1;  // keep listening
  });
}

// Stream errors that answer what the client sent (RFC 6120, 4.9.3), rather
// than the server's own state.
bool about_our_data(const std::string& condition) {
  static const char* const kConditions[] = {
      "policy-violation", "not-well-formed", "invalid-xml", "restricted-xml", "bad-format",
      "unsupported-stanza-type", "unsupported-encoding", "invalid-namespace"};
  return std::find(std::begin(kConditions), std::end(kConditions), condition) !=
         std::end(kConditions);
}

bool stop_requested() {
  CallGuard* guard = CallGuard::current();
  return guard && guard->interrupted();
}

std::string where(const Endpoint& e) {
  const bool v6 = e.address.find(':') != std::string::npos;
  std::string s = e.host;
  if (e.host != e.address) s += " (" + (v6 ? "[" + e.address + "]" : e.address) + ")";
  return s + " port " + std::to_string(e.port) + (e.direct_tls ? " (Direct TLS)" : "");
}

// "host:port", as the `server` argument takes it.
std::string endpoint_text(const Endpoint& e) {
  const bool v6 = e.host.find(':') != std::string::npos;
  return (v6 ? "[" + e.host + "]" : e.host) + ":" + std::to_string(e.port);
}

// Stream errors that speak of that one server's state, not of the domain or
// the account (RFC 6120, 4.9.3): another address may do better.
bool transient_condition(const std::string& condition) {
  static const char* const kTransient[] = {"connection-timeout", "internal-server-error",
                                           "reset", "resource-constraint", "system-shutdown"};
  for (const char* c : kTransient) {
    if (condition == c) return true;
  }
  return false;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : "; ") + p;
  return out;
}

long ms_until(Clock::time_point t) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(t - Clock::now()).count());
}

std::string errno_text(int code) { return code > 0 ? std::strerror(code) : ""; }

}  // namespace

// While a turn is served: the callbacks without userdata, the log's observer
// and the watchdog see this session.
class Session::Attach {
 public:
  Attach(Session& s, Turn& turn) : s_(s) {
    s_.turn_ = &turn;
    g_errors = &s_.errors_;
    s_.point_at(*s_.wire_);
  }
  ~Attach() {
    s_.turn_->guard.clear_socket();
    s_.turn_ = nullptr;
    g_observed = nullptr;
    g_errors = nullptr;
    g_socket = nullptr;
    if (s_.log_) s_.log_->observe_into(nullptr);
  }
  Attach(const Attach&) = delete;
  Attach& operator=(const Attach&) = delete;

 private:
  Session& s_;
};

// What a phase does after each step: an ending once its work is over.
struct Session::Work {
  std::function<std::optional<Ending>()> advance;
  Clock::time_point until;  // the phase's end (the turn's deadline)
};

Session::Session(Policy policy, const std::string& jid, const std::string& password,
                 const std::string& server_host, int server_port, const xmpp_log_t* logger,
                 SessionLog* log, long step_cap_ms, bool server_direct_tls)
    : policy_(policy),
      jid_(jid),
      password_(password),
      domain_(domain_of(jid)),
      server_host_(server_host),
      server_port_(server_port),
      server_direct_tls_(server_direct_tls),
      logger_(logger),
      log_(log),
      step_cap_ms_(step_cap_ms),
      wire_(std::make_unique<Wire>(*this)) {
  if (log_) log_->report_errors_to(&errors_);
}

Session::Wire::Wire(Session& s) : owner(s) {
  tap = {&Session::on_log, this};
  data.observed = &observed;
  data.errors = &s.errors_;
  context = std::make_unique<Context>(&tap);
  if (!context->ctx) throw std::runtime_error("xmpp_ctx_new failed");
  data.ctx = context->ctx;
}

// The callbacks without userdata, the log's observer and the watchdog see
// this wire: the session's, or an attempt stepped while others race it.
void Session::point_at(Wire& w) {
  g_observed = &w.observed;
  g_socket = &w.fd;
  if (log_) log_->observe_into(&w.observed);
  if (turn_) {
    if (w.fd >= 0) {
      turn_->guard.set_socket(w.fd);
    } else {
      turn_->guard.clear_socket();
    }
  }
}

Session::~Session() {
  release();
  if (log_) log_->report_errors_to(nullptr);
}

bool Session::logged_in() const {
  return wire_->connection && wire_->data.connected && !wire_->observed.ended;
}

// What the library's lines tell beyond the caller's log: whether the server
// has spoken at all, and when TCP came up (with Direct TLS the handshake, and
// its failure, follow within the same step). The native routine's console
// log reads nothing, so the lines are read for it here.
void Session::on_log(void* self, xmpp_log_level_t level, const char* area, const char* msg) {
  auto* w = static_cast<Wire*>(self);
  Session* s = &w->owner;
  try {
    if (msg) {
      if (starts_with(msg, "RECV: ") || starts_with(msg, "parse error")) {
        w->heard = true;
        w->heard_at = Clock::now();
      }
      if (starts_with(msg, "RECV: <stream:features") || starts_with(msg, "RECV: <features")) {
        w->sm_offered = std::strstr(msg, "urn:xmpp:sm:3") != nullptr;
      }
      if (starts_with(msg, "SENT: <")) {
        std::string id;
        const std::uint32_t count = w->sm.on_sent_line(msg, id);
        if (count > 0 && w->data.outbox) w->data.outbox->on_written(id, count);
      }
      if (std::strcmp(msg, "connection successful") == 0) w->observed.tcp_up = true;
      if (!s->log_) observe_line(area ? area : "", msg, w->observed);
    }
  } catch (...) {
    // Nothing may be thrown into the library; the line still goes on.
  }
  if (s->logger_ && s->logger_->handler) s->logger_->handler(s->logger_->userdata, level, area, msg);
}

void Session::configure(Wire& w, bool direct_tls) {
  xmpp_conn_t* conn = w.connection->conn;
  // Direct TLS (LEGACY_SSL with an explicit address) verifies the certificate
  // against the JID's domain as STARTTLS does: the library's conn->domain.
  long flags = kConnectionFlags;
  if (direct_tls) flags |= XMPP_CONN_FLAG_LEGACY_SSL;
  xmpp_conn_set_flags(conn, flags);
  xmpp_conn_set_sockopt_callback(conn, on_socket);
  // With a handler the library says why a certificate failed; without one,
  // the console keeps the library's own line.
  if (log_) xmpp_conn_set_certfail_handler(conn, on_certificate_failure);
  xmpp_conn_set_jid(conn, jid_.c_str());
  xmpp_conn_set_pass(conn, password_.c_str());
}

// While the stream is up and our stanzas wait, the writes of one step go out
// together: one TLS record per stanza would otherwise wake the server between
// them, and it would forward a burst piecemeal.
void Session::step(Wire& w, long wait) {
  xmpp_conn_t* conn = w.connection->conn;
  bool corked = false;
#ifdef TCP_CORK
  if (w.data.connected && w.fd >= 0 && xmpp_conn_send_queue_len(conn) > 0) {
    set_option(w.fd, IPPROTO_TCP, TCP_CORK, 1);
    xmpp_run_once(w.context->ctx, 0);
    set_option(w.fd, IPPROTO_TCP, TCP_CORK, 0);
    corked = true;
  }
#endif
  if (!corked) xmpp_run_once(w.context->ctx, static_cast<unsigned long>(std::max(wait, 0L)));
  errors_.rethrow();
#ifdef TCP_QUICKACK
  // Acknowledge at once: the server leaves Nagle on, and a reply it holds for
  // our delayed ACK (a ping's, the login's) costs about 40 ms. Linux clears
  // the flag again as it sees fit, so it is set after every step.
  if (w.fd >= 0) set_option(w.fd, IPPROTO_TCP, TCP_QUICKACK, 1);
#endif
  if (!w.observed.tcp_up && xmpp_conn_is_connected(conn)) w.observed.tcp_up = true;
}

Session::Ending Session::pump(Turn& turn, Work& work) {
  for (;;) {
    if (std::optional<Ending> over = work.advance()) return *over;
    if (turn.guard.interrupted()) return Ending::interrupted;
    if (wire_->observed.ended) {
      // The watchdog shuts the socket at the deadline: that is the budget's end,
      // not a connection lost.
      const bool cut = !wire_->observed.stream_error && Clock::now() >= work.until;
      return cut ? Ending::deadline : Ending::failed;
    }
    if (Clock::now() >= work.until) return Ending::deadline;
    long wait = std::min(std::max(ms_until(work.until), 0L), kIdleWaitMs);
    if (step_cap_ms_ > 0) wait = std::min(wait, step_cap_ms_);
    // The library waits only for input: while its queue waits for room in
    // the socket, a long wait would throttle sending to a buffer per step.
    if (xmpp_conn_send_queue_len(wire_->connection->conn) > 0) wait = std::min(wait, kBusyWaitMs);
    step(*wire_, wait);
  }
}

// A new wire connecting to `endpoint`; its connect may already have failed
// (then it has ended, with no TCP).
std::unique_ptr<Session::Wire> Session::start_attempt(const Endpoint& endpoint,
                                                      Clock::time_point give_up) {
  auto w = std::make_unique<Wire>(*this);
  w->endpoint = endpoint;
  w->give_up = give_up;
  w->connection = std::make_unique<Connection>(*w->context);
  if (!w->connection->conn) throw std::runtime_error("xmpp_conn_new failed");
  configure(*w, endpoint.direct_tls);
  point_at(*w);
  if (xmpp_connect_client(w->connection->conn, endpoint.address.c_str(),
                          static_cast<unsigned short>(endpoint.port), conn_handler,
                          &w->data) < 0) {
    w->observed.ended = true;
  }
  errors_.rethrow();
  return w;
}

// Lets an attempt go that did not log in (or lost the race).
void Session::drop(Wire& w) {
  point_at(w);
  release(w);
  point_at(*wire_);
}

std::string Session::passed_over_why(const Wire& w) const {
  const Observed& o = w.observed;
  if (o.stream_error) {
    if (!transient_condition(o.stream_condition)) return "";
    return "the server ended the stream (" + o.stream_condition + ")";
  }
  // What the server says of the domain or the account, and the certificate
  // (checked against the JID's domain), are the same at every address.
  if (o.tls_refused || !o.cert_error.empty() || o.auth_failed) return "";
  if (o.tls_failed) {
    return w.endpoint.direct_tls && o.tls_reason == "wrong version number"
               ? "the server did not answer in TLS"
               : "the TLS handshake failed";
  }
  if (!w.heard) return "closed the connection before sending anything";
  return "closed the connection during the login";
}

// The attempts of one login. One whose share of the budget is over goes on
// beside the next (RFC 8305's way with connects, here for the whole login):
// a slow server is not given up, a stalled one is passed over, and whichever
// logs in first is kept.
struct Session::Race {
  Race(Session& session, Turn& t, Resolved& where_to)
      : s(session),
        turn(t),
        endpoints(std::move(where_to.endpoints)),
        fallback(std::move(where_to.fallback)) {}
  ~Race() {
    for (auto& w : racing) s.drop(*w);
  }
  Race(const Race&) = delete;
  Race& operator=(const Race&) = delete;
  // More addresses to come: listed, or the domain's own still looked up.
  bool more() const { return next < endpoints.size() || fallback; }

  Session& s;
  Turn& turn;
  std::vector<Endpoint> endpoints;
  std::shared_ptr<DomainFallback> fallback;
  std::vector<std::unique_ptr<Wire>> racing;  // under way, oldest first
  std::size_t next = 0;                       // the next of `endpoints` to try
  // Each failed attempt, for the report; whether any got past TCP.
  std::vector<std::string> tried;
  bool past_tcp = false;
};

bool Session::open(Turn& turn) {
  Attach attach(*this, turn);
  Report& report = turn.report;
  report.domain = domain_;
  Resolved where_to = resolve_server(domain_, server_host_, server_port_, server_direct_tls_,
                                     turn.deadline, stop_requested);
  if (where_to.endpoints.empty()) {
    if (turn.guard.interrupted()) throw Interrupted();
    fail(report, where_to.timed_out ? Failure::timeout : Failure::resolve,
         where_to.timed_out ? Detail::resolve_timeout : Detail::resolve, where_to.error);
    return false;
  }
  Race race(*this, turn, where_to);
  for (;;) {
    // The look-up of the domain's own addresses is waited for only when
    // nothing else is left to do.
    if (race.fallback && (race.fallback->ready() ||
                          (race.next == race.endpoints.size() && race.racing.empty()))) {
      take_fallback(race);
    }
    const auto now = Clock::now();
    if (now >= turn.deadline) break;
    if (turn.guard.interrupted()) throw Interrupted();
    if (race.next < race.endpoints.size() &&
        (race.racing.empty() || now >= race.racing.back()->give_up)) {
      start_next(race, now);
    }
    if (race.racing.empty()) {
      if (!race.more()) break;
      continue;
    }
    step_racing(race);
    if (turn.guard.interrupted()) throw Interrupted();
    for (std::size_t k = 0; k < race.racing.size(); ++k) {
      if (race.racing[k]->data.connected) {
        adopt(race, k);
        // Logged in: from now on the stream is never given up for another.
        turn.guard.clear_cut();
        return true;
      }
    }
    // The watchdog ended a handshake at the deadline: that is a timeout.
    if (Clock::now() >= turn.deadline) break;
    if (reap(race)) return false;
  }
  return out_of_time(race);
}

// The domain's own addresses come last, those not tried already.
void Session::take_fallback(Race& race) {
  for (const Endpoint& e : race.fallback->take(race.turn.deadline, stop_requested)) {
    const bool known =
        std::any_of(race.endpoints.begin(), race.endpoints.end(), [&e](const Endpoint& k) {
          return k.address == e.address && k.port == e.port && k.direct_tls == e.direct_tls;
        });
    if (!known) race.endpoints.push_back(e);
  }
  race.fallback.reset();
  if (race.turn.guard.interrupted()) throw Interrupted();
}

void Session::start_next(Race& race, Clock::time_point now) {
  // Still to come: the domain's own addresses, while they are looked up.
  const std::size_t n = race.endpoints.size() + (race.fallback ? 1 : 0);
  const auto left = race.turn.deadline - now;
  const bool last = race.next + 1 == n;
  const auto share =
      last ? left
           : std::clamp<Clock::duration>(left / static_cast<long>(n - race.next), kMinAttempt,
                                         kMaxAttempt);
  race.racing.push_back(start_attempt(race.endpoints[race.next], now + share));
  ++race.next;
}

// One step of each attempt under way.
void Session::step_racing(Race& race) {
  Turn& turn = race.turn;
  // Nothing else to start: the attempts under way may take what is left.
  const bool alone = !race.more() && race.racing.size() == 1;
  const long wait = std::clamp(ms_until(turn.deadline), 0L, kIdleWaitMs) /
                    static_cast<long>(race.racing.size());
  for (auto& attempt : race.racing) {
    Wire& w = *attempt;
    if (w.observed.ended || w.data.connected) continue;
    point_at(w);
    // A TLS handshake runs inside one library step and has no deadline of
    // its own: the watchdog ends it at the attempt's share, or, once that
    // is over, when it keeps the others waiting.
    if (alone) {
      turn.guard.clear_cut();
    } else {
      turn.guard.cut_at(std::max(w.give_up, Clock::now() + kRacingBlock));
    }
    step(w, wait);
    turn.guard.clear_cut();
  }
  point_at(*wire_);
}

// The session's wire becomes attempt `k`: the winner, or the attempt the
// report speaks of.
void Session::adopt(Race& race, std::size_t k) {
  release(*wire_);
  wire_ = std::move(race.racing[k]);
  race.racing.erase(race.racing.begin() + static_cast<std::ptrdiff_t>(k));
  point_at(*wire_);
}

bool Session::end_with(Race& race, const Endpoint& endpoint) {
  Report& report = race.turn.report;
  race.tried.push_back(where(endpoint) + ": " + report.what);
  report.tried = race.tried;
  report.endpoint = endpoint_text(endpoint);
  return false;
}

// Lets the attempts go that ended; true when one's failure ends the login
// (the report says why).
bool Session::reap(Race& race) {
  const bool more = race.more();
  for (std::size_t k = 0; k < race.racing.size();) {
    Wire& w = *race.racing[k];
    if (!w.observed.ended) {
      ++k;
      continue;
    }
    std::string why;
    if (!w.observed.tcp_up) {
      const int code = w.observed.connect_errno;
      why = code > 0 ? errno_text(code) : std::string("connection failed");
    } else {
      race.past_tcp = true;
      why = passed_over_why(w);
      const bool last = !more && race.racing.size() == 1;
      // Never another address after what holds for all of them; the last
      // one's failure speaks for itself.
      if (why.empty() || last) {
        adopt(race, k);
        classify(race.turn.report);
        end_with(race, wire_->endpoint);
        return true;
      }
      // Cut at the end of its share.
      if (Clock::now() >= w.give_up) {
        why = w.heard ? "the login stalled" : "no answer after connecting";
      }
    }
    race.tried.push_back(where(w.endpoint) + ": " + why);
    drop(w);
    race.racing.erase(race.racing.begin() + static_cast<std::ptrdiff_t>(k));
  }
  return false;
}

// No attempt logged in: out of time, or every address failed.
bool Session::out_of_time(Race& race) {
  Report& report = race.turn.report;
  if (!race.racing.empty()) {
    // Out of time with attempts under way: the oldest speaks for them.
    adopt(race, 0);
    const Endpoint& endpoint = wire_->endpoint;
    report.host = where(endpoint);
    if (wire_->observed.tcp_up) {
      fail(report, Failure::timeout, Detail::login_timeout, "the login did not complete in time");
    } else {
      fail(report, Failure::timeout, Detail::no_answer, "no answer from " + where(endpoint));
    }
    return end_with(race, endpoint);
  }
  // Every address failed, or the time ran out between attempts.
  report.tried = race.tried;
  if (!race.tried.empty()) {
    if (race.past_tcp) {
      fail(report, Failure::connect, Detail::targets_failed,
           "could not log in at any server of " + domain_);
    } else {
      fail(report, Failure::connect, Detail::refused,
           "could not connect to the server of " + domain_);
    }
    report.text = joined(race.tried);
  }
  // Out of time between attempts, or before the first.
  if ((report.failure == Failure::none || report.failure == Failure::connect) &&
      Clock::now() >= race.turn.deadline) {
    const bool said = !report.what.empty();
    report.failure = Failure::timeout;
    if (!said) {
      report.detail = detail_word(Detail::no_time);
      report.what = "no time was left to connect";
    }
  }
  return false;
}

// A round's work: its tasks and, for a delivery, its texts.
struct Session::Round {
  std::vector<Task*> tasks;
  Outbox* outbox = nullptr;
  bool listen_errors = false;  // message errors go to the outbox's rows
  bool wait_receipts = false;
  bool by_count = false;  // confirmed by the server's count, which tells silence
  Clock::duration ack_wait{};
  bool tasks_done = false;  // after the last step, every task was done
  // The silence clock starts with the last text handed over: an upload
  // before a file's message is no silence of the stream.
  std::size_t handed_seen = 0;
  Clock::time_point handed_at;
};

// The round's handlers and texts are the connection's only while it runs.
class Session::RoundScope {
 public:
  RoundScope(Session& s, Round& round) : s_(s), round_(round) {
    xmpp_conn_t* c = s_.wire_->connection->conn;
    if (Outbox* o = round_.outbox) {
      s_.wire_->data.outbox = o;
      s_.wire_->data.sent = false;
      s_.wire_->sm.on_ack = [o](std::uint32_t h) { o->on_ack(h); };
      if (round_.listen_errors) {
        xmpp_handler_add(c, on_message_error, nullptr, "message", "error", o);
      }
      if (round_.wait_receipts) xmpp_handler_add(c, on_receipt, nullptr, "message", nullptr, o);
    }
    for (Task* t : round_.tasks) t->attach(c);
  }
  ~RoundScope() {
    if (s_.wire_->connection) {
      xmpp_conn_t* c = s_.wire_->connection->conn;
      for (Task* t : round_.tasks) t->detach(c);
      if (round_.outbox) {
        round_.outbox->note_queue(xmpp_conn_send_queue_len(c));
        round_.outbox->detach(c);
        xmpp_handler_delete(c, on_message_error);
        xmpp_handler_delete(c, on_receipt);
      }
    }
    if (round_.outbox) {
      s_.wire_->data.outbox = nullptr;
      s_.wire_->sm.on_ack = nullptr;
    }
  }
  RoundScope(const RoundScope&) = delete;
  RoundScope& operator=(const RoundScope&) = delete;

 private:
  Session& s_;
  Round& round_;
};

void Session::prepare(Outbox& outbox, const DeliveryOptions& options, const Round& round) {
  if (!options.replace.empty()) outbox.set_replace(options.replace);
  if (!options.ids.empty()) outbox.set_ids(options.ids, options.delays);
  if (!options.settled.empty()) outbox.keep_settled(options.settled);
  if (round.by_count) outbox.confirm_by_count(&wire_->sm);
  // Error replies held since a resumption belong to this round's rows.
  if (wire_->connection) xmpp_handler_delete(wire_->connection->conn, on_held_error);
  for (const auto& e : held_errors_) outbox.on_message_error(e.first.c_str(), e.second);
  held_errors_.clear();
  if (round.wait_receipts) outbox.ask_receipts();
}

void Session::deliver(Turn& turn, const DeliveryOptions& options,
                      const std::vector<std::string>& recipients,
                      const std::vector<std::string>& texts) {
  Attach attach(*this, turn);
  Report& report = turn.report;
  const bool confirm = policy_ == Policy::confirm;
  const bool to_room = !options.room.empty();
  Outbox outbox(errors_, texts, recipients, confirm, to_room, options.files.size());
  Round round;
  round.outbox = &outbox;
  round.listen_errors = log_ && confirm;
  round.wait_receipts = confirm && options.wait_delivered && !to_room;
  // Rooms confirm by their reflections already.
  round.by_count = confirm && wire_->sm.on() && !to_room;
  round.ack_wait = options.ack_wait;
  round.handed_at = Clock::now();
  prepare(outbox, options, round);
  report.id_prefix = outbox.id_prefix();
  report.max_bytes = wire_->observed.max_bytes;
  std::vector<std::unique_ptr<Task>> tasks;
  const DeliverySetup setup{errors_,    options,       outbox,    jid_,
                            domain_,    recipients,    turn.deadline, turn.guard};
  if (!make_delivery_tasks(setup, tasks, report)) {
    report.status = outbox.status();
    return;
  }
  for (const auto& t : tasks) round.tasks.push_back(t.get());
  run_round(turn, round);
}

void Session::run_round(Turn& turn, Round& round) {
  RoundScope scope(*this, round);
  Work work;
  work.until = turn.deadline;
  work.advance = [&] { return advance_round(turn, round); };
  Ending ending = pump(turn, work);
  // The budget ends the wait for receipts, and that is no failure; nor is a
  // stream that ends meanwhile (ejabberd replaces the oldest session of an
  // account past its limit): the server has confirmed every text.
  if ((ending == Ending::deadline || ending == Ending::failed) && round.wait_receipts &&
      wire_->data.sent && round.outbox->all_confirmed() && round.tasks_done) {
    ending = Ending::done;
  }
  end_round(turn, round, ending);
}

std::optional<Session::Ending> Session::advance_round(Turn& turn, Round& round) {
  if (!wire_->data.connected) return std::nullopt;
  Outbox* outbox = round.outbox;
  if (outbox) outbox->note_queue(xmpp_conn_send_queue_len(wire_->connection->conn));
  const RoundStep step{*wire_->context, *wire_->connection, wire_->observed,
                       turn.start,      turn.deadline,      outbox && outbox->texts_settled()};
  round.tasks_done = false;
  bool ready = true, done = true;
  for (Task* t : round.tasks) {
    const TaskState state = t->advance(step);
    if (state == TaskState::failed) return Ending::failed;
    // A task may run the caller's code (a PUT), which Ctrl-C ends.
    if (turn.guard.interrupted()) return Ending::interrupted;
    ready = ready && state != TaskState::working;
    done = done && state == TaskState::done;
  }
  round.tasks_done = done;
  if (!outbox) return done ? std::optional<Ending>(Ending::done) : std::nullopt;
  if (ready && !wire_->data.sent && !wire_->observed.ended) {
    send_message(*wire_->context, *wire_->connection, wire_->data);
  }
  // What the texts need on disk goes there before they are written; when it
  // cannot, they are dropped with the socket, unwritten.
  for (Task* t : round.tasks) {
    if (!t->commit()) {
      release();
      return Ending::failed;
    }
  }
  if (done && policy_ == Policy::confirm && wire_->data.sent && outbox->all_confirmed() &&
      (!round.wait_receipts || outbox->receipts_settled())) {
    return Ending::done;
  }
  if (went_silent(turn, round)) return Ending::failed;
  return std::nullopt;
}

// No liveness check went before the texts: a stream that stays silent under
// them is let go, for the caller to resume.
bool Session::went_silent(Turn& turn, Round& round) {
  const Outbox& outbox = *round.outbox;
  if (outbox.handed() != round.handed_seen) {
    round.handed_seen = outbox.handed();
    round.handed_at = Clock::now();
  }
  if (round.by_count && round.ack_wait.count() > 0 && outbox.handed() > 0 &&
      !outbox.all_confirmed() && !wire_->observed.ended &&
      Clock::now() - std::max(wire_->heard_at, round.handed_at) > round.ack_wait) {
    turn.report.silent = true;
    release();
    return true;
  }
  return false;
}

void Session::end_round(Turn& turn, Round& round, Ending ending) {
  Report& report = turn.report;
  Outbox* outbox = round.outbox;
  const bool confirm = policy_ == Policy::confirm;
  Task* blamed = nullptr;
  switch (ending) {
    case Ending::interrupted:
      if (outbox) {
        report.status = outbox->status();
        report.errors = outbox->errors();
      }
      throw Interrupted();
    case Ending::done:
      report.failure = Failure::none;
      break;
    case Ending::failed:
    case Ending::tcp_failed:
    case Ending::stalled: {
      const Observed& o = wire_->observed;
      if (outbox && confirm && o.stream_error && about_our_data(o.stream_condition)) {
        // Which message it answered: the server's words go to its row.
        std::string why = o.stream_condition;
        if (!o.stream_text.empty()) why += ": " + o.stream_text;
        report.refused_row = outbox->blame_stream_error(why, report.refused_bytes);
      }
      for (Task* t : round.tasks) {
        if (!blamed && t->failed()) blamed = t;
      }
      if (blamed) {
        report.host = where(wire_->endpoint);  // the task may say better
      } else if (report.silent) {
        report.host = where(wire_->endpoint);
        fail(report, Failure::stream, Detail::connection_lost, "the connection was lost");
        report.text = "no answer from the server";
      } else {
        classify(report);
      }
      break;
    }
    case Ending::deadline:
      if (confirm) {
        report.host = where(wire_->endpoint);
        bool said = false;
        for (Task* t : round.tasks) said = said || t->report_timeout(report);
        if (!said) {
          fail(report, Failure::timeout, Detail::unconfirmed,
               "the server did not confirm every message in time");
        }
      }
      break;
  }
  for (Task* t : round.tasks) t->report(report);
  if (ending == Ending::done) {
    bool quiet = true;
    for (Task* t : round.tasks) {
      if (wire_->connection && t->end(*wire_->context, *wire_->connection) != Leaving::quiet) {
        quiet = false;
      }
    }
    // What the tasks sent last is not answered: the close waits until the
    // server has it.
    if (last_round_) send_close(quiet);
  } else if (blamed && wire_->connection &&
             blamed->end(*wire_->context, *wire_->connection) == Leaving::spent) {
    // Put out of a room: the texts still in flight would only be refused.
    close_now(std::min(turn.deadline, Clock::now() + kRemovedGrace));
  }
  if (!outbox) return;
  if (wire_->connection) outbox->note_queue(xmpp_conn_send_queue_len(wire_->connection->conn));
  report.status = outbox->status();
  report.errors = outbox->errors();
  report.counts = outbox->counts();
}

void Session::ask(Turn& turn, AskingTask& task) {
  turn.report.id_prefix = random_name(12);
  task.set_id_prefix(turn.report.id_prefix, errors_);
  converse(turn, task);
}

void Session::converse(Turn& turn, Task& task) {
  Attach attach(*this, turn);
  Round round;
  round.tasks = {&task};
  run_round(turn, round);
}

void Session::close(Turn& turn, Clock::time_point until) {
  Attach attach(*this, turn);
  close_now(until);
}

int Session::on_held_error(xmpp_conn_t*, xmpp_stanza_t* stanza, void* self) {
  auto* s = static_cast<Session*>(self);
  return guarded(&s->errors_, 1, [&] {
    const char* id = xmpp_stanza_get_id(stanza);
    if (id) s->held_errors_.emplace_back(id, stanza_error(stanza).words());
    return 1;
  });
}

int Session::on_ping_reply(xmpp_conn_t*, xmpp_stanza_t*, void* self) {
  auto* s = static_cast<Session*>(self);
  return guarded(&s->errors_, 0, [s] {
    s->ping_answered_ = true;
    return 0;  // one reply per ping
  });
}

bool Session::alive(Turn& turn, Clock::duration wait, bool by_count) {
  Attach attach(*this, turn);
  if (!logged_in()) {
    release();
    return false;
  }
  if (wire_->sm.on() && by_count) {
    // No ping: the texts go at once with their ack request. What the stream
    // holds is read first, and a stream closed or reset meanwhile shows.
    for (int i = 0; i < 4 && logged_in(); ++i) step(*wire_, 0);
    if (logged_in()) return true;
    release();
    return false;
  }
  // A reply of any type will do: an error comes from a live server too.
  const std::string id = "parley-alive-" + std::to_string(++pings_);
  OwnedStanza iq = make_iq(wire_->context->ctx, "get", id, domain_.c_str());
  add_child(iq.get(), "ping", "urn:xmpp:ping");
  ping_answered_ = false;
  xmpp_id_handler_add(wire_->connection->conn, on_ping_reply, id.c_str(), this);
  xmpp_send(wire_->connection->conn, iq.get());
  Work work;
  work.until = std::min(turn.deadline, Clock::now() + wait);
  work.advance = [this]() -> std::optional<Ending> {
    if (ping_answered_) return Ending::done;
    return std::nullopt;
  };
  const Ending ending = pump(turn, work);
  if (ending == Ending::interrupted) throw Interrupted();
  if (ending == Ending::done) return true;
  xmpp_id_handler_delete(wire_->connection->conn, on_ping_reply, id.c_str());
  release();
  return false;
}

bool Session::enable_acks(Turn& turn) {
  Attach attach(*this, turn);
  if (!logged_in() || !wire_->sm_offered) return false;
  wire_->sm.enable(wire_->connection->conn);
  // A server that offers it and never answers leaves the stream as it was.
  Work work;
  work.until = std::min(turn.deadline, Clock::now() + std::chrono::seconds(3));
  work.advance = [this]() -> std::optional<Ending> {
    if (wire_->sm.state() != StreamManagement::State::asked) return Ending::done;
    return std::nullopt;
  };
  if (pump(turn, work) == Ending::interrupted) throw Interrupted();
  return wire_->sm.on();
}

std::optional<ResumeState> Session::resume_state() const {
  if (!wire_->sm.resumable()) return std::nullopt;
  ResumeState state;
  state.id = wire_->sm.id();
  state.received = wire_->sm.received();
  state.sent = wire_->sm.sent();
  return state;
}

bool Session::resume(Turn& turn, const ResumeState& state, const Endpoint& endpoint,
                     std::uint32_t& h) {
  Attach attach(*this, turn);
  release(*wire_);
  wire_ = std::make_unique<Wire>(*this);
  wire_->endpoint = endpoint;
  wire_->give_up = turn.deadline;
  wire_->connection = std::make_unique<Connection>(*wire_->context);
  if (!wire_->connection->conn) throw std::runtime_error("xmpp_conn_new failed");
  configure(*wire_, endpoint.direct_tls);
  point_at(*wire_);
  Resumer resumer(jid_, password_, state, endpoint.direct_tls);
  wire_->data.resumer = &resumer;
  struct Unhook {
    Wire& w;
    Resumer& r;
    ~Unhook() {
      w.data.resumer = nullptr;
      if (w.connection) r.detach(w.connection->conn);
    }
  } unhook{*wire_, resumer};
  wire_->sm.prepare_resume(wire_->connection->conn, state.id, state.received);
  held_errors_.clear();
  xmpp_handler_add(wire_->connection->conn, on_held_error, nullptr, "message", "error", this);
  if (xmpp_connect_raw(wire_->connection->conn, endpoint.address.c_str(),
                       static_cast<unsigned short>(endpoint.port), conn_handler,
                       &wire_->data) < 0) {
    release();
    return false;
  }
  errors_.rethrow();
  Work work;
  work.until = std::min(turn.deadline, Clock::now() + std::chrono::seconds(5));
  work.advance = [&resumer]() -> std::optional<Ending> {
    if (resumer.done()) return Ending::done;
    return std::nullopt;
  };
  const Ending ending = pump(turn, work);
  if (ending == Ending::interrupted) throw Interrupted();
  if (ending != Ending::done || !resumer.resumed() || !wire_->connection || !wire_->sm.on()) {
    release();
    return false;
  }
  wire_->data.connected = true;
  if (CallGuard* guard = CallGuard::current()) guard->clear_cut();
  h = resumer.h();
  return true;
}

// The close goes only once everything before it has been answered (or, with
// `answered` false, is on its way): some servers (ejabberd) answer a close at
// once with their own and drop what they still owed. The library is not told
// (xmpp_disconnect would hold the connection up to 2 s); nor is the server's
// own close awaited.
void Session::send_close(bool answered) {
  if (close_sent_ || !wire_->connection || !wire_->data.connected ||
      xmpp_conn_is_disconnected(wire_->connection->conn)) {
    return;
  }
  xmpp_send_raw_string(wire_->connection->conn, "</stream:stream>");
  close_sent_ = true;
  close_alone_ = answered;
}

void Session::flush(Clock::time_point until) {
  if (!wire_->connection) return;
  xmpp_conn_t* conn = wire_->connection->conn;
  for (bool first = true; !xmpp_conn_is_disconnected(conn); first = false) {
    bool left = xmpp_conn_send_queue_len(conn) > 0;
#ifdef TIOCOUTQ
    // Sent but not yet acknowledged: closing the socket now could lose it.
    // Where the close is all that can be, the kernel still sends it after ours,
    // and the server's answer to it would cost a round trip.
    int unacked = 0;
    if (!left && wire_->fd >= 0 && !close_alone_ && ioctl(wire_->fd, TIOCOUTQ, &unacked) == 0) {
      left = unacked > 0;
    }
#endif
    if (!left || (!first && Clock::now() >= until)) return;
    xmpp_run_once(wire_->context->ctx, first ? 0 : static_cast<unsigned long>(kBusyWaitMs));
    errors_.rethrow();
  }
}

// Closes the stream and lets the queue drain; the library forces the
// disconnect after 2 s, `until` comes first when it is nearer.
void Session::close_now(Clock::time_point until) {
  if (close_sent_) {
    // The server answers it by closing too; nothing more is owed to us.
    flush(until);
    release();
    errors_.rethrow();
    return;
  }
  if (wire_->connection && wire_->data.connected && !xmpp_conn_is_disconnected(wire_->connection->conn)) {
    xmpp_disconnect(wire_->connection->conn);
    while (!xmpp_conn_is_disconnected(wire_->connection->conn) && Clock::now() < until) {
      xmpp_run_once(wire_->context->ctx, static_cast<unsigned long>(
                                       std::clamp(ms_until(until), 0L, kBusyWaitMs)));
      errors_.rethrow();
    }
  }
  release();
  errors_.rethrow();
}

void Session::close_quickly() noexcept {
  try {
    if (logged_in()) {
      xmpp_disconnect(wire_->connection->conn);
      // What the step writes now is all the server gets: no reply is awaited.
      const auto until = Clock::now() + std::chrono::milliseconds(100);
      while (xmpp_conn_send_queue_len(wire_->connection->conn) > 0 && Clock::now() < until &&
             !xmpp_conn_is_disconnected(wire_->connection->conn)) {
        xmpp_run_once(wire_->context->ctx, kBusyWaitMs);
      }
      xmpp_run_once(wire_->context->ctx, 0);
    }
    release();
  } catch (...) {
    // Nothing is left to tell: the session ends with its owner.
  }
}

// Lets the connection go without waiting on a peer that no longer answers:
// the library's TLS close would wait up to a second for it.
void Session::release() { release(*wire_); }

void Session::release(Wire& w) {
  if (w.connection && w.connection->conn && !xmpp_conn_is_disconnected(w.connection->conn) &&
      w.fd >= 0) {
    ::shutdown(w.fd, SHUT_RDWR);
  }
  if (turn_) turn_->guard.clear_socket();
  w.fd = -1;
  w.sm.forget();
  w.connection.reset();
  w.data.connected = false;
}

// What went wrong with an attempt that got past TCP, in the caller's terms.
void Session::classify(Report& r) const {
  const Observed& o = wire_->observed;
  r.host = where(wire_->endpoint);
  r.endpoint = endpoint_text(wire_->endpoint);
  if (o.stream_error) {
    fail(r, Failure::stream, Detail::stream_error, "the server ended the stream");
    r.condition = o.stream_condition;
    r.text = o.stream_text;
  } else if (o.tls_refused) {
    fail(r, Failure::tls, Detail::tls_not_offered,
         "the server offers no TLS, so the password was not sent");
  } else if (!o.cert_error.empty()) {
    fail(r, Failure::tls, Detail::certificate,
         "the certificate of " + domain_ + " failed verification");
    r.condition = o.cert_error;
  } else if (only_channel_binding(o) && !strophe_has_channel_binding()) {
    fail(r, Failure::auth, Detail::channel_binding_required,
         "the server offers only logins with channel binding (SCRAM-*-PLUS), which "
         "libstrophe before 0.13.0 cannot do");
  } else if (o.auth_failed) {
    fail(r, Failure::auth, Detail::login_refused, "the server refused the login");
    r.condition = o.sasl_condition;
    r.text = o.sasl_text;
  } else if (o.tls_failed) {
    // OpenSSL's record layer read no TLS: what a Direct TLS client meets at a
    // port that expects STARTTLS; R shows the plain form.
    if (wire_->endpoint.direct_tls && o.tls_reason == "wrong version number") {
      fail(r, Failure::tls, Detail::not_tls, "the server did not answer in TLS");
    } else {
      fail(r, Failure::tls, Detail::tls_handshake, "the TLS handshake failed");
    }
    // The DISCONNECT's error is no errno here (see Observed).
    r.text = o.tls_errno > 0 ? errno_text(o.tls_errno) : o.tls_reason;
  } else if (!wire_->data.connected && !wire_->endpoint.direct_tls && !wire_->heard &&
             o.disconnect_error == ECONNRESET) {
    // What a STARTTLS client meets at a port that expects TLS from the first
    // byte (Prosody's c2s_direct_tls_ports); R shows the xmpps:// form.
    fail(r, Failure::stream, Detail::reset_before_stream,
         "the server closed the connection before sending anything");
    r.text = errno_text(o.disconnect_error);
  } else if (wire_->data.connected) {
    fail(r, Failure::stream, Detail::connection_lost, "the connection was lost");
    r.text = o.disconnect_error > 0 ? errno_text(o.disconnect_error) : "closed by the server";
  } else {
    fail(r, Failure::stream, Detail::closed_in_login,
         "the server closed the connection during login");
    r.text = errno_text(o.disconnect_error);
  }
}

namespace {

// The native routine's contract: the call lasts its budget whatever happened.
void run_out(CallGuard& guard, Clock::time_point deadline) {
  while (Clock::now() < deadline) {
    if (guard.interrupted()) throw Interrupted();
    std::this_thread::sleep_for(
        std::chrono::milliseconds(std::clamp(ms_until(deadline), 0L, kIdleWaitMs)));
  }
  if (guard.interrupted()) throw Interrupted();
}

}  // namespace

void run_session(xmpp_log_level_t level, const std::string& jid,
                 const std::string& password, const std::string& to,
                 const std::vector<std::string>& messages, int timeout,
                 const Runtime& runtime) {
  // An empty budget sends nothing, so it does not even look the server up.
  if (timeout <= 0) return;
  check_password(password);
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::seconds(timeout);
  // Where nobody waits for a receipt, the queue may drain a little longer.
  const auto hard_deadline = deadline + kCloseGrace;
  const DeliveryOptions options;
  const std::vector<std::string> recipients{to};
  ConsoleLog console(level, runtime.write_line);
  Report report;  // nobody asks
  CallGuard guard(hard_deadline, runtime.interrupt_pending);
  Turn turn{start, deadline, hard_deadline, guard, report};
  {
    Session session(Policy::run_out, jid, password, "", 0, console.logger(), nullptr,
                    static_cast<long>(timeout));
    // Whatever the console's writer throws is the session's to rethrow.
    struct Unhook {
      ConsoleLog& log;
      ~Unhook() { log.report_errors_to(nullptr); }
    } unhook{console};
    console.report_errors_to(&session.callback_errors());
    if (session.open(turn)) {
      session.deliver(turn, options, recipients, messages);
      if (session.logged_in()) session.close(turn, hard_deadline);
    }
  }
  run_out(guard, deadline);
}

namespace {

// A one-shot session for the R functions: logs in within [start, deadline],
// runs `round` on the open stream as its last, and closes. `opened` sees the
// session once the login is over, whether it went through or not.
template <typename Round, typename Opened>
void one_shot(SessionLog& log, const ServerChoice& server, const std::string& jid,
              const std::string& password, Report& report, const Runtime& runtime,
              Clock::time_point start, Clock::time_point deadline, Round&& round,
              Opened&& opened) {
  CallGuard guard(deadline, runtime.interrupt_pending);
  Turn turn{start, deadline, deadline, guard, report};
  Session session(Policy::confirm, jid, password, server.host, server.port, log.logger(), &log,
                  0, server.direct_tls);
  const bool in = session.open(turn);
  opened(session);
  if (in) {
    session.end_with_next_round();
    round(session, turn);
    session.close(turn, deadline);
  }
}

void nothing(const Session&) {}

}  // namespace

void no_time(Report& report) {
  fail(report, Failure::timeout, Detail::no_time, "no time was given to connect");
}

void run_delivery(SessionLog& log, const DeliveryOptions& options, const std::string& jid,
                  const std::string& password, const std::vector<std::string>& recipients,
                  const std::vector<std::string>& messages, Report& report,
                  const Runtime& runtime) {
  check_password(password);
  report.domain = domain_of(jid);
  report.status.assign((messages.size() + options.files.size()) * recipients.size(), kNotSent);
  if ((messages.empty() && options.files.empty()) || recipients.empty()) return;
  if (options.budget <= 0) return no_time(report);
  const auto start = Clock::now();
  one_shot(
      log, options.server, jid, password, report, runtime, start,
      start + seconds(options.budget),
      [&](Session& session, Turn& turn) { session.deliver(turn, options, recipients, messages); },
      nothing);
}

void run_invite(SessionLog& log, const InviteOptions& options, const std::string& jid,
                const std::string& password, const std::string& contact, Report& report,
                Invited& invited, const Runtime& runtime) {
  check_password(password);
  report.domain = domain_of(jid);
  if (options.budget <= 0) return no_time(report);
  Invite invite(contact, options.nick, invited);
  const auto start = Clock::now();
  one_shot(
      log, options.server, jid, password, report, runtime, start,
      start + seconds(options.budget),
      [&](Session& session, Turn& turn) { session.ask(turn, invite); }, nothing);
}

void run_probe(SessionLog& log, const ProbeOptions& options, const std::string& jid,
               const std::string& password, Report& report, Facts& facts,
               const Runtime& runtime) {
  check_password(password);
  report.domain = domain_of(jid);
  if (options.budget <= 0) return no_time(report);
  facts.contact = options.contact;
  Probe probe(report.domain, facts);
  const auto start = Clock::now();
  const auto deadline = start + seconds(options.budget);
  one_shot(
      log, options.server, jid, password, report, runtime, start, deadline,
      [&](Session& session, Turn& turn) { session.ask(turn, probe); },
      [&](const Session& session) {
        // The last attempt's endpoint; a refused login still names the
        // mechanism it tried.
        const Endpoint& e = session.endpoint();
        facts.host = e.host;
        facts.address = e.address;
        facts.port = e.port;
        facts.sasl_mechanism = session.observed().sasl_mechanism;
      });
  if (!probe.ask_tls_version(deadline, runtime.interrupt_pending)) throw Interrupted();
}

}  // namespace VOVAR

// One messaging session: find the server, log in, hand every text over once
// the session is ready, then either keep the loop turning until the budget is
// spent or end as soon as the server has confirmed everything; close cleanly.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "call_guard.h"
#include "resolve.h"
#include "room.h"
#include "session.h"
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

Stanza::Stanza(Context& context) : stanza(xmpp_stanza_new(context.ctx)) {}
Stanza::~Stanza() {
  if (stanza) xmpp_stanza_release(stanza);
}

namespace {

const char* const kStreamConditions[] = {
    "bad-format", "bad-namespace-prefix", "conflict", "connection-timeout",
    "host-gone", "host-unknown", "improper-addressing", "internal-server-error",
    "invalid-from", "invalid-id", "invalid-namespace", "invalid-xml",
    "not-authorized", "policy-violation", "remote-connection-failed",
    "resource-constraint", "restricted-xml", "see-other-host", "system-shutdown",
    "undefined-condition", "unsupported-encoding", "unsupported-stanza-type",
    "unsupported-version", "not-well-formed"};

}  // namespace

namespace {

void handle_connection(xmpp_conn_event_t status, int error,
                       xmpp_stream_error_t* stream_error, UserData* data) {
  if (status == XMPP_CONN_CONNECT) {
    data->connected = true;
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
    const auto type = static_cast<std::size_t>(stream_error->type);
    if (type < sizeof kStreamConditions / sizeof *kStreamConditions) {
      o.stream_condition = kStreamConditions[type];
    }
    // 0.12.2 reports RFC 6120's not-well-formed as undefined-condition.
    if (stream_error->stanza) {
      xmpp_stanza_t* child = xmpp_stanza_get_children(stream_error->stanza);
      for (; child; child = xmpp_stanza_get_next(child)) {
        const char* name = xmpp_stanza_get_name(child);
        if (name && std::strcmp(name, "text") != 0) {
          o.stream_condition = name;
          break;
        }
      }
    }
    if (stream_error->text) o.stream_text = stream_error->text;
  }
}

}  // namespace

void conn_handler(xmpp_conn_t*, xmpp_conn_event_t status, int error,
                  xmpp_stream_error_t* stream_error, void* userdata) {
  auto* data = static_cast<UserData*>(userdata);
  // Also the DISCONNECT of a connection released while an exception unwinds:
  // the state is still good enough to note what happened.
  CallbackErrors* errors = data->outbox ? &data->outbox->callback_errors() : nullptr;
  guarded(errors, 0, [&] {
    handle_connection(status, error, stream_error, data);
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
// The clean close after the native routine's budget gets at most this long.
constexpr auto kCloseGrace = std::chrono::milliseconds(500);
// And the close after a room put us out: the texts still in flight would only
// be refused one by one, and a full window of them takes the server a while.
constexpr auto kRemovedGrace = std::chrono::milliseconds(200);
// A connection attempt that is neither refused nor answered is given up for
// the next address after this long (the library's own limit is 5 s).
constexpr auto kMaxAttempt = std::chrono::seconds(5);
constexpr auto kMinAttempt = std::chrono::seconds(1);

// The call in progress, for the callbacks that are given no userdata.
Observed* g_observed = nullptr;
CallbackErrors* g_errors = nullptr;

void set_option(int fd, int level, int name, int value) {
  setsockopt(fd, level, name, &value, sizeof value);
}

// libstrophe leaves Nagle on, which holds back small bursts by tens of
// milliseconds. The socket is also handed to the watchdog.
int on_socket(xmpp_conn_t*, void* sock) {
  return guarded(g_errors, 0, [sock] {
    const int fd = *static_cast<int*>(sock);
    set_option(fd, IPPROTO_TCP, TCP_NODELAY, 1);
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

bool stop_requested() {
  CallGuard* guard = CallGuard::current();
  return guard && guard->interrupted();
}

std::string domain_of(const std::string& jid) {
  std::string d = jid;
  const std::size_t at = d.find('@');
  if (at != std::string::npos) d = d.substr(at + 1);
  const std::size_t slash = d.find('/');
  if (slash != std::string::npos) d = d.substr(0, slash);
  return d;
}

std::string where(const Endpoint& e) {
  const bool v6 = e.address.find(':') != std::string::npos;
  std::string s = e.host;
  if (e.host != e.address) s += " (" + (v6 ? "[" + e.address + "]" : e.address) + ")";
  return s + " port " + std::to_string(e.port);
}

long ms_until(Clock::time_point t) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(t - Clock::now()).count());
}

// Everything one call needs, for both callers.
struct Call {
  const SessionOptions& options;
  const std::string& jid;
  const std::string& password;
  const std::vector<std::string>& recipients;
  const std::vector<std::string>& messages;
  const xmpp_log_t* logger;
  const Runtime& runtime;
  SessionLog* log;   // null: the console
  long step_cap_ms;  // the native routine's wait bound
  Report* report;    // null: nobody asks
  Probe* probe;      // null: not a probe
};

enum class Ending { done, tcp_failed, failed, deadline, interrupted };

void configure(const Call& call, Connection& connection) {
  // Without mandatory TLS a server that offers no STARTTLS (or an attacker who
  // strips it) gets the login in the clear. In 0.12.2 this call also sets the
  // stream-management switch, which the library otherwise leaves
  // uninitialised; a one-shot sender gains nothing from stream management.
  xmpp_conn_set_flags(connection.conn,
                      XMPP_CONN_FLAG_MANDATORY_TLS | XMPP_CONN_FLAG_DISABLE_SM);
  xmpp_conn_set_sockopt_callback(connection.conn, on_socket);
  // With a handler the library says why a certificate failed; without one,
  // the console keeps the library's own line.
  if (call.report) xmpp_conn_set_certfail_handler(connection.conn, on_certificate_failure);
  xmpp_conn_set_jid(connection.conn, call.jid.c_str());
  xmpp_conn_set_pass(connection.conn, call.password.c_str());
}

// While the stream is up and our stanzas wait, the writes of one step go out
// together: one TLS record per stanza would otherwise wake the server between
// them, and it would forward a burst piecemeal.
void step(Context& context, Connection& connection, const UserData& data, int fd,
          long wait) {
  bool corked = false;
#ifdef TCP_CORK
  if (data.connected && fd >= 0 && xmpp_conn_send_queue_len(connection.conn) > 0) {
    set_option(fd, IPPROTO_TCP, TCP_CORK, 1);
    xmpp_run_once(context.ctx, 0);
    set_option(fd, IPPROTO_TCP, TCP_CORK, 0);
    corked = true;
  }
#endif
  if (!corked) xmpp_run_once(context.ctx, static_cast<unsigned long>(std::max(wait, 0L)));
  data.outbox->callback_errors().rethrow();
#ifdef TCP_QUICKACK
  // Acknowledge at once: the server leaves Nagle on, and a reply it holds for
  // our delayed ACK (a ping's, the login's) costs about 40 ms. Linux clears
  // the flag again as it sees fit, so it is set after every step.
  if (fd >= 0) set_option(fd, IPPROTO_TCP, TCP_QUICKACK, 1);
#endif
}

// Closes the stream and lets the queue drain; the library forces the
// disconnect after 2 s, the deadline comes first when it is nearer.
void close_session(Context& context, Connection& connection, const UserData& data,
                   Clock::time_point until) {
  if (!data.connected || xmpp_conn_is_disconnected(connection.conn)) return;
  xmpp_disconnect(connection.conn);
  while (!xmpp_conn_is_disconnected(connection.conn) && Clock::now() < until) {
    xmpp_run_once(context.ctx, static_cast<unsigned long>(
                                   std::clamp(ms_until(until), 0L, kBusyWaitMs)));
    data.outbox->callback_errors().rethrow();
  }
}

// Releases a connection without waiting on a peer that no longer answers:
// the library's TLS close would wait up to a second for it.
void release(std::unique_ptr<Connection>& connection, CallGuard& guard) {
  const int fd = guard.socket();
  guard.clear_socket();
  if (connection && connection->conn && !xmpp_conn_is_disconnected(connection->conn) &&
      fd >= 0) {
    ::shutdown(fd, SHUT_RDWR);
  }
  connection.reset();
}

std::string errno_text(int code) { return code > 0 ? std::strerror(code) : ""; }

// What went wrong with an attempt that got past TCP, in the caller's terms.
void classify(const Observed& o, const UserData& data, const Endpoint& e,
              const std::string& domain, Report& r) {
  r.host = where(e);
  if (o.stream_error) {
    r.failure = Failure::stream;
    r.condition = o.stream_condition;
    r.text = o.stream_text;
    r.what = "the server ended the stream";
  } else if (o.tls_refused) {
    r.failure = Failure::tls;
    r.what = "the server offers no TLS, so the password was not sent";
  } else if (!o.cert_error.empty()) {
    r.failure = Failure::tls;
    r.condition = o.cert_error;
    r.what = "the certificate of " + domain + " failed verification";
  } else if (o.auth_failed) {
    r.failure = Failure::auth;
    r.condition = o.sasl_condition;
    r.text = o.sasl_text;
    r.what = "the server refused the login";
  } else if (o.tls_failed) {
    r.failure = Failure::tls;
    r.what = "the TLS handshake failed";
    r.text = errno_text(o.disconnect_error);
  } else if (data.connected) {
    r.failure = Failure::stream;
    r.what = "the connection was lost";
    r.text = o.disconnect_error > 0 ? errno_text(o.disconnect_error)
                                    : "closed by the server";
  } else {
    r.failure = Failure::stream;
    r.what = "the server closed the connection during login";
    r.text = errno_text(o.disconnect_error);
  }
}

void drive(const Call& call) {
  const auto start = Clock::now();
  const auto budget = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(call.options.budget));
  const auto deadline = start + budget;
  // Where nobody waits for a receipt, the queue may drain a little longer.
  const auto hard_deadline = deadline + (call.options.run_out ? kCloseGrace : Clock::duration(0));
  const std::string domain = domain_of(call.jid);
  Report scratch;
  Report& report = call.report ? *call.report : scratch;
  report.domain = domain;

  // Declared before the holders: releasing the connection calls the handler.
  CallbackErrors errors;
  Outbox outbox(errors, call.messages, call.recipients, call.options.confirm,
                !call.options.room.empty(), call.options.files.size());
  Room room(errors, call.options.room, call.options.nick, call.options.room_password,
            outbox.id_prefix() + "-info", &outbox);
  Room* muc = call.options.room.empty() ? nullptr : &room;
  Observed observed;
  UserData data{nullptr, call.messages, call.recipients.front().c_str(),
                false, false, &outbox, &observed};
  report.id_prefix = outbox.id_prefix();
  Probe* probe = call.probe;
  if (probe) probe->set_id_prefix(outbox.id_prefix(), errors);

  auto context = std::make_unique<Context>(call.logger);
  if (!context->ctx) throw std::runtime_error("xmpp_ctx_new failed");
  data.ctx = context->ctx;

  CallGuard guard(hard_deadline, call.runtime.interrupt_pending);
  // The caller's PUT runs R code: R handles Ctrl-C meanwhile, and an interrupt
  // there ends the call like one anywhere else.
  Uploader uploader(call.options.files, domain, outbox,
                    [&guard, &call](const Slot& slot, const FileToSend& file, double seconds,
                                    std::string& error) {
                      guard.suspend();
                      struct Resume {
                        CallGuard& g;
                        ~Resume() { g.resume(); }
                      } resume{guard};
                      try {
                        return call.options.put(slot, file, seconds, error);
                      } catch (const Interrupted&) {
                        guard.note_interrupt();
                        error = "interrupted";
                        return 0;
                      }
                    });
  g_observed = &observed;
  g_errors = &errors;
  if (call.log) call.log->observe_into(&observed);
  struct Forget {
    SessionLog* log;
    ~Forget() {
      g_observed = nullptr;
      g_errors = nullptr;
      if (log) log->observe_into(nullptr);
    }
  } forget{call.log};

  std::unique_ptr<Connection> connection;
  bool interrupted = false;
  bool succeeded = false;

  Resolved where_to = resolve_server(domain, call.options.server_host,
                                     call.options.server_port, deadline, stop_requested);
  if (where_to.endpoints.empty()) {
    interrupted = guard.interrupted();
    report.failure = where_to.timed_out ? Failure::timeout : Failure::resolve;
    report.what = where_to.error;
  }

  std::string refused;  // the attempts that failed before TCP, for the message
  for (std::size_t i = 0; i < where_to.endpoints.size() && !interrupted; ++i) {
    const Endpoint& endpoint = where_to.endpoints[i];
    if (Clock::now() >= deadline) break;
    observed = Observed();
    data.connected = false;
    report.facts.host = endpoint.host;
    report.facts.address = endpoint.address;
    report.facts.port = endpoint.port;
    connection = std::make_unique<Connection>(*context);
    if (!connection->conn) throw std::runtime_error("xmpp_conn_new failed");
    configure(call, *connection);
    guard.clear_socket();
    const int rc = xmpp_connect_client(connection->conn, endpoint.address.c_str(),
                                       static_cast<unsigned short>(endpoint.port),
                                       conn_handler, &data);
    const auto left = deadline - Clock::now();
    const auto share = i + 1 == where_to.endpoints.size()
                           ? left
                           : std::clamp<Clock::duration>(
                                 left / static_cast<long>(where_to.endpoints.size() - i),
                                 kMinAttempt, kMaxAttempt);
    const auto give_up = Clock::now() + share;
    Ending ending = rc < 0 ? Ending::tcp_failed : Ending::deadline;
    if (call.report && call.options.confirm) {
      xmpp_handler_add(connection->conn, on_message_error, nullptr, "message", "error",
                       &outbox);
    }
    if (muc) {
      xmpp_handler_add(connection->conn, Room::on_presence, nullptr, "presence", nullptr, muc);
      xmpp_handler_add(connection->conn, Room::on_groupchat, nullptr, "message", "groupchat",
                       muc);
    }
    while (rc >= 0) {
      const auto now = Clock::now();
      if (now >= deadline) {
        ending = Ending::deadline;
        break;
      }
      long wait = std::min<long>(std::max(ms_until(deadline), 0L), 50L);
      if (call.step_cap_ms > 0) wait = std::min(wait, call.step_cap_ms);
      // The library waits only for input: while its queue waits for room in
      // the socket, a long wait would throttle sending to a buffer per step.
      if (xmpp_conn_send_queue_len(connection->conn) > 0) wait = std::min(wait, kBusyWaitMs);
      step(*context, *connection, data, guard.socket(), wait);
      if (!observed.tcp_up && xmpp_conn_is_connected(connection->conn)) {
        observed.tcp_up = true;
      }
      if (data.connected && probe) {
        probe->note_login(*connection, observed, start);
        if (!observed.ended) probe->advance(*context, *connection);
        if (probe->finished()) {
          ending = Ending::done;
          break;
        }
      } else if (data.connected) {
        outbox.note_queue(xmpp_conn_send_queue_len(connection->conn));
        if (muc && !observed.ended) muc->advance(*context, *connection, deadline);
        if (muc && muc->state() == Room::kFailed) {
          ending = Ending::failed;
          break;
        }
        // The uploads go on beside the texts, but a PUT only once the texts are
        // confirmed: nothing else moves while it runs.
        if ((uploader.state() == Uploader::kIdle || uploader.state() == Uploader::kBusy) &&
            !observed.ended) {
          uploader.advance(*context, *connection, deadline, outbox.texts_settled());
          if (guard.interrupted()) {
            ending = Ending::interrupted;
            break;
          }
        }
        const bool uploads_over = uploader.state() == Uploader::kDone ||
                                  uploader.state() == Uploader::kFailed;
        // The files that went up follow the texts.
        if (uploads_over) outbox.settle_files();
        const bool ready = !muc || muc->state() == Room::kJoined;
        if (ready && !data.sent && !observed.ended) send_message(*context, *connection, data);
        if (ready && uploads_over && call.options.confirm && data.sent &&
            outbox.all_confirmed()) {
          ending = Ending::done;
          break;
        }
      }
      if (guard.interrupted()) {
        ending = Ending::interrupted;
        break;
      }
      if (observed.ended) {
        ending = observed.tcp_up || data.connected ? Ending::failed : Ending::tcp_failed;
        break;
      }
      if (!observed.tcp_up && Clock::now() >= give_up && i + 1 < where_to.endpoints.size()) {
        observed.connect_errno = ETIMEDOUT;
        ending = Ending::tcp_failed;
        break;
      }
    }
    if (ending == Ending::tcp_failed) {
      const int code = observed.connect_errno;
      refused += (refused.empty() ? "" : "; ") + where(endpoint) + ": " +
                 (code > 0 ? errno_text(code) : std::string("connection failed"));
      release(connection, guard);
      report.failure = Failure::connect;
      report.what = "could not connect to the server of " + domain;
      report.text = refused;
      continue;
    }
    if (ending == Ending::interrupted) {
      interrupted = true;
      break;
    }
    if (ending == Ending::done) {
      succeeded = true;
      report.failure = Failure::none;
      if (uploader.state() == Uploader::kFailed) {
        report.failure = Failure::upload;
        report.condition = uploader.condition();
        report.text = uploader.text();
        report.what = "an upload failed";
      }
      if (muc) muc->leave(*context, *connection);
      close_session(*context, *connection, data, deadline);
      break;
    }
    if (ending == Ending::failed) {
      if (muc && muc->state() == Room::kFailed) {
        report.failure = Failure::room;
        report.host = where(endpoint);
        report.what = muc->what();
        report.condition = muc->condition();
        report.text = muc->text();
        // Leaving (and undoing a room the join created) before the stream closes.
        muc->leave(*context, *connection);
        close_session(*context, *connection, data,
                      muc->removed() ? std::min(deadline, Clock::now() + kRemovedGrace)
                                     : deadline);
      } else {
        classify(observed, data, endpoint, domain, report);
      }
      break;
    }
    // The budget is spent.
    if (call.options.run_out) {
      succeeded = true;
      if (data.connected && !observed.ended) {
        outbox.note_queue(xmpp_conn_send_queue_len(connection->conn));
        close_session(*context, *connection, data, hard_deadline);
      }
    } else {
      report.failure = Failure::timeout;
      report.host = where(endpoint);
      if (data.connected && muc) {
        report.what = muc->waiting_for();
      } else if (data.connected && probe) {
        report.what = "logged in, but no answer came in time: the probe waited for " +
                      probe->waiting_for();
      } else if (data.connected) {
        report.what = "the server did not confirm every message in time";
      } else if (observed.tcp_up) {
        report.what = "the login did not complete in time";
      } else {
        report.what = "no answer from " + where(endpoint);
      }
    }
    break;
  }
  // Out of time between attempts, or before the first.
  if (!interrupted && !succeeded && Clock::now() >= deadline &&
      (report.failure == Failure::none || report.failure == Failure::connect)) {
    report.failure = Failure::timeout;
    if (report.what.empty()) report.what = "no time was left to connect";
  }
  // A refused login still names the mechanism it tried.
  if (report.facts.sasl_mechanism.empty()) report.facts.sasl_mechanism = observed.sasl_mechanism;
  if (connection) {
    outbox.note_queue(xmpp_conn_send_queue_len(connection->conn));
    release(connection, guard);
    errors.rethrow();
  }
  interrupted = interrupted || guard.interrupted();

  // The native routine's contract: the call lasts its budget whatever happened.
  while (call.options.run_out && !interrupted && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(
        std::clamp(ms_until(deadline), 0L, 50L)));
    interrupted = guard.interrupted();
  }
  report.status = outbox.status();
  report.errors = outbox.errors();
  context.reset();
  if (interrupted) throw Interrupted();
}

}  // namespace

void run_session(xmpp_log_level_t level, const std::string& jid,
                 const std::string& password, const std::string& to,
                 const std::vector<std::string>& messages, int timeout,
                 const Runtime& runtime) {
  // An empty budget sends nothing, so it does not even look the server up.
  if (timeout <= 0) return;
  check_password(password);
  SessionOptions options;
  options.budget = timeout;
  options.run_out = true;
  const std::vector<std::string> recipients{to};
  const ConsoleLog console(level, runtime.write_line);
  const Call call{options,  jid,     password,
                  recipients, messages, console.logger(),
                  runtime,  nullptr, static_cast<long>(timeout),
                  nullptr,  nullptr};
  drive(call);
}

void run_delivery(SessionLog& log, const SessionOptions& options, const std::string& jid,
                  const std::string& password, const std::vector<std::string>& recipients,
                  const std::vector<std::string>& messages, Report& report,
                  const Runtime& runtime) {
  check_password(password);
  report.domain = domain_of(jid);
  report.status.assign((messages.size() + options.files.size()) * recipients.size(), kNotSent);
  if ((messages.empty() && options.files.empty()) || recipients.empty()) return;
  if (options.budget <= 0) {
    report.failure = Failure::timeout;
    report.what = "no time was given to connect";
    return;
  }
  const Call call{options, jid, password, recipients, messages, log.logger(), runtime, &log, 0,
                  &report, nullptr};
  drive(call);
}

void run_probe(SessionLog& log, const SessionOptions& options, const std::string& jid,
               const std::string& password, Report& report, const Runtime& runtime) {
  check_password(password);
  report.domain = domain_of(jid);
  if (!options.probe || !options.confirm || !options.room.empty() || !options.files.empty()) {
    throw std::logic_error("a probe is asked with probe and confirm set, and nothing else");
  }
  if (options.budget <= 0) {
    report.failure = Failure::timeout;
    report.what = "no time was given to connect";
    return;
  }
  // Nobody is written to: the session needs an address all the same.
  const std::vector<std::string> nobody{report.domain};
  const std::vector<std::string> no_texts;
  Probe probe(report.domain, report.facts);
  const Call call{options, jid, password, nobody, no_texts, log.logger(), runtime, &log, 0,
                  &report, &probe};
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(options.budget));
  drive(call);
  if (!probe.ask_tls_version(deadline, runtime.interrupt_pending)) throw Interrupted();
}

void check_password(const std::string& password) {
  if (password.size() > kMaxPasswordBytes) {
    throw std::invalid_argument("password is longer than " +
                                std::to_string(kMaxPasswordBytes) + " bytes");
  }
}

}  // namespace VOVAR

// One messaging session: log in, send every text once the session is ready,
// keep the event loop turning until the budget is spent, then close cleanly.
#include <Rcpp.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <stdexcept>

#include "parley.h"

namespace VOVAR {

Context::Context(xmpp_log_level_t level)
    : ctx(xmpp_ctx_new(nullptr, logger_for(level))) {}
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

void conn_handler(xmpp_conn_t*, xmpp_conn_event_t status, int,
                  xmpp_stream_error_t*, void* userdata) {
  auto* data = static_cast<UserData*>(userdata);
  if (status == XMPP_CONN_CONNECT) {
    data->connected = true;
  } else {
    xmpp_stop(data->ctx);
  }
}

void send_message(Context& context, Connection& connection, UserData& data) {
  if (!data.connected || data.sent) {
    throw std::logic_error(
        "data should not be sent and connection should be establish");
  }
  for (const std::string& text : data.messages) {
    auto message = std::make_unique<Stanza>(context);
    auto body = std::make_unique<Stanza>(context);
    auto content = std::make_unique<Stanza>(context);
    if (!message->stanza || !body->stanza || !content->stanza) {
      throw std::runtime_error("xmpp_stanza_new failed");
    }
    xmpp_stanza_set_name(message->stanza, "message");
    xmpp_stanza_set_type(message->stanza, "chat");
    xmpp_stanza_set_attribute(message->stanza, "to", data.recipient);
    xmpp_stanza_set_name(body->stanza, "body");
    xmpp_stanza_set_text(content->stanza, text.c_str());
    xmpp_stanza_add_child(body->stanza, content->stanza);
    xmpp_stanza_add_child(message->stanza, body->stanza);
    xmpp_send(connection.conn, message->stanza);
    // Leaving the scope releases text, body, then message; the library keeps
    // its own copy of what it queued.
  }
  data.sent = true;
}

namespace {

using Clock = std::chrono::steady_clock;

// Step wait while output is pending: short enough to keep the socket full.
constexpr long kBusyWaitMs = 1;

// libstrophe leaves Nagle on, which holds back small bursts by tens of
// milliseconds. A failure here is not worth failing the connection for.
int set_nodelay(xmpp_conn_t*, void* sock) {
  const int fd = *static_cast<int*>(sock);
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return 0;
}

void check_interrupt(void*) { R_CheckUserInterrupt(); }

// Asks R without letting its longjmp cross our frames.
bool interrupt_pending() {
  return R_ToplevelExec(check_interrupt, nullptr) == FALSE;
}

// Releasing a live connection drops its unsent queue without closing the
// stream, so close it first and let the queue drain. The library forces the
// disconnect after 2 s; the deadline only guards against that not happening.
void close_session(Context& context, Connection& connection,
                   const UserData& data) {
  if (!data.connected || xmpp_conn_is_disconnected(connection.conn)) return;
  xmpp_disconnect(connection.conn);
  const auto deadline = Clock::now() + std::chrono::seconds(3);
  while (!xmpp_conn_is_disconnected(connection.conn) &&
         Clock::now() < deadline) {
    xmpp_run_once(context.ctx, kBusyWaitMs);
  }
}

}  // namespace

void run_session(xmpp_log_level_t level, const std::string& jid,
                 const std::string& password, const std::string& to,
                 const std::vector<std::string>& messages, int timeout) {
  // Declared before the holders: releasing the connection calls the handler.
  UserData data{nullptr, messages, to.c_str(), false, false};

  auto context = std::make_unique<Context>(level);
  if (!context->ctx) throw std::runtime_error("xmpp_ctx_new failed");
  auto connection = std::make_unique<Connection>(*context);
  if (!connection->conn) throw std::runtime_error("xmpp_conn_new failed");
  data.ctx = context->ctx;

  // Without mandatory TLS a server that offers no STARTTLS (or an attacker who
  // strips it) gets the login in the clear. In 0.12.2 this call also sets the
  // stream-management switch, which the library otherwise leaves
  // uninitialised; a one-shot sender gains nothing from stream management.
  xmpp_conn_set_flags(connection->conn,
                      XMPP_CONN_FLAG_MANDATORY_TLS | XMPP_CONN_FLAG_DISABLE_SM);
  xmpp_conn_set_sockopt_callback(connection->conn, set_nodelay);
  xmpp_conn_set_jid(connection->conn, jid.c_str());
  xmpp_conn_set_pass(connection->conn, password.c_str());

  // An empty budget sends nothing, so it does not even look the server up.
  if (timeout <= 0) return;
  xmpp_connect_client(connection->conn, nullptr, 0, conn_handler, &data);

  // A monotonic clock: the budget neither shrinks to the next turn of the
  // second nor moves with the wall clock.
  const auto start = Clock::now();
  const auto budget = std::chrono::seconds(timeout);
  bool interrupted = false;
  for (auto now = Clock::now(); now - start < budget;) {
    // The step waits at most `timeout` milliseconds, never past the budget,
    // and never so long that Ctrl-C goes unanswered.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          budget - (now - start)).count();
    long wait = std::min<long>({static_cast<long>(timeout), left, 1000L});
    // The library waits only for input: while its queue waits for room in the
    // socket, a long wait would throttle sending to a buffer per step.
    if (xmpp_conn_send_queue_len(connection->conn) > 0) {
      wait = std::min(wait, kBusyWaitMs);
    }
    xmpp_run_once(context->ctx, static_cast<unsigned long>(std::max(wait, 0L)));
    now = Clock::now();
    if (data.connected && !data.sent) send_message(*context, *connection, data);
    if (interrupt_pending()) {
      interrupted = true;
      break;
    }
  }

  close_session(*context, *connection, data);
  connection.reset();
  context.reset();
  if (interrupted) throw Rcpp::internal::InterruptedException();
}

}  // namespace VOVAR

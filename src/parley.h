// Types and functions shared by the entry routine, the session driver and the
// console log sink.
#ifndef PARLEY_PARLEY_H
#define PARLEY_PARLEY_H

#include <strophe.h>

#include <string>
#include <vector>

namespace VOVAR {

// Single owners of the library's handles; a null handle frees nothing.
struct Context {
  explicit Context(xmpp_log_level_t level);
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

// Shared by the driver, the connection handler and the message sender for one
// call. It must outlive the connection: releasing a live connection calls the
// handler.
struct UserData {
  xmpp_ctx_t* ctx;
  const std::vector<std::string>& messages;
  const char* recipient;
  bool connected;
  bool sent;
};

void conn_handler(xmpp_conn_t* conn, xmpp_conn_event_t status, int error,
                  xmpp_stream_error_t* stream_error, void* userdata);
void send_message(Context& context, Connection& connection, UserData& data);

// Logs in, sends every text once the session is ready, and keeps the event
// loop turning until `timeout` seconds have passed.
void run_session(xmpp_log_level_t level, const std::string& jid,
                 const std::string& password, const std::string& to,
                 const std::vector<std::string>& messages, int timeout);

// Console log sink.
const xmpp_log_t* logger_for(xmpp_log_level_t level);
std::string mask_credentials(const std::string& message);

// Throws std::invalid_argument naming `what` unless `text` is UTF-8 that an
// XML 1.0 document can carry.
void check_xml_text(const std::string& text, const std::string& what);

}  // namespace VOVAR

#endif

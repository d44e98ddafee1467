// One messaging session, for the native routine and the R functions.
#ifndef PARLEY_SESSION_H
#define PARLEY_SESSION_H

#include <strophe.h>

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "outbox.h"
#include "runtime.h"
#include "session_log.h"
#include "upload.h"

namespace VOVAR {

// Why a session ended without doing its job, for the callers that ask.
enum class Failure { none, resolve, connect, tls, auth, stream, timeout, room, upload };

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

// Logs in, hands every text over once the session is ready, and either runs
// out the budget (the native routine's contract) or ends once the server has
// confirmed everything.
void run_session(xmpp_log_level_t level, const std::string& jid,
                 const std::string& password, const std::string& to,
                 const std::vector<std::string>& messages, int timeout,
                 const Runtime& runtime);
void run_delivery(SessionLog& log, const SessionOptions& options,
                  const std::string& jid, const std::string& password,
                  const std::vector<std::string>& recipients,
                  const std::vector<std::string>& messages, Report& report,
                  const Runtime& runtime);
// Logs in and probes (`options` with probe and confirm set, no room, no
// files); sends no message.
void run_probe(SessionLog& log, const SessionOptions& options, const std::string& jid,
               const std::string& password, Report& report, const Runtime& runtime);

}  // namespace VOVAR

#endif

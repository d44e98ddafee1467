// parley_sitrep()'s probe: what the account's server offers, asked once
// logged in, and the TLS version it speaks.
#ifndef PARLEY_PROBE_H
#define PARLEY_PROBE_H

#include <cstddef>
#include <string>
#include <vector>

#include "callback_errors.h"
#include "clock.h"
#include "resolve.h"
#include "runtime.h"
#include "server_choice.h"
#include "stanza.h"
#include "task.h"

namespace VOVAR {

class CallGuard;

// What a probe round needs.
struct ProbeOptions {
  double budget = 0;  // seconds, from the start of the call
  ServerChoice server;
  // The address whose place in the account's roster it reports, if any.
  std::string contact;
};

// What a probe learnt about the account's server; empty or negative where it
// did not get that far.
struct Facts {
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
  // The address asked about (parley_sitrep()'s PARLEY_TO), and what the
  // account's roster says of it: "none", "to", "from", "both", or "" when it
  // is not there; `contact_asked`: our subscription request waits.
  std::string contact;
  bool roster_read = false;
  std::string contact_subscription;
  bool contact_asked = false;
};

// The TLS version the server at `e` negotiates, from a handshake of our own
// (no credential goes over it); "" with `why` set when it is not known.
std::string tls_version_of(const Endpoint& e, const std::string& domain,
                           Clock::time_point deadline, CallGuard& guard, std::string& why);

// A probe's questions once logged in: one ping, timed, then the server's
// items and what each is (disco#items, then disco#info of each, all at once).
class Probe : public AskingTask {
 public:
  Probe(const std::string& domain, Facts& facts);
  ~Probe() override;
  // The reply handlers of questions still open go with the round.
  void detach(xmpp_conn_t* conn) override;
  // The certificate, the mechanism, the address bound (once), then the next
  // questions once the last ones were answered.
  TaskState advance(const RoundStep& step) override;
  bool report_timeout(Report& report) const override;
  // Once, when the session is up: the certificate, the mechanism, the address bound.
  void note_login(Connection& connection, const Observed& observed, Clock::time_point start);
  // Asks the next questions once the last ones were answered.
  void advance(Context& context, Connection& connection);
  // After the session: the TLS version, from a handshake of our own; false
  // when Ctrl-C cut it short.
  bool ask_tls_version(Clock::time_point deadline, const InterruptProbe& pending);
  bool finished() const { return step_ == kFinished; }
  // Which question is still open, in words, for a timeout.
  std::string waiting_for() const;
  static int on_reply(xmpp_conn_t* conn, xmpp_stanza_t* stanza, void* self);

 private:
  enum Step { kStart, kItems, kInfo, kPing, kRoster, kFinished };
  void ask(Context& context, Connection& connection, const char* to, const char* name,
           const char* ns);
  void handle(xmpp_stanza_t* stanza);
  void take_info(const std::string& jid, xmpp_stanza_t* query);
  // Where `jid` stands among the server's items; after them all when not listed.
  std::size_t rank(const std::string& jid) const;

  std::string domain_;
  Facts& facts_;
  Step step_ = kStart;
  std::vector<std::string> asked_;  // whom each question went to; "" once answered
  std::size_t open_ = 0;             // questions not yet answered
  Clock::time_point ping_sent_;
};

}  // namespace VOVAR

#endif

// HTTP file upload, and the probe's service discovery.
#ifndef PARLEY_UPLOAD_H
#define PARLEY_UPLOAD_H

#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "clock.h"
#include "callback_errors.h"
#include "outbox.h"
#include "runtime.h"
#include "stanza.h"
#include "strophe_quirks.h"

namespace VOVAR {

// A file to upload (XEP-0363) before the texts go out.
struct FileToSend {
  std::string path, name, content_type;
  double size = 0;
  // Encrypted before the upload: hex of IV and key, the aesgcm:// URL's fragment.
  std::string fragment;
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
  // The address asked about (parley_sitrep()'s PARLEY_TO), and what the
  // account's roster says of it: "none", "to", "from", "both", or "" when it
  // is not there; `contact_asked`: our subscription request waits.
  std::string contact;
  bool roster_read = false;
  std::string contact_subscription;
  bool contact_asked = false;
};

// Finds the account's upload service and uploads each file: a slot, then the
// PUT; the files' URLs then go out as messages.
class Uploader {
 public:
  enum State { kIdle, kBusy, kDone, kFailed };
  // An exception in its reply handler is kept in the outbox's errors.
  Uploader(const std::vector<FileToSend>& files, const std::string& domain, Outbox& outbox,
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
  void ask(Context& context, Connection& connection, const char* to, OwnedStanza payload);
  void fail(const std::string& condition, const std::string& text);
  void handle(xmpp_stanza_t* stanza);

  const std::vector<FileToSend>& files_;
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

// A probe's questions once logged in: one ping, timed, then the server's
// items and what each is (disco#items, then disco#info of each, all at once).
class Probe {
 public:
  Probe(const std::string& domain, Facts& facts);
  ~Probe();
  // Its ids, and where an exception in its reply handler is kept.
  void set_id_prefix(const std::string& prefix, CallbackErrors& errors) {
    prefix_ = prefix;
    errors_ = &errors;
  }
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

  CallbackErrors* errors_ = nullptr;
  std::string domain_, prefix_;
  Facts& facts_;
  Step step_ = kStart;
  std::vector<std::string> asked_;  // whom each question went to; "" once answered
  std::size_t open_ = 0;             // questions not yet answered
  Clock::time_point ping_sent_;
};

}  // namespace VOVAR

#endif

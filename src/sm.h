// Stream management (XEP-0198) done by the package on a stream whose
// library has its own turned off (see strophe_quirks.h): counting, acks, and
// the resumption of a stream that died.
#ifndef PARLEY_SM_H
#define PARLEY_SM_H

#include <strophe.h>

#include <cstdint>
#include <functional>
#include <string>

namespace VOVAR {

constexpr char kSmNs[] = "urn:xmpp:sm:3";

// One stream's counts. The stanzas we send are counted as the library writes
// them (its SENT lines), which is the order the server reads them in; the
// stanzas we receive by a handler that sees every one.
class StreamManagement {
 public:
  enum class State { off, asked, on, refused, resuming };

  // Asks the server for it (with resumption), on a stream that just logged
  // in and whose features offered it.
  void enable(xmpp_conn_t* conn);
  // Lets go of the connection's handler: before the connection goes.
  void detach();
  // The connection is gone: nothing to detach from.
  void forget() { conn_ = nullptr; }
  State state() const { return state_; }
  bool on() const { return state_ == State::on; }

  // A line of the library's log: counts the stanzas written. Returns the
  // count of a <message> just written (its id in `id`), else 0.
  std::uint32_t on_sent_line(const char* msg, std::string& id);
  // Our stanzas written since <enable>, and the last count the server acked.
  std::uint32_t sent() const { return sent_; }
  std::uint32_t acked() const { return acked_; }
  std::uint32_t received() const { return received_; }
  const std::string& id() const { return id_; }
  bool resumable() const { return on() && resumable_ && !id_.empty(); }

  // Called with each new ack count (h) the server sends.
  std::function<void(std::uint32_t)> on_ack;

  // Before a resumption logs in on `conn`: from the server's <resumed/> on,
  // the stream goes on with its count, and the stanzas it sends again right
  // behind it are counted.
  void prepare_resume(xmpp_conn_t* conn, const std::string& id, std::uint32_t received);

 private:
  static int on_stanza(xmpp_conn_t* conn, xmpp_stanza_t* stanza, void* self);
  void attach(xmpp_conn_t* conn);

  xmpp_conn_t* conn_ = nullptr;
  State state_ = State::off;
  bool counting_ = false;  // <enable> written: from then on stanzas count
  std::uint32_t sent_ = 0, acked_ = 0, received_ = 0;
  std::string id_;
  bool resumable_ = false;
};

// Whether the server's count `h` covers the stanza counted `count` (counts
// wrap at 2^32).
inline bool count_covers(std::uint32_t h, std::uint32_t count) {
  return static_cast<std::int32_t>(h - count) >= 0;
}

// What a resumption needs of the stream that died.
struct ResumeState {
  std::string id;
  std::uint32_t received = 0;  // our h for the server
  std::uint32_t sent = 0;      // our count when the stream died
};

// Drives a raw connection (xmpp_connect_raw) to a resumed stream: STARTTLS
// (unless the connection is Direct TLS), SASL (SCRAM-SHA-256, SCRAM-SHA-1, or
// PLAIN over TLS) and <resume/> in place of binding, which libstrophe's own
// login would always do first. `done` once it is over; `resumed` then says
// whether the server took the stream back, with its count in `h`.
class Resumer {
 public:
  Resumer(const std::string& jid, const std::string& password, const ResumeState& state,
          bool direct_tls);
  // The connection handler's RAW_CONNECT and CONNECT (a stream header).
  void on_raw_connect(xmpp_conn_t* conn);
  bool done() const { return done_; }
  bool resumed() const { return resumed_; }
  std::uint32_t h() const { return h_; }
  // Why it ended without a resumption: "failed" (the server no longer has
  // it), "sasl", "tls", "unsupported".
  const std::string& why() const { return why_; }
  void detach(xmpp_conn_t* conn);

 private:
  static int on_stanza(xmpp_conn_t* conn, xmpp_stanza_t* stanza, void* self);
  void handle(xmpp_conn_t* conn, xmpp_stanza_t* stanza);
  void features(xmpp_conn_t* conn, xmpp_stanza_t* stanza);
  void finish(const char* why);

  const std::string jid_, password_;
  const ResumeState state_;
  const bool direct_tls_;
  bool tls_ = false, authenticated_ = false, done_ = false, resumed_ = false;
  std::uint32_t h_ = 0;
  std::string why_;
  std::string mechanism_, client_first_bare_, nonce_, server_signature_;
};

}  // namespace VOVAR

#endif

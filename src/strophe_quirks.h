// What libstrophe 0.12.2 needs worked around, in one place. Each entry says
// which behaviour of that version it answers; the .cpp has one section per
// kind of quirk.
#ifndef PARLEY_STROPHE_QUIRKS_H
#define PARLEY_STROPHE_QUIRKS_H

#include <strophe.h>

#include <string>
#include <vector>

namespace VOVAR {

// ---------------------------------------------------------------------------
// Failures told only in the library's log.
//
// 0.12.2 hands the connection handler a DISCONNECT with error 0 for a refused
// connection, a refused login and a server without TLS alike, and has no API
// for the SASL mechanism it chose or the server's SASL condition: its English
// log lines are where those are. What the handler and the certificate
// callback report is kept here too, for the failure report.
// ---------------------------------------------------------------------------
struct Observed {
  bool tcp_up = false;
  bool tls_refused = false;       // "TLS is not supported, but set as mandatory"
  bool tls_failed = false;        // the handshake did not complete
  // Why, from the tls lines: the DISCONNECT's error is then OpenSSL's error
  // code (or, after STARTTLS, the abort of the library's own close), no errno.
  int tls_errno = 0;              // a system error under SSL_ERROR_SYSCALL
  std::string tls_reason;         // OpenSSL's first reason, "wrong version number"
  std::string cert_error;         // OpenSSL's words for a refused certificate
  int connect_errno = 0;
  bool auth_failed = false;
  std::string sasl_mechanism;     // the last <auth> we sent
  std::string sasl_condition, sasl_text;
  std::vector<std::string> offered_mechanisms;  // the server's, from its features
  // The largest stanza the latest features announce (XEP-0478); 0: none.
  std::size_t max_bytes = 0;
  bool ended = false;             // DISCONNECT seen
  int disconnect_error = 0;
  bool stream_error = false;
  std::string stream_condition, stream_text;
};

// The server offers only SASL mechanisms with channel binding (SCRAM-*-PLUS),
// which 0.12.2 lacks (0.13.0 has them): it gives up with "Cannot authenticate
// with known methods" and no condition of the server's.
bool only_channel_binding(const Observed& o);

// The minor version of the libstrophe loaded, which can be older than the
// headers Parley was built with: R's etc/ldpaths puts the system's library
// directory ahead of LD_LIBRARY_PATH, and every version is libstrophe.so.0.
// -1 where the headers give no version.
int loaded_strophe_minor();

// SCRAM-*-PLUS came with 0.13.0.
inline bool strophe_has_channel_binding() { return loaded_strophe_minor() >= 13; }

// Reads one raw library line (its area and text) into `o`. `area` must not
// be null.
void observe_line(const char* area, const std::string& msg, Observed& o);

// ---------------------------------------------------------------------------
// Stream errors.
//
// 0.12.2 names a stream error by an enum without RFC 6120's not-well-formed
// (it reports it as undefined-condition); the element itself says which.
// ---------------------------------------------------------------------------
// The condition's name, as RFC 6120 has it.
std::string stream_condition(const xmpp_stream_error_t& error);

// ---------------------------------------------------------------------------
// Connection flags.
//
// Mandatory TLS: without it a server that offers no STARTTLS (or an attacker
// who strips it) gets the login in the clear. Stream management off: in
// 0.12.2 xmpp_conn_set_flags() is also what sets the stream-management
// switch, which the library otherwise leaves uninitialised, and a one-shot
// sender gains nothing from it. A kept connection does its own (sm.h): the
// library's sends <r/> after every stanza, tells no count, and resumes only
// on the same connection object, binding first otherwise.
// ---------------------------------------------------------------------------
constexpr long kConnectionFlags = XMPP_CONN_FLAG_MANDATORY_TLS | XMPP_CONN_FLAG_DISABLE_SM;

}  // namespace VOVAR

#endif

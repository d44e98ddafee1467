// Routines for the tests only: the core fed recorded data, without a network.
// Plain R API: they are small, and Rcpp's templates would cost the library more.
#include <R.h>
#include <Rinternals.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <sstream>
#include <string>
#include <vector>

#include "outbox.h"
#include "r_list.h"
#include "resolve.h"
#include "session_log.h"
#include "stanza.h"

namespace {

SEXP str(const std::string& s) {
  return Rf_ScalarString(Rf_mkCharLenCE(s.data(), static_cast<int>(s.size()), CE_UTF8));
}

// Checked for type by the caller: no R error may jump over C++ frames.
std::vector<std::string> strings(SEXP x) {
  std::vector<std::string> out;
  for (R_xlen_t i = 0; i < XLENGTH(x); ++i) out.push_back(Rf_translateCharUTF8(STRING_ELT(x, i)));
  return out;
}

// Runs the C++ part of a routine; an exception becomes an R error once its
// frames are gone.
template <typename F>
void or_r_error(F&& body) {
  char message[512] = "";
  try {
    body();
    return;
  } catch (const std::exception& e) {
    std::snprintf(message, sizeof message, "%s", e.what());
  }
  Rf_error("%s", message);
}

}  // namespace

// The SRV reply judge: `reply` raw bytes, asked with `id` for `name`,
// `max_len` bytes allowed.
extern "C" SEXP parley_test_srv_reply(SEXP reply, SEXP id, SEXP name, SEXP max_len) {
  if (TYPEOF(reply) != RAWSXP) Rf_error("reply must be raw");
  if (TYPEOF(name) != STRSXP || XLENGTH(name) != 1) Rf_error("name must be one string");
  const std::string q = Rf_translateCharUTF8(STRING_ELT(name, 0));
  std::vector<VOVAR::SrvRecord> records;
  const char* verdict = "";
  const int allowed = Rf_asInteger(max_len), asked = Rf_asInteger(id);
  {
    // A copy of exactly `len` bytes, so that a read past it is caught.
    std::vector<unsigned char> bytes(RAW(reply), RAW(reply) + XLENGTH(reply));
    verdict = VOVAR::judge_srv_reply(bytes.data(), bytes.size(),
                                     static_cast<std::size_t>(allowed),
                                     static_cast<unsigned>(asked), q, records);
  }
  const int n = static_cast<int>(records.size());
  SEXP host = PROTECT(Rf_allocVector(STRSXP, n));
  SEXP port = PROTECT(Rf_allocVector(INTSXP, n));
  SEXP priority = PROTECT(Rf_allocVector(INTSXP, n));
  SEXP weight = PROTECT(Rf_allocVector(INTSXP, n));
  for (int i = 0; i < n; ++i) {
    SET_STRING_ELT(host, i, Rf_mkCharCE(records[i].host.c_str(), CE_UTF8));
    INTEGER(port)[i] = records[i].port;
    INTEGER(priority)[i] = records[i].priority;
    INTEGER(weight)[i] = records[i].weight;
  }
  NamedList out(5);
  out.add("verdict", Rf_mkString(verdict));
  out.add("host", host);
  out.add("port", port);
  out.add("priority", priority);
  out.add("weight", weight);
  SEXP res = out.done();
  UNPROTECT(4);
  return res;
}

// The order in which SRV records are tried: records given by port, priority,
// weight and whether they are Direct TLS, drawn with `seed`. Returns the
// positions (from 1) of the records in that order; those dropped are absent.
extern "C" SEXP parley_test_srv_order(SEXP port, SEXP priority, SEXP weight, SEXP direct,
                                      SEXP seed) {
  if (TYPEOF(port) != INTSXP || TYPEOF(priority) != INTSXP || TYPEOF(weight) != INTSXP ||
      TYPEOF(direct) != LGLSXP || XLENGTH(priority) != XLENGTH(port) ||
      XLENGTH(weight) != XLENGTH(port) || XLENGTH(direct) != XLENGTH(port)) {
    Rf_error("port, priority and weight must be integer and direct logical, of one length");
  }
  if (TYPEOF(seed) != REALSXP || XLENGTH(seed) != 1 || !(REAL(seed)[0] >= 0) ||
      REAL(seed)[0] > 4294967295.0) {
    Rf_error("seed must be one number from 0 to 2^32 - 1");
  }
  std::vector<int> order;
  or_r_error([&] {
    std::vector<VOVAR::SrvRecord> records;
    for (R_xlen_t i = 0; i < XLENGTH(port); ++i) {
      // The position rides in the name, which the order never looks at.
      records.push_back({std::to_string(i + 1), INTEGER(port)[i], INTEGER(priority)[i],
                         INTEGER(weight)[i], LOGICAL(direct)[i] == TRUE});
    }
    for (const VOVAR::SrvRecord& r :
         VOVAR::order_srv(records, static_cast<std::uint32_t>(REAL(seed)[0]))) {
      order.push_back(std::atoi(r.host.c_str()));
    }
  });
  SEXP out = PROTECT(Rf_allocVector(INTSXP, static_cast<R_xlen_t>(order.size())));
  for (std::size_t i = 0; i < order.size(); ++i) INTEGER(out)[i] = order[i];
  UNPROTECT(1);
  return out;
}

// What the log observer makes of recorded library lines, fed in order.
extern "C" SEXP parley_test_observe(SEXP areas, SEXP lines) {
  VOVAR::Observed o;
  if (TYPEOF(areas) != STRSXP || TYPEOF(lines) != STRSXP || XLENGTH(areas) != XLENGTH(lines)) {
    Rf_error("one area per line");
  }
  or_r_error([&] {
    const auto a = strings(areas), l = strings(lines);
    for (std::size_t i = 0; i < l.size(); ++i) VOVAR::observe_line(a[i].c_str(), l[i], o);
  });
  NamedList out(8);
  out.add("tls_refused", Rf_ScalarLogical(o.tls_refused));
  out.add("tls_failed", Rf_ScalarLogical(o.tls_failed));
  out.add("cert_error", str(o.cert_error));
  out.add("connect_errno", Rf_ScalarInteger(o.connect_errno));
  out.add("auth_failed", Rf_ScalarLogical(o.auth_failed));
  out.add("sasl_mechanism", str(o.sasl_mechanism));
  out.add("sasl_condition", str(o.sasl_condition));
  out.add("sasl_text", str(o.sasl_text));
  return out.done();
}

// A scripted run of the outbox with confirmation, on a connection that never
// connects (the library drops what is sent on it). `texts` to `recipients`;
// each command of `script` is one of
//   "hand"             hand over what the window allows
//   "queue N"          the library still holds N of the elements handed to it
//   "ping K"           the server answers our K-th ping
//   "error SUFFIX WHY" an error reply to the message of id prefix-SUFFIX
//   "raw-error ID"     an error reply to the message of id ID
// Returns the id prefix, each row's status and error, and after each command
// the rows handed over and the pings sent.
extern "C" SEXP parley_test_outbox(SEXP texts, SEXP recipients, SEXP script) {
  std::vector<unsigned char> status;
  std::vector<std::string> errors;
  std::vector<int> handed, pings;
  std::string prefix;
  if (TYPEOF(texts) != STRSXP || TYPEOF(recipients) != STRSXP || TYPEOF(script) != STRSXP) {
    Rf_error("texts, recipients and script must be character vectors");
  }
  or_r_error([&] {
    const auto t = strings(texts), r = strings(recipients),
               s = strings(script);
    VOVAR::Context context(nullptr);
    VOVAR::Connection connection(context);
    if (!context.ctx || !connection.conn) throw std::runtime_error("no library context");
    VOVAR::CallbackErrors callback_errors;
    VOVAR::Outbox outbox(callback_errors, t, r, true);
    prefix = outbox.id_prefix();
    for (const std::string& command : s) {
      std::istringstream in(command);
      std::string verb, arg;
      in >> verb >> arg;
      std::string rest;
      std::getline(in, rest);
      if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
      if (verb == "hand") {
        outbox.hand_over(context, connection);
      } else if (verb == "queue") {
        outbox.note_queue(std::atoi(arg.c_str()));
      } else if (verb == "ping") {
        outbox.on_ping_reply((prefix + "-p" + arg).c_str());
      } else if (verb == "error") {
        outbox.on_message_error((prefix + "-" + arg).c_str(), rest);
      } else if (verb == "raw-error") {
        outbox.on_message_error(arg.c_str(), "raw");
      } else {
        throw std::invalid_argument("unknown command: " + command);
      }
      handed.push_back(static_cast<int>(outbox.handed()));
      pings.push_back(static_cast<int>(outbox.pings_sent()));
    }
    status = outbox.status();
    errors.assign(status.size(), std::string());
    for (const auto& e : outbox.errors()) errors[e.first] = e.second;
  });
  const R_xlen_t n = static_cast<R_xlen_t>(status.size());
  SEXP st = PROTECT(Rf_allocVector(INTSXP, n));
  SEXP er = PROTECT(Rf_allocVector(STRSXP, n));
  for (R_xlen_t i = 0; i < n; ++i) {
    INTEGER(st)[i] = status[i];
    SET_STRING_ELT(er, i, errors[i].empty() ? NA_STRING : Rf_mkCharCE(errors[i].c_str(), CE_UTF8));
  }
  SEXP h = PROTECT(Rf_allocVector(INTSXP, static_cast<R_xlen_t>(handed.size())));
  SEXP p = PROTECT(Rf_allocVector(INTSXP, static_cast<R_xlen_t>(pings.size())));
  for (std::size_t i = 0; i < handed.size(); ++i) {
    INTEGER(h)[i] = handed[i];
    INTEGER(p)[i] = pings[i];
  }
  NamedList out(5);
  out.add("prefix", str(prefix));
  out.add("status", st);
  out.add("error", er);
  out.add("handed", h);
  out.add("pings", p);
  SEXP res = out.done();
  UNPROTECT(4);
  return res;
}

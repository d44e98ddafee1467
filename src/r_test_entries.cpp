// The resolver's test routines, run by the test driver's entry
// (test_driver.cpp) as they are: the core fed recorded data, without a
// network. Plain R API: they are small, and Rcpp's templates would cost the
// library more.
#include <R.h>
#include <Rinternals.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "r_list.h"
#include "resolve.h"

namespace {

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

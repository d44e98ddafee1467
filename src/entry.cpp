// The routines R calls, and their registration.
#include <Rcpp.h>
#include <R_ext/Rdynload.h>

#include <stdexcept>

#include "parley.h"

// Written by configure; absent when the flags were given by hand.
#ifndef PARLEY_STROPHE_VERSION
#define PARLEY_STROPHE_VERSION "unknown"
#endif

namespace {

// Shut down last, after every holder of the call is gone, also when an
// exception passes.
struct Library {
  Library() { xmpp_initialize(); }
  ~Library() { xmpp_shutdown(); }
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;
};

xmpp_log_level_t to_log_level(int value) {
  switch (value) {
    case 0: return XMPP_LEVEL_DEBUG;
    case 1: return XMPP_LEVEL_INFO;
    case 2: return XMPP_LEVEL_WARN;
    case 3: return XMPP_LEVEL_ERROR;
    default:
      throw std::invalid_argument(
          "log_level out of range(one of {0L, 1L, 2L, 3L})");
  }
}

}  // namespace

extern "C" SEXP VOVAR__sendMessage(SEXP jid, SEXP password, SEXP to,
                                   SEXP messages, SEXP log_level,
                                   SEXP timeout) {
  BEGIN_RCPP
  Library library;
  const xmpp_log_level_t level = to_log_level(Rcpp::as<int>(log_level));
  const auto jid_text = Rcpp::as<std::string>(jid);
  const auto password_text = Rcpp::as<std::string>(password);
  const auto to_text = Rcpp::as<std::string>(to);
  const auto texts = Rcpp::as<std::vector<std::string>>(messages);
  const int seconds = Rcpp::as<int>(timeout);

  VOVAR::check_xml_text(jid_text, "jid");
  VOVAR::check_xml_text(to_text, "to");
  for (std::size_t i = 0; i < texts.size(); ++i) {
    VOVAR::check_xml_text(texts[i], "messages[" + std::to_string(i + 1) + "]");
  }

  VOVAR::run_session(level, jid_text, password_text, to_text, texts, seconds);
  return R_NilValue;
  END_RCPP
}

// For the tests: the credential mask on its own.
extern "C" SEXP VOVAR__maskCredentials(SEXP lines) {
  BEGIN_RCPP
  const auto input = Rcpp::as<std::vector<std::string>>(lines);
  Rcpp::CharacterVector out(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    out[i] = Rcpp::String(VOVAR::mask_credentials(input[i]), CE_UTF8);
  }
  return out;
  END_RCPP
}

extern "C" SEXP VOVAR__libstropheVersion() {
  BEGIN_RCPP
  return Rcpp::wrap(std::string(PARLEY_STROPHE_VERSION));
  END_RCPP
}

static const R_CallMethodDef call_entries[] = {
    {"VOVAR__sendMessage", (DL_FUNC)&VOVAR__sendMessage, 6},
    {"VOVAR__maskCredentials", (DL_FUNC)&VOVAR__maskCredentials, 1},
    {"VOVAR__libstropheVersion", (DL_FUNC)&VOVAR__libstropheVersion, 0},
    {nullptr, nullptr, 0}};

// Registered so that a wrong argument count is an R error rather than a
// crash; dynamic lookup stays on so that the routine is found by name.
extern "C" void R_init_Parley(DllInfo* dll) {
  R_registerRoutines(dll, nullptr, call_entries, nullptr, nullptr);
  R_useDynamicSymbols(dll, TRUE);
}

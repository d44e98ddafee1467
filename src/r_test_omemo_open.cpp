// For the tests: one received message (its XML) opened with an account's
// keys, as the receiving side will. Plain R API, as r_test_entries.cpp.
#include <R.h>
#include <Rinternals.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string>

#include "omemo_open.h"
#include "r_list.h"
#include "stanza.h"

namespace {
SEXP str_or_na(bool some, const std::string& s) {
  return Rf_ScalarString(some ? Rf_mkCharLenCE(s.data(), static_cast<int>(s.size()), CE_UTF8)
                              : NA_STRING);
}
// Fills `out` or `message`: no C++ object may be alive when R's error jumps.
SEXP open_one(SEXP dir, SEXP account, SEXP xml, char* message, std::size_t size) {
  try {
    const std::string d = Rf_translateCharUTF8(STRING_ELT(dir, 0));
    const std::string a = Rf_translateCharUTF8(STRING_ELT(account, 0));
    const std::string text = Rf_translateCharUTF8(STRING_ELT(xml, 0));
    VOVAR::OpenedMessage r;
    VOVAR::Context context(nullptr);
    if (!context.ctx) throw std::runtime_error("no library context");
    VOVAR::OwnedStanza s(xmpp_stanza_new_from_string(context.ctx, text.c_str()));
    if (s) {
      r = VOVAR::open_message(d, a, s.get(), VOVAR::Clock::now() + std::chrono::seconds(5));
    } else {
      r.error = "malformed: not XML";
    }
    NamedList out(5);
    out.add("plaintext", str_or_na(r.ok, r.plaintext));
    out.add("from", str_or_na(!r.from.empty(), r.from));
    out.add("device", Rf_ScalarReal(r.device > 0 ? double(r.device) : NA_REAL));
    out.add("error", str_or_na(!r.ok, r.error));
    out.add("notice", str_or_na(!r.notice.empty(), r.notice));
    return out.done();
  } catch (const std::exception& e) {
    std::snprintf(message, size, "%s", e.what());
    return R_NilValue;
  }
}
}  // namespace

// list(plaintext, from, device, error, notice): plaintext NA unless it was
// read, error NA when it was.
extern "C" SEXP parley_test_omemo_open(SEXP dir, SEXP account, SEXP xml) {
  for (SEXP x : {dir, account, xml}) {
    if (TYPEOF(x) != STRSXP || XLENGTH(x) != 1 || STRING_ELT(x, 0) == NA_STRING) {
      Rf_error("dir, account and xml must be one string each");
    }
  }
  char message[512] = "";
  SEXP out = open_one(dir, account, xml, message, sizeof message);
  if (*message) Rf_error("%s", message);
  return out;
}

// The end-to-end encryption's test drivers: PEP answers read as a device list
// or a bundle, and a received message opened with an account's keys.
#include <chrono>
#include <cstdint>
#include <stdexcept>

#include "omemo_open.h"
#include "omemo_xml.h"
#include "r_list.h"
#include "test_driver.h"

namespace test_driver {

// A PEP answer (the XML of an iq) read as a device list (`kind` "devices") or
// a bundle: list(ok, why, devices, signed_id, prekeys).
SEXP omemo_read(const Args& a) {
  const std::string text = a.string("xml"), kind = a.string("kind");
  bool ok = false, parsed = false;
  std::string why;
  std::vector<std::int32_t> devices;
  VOVAR::Bundle bundle;
  VOVAR::Context context(nullptr);
  if (!context.ctx) throw std::runtime_error("no library context");
  VOVAR::OwnedStanza s(xmpp_stanza_new_from_string(context.ctx, text.c_str()));
  if (s) {
    parsed = true;
    ok = kind == "devices" ? VOVAR::read_device_list(s.get(), devices, why)
                           : VOVAR::read_bundle(s.get(), bundle, why);
  }
  NamedList out(5);
  out.add("ok", Rf_ScalarLogical(parsed ? ok : NA_LOGICAL));
  out.add("why", utf8(why));
  SEXP d = PROTECT(Rf_allocVector(REALSXP, static_cast<R_xlen_t>(devices.size())));
  for (std::size_t i = 0; i < devices.size(); ++i) REAL(d)[i] = devices[i];
  out.add("devices", d);
  UNPROTECT(1);
  out.add("signed_id", Rf_ScalarReal(bundle.signed_id));
  out.add("prekeys", Rf_ScalarInteger(static_cast<int>(bundle.prekeys.size())));
  return out.done();
}

// One received message (its XML) opened with the keys of `account` in `dir`,
// as the receiving side will: list(plaintext, from, device, error, notice),
// plaintext NA unless it was read, error NA when it was.
SEXP omemo_open(const Args& a) {
  for (const char* name : {"dir", "account", "xml"}) {
    if (a.is_na(name)) throw std::invalid_argument("dir, account and xml must be one string each");
  }
  const std::string dir = a.string("dir"), account = a.string("account"), text = a.string("xml");
  VOVAR::OpenedMessage r;
  VOVAR::Context context(nullptr);
  if (!context.ctx) throw std::runtime_error("no library context");
  VOVAR::OwnedStanza s(xmpp_stanza_new_from_string(context.ctx, text.c_str()));
  if (s) {
    r = VOVAR::open_message(dir, account, s.get(), VOVAR::Clock::now() + std::chrono::seconds(5));
  } else {
    r.error = "malformed: not XML";
  }
  NamedList out(5);
  out.add("plaintext", utf8_or_na(r.ok, r.plaintext));
  out.add("from", utf8_or_na(!r.from.empty(), r.from));
  out.add("device", Rf_ScalarReal(r.device > 0 ? double(r.device) : NA_REAL));
  out.add("error", utf8_or_na(!r.ok, r.error));
  out.add("notice", utf8_or_na(!r.notice.empty(), r.notice));
  return out.done();
}

}  // namespace test_driver

// The end-to-end encryption's test driver: PEP answers read as a device list
// or a bundle.
#include <cstdint>
#include <stdexcept>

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

}  // namespace test_driver

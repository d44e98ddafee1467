// The one entry of the test-only routines, and the reading of their arguments.
#include "test_driver.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <stdexcept>

// The resolver's routines, as they were (r_test_entries.cpp).
extern "C" SEXP parley_test_srv_reply(SEXP reply, SEXP id, SEXP name, SEXP max_len);
extern "C" SEXP parley_test_srv_order(SEXP port, SEXP priority, SEXP weight, SEXP direct,
                                      SEXP seed);

namespace test_driver {

// Binds by position: names[i] labels element i of the list, and the list's own names are never
// looked at. Only the pointers are kept, so the list and both C strings must outlive the object.
// The names are counted up to their null, and the list must have exactly that length; a wrong one
// for "observe" gives "observe takes 2 arguments: areas, lines".
Args::Args(const char* driver, SEXP list, const char* const* names)
    : driver_(driver), list_(list), names_(names) {
  R_xlen_t n = 0;
  std::string all;
  for (; names[n]; ++n) all += std::string(n ? ", " : "") + names[n];
  if (TYPEOF(list) != VECSXP || XLENGTH(list) != n) {
    throw std::invalid_argument(std::string(driver) + " takes " + std::to_string(n) +
                                " arguments: " + all);
  }
}

SEXP Args::at(const char* name) const {
  for (R_xlen_t i = 0; names_[i]; ++i) {
    if (std::strcmp(names_[i], name) == 0) return VECTOR_ELT(list_, i);
  }
  // Reached only when a driver asks for a name its table row lacks, whatever the caller passed;
  // hence logic_error rather than invalid_argument.
  throw std::logic_error(std::string(driver_) + " has no argument " + name);
}

// The type must match exactly, as nothing is coerced: for INTSXP, 1:2 passes and c(1, 2), a double
// vector, is refused.
SEXP Args::checked(const char* name, SEXPTYPE type, const char* what) const {
  SEXP x = at(name);
  if (TYPEOF(x) != type) {
    throw std::invalid_argument(std::string(driver_) + ": " + name + " must be " + what);
  }
  return x;
}

std::string Args::string(const char* name) const {
  SEXP x = checked(name, STRSXP, "one string");
  if (XLENGTH(x) != 1) throw std::invalid_argument(std::string(driver_) + ": " + name + " must be one string");
  // NA_STRING comes out as the text "NA", so a driver that must tell them apart asks is_na()
  // first.
  return Rf_translateCharUTF8(STRING_ELT(x, 0));
}

bool Args::is_na(const char* name) const {
  SEXP x = checked(name, STRSXP, "one string");
  // A vector of another length gives false here, not an error; string() is what refuses it.
  return XLENGTH(x) == 1 && STRING_ELT(x, 0) == NA_STRING;
}

std::vector<std::string> Args::strings(const char* name) const {
  SEXP x = checked(name, STRSXP, "a character vector");
  std::vector<std::string> out;
  for (R_xlen_t i = 0; i < XLENGTH(x); ++i) out.push_back(Rf_translateCharUTF8(STRING_ELT(x, i)));
  return out;
}

std::vector<int> Args::integers(const char* name) const {
  SEXP x = checked(name, INTSXP, "integer");
  return std::vector<int>(INTEGER(x), INTEGER(x) + XLENGTH(x));
}

// Unlike the readers above, this and integer() skip checked() and let R coerce the value.
bool Args::flag(const char* name) const { return Rf_asLogical(at(name)) == TRUE; }

// What R cannot convert comes back as NA_INTEGER, the smallest int, so a caller's lower bound also
// catches it.
int Args::integer(const char* name) const { return Rf_asInteger(at(name)); }

// The resolver's routines check their own arguments.
SEXP srv_reply(const Args& a) {
  return parley_test_srv_reply(a.at("reply"), a.at("id"), a.at("name"), a.at("max_len"));
}

SEXP srv_order(const Args& a) {
  return parley_test_srv_order(a.at("port"), a.at("priority"), a.at("weight"), a.at("direct"),
                               a.at("seed"));
}

namespace {

struct Driver {
  const char* name;
  SEXP (*run)(const Args&);
  // Room for six names and the null that ends them, which the initialiser fills in; "log" already
  // uses all six, so a longer row needs a larger array.
  const char* args[7];  // null-terminated
};

const Driver kDrivers[] = {
    {"srv_reply", srv_reply, {"reply", "id", "name", "max_len"}},
    {"srv_order", srv_order, {"port", "priority", "weight", "direct", "seed"}},
    {"observe", observe, {"areas", "lines"}},
    {"outbox", outbox, {"texts", "recipients", "script"}},
    {"room", room, {"room", "nick", "password", "texts", "script"}},
    {"message", message, {"to", "text", "id", "file", "groupchat"}},
    {"jid", jid, {"jids"}},
    {"omemo_read", omemo_read, {"xml", "kind"}},
    {"omemo_open", omemo_open, {"dir", "account", "xml"}},
    {"log", log, {"levels", "areas", "lines", "threshold", "fail_at", "keep_errors"}},
};

}  // namespace

}  // namespace test_driver

// Runs the driver named `driver` on the list `args`. An exception becomes
// an R error once the driver's frames are gone; nothing here needs a
// destructor, as the resolver's routines raise R errors of their own.
extern "C" SEXP parley_test(SEXP driver, SEXP args) {
  if (TYPEOF(driver) != STRSXP || XLENGTH(driver) != 1) Rf_error("driver must be one string");
  const char* name = CHAR(STRING_ELT(driver, 0));
  const test_driver::Driver* found = nullptr;
  for (const auto& d : test_driver::kDrivers) {
    if (std::strcmp(d.name, name) == 0) found = &d;
  }
  if (!found) Rf_error("no test driver named %s", name);
  char message[512] = "";
  SEXP out = R_NilValue;
  try {
    out = found->run(test_driver::Args(found->name, args, found->args));
  } catch (const std::exception& e) {
    // Copied because e.what() may not outlive the handler; text beyond 511 bytes is cut.
    std::snprintf(message, sizeof message, "%s", e.what());
  }
  // Raised outside the handler, since Rf_error jumps away and would skip the exception's cleanup.
  // The "%s" keeps a percent sign in the message from being read as a format.
  if (message[0]) Rf_error("%s", message);
  return out;
}

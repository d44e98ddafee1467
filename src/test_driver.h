// The test-only routines: one registered entry, parley_test(driver, args),
// runs the named driver of a module (src/test_*.cpp) on the list `args`.
// Plain R API: they are small, and Rcpp's templates would cost the library
// more.
#ifndef PARLEY_TEST_DRIVER_H
#define PARLEY_TEST_DRIVER_H

// R's short names (error, length) would clash with the core's members.
#ifndef R_NO_REMAP
#define R_NO_REMAP
#endif
#include <R.h>
#include <Rinternals.h>

#include <string>
#include <vector>

namespace test_driver {

// A driver's arguments, given by position and named here for its errors. A
// wrong one throws std::invalid_argument, which the entry turns into an R
// error once the driver's frames are gone.
class Args {
 public:
  // `names`: null-terminated.
  Args(const char* driver, SEXP list, const char* const* names);
  // The argument as R gave it.
  SEXP at(const char* name) const;
  std::string string(const char* name) const;  // one string
  bool is_na(const char* name) const;          // one string, NA
  std::vector<std::string> strings(const char* name) const;
  std::vector<int> integers(const char* name) const;
  bool flag(const char* name) const;  // TRUE (NA and FALSE are not)
  int integer(const char* name) const;

 private:
  SEXP checked(const char* name, SEXPTYPE type, const char* what) const;
  const char* driver_;
  SEXP list_;
  const char* const* names_;
};

// The drivers, each returning its own list (see its file).
SEXP outbox(const Args& a);       // test_outbox.cpp
SEXP message(const Args& a);      // test_stanza.cpp
SEXP jid(const Args& a);          // test_stanza.cpp
SEXP room(const Args& a);         // test_room.cpp
SEXP observe(const Args& a);      // test_log.cpp
SEXP log(const Args& a);          // test_log.cpp
SEXP omemo_read(const Args& a);   // test_omemo.cpp
SEXP omemo_open(const Args& a);   // test_omemo.cpp
SEXP srv_reply(const Args& a);    // test_driver.cpp, on r_test_entries.cpp
SEXP srv_order(const Args& a);    // test_driver.cpp, on r_test_entries.cpp

}  // namespace test_driver

#endif

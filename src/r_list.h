// R values for the .Call glue: strings marked UTF-8, and a named list built
// field by field (R's own API: it is cheaper in the library than Rcpp's
// templates).
#ifndef PARLEY_R_LIST_H
#define PARLEY_R_LIST_H

// R's short names (error, length) would clash with the core's members.
#ifndef R_NO_REMAP
#define R_NO_REMAP
#endif
#include <R.h>
#include <Rinternals.h>

#include <string>
#include <vector>

// The core's strings are UTF-8; R is told so, whatever the session's locale.
inline SEXP utf8_chars(const std::string& s) {
  return Rf_mkCharLenCE(s.data(), static_cast<int>(s.size()), CE_UTF8);
}
inline SEXP utf8(const std::string& s) { return Rf_ScalarString(utf8_chars(s)); }
// A string, or NA for "none".
inline SEXP utf8_or_na(bool some, const std::string& s) {
  return some ? utf8(s) : Rf_ScalarString(NA_STRING);
}
inline SEXP utf8_vector(const std::vector<std::string>& v) {
  SEXP out = PROTECT(Rf_allocVector(STRSXP, static_cast<R_xlen_t>(v.size())));
  for (std::size_t i = 0; i < v.size(); ++i) {
    SET_STRING_ELT(out, static_cast<R_xlen_t>(i), utf8_chars(v[i]));
  }
  UNPROTECT(1);
  return out;
}

// The list is protected while it is filled, whatever the caller's PROTECT
// stack does; done() hands it over unprotected, to be returned or protected
// before anything else is allocated.
class NamedList {
 public:
  explicit NamedList(R_xlen_t n) : list_(Rf_allocVector(VECSXP, n)), n_(n) {
    R_PreserveObject(list_);
    Rf_setAttrib(list_, R_NamesSymbol, Rf_allocVector(STRSXP, n));
  }
  ~NamedList() { R_ReleaseObject(list_); }
  NamedList(const NamedList&) = delete;
  NamedList& operator=(const NamedList&) = delete;

  // `value` goes into the list before the name is made, so it is protected
  // from then on. Fields beyond the n asked for are dropped (complete() says).
  void add(const char* name, SEXP value) {
    if (i_ >= n_) {
      ++i_;
      return;
    }
    SET_VECTOR_ELT(list_, i_, value);
    SET_STRING_ELT(Rf_getAttrib(list_, R_NamesSymbol), i_++, Rf_mkChar(name));
  }
  bool complete() const { return i_ == n_; }
  SEXP done() const { return list_; }

 private:
  SEXP list_;
  R_xlen_t n_, i_ = 0;
};

#endif

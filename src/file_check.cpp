// Whether a path names a regular file: R's file tests cannot tell a FIFO or a
// device from one, and opening a FIFO blocks until someone writes to it.
#include <R.h>
#include <Rinternals.h>

#include <sys/stat.h>

extern "C" SEXP VOVAR__isRegularFile(SEXP paths) {
  if (TYPEOF(paths) != STRSXP) Rf_error("paths must be a character vector");
  const R_xlen_t n = XLENGTH(paths);
  SEXP out = PROTECT(Rf_allocVector(LGLSXP, n));
  for (R_xlen_t i = 0; i < n; ++i) {
    SEXP path = STRING_ELT(paths, i);
    struct stat st;
    LOGICAL(out)[i] = path != NA_STRING &&
                      ::stat(Rf_translateChar(path), &st) == 0 && S_ISREG(st.st_mode);
  }
  UNPROTECT(1);
  return out;
}

// Whether a path names a regular file: R's file tests cannot tell a FIFO or a
// device from one, and opening a FIFO blocks until someone writes to it.
#include <Rcpp.h>

#include <sys/stat.h>

extern "C" SEXP VOVAR__isRegularFile(SEXP paths) {
  BEGIN_RCPP
  const auto input = Rcpp::as<std::vector<std::string>>(paths);
  Rcpp::LogicalVector out(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    struct stat st;
    out[i] = ::stat(input[i].c_str(), &st) == 0 && S_ISREG(st.st_mode);
  }
  return out;
  END_RCPP
}

#' @keywords internal
"_PACKAGE"

#' @useDynLib Parley, .registration = TRUE, .fixes = "C_"
#' @importFrom Rcpp evalCpp
NULL

# The native code goes with the namespace, once the kept connections, whose
# finalizers live in that code, are closed.
.onUnload <- function(libpath) {
  .Call(C_parley_unload)
  library.dynam.unload("Parley", libpath)
}

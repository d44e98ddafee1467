#' @keywords internal
"_PACKAGE"

#' @useDynLib Parley
#' @importFrom Rcpp evalCpp
NULL

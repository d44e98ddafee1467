# The version of libstrophe that Parley was built against.
libstrophe_version <- function() {
  .Call("VOVAR__libstropheVersion", PACKAGE = "Parley")
}

# The credential mask that the console log applies to every line.
mask_credentials <- function(lines) {
  .Call("VOVAR__maskCredentials", enc2utf8(as.character(lines)),
        PACKAGE = "Parley")
}

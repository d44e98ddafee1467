# The version of libstrophe that Parley was built against.
libstrophe_version <- function() {
  .Call("VOVAR__libstropheVersion", PACKAGE = "Parley")
}

# The credential mask that the console log applies to every line; with
# `session = TRUE`, also what a session's log masks (rooms, upload slots).
mask_credentials <- function(lines, session = FALSE) {
  .Call("VOVAR__maskCredentials", enc2utf8(as.character(lines)), isTRUE(session),
        PACKAGE = "Parley")
}

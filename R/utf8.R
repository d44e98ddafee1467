# Strings go to the server as UTF-8. A string whose bytes are valid UTF-8 is
# taken as UTF-8 whatever the locale (a cron job runs in the C locale, where R
# would read "café" from a UTF-8 script as native bytes); latin1 and other
# native text is converted; what cannot be read as text is refused, never sent
# as "<e9>"-style escapes.

to_utf8 <- function(x, name, call = NULL, kind = NULL) {
  if (!is.null(names(x))) x <- unname(x)
  # Nothing to convert or refuse, found without allocating (a million texts).
  if (utf8_ready(x)) return(x)
  out <- utf8_or_na(x)
  bad <- which(is.na(out) & !is.na(x))
  if (length(bad)) {
    i <- bad[1L]
    label <- if (length(x) > 1L) paste0(name, "[", i, "]") else name
    shown <- shown_bytes(x[i])
    abort_argument(c(fmt("{.arg {label}} is not valid UTF-8 text: {.val {shown}}"),
                     i = "Convert it first, e.g. with iconv(x, from = \"latin1\", to = \"UTF-8\")."),
                   label, kind = kind, call = call)
  }
  out
}

utf8_or_na <- function(x) {
  # The common case, without a copy (a million texts share the call's budget
  # and its memory): the bytes are UTF-8 already, and are sent as they are.
  if (utf8_ready(x)) return(x)
  enc <- Encoding(x)
  valid <- validUTF8(x)
  out <- x
  native <- enc == "unknown"
  mark <- native & valid
  Encoding(out[mark]) <- "UTF-8"
  convert <- enc == "latin1" | native & !valid & !isTRUE(l10n_info()[["UTF-8"]])
  if (any(convert)) {
    out[convert] <- iconv(x[convert], ifelse(enc[convert] == "latin1", "latin1", ""),
                          "UTF-8")
  }
  out[enc == "bytes" | native & !valid & !convert] <- NA_character_
  out[!is.na(out) & !validUTF8(out)] <- NA_character_
  out
}

# A string's bytes, printable whatever they are: "caf<e9>".
shown_bytes <- function(x) {
  iconv(x, "", "ASCII", sub = "byte")
}

# Generated text (a condition's message, say) is never refused: bytes that
# are not UTF-8 become U+FFFD.
utf8_lenient <- function(x) {
  out <- utf8_or_na(x)
  out[is.na(out)] <- iconv(x[is.na(out)], "UTF-8", "UTF-8", sub = "\uFFFD")
  out
}

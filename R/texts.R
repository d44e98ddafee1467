# What people pass as `messages`: a character vector, a bare atomic vector or a
# factor is one message per element; any other object (a data frame, a table,
# a model, a summary) is one message with its printed lines, as a preformatted
# block (XEP-0393 message styling), so that chat clients show it monospaced.

as_texts <- function(messages, call = NULL) {
  if (is.null(messages)) return(character())
  if (is_plain_vector(messages)) {
    texts <- to_utf8(as.character(messages), "messages", call)
    if (anyNA(texts)) {
      i <- which(is.na(texts))[1L]
      abort_argument(c(fmt("{.arg messages[{i}]} is NA"),
                       i = "Drop it, or write it as the text \"NA\"."),
                     "messages", call = call)
    }
  } else {
    texts <- utf8_lenient(preformatted(printed_lines(messages)))
  }
  strip_ansi(texts)
}

# An object's printed lines at a width that fits a phone (the option
# parley.print_width, 50 characters by default), without the blank lines
# that some print methods put at their ends.
printed_lines <- function(x) {
  width <- getOption("parley.print_width", 50L)
  old <- options(width = max(10L, min(10000L, as.integer(width))))
  on.exit(options(old))
  lines <- utils::capture.output(print(x))
  blank <- !nzchar(trimws(lines))
  if (all(blank)) return(character())
  lines[seq(which(!blank)[1L], utils::tail(which(!blank), 1L))]
}

is_plain_vector <- function(x) {
  is.atomic(x) && is.null(dim(x)) && (is.null(oldClass(x)) || is.factor(x))
}

preformatted <- function(lines) {
  paste(c("```", lines, "```"), collapse = "\n")
}

# Colour and style sequences (as in a cli error's message) and terminal
# hyperlinks: a receiver shows them as garbage, and XML cannot carry ESC.
strip_ansi <- function(x) {
  osc <- "\033\\][^\a\033]*(\a|\033\\\\)"
  csi <- "\033\\[[0-?]*[ -/]*[@-~]"
  other <- "\033[@-Z\\\\-_]"
  esc <- grep("\033", x, fixed = TRUE)
  x[esc] <- gsub(paste(osc, csi, other, sep = "|"), "", x[esc], perl = TRUE)
  x
}

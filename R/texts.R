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
# hyperlinks: a receiver shows them as garbage, and XML cannot carry ESC. cli
# is asked only for texts that hold an ESC, so a plain send never loads it; it
# leaves other OSC strings (a window title) and two-byte escapes (ESC M).
strip_ansi <- function(x) {
  esc <- grep("\033", x, fixed = TRUE)
  if (!length(esc)) return(x)
  rest <- "\033\\][^\a\033]*(\a|\033\\\\)|\033[@-Z\\\\-_]"
  x[esc] <- gsub(rest, "", cli::ansi_strip(x[esc]), perl = TRUE)
  x
}

# Long texts go as numbered parts, "(1/3) ...", each small enough for servers:
# Prosody and ejabberd end the stream of a client that sends a stanza over
# 256 KiB, and what was queued behind it is lost. A part's text is at most
# this many bytes as written (escaped); a quarter of that limit leaves room
# for the envelope and for end-to-end encryption, whose payload is base64
# (4/3 of the text) beside a key for each of the recipients' devices.
part_bytes <- 65536

# The largest stanza each server announced (XEP-0478), by the account's
# domain, as learnt this session: the next call's parts fit a smaller one.
stream_limits <- new.env(parent = emptyenv())

learn_limit <- function(domain, max_bytes) {
  if (length(max_bytes) != 1L || is.na(max_bytes)) return(invisible())
  assign(tolower(domain), max_bytes, envir = stream_limits)
}

# The size of the parts for a call: the user's (the option parley.part_size),
# else the default, or less where the server announced less. Of what it
# announced, the envelope takes the addresses, the id, a receipt request and a
# correction's id; encryption the base64 and keys.
part_size <- function(domain, to, encrypted = FALSE, call = NULL) {
  chosen <- getOption("parley.part_size")
  if (!is.null(chosen)) {
    # Below that, a prefix and a character might not fit in a part.
    if (!is.numeric(chosen) || length(chosen) != 1L || is.na(chosen) || chosen < 64) {
      abort_argument(c(fmt("Option {.code parley.part_size} must be a number of bytes, 64 or more"),
                       i = "Inf sends every text whole."),
                     "parley.part_size", call = call)
    }
    return(as.numeric(chosen))
  }
  announced <- stream_limits[[tolower(domain)]]
  if (is.null(announced)) return(part_bytes)
  room <- announced - 512 - max(0L, nchar(to, "bytes"))
  if (encrypted) room <- (room - 16384) * 3 / 4
  min(part_bytes, max(floor(room), 256))
}

# Each text as it is where it fits in `size` bytes, else as parts. `index`
# says which text each piece is of, `part` which part.
split_texts <- function(texts, size) {
  pieces <- as.list(texts)
  # A character takes at most 6 bytes as written ("&quot;"): only longer
  # texts need counting.
  for (i in which(nchar(texts, "bytes") > size %/% 6)) pieces[[i]] <- split_text(texts[[i]], size)
  n <- lengths(pieces)
  list(texts = as.character(unlist(pieces, use.names = FALSE)),
       index = rep(seq_along(texts), n), part = sequence(n))
}

# The bytes of each character as the library writes it: UTF-8, with & < > "
# as entities and CR as "&#13;".
wire_bytes <- function(cp) {
  w <- 1 + (cp >= 0x80) + (cp >= 0x800) + (cp >= 0x10000)
  w[cp == 38L] <- 5
  w[cp == 60L | cp == 62L] <- 4
  w[cp == 34L] <- 6
  w[cp == 13L] <- 5
  w
}

split_text <- function(text, size) {
  cp <- utf8ToInt(text)
  # Not UTF-8: the native routine refuses it, whole.
  if (anyNA(cp)) return(text)
  cum <- cumsum(wire_bytes(cp))
  if (cum[length(cum)] <= size) return(text)
  # The prefix "(i/n) " counts: as wide as n's digits make it.
  digits <- 1L
  repeat {
    ends <- part_ends(cp, cum, size - (2L * digits + 4L))
    n <- length(ends)
    if (nchar(n) <= digits) break
    digits <- nchar(n)
  }
  starts <- c(1L, ends[-n] + 1L)
  body <- vapply(seq_len(n), function(i) intToUtf8(cp[starts[i]:ends[i]]), "")
  enc2utf8(paste0("(", seq_len(n), "/", n, ") ", body))
}

# Where each part ends (its last character): as far as `budget` bytes go, or
# after the last line end in the last quarter of that, else after its last
# space, else at the budget. Cutting between characters keeps each whole.
part_ends <- function(cp, cum, budget) {
  last <- length(cum)
  ends <- integer()
  from <- 0L
  base <- 0
  # The last character within x bytes: a part holds at most `budget`
  # characters, so only those after `from` need looking at.
  upto <- function(x) from + findInterval(x, cum[(from + 1L):min(last, from + budget)])
  while (cum[last] - base > budget) {
    end <- upto(base + budget)
    lo <- max(from + 1L, upto(base + budget * 3 / 4) + 1L)
    if (lo <= end) {
      tail <- cp[lo:end]
      at <- which(tail == 10L)
      if (!length(at)) at <- which(tail == 32L)
      if (length(at)) end <- lo - 1L + at[length(at)]
    }
    ends <- c(ends, max(end, from + 1L))
    from <- ends[length(ends)]
    base <- cum[from]
  }
  c(ends, last)
}

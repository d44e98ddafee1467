statuses <- c("not sent", "unconfirmed", "accepted", "rejected", "delivered", "spooled")

# `wait`: what the call waited for, "server" or "delivered". `index` and
# `part`, one each a message, say which text (in `messages`) and which of its
# parts each is; by default each message is a text of its own.
new_receipt <- function(to, n_texts, id = character(), status = integer(),
                        error = character(), domain = NA_character_, elapsed = 0,
                        files = NULL, wait = "server", index = seq_len(n_texts),
                        part = rep(1L, n_texts)) {
  rows <- length(to) * n_texts
  index <- rep_len(as.integer(index), rows)
  part <- rep_len(as.integer(part), rows)
  recipient <- rep(to, each = n_texts)
  if (!length(status)) status <- rep(0L, rows)
  if (!length(error)) error <- rep(NA_character_, rows)
  if (!length(id)) id <- rep(NA_character_, rows)
  receipt <- data.frame(to = recipient, index = index, part = part, id = id,
                        status = statuses[status + 1L], error = error,
                        stringsAsFactors = FALSE)
  # A file's row names its file; a text's row has NA.
  if (!is.null(files)) receipt$file <- rep_len(as.character(files), rows)
  structure(receipt, class = c("parley_receipt", "data.frame"),
            domain = domain, elapsed = elapsed, wait = wait)
}

# Rows the server took: a delivered message was accepted first.
n_accepted <- function(receipt) sum(receipt$status %in% c("accepted", "delivered"))

#' @export
format.parley_receipt <- function(x, ...) {
  n <- nrow(x)
  if (n == 0L) return("No messages sent")
  to <- unique(x$to)
  to <- if (length(to) > 3L) paste0(length(to), " recipients") else paste(to, collapse = ", ")
  counts <- table(factor(x$status, levels = statuses))
  delivered <- counts[["delivered"]]
  accepted <- counts[["accepted"]] + delivered
  what <- if (accepted == n) {
    paste(n, if (n == 1L) "message" else "messages", "to", to, "accepted")
  } else {
    others <- counts[c("rejected", "unconfirmed", "not sent", "spooled")]
    others <- others[others > 0]
    paste0(accepted, " of ", n, " messages to ", to, " accepted (",
           paste(others, names(others), collapse = ", "), ")")
  }
  # Whether the recipients' clients got them, where the call waited to know.
  got <- if (identical(attr(x, "wait"), "delivered") || delivered > 0) {
    paste0(", ", delivered, " of ", accepted, " delivered")
  }
  paste0(what, " by ", attr(x, "domain"), " in ",
         formatC(attr(x, "elapsed"), format = "f", digits = 2), " s", got)
}

#' @export
print.parley_receipt <- function(x, ...) {
  cat(format(x), "\n", sep = "")
  invisible(x)
}

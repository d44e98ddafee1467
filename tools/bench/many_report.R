# Writes MANY.md from many.R's many.csv and many_burst.csv (and facts.txt).
# Usage: Rscript tools/bench/many_report.R DIR
dir <- commandArgs(trailingOnly = TRUE)[1]
if (is.na(dir)) stop("usage: many_report.R DIR")
read <- function(name) {
  f <- file.path(dir, name)
  if (file.exists(f)) read.csv(f, stringsAsFactors = FALSE) else NULL
}
tog <- read("many.csv")
bur <- read("many_burst.csv")
facts <- if (file.exists(file.path(dir, "facts.txt"))) readLines(file.path(dir, "facts.txt"))
fact <- function(key) {
  v <- sub(paste0("^", key, "="), "", grep(paste0("^", key, "="), facts, value = TRUE))
  if (length(v)) v[1] else "?"
}
server_name <- c(prosody = "Prosody (localhost)", ejabberd = "ejabberd.test",
                 ejstock = "ejstock.test (stock limits)",
                 prosodystock = "prosodystock.test (stock limits)")
f2 <- function(x) formatC(x, format = "f", digits = 2)
spread <- function(x) {
  x <- x[is.finite(x)]
  if (!length(x)) return("–")
  if (length(x) == 1) return(f2(x))
  sprintf("%s [%s–%s]", f2(median(x)), f2(min(x)), f2(max(x)))
}
# The first line of a condition's message: the part before its hints.
headline <- function(m) trimws(sub("\\s*\u2139.*$", "", m))
# A row of a markdown table; pipes inside cells are escaped.
md_row <- function(...) {
  cells <- gsub("|", "\\|", as.character(c(...)), fixed = TRUE)
  paste0("| ", paste(cells, collapse = " | "), " |")
}
short_xml <- function(x) {
  x <- x[!is.na(x) & nzchar(x)]
  if (!length(x)) return("")
  x <- unique(unlist(strsplit(x, " | ", fixed = TRUE)))
  x <- gsub(' xmlns="[^"]*"', "", sub("<body>.*$", "", x))
  paste0("`", substr(x, 1, 220), "`", collapse = "; ")
}

md <- c("# Many senders of one account, and bursts on stock limits", "",
        "Written by `tools/bench/many.sh` (many.R, many_report.R); raw rows in",
        "many.csv (one per process) and many_burst.csv (one per burst), the servers'",
        "lines about the sessions in many_log.txt.", "",
        sprintf("Run %s on %s cores (%s); Parley %s (commit %s), libstrophe %s, Prosody %s, ejabberd %s.",
                fact("date"), fact("cores"), fact("cpu"), fact("Parley"), fact("commit"),
                fact("libstrophe"), fact("prosody"), fact("ejabberd")), "")
if (!"prosodystock" %in% c(tog$server, bur$server)) {
  md <- c(md, "The stock-limits Prosody (prosodystock.test) was not in the test host: its rows are pending.", "")
}

findings <- character()
if (!is.null(tog) && nrow(tog)) {
  n <- max(tog$index)
  reps <- max(tog$rep)
  md <- c(md, sprintf("## %d processes of sender@D released together, one text each", n), "",
          paste("Each process loads Parley, then waits for a start file; all are released",
                "at one moment and call `send_message(\"job i\", to = \"receiver@D\", timeout =",
                paste0(tog$timeout[1], ")`,"), "the receiver online. `wait = \"delivered\"` (the receiver sends no",
                "receipts) holds every session to the timeout, so that all overlap. Times",
                "are from the release to the return, over", reps, "runs: median [min–max]."), "",
          md_row("server", "wait", "last receipt, s", "start spread, s", "failed",
                 "duplicates", "never arrived", "accepted, never arrived"),
          md_row(rep("---", 8)))
  for (key in unique(paste(tog$server, tog$wait))) {
    x <- tog[paste(tog$server, tog$wait) == key, ]
    last <- tapply(ifelse(x$outcome == "receipt", x$seconds, NA), x$rep, max, na.rm = TRUE)
    lag <- tapply(x$start_lag, x$rep, max, na.rm = TRUE)
    failed <- sum(x$outcome != "receipt")
    md <- c(md, md_row(server_name[[x$server[1]]], x$wait[1], spread(last), spread(lag),
                       sprintf("%d of %d", failed, nrow(x)), sum(pmax(x$arrived - 1, 0)),
                       sum(x$arrived == 0),
                       sum(x$status %in% c("accepted", "delivered") & x$arrived == 0)))
  }
  md <- c(md, "")
  bad <- tog[tog$outcome != "receipt", ]
  if (nrow(bad)) {
    bad$what <- paste(bad$server, bad$wait, bad$class, bad$detail, headline(bad$message),
                      bad$status, sep = "\r")
    md <- c(md, "Failures, grouped by what the call said:", "",
            md_row("server", "wait", "class", "detail", "message", "row", "calls",
                   "their texts arrived", "seconds", "the server sent"),
            md_row(rep("---", 10)))
    for (w in unique(bad$what)) {
      x <- bad[bad$what == w, ]
      runs <- tog[tog$server == x$server[1] & tog$wait == x$wait[1], ]
      md <- c(md, md_row(server_name[[x$server[1]]], x$wait[1], x$class[1], x$detail[1],
                         headline(x$message[1]), x$status[1],
                         sprintf("%d of %d", nrow(x), nrow(runs)), sum(x$arrived > 0),
                         spread(x$seconds), short_xml(x$reason)))
      if (all(x$status %in% c("accepted", "delivered")) && all(x$arrived > 0)) {
        findings <- c(findings, sprintf(
          "%s, wait = \"%s\": %d of %d calls raised %s (%s) \"%s\" although the row is \"%s\" and the text arrived.",
          server_name[[x$server[1]]], x$wait[1], nrow(x), nrow(runs), x$class[1], x$detail[1],
          headline(x$message[1]), x$status[1]))
      }
    }
    md <- c(md, "")
  }
  lost <- tog[tog$status %in% c("accepted", "delivered") & tog$arrived == 0, ]
  if (nrow(lost)) {
    findings <- c(findings, sprintf("%d processes reported their text accepted, and it never arrived.",
                                    nrow(lost)))
  }
  dups <- sum(pmax(tog$arrived - 1, 0))
  if (dups) findings <- c(findings, sprintf("The receiver got %d duplicates.", dups))
}

if (!is.null(bur) && nrow(bur)) {
  k <- bur$k[1]
  md <- c(md, sprintf("## %d texts of 100 bytes in one call, on the stock limits", k), "",
          paste("One `send_message()` of", k, "texts, timeout", bur$timeout[1], "s, to an online account",
                "(receiver) and to one nobody is logged in as (other; what the server",
                "stored is counted by logging it in afterwards, and on ejabberd also with",
                "get_offline_count). \"Truthful\": no row said accepted for a text that",
                "neither arrived nor was stored, and no rejected or not-sent text",
                "arrived."), "",
          md_row("server", "recipient", "seconds", "outcome", "accepted", "rejected",
                 "unconfirmed", "not sent", "arrived or stored", "unconfirmed that arrived",
                 "accepted, lost", "truthful"),
          md_row(rep("---", 12)))
  for (i in seq_len(nrow(bur))) {
    b <- bur[i, ]
    truthful <- b$accepted_lost == 0 && b$rejected_arrived == 0 && b$not_sent_arrived == 0
    stored <- if (!is.na(b$stored_after)) sprintf(" (server counted %d)", b$stored_after) else ""
    md <- c(md, md_row(server_name[[b$server]], b$who, f2(b$seconds),
                       if (is.na(b$class)) "receipt" else b$class, b$accepted, b$rejected,
                       b$unconfirmed, b$not_sent, paste0(b$arrived, stored),
                       b$unconfirmed_arrived, b$accepted_lost, if (truthful) "yes" else "**no**"))
    if (!truthful) {
      findings <- c(findings, sprintf(
        "%s, %s recipient: %d rows accepted that never arrived nor were stored (the first: text %s); %d rejected and %d not sent that arrived.",
        server_name[[b$server]], b$who, b$accepted_lost, b$first_lost, b$rejected_arrived,
        b$not_sent_arrived))
    }
    if (!is.na(b$class) && b$rejected > 0 && b$class != "parley_error_rejected") {
      findings <- c(findings, sprintf(
        "%s, %s recipient: %d rows rejected (%s), yet the call raised %s: \"%s\".",
        server_name[[b$server]], b$who, b$rejected, b$row_errors, b$class, headline(b$message)))
    }
  }
  md <- c(md, "", "What the calls said and the servers sent:", "")
  for (i in seq_len(nrow(bur))) {
    b <- bur[i, ]
    md <- c(md, sprintf("* %s, %s: %s%s%s", server_name[[b$server]], b$who,
                        if (is.na(b$class)) "a receipt" else paste0(b$class, " \"", headline(b$message), "\""),
                        if (nzchar(b$row_errors) && !is.na(b$row_errors)) paste0("; rows' errors: ", b$row_errors) else "",
                        if (!is.na(b$reason) && nzchar(b$reason)) paste0("; XML: ", short_xml(b$reason)) else ""))
  }
  md <- c(md, "")
}

md <- c(md, "## Found by this run", "",
        if (length(findings)) paste("*", findings) else "* Nothing untruthful: every call's outcome matched what arrived.",
        "")
writeLines(md, file.path(dir, "MANY.md"), useBytes = TRUE)

# Many processes of one account at once, and a large burst on stock limits.
# Run by tools/bench/many.sh inside the test host (see there).
#  * together: N Rscript processes (many_worker.R) of sender@D, released at one
#    moment, each sending one text to receiver@D, who is online; R repeats per
#    server. Per process: its outcome, the seconds from the release to its
#    return; at the receiver: which texts came, how often.
#  * burst: BURST texts of 100 bytes in one call to an online and to an offline
#    account on each stock-limits server; the receipt set against what arrived
#    or was stored.
# Writes many.csv (one row per process or burst), many_burst.csv and MANY.md
# into BENCH_OUT; the server log lines about sessions and limits go to
# many_log.txt.

source(file.path(Sys.getenv("BENCH_DIR"), "common.R"))
n_proc <- as.integer(Sys.getenv("MANY_N", "50"))
reps <- as.integer(Sys.getenv("MANY_REPS", "3"))
burst_k <- as.integer(Sys.getenv("MANY_BURST", "1000"))
timeout <- as.numeric(Sys.getenv("MANY_TIMEOUT", "10"))
# debug keeps the XML of a failure in the condition's log, for the report.
level <- Sys.getenv("MANY_LOG_LEVEL", "debug")
waits <- strsplit(Sys.getenv("MANY_WAITS", "server,delivered"), ",")[[1]]
parts <- strsplit(Sys.getenv("MANY_PARTS", "together,burst"), ",")[[1]]
rscript <- file.path(R.home("bin"), "Rscript")

# The servers present in this host: name, domain, its log, stock limits or not.
servers <- local({
  s <- list(
    list(name = "prosody", domain = Sys.getenv("PARLEY_TEST_DOMAIN"),
         log = Sys.getenv("PARLEY_TEST_SERVER_LOG"), stock = FALSE),
    list(name = "ejabberd", domain = Sys.getenv("PARLEY_TEST_EJABBERD_DOMAIN"),
         log = Sys.getenv("PARLEY_TEST_EJABBERD_LOG"), stock = FALSE),
    list(name = "ejstock", domain = Sys.getenv("PARLEY_TEST_EJABBERD_STOCK_DOMAIN"),
         log = Sys.getenv("PARLEY_TEST_EJABBERD_LOG"), stock = TRUE),
    list(name = "prosodystock", domain = Sys.getenv("PARLEY_TEST_PROSODY_STOCK_DOMAIN"),
         log = Sys.getenv("PARLEY_TEST_PROSODY_STOCK_LOG",
                          Sys.getenv("PARLEY_TEST_SERVER_LOG")), stock = TRUE))
  only <- Sys.getenv("MANY_SERVERS")
  keep <- vapply(s, function(x) nzchar(x$domain) &&
                   (!nzchar(only) || x$name %in% strsplit(only, ",")[[1]]), NA)
  s[keep]
})
is_ejabberd <- function(srv) startsWith(srv$name, "ej")

log_mark <- function(path) if (file.exists(path)) file.size(path) else 0
log_since <- function(path, mark) {
  if (!file.exists(path)) return(character())
  con <- file(path, "rb")
  on.exit(close(con))
  seek(con, mark)
  text <- rawToChar(readBin(con, "raw", max(0, file.size(path) - mark)))
  Encoding(text) <- "UTF-8"
  strsplit(text, "\n", fixed = TRUE)[[1]]
}
# What the servers say about sessions, limits and refusals.
limit_lines <- function(lines, domain) {
  pat <- paste("conflict|replaced|Replaced|policy|limit|resource-constraint|max_user",
               "shaper|thrott|Thrott|overflow|not-allowed|Closing|closed|error|Error",
               "Disconnected|hibernat|queue", sep = "|")
  lines[grepl(pat, lines) & (grepl(domain, lines, fixed = TRUE) | grepl("sender", lines))]
}
log_file <- file.path(out_dir, "many_log.txt")
note_log <- function(title, lines) {
  cat("== ", title, " (", length(lines), " lines)\n", file = log_file, append = TRUE, sep = "")
  if (length(lines)) cat(head(lines, 60), sep = "\n", file = log_file, append = TRUE)
  cat("\n", file = log_file, append = TRUE)
}

# What the receiver wrote so far (it flushes each line); its bodies.
bodies_of <- function(rx) {
  got <- read_received(rx$out)
  enc2utf8(got$body[!is.na(got$body)])
}
stop_receiver <- function(rx) {
  if (rx$process$is_alive()) rx$process$kill()
  got <- bodies_of(rx)
  unlink(c(rx$out, rx$err))
  got
}

# The XMPP lines of a failure's log that name the server's reason.
reasons <- function(log) {
  hit <- grepl("<stream:error|<error|conflict|policy-violation|resource-constraint|<text", log)
  x <- sub("^.*?(<stream:error|<error)", "\\1", log[hit], perl = TRUE)
  # The condition and text, not the bounced body that follows them.
  x <- unique(sub("(</error>|</stream:error>).*$", "\\1", x))
  paste(substr(x, 1, 400), collapse = " | ")
}

together <- function(srv, rep, wait = "server") {
  dir <- file.path(work, sprintf("together-%s-%s-%d", srv$name, wait, rep))
  dir.create(dir, recursive = TRUE)
  tag <- sprintf("%s %s r%d", srv$name, wait, rep)
  texts <- sprintf("job %d (%s)", seq_len(n_proc), tag)
  rx <- start_receiver(jid = paste0("receiver@", srv$domain),
                       password = test_password("receiver"), count = n_proc * 3,
                       timeout = 120)
  mark <- log_mark(srv$log)
  start_file <- file.path(dir, "start")
  procs <- lapply(seq_len(n_proc), function(i) {
    process$new(rscript, c(file.path(bench_dir, "many_worker.R"),
                           paste0("sender@", srv$domain), paste0("receiver@", srv$domain),
                           texts[i], timeout, file.path(dir, paste0(i, ".ready")),
                           start_file, file.path(dir, paste0(i, ".json")), level, wait),
                env = c("current", MANY_PASSWORD = sender_pw, BENCH_LIB = env("BENCH_LIB")),
                stdout = file.path(dir, paste0(i, ".out")),
                stderr = file.path(dir, paste0(i, ".err")), cleanup = TRUE)
  })
  deadline <- Sys.time() + 60
  while (sum(file.exists(file.path(dir, paste0(seq_len(n_proc), ".ready")))) < n_proc &&
         Sys.time() < deadline) Sys.sleep(0.05)
  # Written whole, then renamed: no process reads half a file.
  writeLines(format(as.numeric(Sys.time()), digits = 17), paste0(start_file, ".tmp"))
  file.rename(paste0(start_file, ".tmp"), start_file)
  for (p in procs) p$wait(as.integer((timeout + 30) * 1000))
  for (p in procs) if (p$is_alive()) p$kill()
  # Texts the server took may still be on their way to the receiver.
  Sys.sleep(2)
  got <- stop_receiver(rx)
  Sys.sleep(0.5)
  note_log(sprintf("together %s wait %s rep %d", srv$name, wait, rep), limit_lines(log_since(srv$log, mark),
                                                                         srv$domain))
  rows <- lapply(seq_len(n_proc), function(i) {
    f <- file.path(dir, paste0(i, ".json"))
    r <- if (file.exists(f)) fromJSON(f) else list(outcome = "no result")
    one <- function(x) if (length(x)) as.character(x[[1]]) else NA_character_
    data.frame(part = "together", server = srv$name, wait = wait, rep = rep, index = i,
               timeout = timeout,
               outcome = one(r$outcome), class = one(r$class),
               message = gsub("\\s+", " ", one(r$message)),
               detail = one(r$detail), status = one(r$status),
               row_error = one(r$error),
               seconds = if (is.null(r$end)) NA_real_ else r$end - r$release,
               start_lag = if (is.null(r$began)) NA_real_ else r$began - r$release,
               arrived = sum(got == texts[i]),
               reason = if (length(r$log)) reasons(r$log) else NA_character_,
               stringsAsFactors = FALSE)
  })
  res <- do.call(rbind, rows)
  stray <- sum(!got %in% texts)
  if (stray) message(srv$name, " rep ", rep, ": ", stray, " texts not of this run")
  res
}

# BURST texts of 100 bytes, unique per run.
burst_texts <- function(tag, k) {
  s <- sprintf("%s#%05d ", tag, seq_len(k))
  paste0(s, strrep("x", 99L - nchar(s)), ".")
}

offline_count <- function(srv, user) {
  if (!is_ejabberd(srv)) return(NA_integer_)
  ejabberd_api("get_offline_count", list(user = user, server = srv$domain))$value
}

# A login of `user` takes what the server stored for it (and, with the
# receiver's own timeout, whatever straggles in).
drain <- function(srv, user, secs = 8) {
  rx <- start_receiver(jid = paste0(user, "@", srv$domain), password = test_password(user),
                       count = 1000000L, timeout = secs)
  receiver_messages(rx, 10)
  got <- bodies_of(rx)
  unlink(c(rx$out, rx$err))
  got
}

burst <- function(srv, who) {
  tag <- sprintf("b%s%s", substr(srv$name, 1, 3), substr(who, 1, 2))
  texts <- burst_texts(tag, burst_k)
  user <- if (who == "online") "receiver" else "other"
  to <- paste0(user, "@", srv$domain)
  leftover <- drain(srv, user, 3)
  before <- offline_count(srv, user)
  rx <- if (who == "online") {
    start_receiver(jid = to, password = test_password(user), count = burst_k * 2,
                   timeout = 600)
  }
  mark <- log_mark(srv$log)
  t0 <- Sys.time()
  res <- tryCatch({
    # The debug lines are for the condition's log, not the console.
    r <- suppressMessages(send_message(texts, to = to, jid = paste0("sender@", srv$domain),
                                       password = sender_pw, timeout = timeout,
                                       log_level = level))
    list(receipt = r, class = NA_character_, message = NA_character_, log = character())
  }, parley_error = function(e) {
    list(receipt = e$receipt, class = class(e)[1], message = conditionMessage(e),
         log = e$log)
  })
  secs <- as.numeric(Sys.time() - t0, units = "secs")
  # Whatever the server read is routed on; give the shaped stream time to drain.
  Sys.sleep(if (srv$stock) 15 else 3)
  stored <- offline_count(srv, user)
  got <- if (who == "online") stop_receiver(rx) else drain(srv, user, 8)
  note_log(sprintf("burst %s %s", srv$name, who),
           limit_lines(log_since(srv$log, mark), srv$domain))
  rc <- res$receipt
  status <- if (is.null(rc)) rep("none", burst_k) else rc$status
  arrived <- texts %in% got
  counts <- table(factor(status, levels = c("accepted", "delivered", "rejected",
                                            "unconfirmed", "not sent", "none")))
  accepted <- status %in% c("accepted", "delivered")
  errs <- if (is.null(rc)) character() else unique(na.omit(rc$error))
  data.frame(part = "burst", server = srv$name, who = who, k = burst_k, timeout = timeout,
             seconds = secs,
             class = res$class, message = gsub("\\s+", " ", res$message),
             accepted = sum(accepted), rejected = counts[["rejected"]],
             unconfirmed = counts[["unconfirmed"]], not_sent = counts[["not sent"]],
             arrived = sum(arrived), duplicates = sum(duplicated(got[got %in% texts])),
             stored_before = before, stored_after = stored,
             leftover = length(leftover),
             accepted_lost = sum(accepted & !arrived),
             rejected_arrived = sum(status == "rejected" & arrived),
             not_sent_arrived = sum(status == "not sent" & arrived),
             unconfirmed_arrived = sum(status == "unconfirmed" & arrived),
             first_lost = if (any(accepted & !arrived)) which(accepted & !arrived)[1] else NA,
             row_errors = paste(errs, collapse = " | "),
             reason = if (length(res$log)) reasons(res$log) else NA_character_,
             stringsAsFactors = FALSE)
}

cat("", file = log_file)
all <- list()
if ("together" %in% parts) {
  for (srv in servers) for (wait in waits) for (rep in seq_len(reps)) {
    r <- together(srv, rep, wait)
    all[[length(all) + 1]] <- r
    message(sprintf("together %s wait %s rep %d: %d receipts, %d errors, last %.2f s, arrived %d",
                    srv$name, wait, rep, sum(r$outcome == "receipt"), sum(r$outcome == "error"),
                    max(r$seconds, na.rm = TRUE), sum(r$arrived > 0)))
    # The sessions the last run left behind end before the next starts.
    Sys.sleep(2)
  }
  write.csv(do.call(rbind, all), file.path(out_dir, "many.csv"), row.names = FALSE)
}
if ("burst" %in% parts) {
  b <- list()
  for (srv in Filter(function(s) s$stock, servers)) for (who in c("online", "offline")) {
    b[[length(b) + 1]] <- burst(srv, who)
    last <- b[[length(b)]]
    message(sprintf("burst %s %s: %.1f s, %s; accepted %d, rejected %d, unconfirmed %d, arrived %d, accepted but lost %d",
                    srv$name, who, last$seconds, last$class, last$accepted, last$rejected,
                    last$unconfirmed, last$arrived, last$accepted_lost))
  }
  if (length(b)) write.csv(do.call(rbind, b), file.path(out_dir, "many_burst.csv"),
                           row.names = FALSE)
}

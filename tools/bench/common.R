# Shared by bench.R and probe.R: settings from the environment run.sh sets,
# the texts, the receiver, and one timed send per sender.

env <- function(name, default = "") {
  v <- Sys.getenv(name, default)
  if (!nzchar(v)) stop("environment variable ", name, " is not set")
  v
}

lib <- env("BENCH_LIB")
.libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages({
  library(Parley)
  library(processx)
  library(jsonlite)
})

bench_dir <- env("BENCH_DIR") # tools/bench of the tree
work <- env("BENCH_WORK") # scratch: binaries, texts, receiver output
out_dir <- env("BENCH_OUT")
receiver_py <- env("BENCH_RECEIVER")
c_client <- file.path(work, "strophe_send")
reps <- as.integer(Sys.getenv("BENCH_REPS", "5"))
ks <- as.integer(strsplit(Sys.getenv("BENCH_KS", "1,20,1000,10000"), ",")[[1]])
senders <- strsplit(Sys.getenv("BENCH_SENDERS",
  "parley,c,go-sendxmpp,slixmpp,sendxmpp"), ",")[[1]]
extra <- Sys.getenv("BENCH_EXTRA", "1") == "1"
mem_calls <- as.integer(Sys.getenv("BENCH_MEM_CALLS", "100"))

domain <- env("PARLEY_TEST_DOMAIN", "localhost")
sender_jid <- paste0("sender@", domain)
receiver_jid <- paste0("receiver@", domain)
other_jid <- paste0("other@", domain)
sender_pw <- env("PARLEY_TEST_SENDER_PASSWORD")
receiver_pw <- env("PARLEY_TEST_RECEIVER_PASSWORD")
ca_file <- Sys.getenv("PARLEY_TEST_CA_FILE", Sys.getenv("SSL_CERT_FILE"))
py <- "/usr/bin/python3"

# Smallest whole-second budget that fits K on this server (see README).
budget_for <- function(k) if (k <= 1000) 1L else 10L

# 100-byte texts, unique per trial and index, with XML specials and
# non-ASCII; no leading/trailing blanks so line-based senders keep them whole.
make_texts <- function(tag, k) {
  s <- sprintf("%s#%06d <>&\"' Gr\u00fc\u00dfe, na\u00efve caf\u00e9 \u2014 \u00bd \u20ac \u2713 ",
               tag, seq_len(k))
  s <- enc2utf8(s)
  pad <- 100L - nchar(s, type = "bytes") - 1L
  paste0(s, strrep("x", pad), ".")
}

write_texts <- function(texts, path) {
  con <- file(path, "wb")
  on.exit(close(con))
  writeLines(texts, con, useBytes = TRUE)
}

proc_status <- function(field) {
  st <- readLines("/proc/self/status")
  line <- st[startsWith(st, paste0(field, ":"))]
  as.numeric(sub("^[^0-9]*([0-9]+).*$", "\\1", line)) # kB
}

# Resets VmHWM to the current RSS, so the peak seen after a call is that call's.
reset_hwm <- function() {
  ok <- tryCatch({
    cat("5\n", file = "/proc/self/clear_refs")
    TRUE
  }, error = function(e) FALSE)
  ok
}

start_receiver <- function(count, timeout, out) {
  unlink(out)
  p <- process$new(py, c(receiver_py, "--jid", receiver_jid,
    "--password", receiver_pw, "--count", count, "--timeout", timeout,
    "--out", out), stdout = "|", stderr = file.path(work, "receiver.err"))
  deadline <- Sys.time() + 30
  seen <- ""
  while (Sys.time() < deadline) {
    p$poll_io(200)
    seen <- paste(seen, paste(p$read_output_lines(), collapse = "\n"))
    if (grepl("READY", seen, fixed = TRUE)) return(p)
    if (!p$is_alive()) break
  }
  p$kill()
  stop("receiver did not come online: ", seen)
}

finish_receiver <- function(p, grace) {
  p$wait(grace * 1000)
  if (p$is_alive()) p$kill()
}

read_received <- function(out) {
  if (!file.exists(out) || file.size(out) == 0) {
    return(data.frame(body = character(0), ts = numeric(0)))
  }
  lines <- readLines(out, encoding = "UTF-8", warn = FALSE)
  rows <- lapply(lines[nzchar(lines)], fromJSON)
  # stanzas without a body (errors, chat states) are not deliveries
  rows <- Filter(function(r) is.character(r$body), rows)
  data.frame(body = vapply(rows, function(r) enc2utf8(r$body), ""),
             ts = vapply(rows, function(r) as.numeric(r$ts), 0),
             stringsAsFactors = FALSE)
}

# Messages left offline by an incomplete trial would reach the next receiver.
drain <- function() {
  p <- start_receiver(1000000L, 3L, file.path(work, "drain.jsonl"))
  finish_receiver(p, 10)
  nrow(read_received(file.path(work, "drain.jsonl")))
}

run_external <- function(name, texts_file) {
  base <- c(file.path(bench_dir, "measure.py"))
  args <- switch(name,
    "c" = ,
    "c-onewrite" = c(base, "--", c_client, sender_jid, receiver_jid, texts_file),
    "slixmpp" = c(base, "--", py, file.path(bench_dir, "slix_send.py"),
                  sender_jid, receiver_jid, texts_file),
    "go-sendxmpp" = c(base, "--stdin", texts_file, "--", "go-sendxmpp",
                      "-u", sender_jid, "-p", sender_pw,
                      "-j", paste0(domain, ":5222"), "-i", receiver_jid),
    "sendxmpp" = c(base, "--stdin", texts_file, "--", "sendxmpp",
                   "-u", "sender", "-p", sender_pw, "-j", paste0(domain, ":5222"),
                   "-t", "-a", ca_file, "-i", "--message-type=chat",
                   receiver_jid),
    stop("unknown sender ", name))
  res <- run(py, args, env = c("current", BENCH_PASSWORD = sender_pw,
    BENCH_ONE_WRITE = if (name == "c-onewrite") "1" else "0",
    BENCH_CA_FILE = ca_file, BENCH_STDERR = file.path(work, paste0(name, ".err"))),
    timeout = 600, error_on_status = FALSE)
  m <- fromJSON(res$stdout)
  list(start = m$start, wall = m$wall, cpu = m$user + m$sys,
       mem_kb = m$maxrss_kb, mem_delta_kb = NA_real_, over = NA_real_,
       rc = m$rc)
}

run_parley <- function(texts, timeout, to = receiver_jid) {
  hwm_ok <- reset_hwm()
  rss0 <- proc_status("VmRSS")
  pt0 <- proc.time()
  start <- as.numeric(Sys.time())
  rc <- tryCatch({
    send_message(to, texts, jid = sender_jid, password = sender_pw,
                 timeout = timeout)
    0L
  }, error = function(e) {
    message("parley error: ", conditionMessage(e))
    1L
  })
  end <- as.numeric(Sys.time())
  pt <- proc.time() - pt0
  hwm <- if (hwm_ok) proc_status("VmHWM") else NA_real_
  rss1 <- proc_status("VmRSS")
  list(start = start, wall = end - start,
       cpu = unname(pt["user.self"] + pt["sys.self"]),
       mem_kb = hwm, mem_delta_kb = hwm - rss0, rss_after_kb = rss1,
       over = end - start - timeout, rc = rc)
}

one_trial <- function(name, k, rep) {
  tag <- sprintf("r%dk%d%s", rep, k, substr(gsub("[^a-z]", "", name), 1, 4))
  texts <- make_texts(tag, k)
  texts_file <- file.path(work, "texts.txt")
  write_texts(texts, texts_file)
  budget <- budget_for(k)
  out <- file.path(work, "received.jsonl")
  rec <- start_receiver(k, budget + 20L, out)
  m <- if (name == "parley") run_parley(texts, budget) else run_external(name, texts_file)
  finish_receiver(rec, budget + 25L)
  got <- read_received(out)
  mine <- startsWith(got$body, paste0(tag, "#"))
  stale <- sum(!mine)
  got <- got[mine, , drop = FALSE]
  n <- nrow(got)
  cmp <- seq_len(min(n, k))
  intact <- sum(got$body[cmp] == texts[cmp])
  # go-sendxmpp keeps the newline that ends each input line
  intact_nl <- sum(sub("\n$", "", got$body[cmp]) == texts[cmp])
  drained <- if (n < k || stale > 0) drain() else 0L
  data.frame(sender = name, k = k, rep = rep, budget = budget,
             delivered = n, in_order_intact = intact,
             intact_sans_newline = intact_nl, stale = stale, drained = drained,
             first_ms = if (n) (min(got$ts) - m$start) * 1000 else NA_real_,
             last_ms = if (n) (max(got$ts) - m$start) * 1000 else NA_real_,
             spread_ms = if (n) (max(got$ts) - min(got$ts)) * 1000 else NA_real_,
             # the longest pause between two arrivals, and after which text
             max_gap_ms = if (n > 1) max(diff(got$ts)) * 1000 else NA_real_,
             gap_after = if (n > 1) which.max(diff(got$ts)) else NA_integer_,
             wall_s = m$wall, over_ms = m$over * 1000, cpu_s = m$cpu,
             mem_kb = m$mem_kb, mem_delta_kb = m$mem_delta_kb, rc = m$rc)
}


# The prologue of every benchmark run inside the test host: the settings from
# the environment the script's .sh sets (lib.sh), the test accounts, the
# tests' receiver; then, for the runs that compare senders, the texts and one
# timed send per sender.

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
tree <- normalizePath(file.path(bench_dir, "..", ".."))
work <- env("BENCH_WORK") # scratch: binaries, texts, sender logs
out_dir <- env("BENCH_OUT")
c_client <- file.path(work, "strophe_send")
reps <- as.integer(Sys.getenv("BENCH_REPS", "5"))
ks <- as.integer(strsplit(Sys.getenv("BENCH_KS", "1,20,1000,10000"), ",")[[1]])
senders <- strsplit(Sys.getenv("BENCH_SENDERS",
  "parley,parley-native,c,go-sendxmpp,slixmpp,sendxmpp"), ",")[[1]]
extra <- Sys.getenv("BENCH_EXTRA", "1") == "1"
mem_calls <- as.integer(Sys.getenv("BENCH_MEM_CALLS", "100"))

domain <- env("PARLEY_TEST_DOMAIN", "localhost")
sender_jid <- paste0("sender@", domain)
receiver_jid <- paste0("receiver@", domain)
other_jid <- paste0("other@", domain)
sender_pw <- env("PARLEY_TEST_SENDER_PASSWORD")
receiver_pw <- env("PARLEY_TEST_RECEIVER_PASSWORD")
ca_file <- Sys.getenv("PARLEY_TEST_CA_FILE", Sys.getenv("SSL_CERT_FILE"))
py <- Sys.getenv("PARLEY_TEST_PYTHON", "/usr/bin/python3")

# The native routine runs out its budget: the smallest whole-second one that
# fits K on this server. send_message() returns once the server confirmed, so
# its budget is only a bound.
budget_for <- function(k) if (k <= 1000) 1L else 10L
confirm_budget <- 10

# Short and distinct per sender: a trial's texts start with it, so that
# anything left over from another trial is told apart.
sender_code <- c(parley = "pa", "parley-native" = "pn", c = "c", "c-onewrite" = "c1",
                 "c-quickack" = "cq",
                 "go-sendxmpp" = "go", slixmpp = "sl", sendxmpp = "sx")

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

# The tests' receiving client and its helpers (start_receiver(),
# receiver_messages()); they find their fixtures from the tree's root.
setwd(tree)
source(file.path(tree, "tests", "testthat", "helper-testhost.R"))

# What a receiver got, bodies only: stanzas without one (errors, chat states)
# are not deliveries.
received <- function(rx, slack) {
  on.exit(unlink(c(rx$out, rx$err)))
  got <- receiver_messages(rx, slack)
  got <- got[!is.na(got$body), c("body", "ts"), drop = FALSE]
  got$body <- enc2utf8(got$body)
  got
}

# Runs `code` while the other test account is online, so that the warm-up and
# the many-call runs of send_message() end confirmed rather than refused.
with_other_online <- function(count, code) {
  rx <- start_receiver(jid = other_jid, password = test_password("other"),
                       count = count, timeout = 600)
  on.exit({
    if (rx$process$is_alive()) rx$process$kill()
    unlink(c(rx$out, rx$err))
  })
  force(code)
  rx$process$wait(3000)
  n <- sum(!is.na(read_received(rx$out)$body))
  if (n < count) message("the other account got ", n, " of ", count, " texts")
  invisible(code)
}

# Messages left offline by an incomplete trial would reach the next receiver.
drain <- function(jid = receiver_jid) {
  nrow(received(start_receiver(jid = jid, count = 1000000L, timeout = 3), 10))
}

# What a trial's receiver got of its `texts` (those starting with "tag#"):
# `got`, their rows; `stale`, how many were another trial's; `intact`, how many
# came unaltered and in order, and `intact_nl` the same with the newline that
# go-sendxmpp keeps at the end of each input line taken off.
judge_received <- function(got, tag, texts) {
  mine <- startsWith(got$body, paste0(tag, "#"))
  got <- got[mine, , drop = FALSE]
  cmp <- seq_len(min(nrow(got), length(texts)))
  list(got = got, n = nrow(got), stale = sum(!mine),
       intact = sum(got$body[cmp] == texts[cmp]),
       intact_nl = sum(sub("\n$", "", got$body[cmp]) == texts[cmp]))
}

# tcpdump on the test host's loopback into `pcap`, once it listens.
start_tcpdump <- function(pcap, filter, snaplen) {
  p <- process$new("tcpdump", c("--immediate-mode", "-U", "-nn", "-i", "lo", "-s", snaplen,
                                "-w", pcap, filter), stdout = NULL, stderr = "|")
  deadline <- Sys.time() + 5
  seen <- ""
  while (!grepl("listening on", seen) && Sys.time() < deadline && p$is_alive()) {
    p$poll_io(100)
    seen <- paste(seen, p$read_error())
  }
  if (!grepl("listening on", seen)) stop("tcpdump did not start: ", seen)
  p
}

# Stops it once the last connection's last segments are in (`settle` s);
# returns how many packets the kernel dropped, or NA.
stop_tcpdump <- function(p, settle) {
  Sys.sleep(settle)
  p$interrupt()
  p$wait(3000)
  if (p$is_alive()) p$kill()
  err <- paste(p$read_all_error_lines(), collapse = " ")
  dropped <- as.integer(sub(".*?([0-9]+) packets? dropped by kernel.*", "\\1", err))
  if (is.na(dropped)) NA_integer_ else dropped
}

# Every TCP packet of a tcpdump capture: time, ports, flags, window and
# payload length (NA where tcpdump gave none).
read_packets <- function(pcap) {
  out <- run("tcpdump", c("-r", pcap, "-nn", "-tt"))$stdout
  lines <- strsplit(out, "\n", fixed = TRUE)[[1]]
  head <- regmatches(lines, regexec(
    "^([0-9.]+) IP6? \\S+\\.([0-9]+) > \\S+\\.([0-9]+): Flags \\[([^]]*)\\]", lines))
  ok <- lengths(head) > 0
  head <- do.call(rbind, head[ok])
  lines <- lines[ok]
  field <- function(name) {
    v <- rep(NA_integer_, length(lines))
    has <- grepl(paste0(", ", name, " [0-9]+"), lines)
    v[has] <- as.integer(sub(paste0(".*, ", name, " ([0-9]+).*"), "\\1", lines[has]))
    v
  }
  data.frame(t = as.numeric(head[, 2]), sport = as.integer(head[, 3]),
             dport = as.integer(head[, 4]), flags = head[, 5],
             win = field("win"), len = field("length"))
}

# A report's section on running it again.
run_it <- function(command) {
  c("## Run it", "", "As root, from the repository root:", "", "```sh", command, "```", "")
}

run_external <- function(name, texts_file) {
  base <- c(file.path(bench_dir, "measure.py"))
  args <- switch(name,
    "c" = ,
    "c-onewrite" = ,
    "c-quickack" = c(base, "--", c_client, sender_jid, receiver_jid, texts_file),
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
    BENCH_QUICKACK = if (name == "c-quickack") "1" else "0",
    BENCH_CA_FILE = ca_file, BENCH_STDERR = file.path(work, paste0(name, ".err"))),
    timeout = 600, error_on_status = FALSE)
  m <- fromJSON(res$stdout)
  list(start = m$start, wall = m$wall, cpu = m$user + m$sys,
       mem_kb = m$maxrss_kb, mem_delta_kb = NA_real_, over = NA_real_,
       rc = m$rc)
}

# One call in this R process: wall and CPU time, the process's peak memory
# over the call and its rise. `send` returns the receipt, or NULL.
in_process <- function(send) {
  hwm_ok <- reset_hwm()
  rss0 <- proc_status("VmRSS")
  pt0 <- proc.time()
  start <- as.numeric(Sys.time())
  failure <- NA_character_
  receipt <- tryCatch(send(), error = function(e) {
    message("parley error: ", conditionMessage(e))
    failure <<- class(e)[1]
    e$receipt
  })
  end <- as.numeric(Sys.time())
  pt <- proc.time() - pt0
  hwm <- if (hwm_ok) proc_status("VmHWM") else NA_real_
  list(start = start, wall = end - start,
       cpu = unname(pt["user.self"] + pt["sys.self"]),
       mem_kb = hwm, mem_delta_kb = hwm - rss0, rss_after_kb = proc_status("VmRSS"),
       rc = if (is.na(failure)) 0L else 1L, failure = failure,
       accepted = if (is.null(receipt)) NA_integer_ else sum(receipt$status == "accepted"))
}

# send_message(): returns once the server confirmed every text.
run_parley <- function(texts, timeout = confirm_budget, to = receiver_jid) {
  m <- in_process(function() {
    send_message(texts, to = to, jid = sender_jid, password = sender_pw, timeout = timeout)
  })
  m$over <- NA_real_
  m
}

# The native routine: sends, and returns when its whole budget is spent.
run_native <- function(texts, budget, to = receiver_jid) {
  m <- in_process(function() {
    .Call("VOVAR__sendMessage", sender_jid, sender_pw, to, enc2utf8(texts),
          2L, as.integer(budget), PACKAGE = "Parley")
    NULL
  })
  m$over <- m$wall - budget
  m
}

# `around`, if given, is called with "start" once the receiver is online and
# with "end" once the send returned (probes hook a packet capture there).
one_trial <- function(name, k, rep, around = NULL) {
  tag <- sprintf("r%dk%d%s", rep, k, sender_code[[name]])
  texts <- make_texts(tag, k)
  texts_file <- file.path(work, "texts.txt")
  write_texts(texts, texts_file)
  budget <- switch(name, parley = confirm_budget, "parley-native" = budget_for(k), NA)
  wait <- if (is.na(budget)) budget_for(k) else budget
  rec <- start_receiver(count = k, timeout = wait + 20)
  if (!is.null(around)) around("start")
  m <- switch(name,
    parley = run_parley(texts),
    "parley-native" = run_native(texts, budget),
    run_external(name, texts_file))
  if (!is.null(around)) around("end")
  j <- judge_received(received(rec, 5), tag, texts)
  got <- j$got
  n <- j$n
  stale <- j$stale
  intact <- j$intact
  intact_nl <- j$intact_nl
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
             mem_kb = m$mem_kb, mem_delta_kb = m$mem_delta_kb, rc = m$rc,
             accepted = if (is.null(m$accepted)) NA_integer_ else m$accepted,
             failure = if (is.null(m$failure)) NA_character_ else m$failure)
}

# Kept connection against one-shot calls: N sends of one text each through one
# parley_connect() connection, and N send_message() calls that each log in.
# Run by tools/bench/connection.sh inside the test host (see there), once on
# loopback and once through a relay that delays each direction (a distant
# server). Every text must reach the tests' receiver, in order; the logins are
# counted in the server's log.

source(file.path(Sys.getenv("BENCH_DIR"), "common.R"))
sends <- as.integer(Sys.getenv("CONN_SENDS", "100"))
far_sends <- as.integer(Sys.getenv("CONN_FAR_SENDS", "20"))
delay_ms <- as.numeric(Sys.getenv("CONN_DELAY_MS", "50"))

start_relay <- function(port, delay) {
  p <- process$new(py, c(file.path(bench_dir, "delay_relay.py"),
                         "--listen", paste0("127.0.0.1:", port),
                         "--upstream", "127.0.0.1:5222", "--delay-ms", delay),
                   stdout = "|", stderr = "|", cleanup = TRUE)
  p$poll_io(5000)
  if (!identical(p$read_output_lines(), "READY")) stop("the delay relay did not start")
  p
}

logins_since <- function(mark) {
  Sys.sleep(0.3) # the server's log is written asynchronously
  sum(grepl(paste0("Authenticated as ", sender_jid), server_log_since(mark), fixed = TRUE))
}

ms_since <- function(t) as.numeric(Sys.time() - t, units = "secs") * 1000

# One run: `n` sends in `mode` ("connection" or "call") by way of `server`.
run_sends <- function(path, mode, n, server) {
  texts <- sprintf("%s-%s-%03d", path, mode, seq_len(n))
  rec <- start_receiver(count = n, timeout = 30 + n * 3)
  mark <- server_log_mark()
  per <- numeric(n)
  status <- character(n)
  connect_ms <- NA_real_
  close_ms <- NA_real_
  cpu0 <- proc.time()
  t0 <- Sys.time()
  if (mode == "connection") {
    t <- Sys.time()
    con <- parley_connect(jid = sender_jid, password = sender_pw, server = server, timeout = 10)
    connect_ms <- ms_since(t)
    for (i in seq_len(n)) {
      t <- Sys.time()
      r <- send_message(texts[i], to = receiver_jid, connection = con, timeout = 10)
      per[i] <- ms_since(t)
      status[i] <- r$status
    }
    t <- Sys.time()
    parley_disconnect(con)
    close_ms <- ms_since(t)
  } else {
    for (i in seq_len(n)) {
      t <- Sys.time()
      r <- send_message(texts[i], to = receiver_jid, jid = sender_jid, password = sender_pw,
                        server = server, timeout = 10)
      per[i] <- ms_since(t)
      status[i] <- r$status
    }
  }
  total_ms <- ms_since(t0)
  cpu <- proc.time() - cpu0
  got <- receiver_messages(rec)
  unlink(c(rec$out, rec$err))
  list(
    summary = data.frame(path = path, mode = mode, n = n,
                         per_median = median(per), per_min = min(per), per_max = max(per),
                         connect_ms = connect_ms, close_ms = close_ms, total_ms = total_ms,
                         cpu_ms = unname(cpu["user.self"] + cpu["sys.self"]) * 1000,
                         accepted = sum(status == "accepted"),
                         delivered = identical(got$body, texts), received = nrow(got),
                         logins = logins_since(mark), stringsAsFactors = FALSE),
    sends = data.frame(path = path, mode = mode, i = seq_len(n), ms = per)
  )
}

t_start <- Sys.time()
message("connection: warm-up")
invisible(run_sends("warm-up", "call", 1, NULL))
runs <- list()
for (mode in c("connection", "call")) {
  message("connection: loopback, ", mode)
  runs[[length(runs) + 1]] <- run_sends("loopback", mode, sends, NULL)
}
relay <- start_relay(15222, delay_ms)
for (mode in c("connection", "call")) {
  message("connection: relay, ", mode)
  runs[[length(runs) + 1]] <- run_sends("relay", mode, far_sends, "127.0.0.1:15222")
}
invisible(relay$kill())
summary <- do.call(rbind, lapply(runs, `[[`, "summary"))
per_send <- do.call(rbind, lapply(runs, `[[`, "sends"))
runtime <- as.numeric(Sys.time() - t_start, units = "secs")
write.csv(per_send, file.path(out_dir, "connection.csv"), row.names = FALSE)
print(summary)

# --- the report -----------------------------------------------------------------
facts <- readLines(file.path(work, "facts.txt"))
fact <- function(key) sub("^[^=]*=", "", facts[startsWith(facts, paste0(key, "="))])
num <- function(x, digits = 1) formatC(x, format = "f", digits = digits, big.mark = ",")
path_label <- c(loopback = "loopback",
                relay = sprintf("relay, %s ms each way", num(delay_ms, 0)))
mode_label <- c(connection = "one connection (`parley_connect()`, then `connection = con`)",
                call = "one-shot calls (`send_message()` with the account)")
rows <- vapply(seq_len(nrow(summary)), function(i) {
  s <- summary[i, ]
  sprintf("| %s | %s | %d | %s [%s–%s] | %s | %s | %s | %s | %s | %d/%d, %s | %d |",
          path_label[[s$path]], mode_label[[s$mode]], s$n, num(s$per_median), num(s$per_min),
          num(s$per_max),
          if (s$path == "relay") num(s$per_median / (2 * delay_ms)) else "–",
          if (is.na(s$connect_ms)) "–" else num(s$connect_ms),
          if (is.na(s$close_ms)) "–" else num(s$close_ms), num(s$total_ms, 0),
          num(s$cpu_ms / s$n), s$accepted, s$n,
          if (s$delivered) "all delivered in order" else sprintf("%d received", s$received),
          s$logins)
}, "")
ratio <- function(path) {
  s <- summary[summary$path == path, ]
  s$per_median[s$mode == "call"] / s$per_median[s$mode == "connection"]
}

md <- c(
  "# One connection for many sends",
  "",
  sprintf("Run %s by `bash tools/bench/connection.sh` (commit %s) on %s cores (%s), Linux %s.",
          fact("date"), fact("commit"), fact("cores"), fact("cpu"), fact("kernel")),
  sprintf("Parley %s (libstrophe %s, R %s); Prosody %s; slixmpp %s. The runs took %s s.",
          fact("Parley"), fact("libstrophe"), fact("R"), fact("prosody"),
          fact("python3-slixmpp"), num(runtime, 0)),
  "",
  paste0("sender@localhost sends one text per call to receiver@localhost on the test host's ",
         "Prosody (STARTTLS, verified certificate, SCRAM), where the tests' slixmpp receiver, ",
         "connected directly, checks that every text arrived once, in order. Each send returns ",
         "once the server confirmed it. Through one connection, where the server offers stream ",
         "management (XEP-0198; the test host's Prosody loads `smacks`), each send writes the ",
         "text at once with an ack request (`<r/>`), and the server's count (`<a h/>`) ",
         "confirms it: one round trip (without stream management a send first checks the ",
         "stream with a ping, then sends the text and a ping that confirms it: two); a one-shot call ",
         "resolves the server, connects, negotiates TLS, logs in and binds, sends and ",
         "confirms, then closes. The relay (`tools/bench/delay_relay.py`) holds every byte ",
         "for the given time in each direction, as a distant server would; only the sender ",
         "goes through it."),
  "",
  paste0("A send's time is from the call to its return (for the connection, without the ",
         "login of `parley_connect()` and the close, given apart); the total includes them. ",
         "CPU is the R process's user+sys over the run, per send. Logins are the server ",
         "log's \"Authenticated as sender@localhost\" lines during the run. Round trips per ",
         "send are the median over twice the relay's delay."),
  "",
  "| path | sender | sends | per send, ms: median [min–max] | round trips per send | login ms | close ms | total ms | CPU ms per send | receipt, receiver | logins |",
  "|---|---|---:|---:|---:|---:|---:|---:|---:|---|---:|",
  rows,
  "",
  sprintf("A one-shot call took %s times as long as a send through the connection on loopback, and %s times through the relay.",
          num(ratio("loopback")), num(ratio("relay"))),
  "",
  run_it("bash tools/bench/connection.sh"),
  paste0("It installs Parley from a snapshot of the tree into a private library and runs ",
         "`tools/bench/connection.R` inside the test host. It writes this file and ",
         "`bench-results/connection.csv` (every send's time). Knobs: `CONN_SENDS` (100, on ",
         "loopback), `CONN_FAR_SENDS` (20, through the relay), `CONN_DELAY_MS` (50), ",
         "`BENCH_OUT`.")
)
writeLines(md, file.path(out_dir, "CONNECTION.md"))

# Latency table: each sender through a relay that delays every chunk a fixed
# time in each direction (tools/bench/delay_relay.py; this kernel has no
# netem), at several one-way delays, K = 1 and 100 texts; wall time, first
# delivery, and the round trips counted in a packet capture of the sender's
# side of the relay. send_message() runs on Prosody and on ejabberd; the
# other senders on Prosody only.
# Run by `bash tools/bench/run.sh latency`; writes $BENCH_OUT/LATENCY.md,
# latency.csv (one row per trial) and latency_flights.csv (the flights).

source(file.path(Sys.getenv("BENCH_DIR"), "common.R"))

num_list <- function(name, default) {
  v <- suppressWarnings(as.numeric(strsplit(Sys.getenv(name, default), ",")[[1]]))
  if (!length(v) || anyNA(v) || any(v < 0)) stop(name, " must be a list of numbers")
  v
}
lat_reps <- as.integer(num_list("LAT_REPS", "5"))
delays <- num_list("LAT_DELAYS", "0,25,50") # ms, one way
lat_ks <- as.integer(num_list("LAT_KS", "1,100"))
lat_senders <- strsplit(Sys.getenv("LAT_SENDERS",
  "parley,parley-dt,c,c-dt,go-sendxmpp,go-sendxmpp-dt,slixmpp"), ",")[[1]]
lat_servers <- strsplit(Sys.getenv("LAT_SERVERS", "prosody,ejabberd"), ",")[[1]]
direct_port <- as.integer(env("PARLEY_TEST_DIRECT_TLS_PORT"))
# Each server's relays (one per transport) and what they lead to.
servers_def <- list(
  prosody = list(domain = domain, code = "", label = "Prosody",
                 relay_port = c(starttls = 15232L, direct = 15233L),
                 upstream = c(starttls = "127.0.0.1:5222",
                              direct = paste0("127.0.0.1:", direct_port))),
  ejabberd = if ("ejabberd" %in% lat_servers) local({
    addr <- env("PARLEY_TEST_EJABBERD_ADDRESS")
    list(domain = env("PARLEY_TEST_EJABBERD_DOMAIN"), code = "e", label = "ejabberd",
         relay_port = c(starttls = 15242L, direct = 15243L),
         upstream = c(starttls = paste0(addr, ":5222"),
                      direct = paste0(addr, ":", env("PARLEY_TEST_EJABBERD_DIRECT_TLS_PORT"))))
  }))
unknown_srv <- setdiff(lat_servers, names(servers_def))
if (length(unknown_srv)) stop("unknown servers: ", paste(unknown_srv, collapse = ", "))
servers_def <- servers_def[lat_servers]
relay_ports <- unlist(lapply(servers_def, `[[`, "relay_port"), use.names = FALSE)
# Only send_message() runs on servers other than Prosody.
on_all_servers <- c("parley", "parley-dt")

senders_def <- data.frame(
  name = c("parley", "parley-dt", "c", "c-dt", "go-sendxmpp", "go-sendxmpp-dt", "slixmpp"),
  code = c("pa", "pd", "c", "cd", "go", "gd", "sl"),
  transport = c("starttls", "direct", "starttls", "direct", "starttls", "direct", "starttls"),
  label = c("`send_message()`, STARTTLS", "`send_message()`, Direct TLS (`xmpps://`)",
            "C client (libstrophe), STARTTLS", "C client, Direct TLS",
            "go-sendxmpp, STARTTLS", "go-sendxmpp `-t`, Direct TLS", "slixmpp one-shot, STARTTLS"),
  stringsAsFactors = FALSE)
unknown <- setdiff(lat_senders, senders_def$name)
if (length(unknown)) stop("unknown senders: ", paste(unknown, collapse = ", "))
senders_def <- senders_def[senders_def$name %in% lat_senders, ]
sdef <- function(name) senders_def[senders_def$name == name, ]
# What runs: each sender on each of its servers.
plan <- do.call(rbind, lapply(names(servers_def), function(sv) {
  n <- senders_def$name
  if (sv != "prosody") n <- intersect(n, on_all_servers)
  if (length(n)) data.frame(server = sv, sender = n, stringsAsFactors = FALSE)
}))
if (is.null(plan)) stop("nothing to run: no sender runs on these servers")

start_relay <- function(port, up, delay) {
  p <- process$new(py, c(file.path(bench_dir, "delay_relay.py"),
                         "--listen", paste0("127.0.0.1:", port),
                         "--upstream", up, "--delay-ms", delay),
                   stdout = "|", stderr = "|", cleanup = TRUE)
  # READY may come after other output, or late on a loaded machine.
  deadline <- Sys.time() + 10
  seen <- character()
  while (!"READY" %in% seen && Sys.time() < deadline && p$is_alive()) {
    p$poll_io(200)
    seen <- c(seen, p$read_output_lines())
  }
  if (!"READY" %in% seen) {
    stop("the delay relay on port ", port, " did not start: ",
         paste(c(seen, p$read_error_lines()), collapse = " "))
  }
  p
}

# One tcpdump per delay on the relays' listening ports: the only connections
# there are the senders', as they leave the sender (the server's side of the
# relay is not captured).
start_capture <- function(pcap) {
  start_tcpdump(pcap, paste(sprintf("tcp port %d", relay_ports), collapse = " or "), 96)
}


# The round trips of one connection, by the rule in the report: the SYN is
# one (the relay answers it itself, so it costs no delay here); then every
# pause of at least the one-way delay in the client's sending (data, FIN or
# RST) that ended after a reply: server data that came in during the pause
# and at least a round trip (less 5 ms) after the flight before it began, so
# that what the server sent earlier does not count; then the wait from the
# client's last sending to the sender's return, on the same terms. Returns the
# count and the flights (runs of client sending between those pauses).
round_trips <- function(pk, server_port, d_s, t_end) {
  from_server <- pk$sport == server_port
  ctl <- grepl("[SFR]", pk$flags)
  cl <- which(!from_server & (pk$len > 0 | ctl) & pk$t <= t_end + 0.005)
  sv <- pk$t[from_server & (pk$len > 0 | ctl)]
  if (!length(cl) || !grepl("S", pk$flags[cl[1]], fixed = TRUE)) {
    return(list(n = NA_integer_, flights = NULL))
  }
  tc <- pk$t[cl]
  replied <- function(began, last, nxt) {
    nxt - last >= d_s && any(sv > last & sv <= nxt & sv >= began + 2 * d_s - 0.005)
  }
  starts <- 1L
  for (i in seq_along(tc)[-1]) {
    if (replied(tc[starts[length(starts)]], tc[i - 1], tc[i])) starts <- c(starts, i)
  }
  ends <- c(starts[-1] - 1L, length(tc))
  last_waited <- replied(tc[starts[length(starts)]], tc[length(tc)], t_end)
  flights <- data.frame(flight = seq_along(starts), start_ms = (tc[starts] - tc[1]) * 1000,
                        segments = ends - starts + 1L,
                        bytes = vapply(seq_along(starts), function(i)
                          sum(pk$len[cl[starts[i]:ends[i]]]), 0),
                        waited = c(rep(TRUE, length(starts) - 1L), last_waited))
  # the SYN's flight waited for the relay's SYN-ACK too: one more round trip
  list(n = 1L + sum(flights$waited), flights = flights)
}

run_sender <- function(name, sv, texts, texts_file) {
  s <- sdef(name)
  at <- sprintf("127.0.0.1:%d", servers_def[[sv]]$relay_port[[s$transport]])
  if (startsWith(name, "parley")) {
    server <- if (s$transport == "direct") paste0("xmpps://", at) else at
    d <- servers_def[[sv]]$domain
    m <- in_process(function() {
      send_message(texts, to = paste0("receiver@", d), jid = paste0("sender@", d),
                   password = sender_pw, server = server, timeout = confirm_budget)
    })
    return(m)
  }
  base <- file.path(bench_dir, "measure.py")
  args <- switch(name,
    "c" = , "c-dt" = c(base, "--", c_client, sender_jid, receiver_jid, texts_file),
    "slixmpp" = c(base, "--", py, file.path(bench_dir, "slix_send.py"),
                  sender_jid, receiver_jid, texts_file),
    "go-sendxmpp" = , "go-sendxmpp-dt" = c(base, "--stdin", texts_file, "--", "go-sendxmpp",
      if (s$transport == "direct") "-t", "-u", sender_jid, "-p", sender_pw, "-j", at,
      "-i", receiver_jid))
  res <- run(py, args, env = c("current", BENCH_PASSWORD = sender_pw, BENCH_SERVER = at,
    BENCH_DIRECT_TLS = if (s$transport == "direct") "1" else "0", BENCH_CA_FILE = ca_file,
    BENCH_STDERR = file.path(work, paste0(name, ".err"))), timeout = 120, error_on_status = FALSE)
  m <- fromJSON(res$stdout)
  list(start = m$start, wall = m$wall, rc = m$rc, accepted = NA_integer_,
       failure = NA_character_)
}

trial <- function(name, sv, k, rep, delay) {
  tag <- sprintf("L%dd%dk%d%s%s", rep, delay, k, servers_def[[sv]]$code, sdef(name)$code)
  texts <- make_texts(tag, k)
  texts_file <- file.path(work, "texts.txt")
  write_texts(texts, texts_file)
  rx_jid <- paste0("receiver@", servers_def[[sv]]$domain)
  rec <- start_receiver(jid = rx_jid, count = k, timeout = 20)
  m <- run_sender(name, sv, texts, texts_file)
  j <- judge_received(received(rec, 5), tag, texts)
  got <- j$got
  n <- j$n
  stale <- j$stale
  intact <- j$intact_nl
  if (n < k || stale > 0) drain(rx_jid)
  data.frame(server = sv, sender = name, k = k, rep = rep, delay_ms = delay, start = m$start,
             end = m$start + m$wall, wall_ms = m$wall * 1000,
             first_ms = if (n) (min(got$ts) - m$start) * 1000 else NA_real_,
             last_ms = if (n) (max(got$ts) - m$start) * 1000 else NA_real_,
             delivered = n, intact = intact, stale = stale, rc = m$rc,
             accepted = if (is.null(m$accepted)) NA_integer_ else m$accepted,
             failure = if (is.null(m$failure)) NA_character_ else m$failure,
             stringsAsFactors = FALSE)
}

# Each trial's connections: those whose SYN to the sender's relay came during
# the trial; the first is the one counted.
count_trials <- function(rows, pk) {
  rows$connections <- NA_integer_
  rows$round_trips <- NA_integer_
  flights <- list()
  for (i in seq_len(nrow(rows))) {
    port <- servers_def[[rows$server[i]]]$relay_port[[sdef(rows$sender[i])$transport]]
    syn <- pk$flags == "S" & pk$dport == port & pk$t >= rows$start[i] - 0.005 &
      pk$t <= rows$end[i]
    rows$connections[i] <- sum(syn)
    if (!any(syn)) next
    cport <- pk$sport[which(syn)[1]]
    conn <- pk[(pk$sport == cport & pk$dport == port) | (pk$dport == cport & pk$sport == port), ]
    conn <- conn[conn$t >= rows$start[i] - 0.005 & conn$t <= rows$end[i] + 1, ]
    rt <- round_trips(conn, port, rows$delay_ms[i] / 1000, rows$end[i])
    rows$round_trips[i] <- rt$n
    if (!is.null(rt$flights)) {
      flights[[length(flights) + 1L]] <- cbind(rows[i, c("server", "sender", "k", "rep", "delay_ms")],
                                               rt$flights, row.names = NULL)
    }
  }
  list(rows = rows, flights = do.call(rbind, flights))
}

t_begin <- Sys.time()
load_begin <- readLines("/proc/loadavg")
# Warm-up: the R process's first TLS handshake and each account's first login
# cost extra; one send of each kind on each server, straight to the server.
for (sv in names(servers_def)) {
  d <- servers_def[[sv]]$domain
  rx <- start_receiver(jid = paste0("other@", d), password = test_password("other"),
                       count = 2, timeout = 60)
  for (tr in c("starttls", "direct")) {
    up <- servers_def[[sv]]$upstream[[tr]]
    m <- in_process(function() send_message(make_texts(paste0("warm", tr), 1),
      to = paste0("other@", d), jid = paste0("sender@", d), password = sender_pw,
      server = if (tr == "direct") paste0("xmpps://", up) else up, timeout = confirm_budget))
    if (m$rc != 0) stop("send_message() over ", tr, " on ", sv, " failed in the warm-up")
  }
  got <- received(rx, 5)
  if (nrow(got) < 2) message("the other account on ", sv, " got ", nrow(got), " of 2 texts")
}

rows <- NULL
flights <- NULL
drops <- integer(0)
for (delay in delays) {
  relays <- unlist(lapply(servers_def, function(sd) lapply(names(sd$relay_port), function(tr)
    start_relay(sd$relay_port[[tr]], sd$upstream[[tr]], delay))), recursive = FALSE)
  pcap <- file.path(work, sprintf("latency-%g.pcap", delay))
  cap <- start_capture(pcap)
  here <- NULL
  for (rep in seq_len(lat_reps)) {
    order <- (seq_len(nrow(plan)) + rep - 2L) %% nrow(plan) + 1L
    for (k in lat_ks) for (j in order) {
      name <- plan$sender[j]
      sv <- plan$server[j]
      r <- tryCatch(trial(name, sv, k, rep, delay), error = function(e) {
        message(sprintf("trial %s on %s k=%d rep=%d delay=%g failed: %s", name, sv, k, rep,
                        delay, conditionMessage(e)))
        NULL
      })
      if (is.null(r)) next
      here <- rbind(here, r)
      message(sprintf("delay %3g ms rep %d k=%-4d %-8s %-15s delivered %3d/%-3d first %7.1f ms wall %7.1f ms",
                      delay, rep, k, sv, name, r$intact, k, r$first_ms, r$wall_ms))
    }
  }
  drops[as.character(delay)] <- stop_tcpdump(cap, 0.3)
  for (p in relays) {
    p$kill()
    p$wait(3000) # its port free before the next delay's relay takes it
  }
  pk <- read_packets(pcap)
  pk$len[is.na(pk$len)] <- 0L
  counted <- count_trials(here, pk)
  unlink(pcap)
  rows <- rbind(rows, counted$rows)
  flights <- rbind(flights, counted$flights)
  write.csv(rows, file.path(out_dir, "latency.csv"), row.names = FALSE)
}
write.csv(flights, file.path(out_dir, "latency_flights.csv"), row.names = FALSE)
runtime_min <- as.numeric(difftime(Sys.time(), t_begin, units = "mins"))
load_end <- readLines("/proc/loadavg")

# ---- the report ----------------------------------------------------------------
facts <- readLines(file.path(work, "facts.txt"))
fact <- function(key) sub("^[^=]*=", "", facts[startsWith(facts, paste0(key, "="))])
openssl <- tryCatch(trimws(run("openssl", "version")$stdout), error = function(e) "unknown")
openssl <- sub(" \\(Library.*$", "", openssl)
fmt <- function(x, d = 0) formatC(x, format = "f", digits = d, big.mark = ",")
mmm <- function(x, d = 0) {
  x <- x[!is.na(x)]
  if (!length(x)) return("n/a")
  sprintf("%s [%s\u2013%s]", fmt(median(x), d), fmt(min(x), d), fmt(max(x), d))
}
rts <- function(x) {
  x <- x[!is.na(x)]
  if (!length(x)) return("n/a")
  if (min(x) == max(x)) fmt(x[1]) else sprintf("%s [%s\u2013%s]", fmt(median(x)), fmt(min(x)),
                                               fmt(max(x)))
}
cell <- function(s, k, d, sv = "prosody") {
  rows[rows$server == sv & rows$sender == s & rows$k == k & rows$delay_ms == d, ]
}
counted_delays <- delays[delays > 0]
near <- min(delays)
far <- max(delays)
load1 <- function(l) strsplit(l, " ")[[1]][1]

# What one round trip cost at the longest delay: the wall time it added over
# the shortest, per round trip after the SYN (twice the delay, if the count is right).
per_rt <- function(s, k, sv) {
  a <- cell(s, k, far, sv)
  b <- cell(s, k, near, sv)
  n <- median(a$round_trips, na.rm = TRUE)
  if (!nrow(a) || !nrow(b) || is.na(n) || n <= 1 || far == near) return("n/a")
  fmt((median(a$wall_ms) - median(b$wall_ms)) / (n - 1))
}

hdr <- c("sender", "server", "K", sprintf("round trips at %g ms", counted_delays),
         unlist(lapply(delays, function(d) sprintf(c("wall ms at %g ms", "first delivery ms at %g ms"), d))),
         sprintf("ms per round trip at %g ms", far), "runs with all K delivered")
tbl <- c(paste0("| ", paste(hdr, collapse = " | "), " |"),
         paste0("|", paste(c("---", "---", rep("---:", length(hdr) - 2)), collapse = "|"), "|"))
srv_label <- function(sv) {
  sprintf("%s (sender@%s)", servers_def[[sv]]$label, servers_def[[sv]]$domain)
}
for (k in lat_ks) for (j in seq_len(nrow(plan))) {
  s <- plan$sender[j]
  sv <- plan$server[j]
  all_s <- rows[rows$server == sv & rows$sender == s & rows$k == k, ]
  if (!nrow(all_s)) next
  tbl <- c(tbl, paste0("| ", paste(c(
    sdef(s)$label, srv_label(sv), fmt(k),
    vapply(counted_delays, function(d) rts(cell(s, k, d, sv)$round_trips), ""),
    unlist(lapply(delays, function(d) {
      x <- cell(s, k, d, sv)
      c(mmm(x$wall_ms), mmm(x$first_ms))
    })),
    per_rt(s, k, sv),
    sprintf("%d/%d", sum(all_s$intact == k), nrow(all_s))), collapse = " | "), " |"))
}

verdict <- function(a, b, what_b, k) {
  x <- cell(a, k, far)
  y <- cell(b, k, far)
  if (!nrow(x) || !nrow(y)) return(sprintf("- K = %s: not measured", fmt(k)))
  ma <- median(x$wall_ms)
  mb <- median(y$wall_ms)
  overlap <- max(x$wall_ms) >= min(y$wall_ms) && max(y$wall_ms) >= min(x$wall_ms)
  sprintf("- K = %s: %s: %s ms against %s's %s ms (ratio %.2f, %+.0f ms); round trips %s against %s%s",
          fmt(k), if (ma <= mb) "**met**" else "**missed**", mmm(x$wall_ms), what_b,
          mmm(y$wall_ms), ma / mb, ma - mb, rts(x$round_trips), rts(y$round_trips),
          if (overlap) "; the ranges overlap" else "; the ranges do not overlap")
}
has <- function(...) "prosody" %in% names(servers_def) && all(c(...) %in% senders_def$name)
targets <- sprintf("At %g ms one way, medians of the wall times, on Prosody.", far)
if (has("parley", "c")) {
  targets <- c(targets, "",
    "`send_message()` over STARTTLS no more than the C client's wall time:", "",
    vapply(lat_ks, function(k) verdict("parley", "c", "the C client", k), ""))
}
if (has("parley-dt", "go-sendxmpp")) {
  targets <- c(targets, "",
    "`send_message()` over Direct TLS no more than go-sendxmpp's (STARTTLS, its default; it confirms nothing):", "",
    vapply(lat_ks, function(k) verdict("parley-dt", "go-sendxmpp", "go-sendxmpp", k), ""))
}
if (has("parley-dt", "go-sendxmpp-dt")) {
  targets <- c(targets, "", "Beside them, not targets: against go-sendxmpp over Direct TLS too (`-t`):", "",
    vapply(lat_ks, function(k) verdict("parley-dt", "go-sendxmpp-dt", "go-sendxmpp -t", k), ""))
}
if (has("parley-dt", "c-dt")) {
  targets <- c(targets, "", "and against the C client over Direct TLS:", "",
    vapply(lat_ks, function(k) verdict("parley-dt", "c-dt", "the C client", k), ""))
}

# The flights of one run per sender at the longest delay, K = 1.
flights_of <- function(s, sv = "prosody") {
  if (is.null(flights)) return(NULL)
  f <- flights[flights$server == sv & flights$sender == s & flights$k == 1 &
                 flights$delay_ms == far, ]
  if (!nrow(f)) return(NULL)
  f[f$rep == min(f$rep), ]
}
show_flights <- function(f) {
  paste(sprintf("%s%s", ifelse(f$flight == 1, paste0("SYN + ", f$bytes, " B"),
                               paste0(f$bytes, " B")),
                ifelse(f$waited, "", " (no wait)")), collapse = " \u2192 ")
}
flight_lines <- character(0)
for (j in seq_len(nrow(plan))) {
  f <- flights_of(plan$sender[j], plan$server[j])
  if (!is.null(f)) {
    flight_lines <- c(flight_lines, sprintf("- %s on %s: %s", sdef(plan$sender[j])$label,
                                            servers_def[[plan$server[j]]]$label, show_flights(f)))
  }
}
# Where send_message()'s flights part from the C client's on the same transport.
compare <- character(0)
pairs <- list(list(c("parley", "prosody"), c("c", "prosody")),
              list(c("parley-dt", "prosody"), c("c-dt", "prosody")))
both_label <- function(x) sprintf("%s on %s", sdef(x[1])$label, servers_def[[x[2]]]$label)
for (pair in pairs) {
  if (!all(c(pair[[1]][2], pair[[2]][2]) %in% names(servers_def))) next
  a <- flights_of(pair[[1]][1], pair[[1]][2])
  b <- flights_of(pair[[2]][1], pair[[2]][2])
  if (is.null(a) || is.null(b)) next
  n <- 0L
  while (n < min(nrow(a), nrow(b)) && a$bytes[n + 1] == b$bytes[n + 1]) n <- n + 1L
  rest <- function(f) if (n < nrow(f)) show_flights(f[seq_len(nrow(f)) > n, ]) else "nothing more"
  compare <- c(compare, sprintf(paste(
    "- %s and %s: the first %d flights carry the same bytes; then %s: %s; %s: %s."),
    both_label(pair[[1]]), both_label(pair[[2]]), n, both_label(pair[[1]]), rest(a),
    both_label(pair[[2]]), rest(b)))
}

incomplete <- rows[rows$intact != rows$k, ]
loss_lines <- if (nrow(incomplete)) {
  by_s <- split(incomplete, paste(incomplete$server, incomplete$sender))
  vapply(names(by_s), function(key) {
    d <- by_s[[key]]
    sprintf("- %s: %d of %d runs incomplete (%s).", both_label(c(d$sender[1], d$server[1])),
            nrow(d), sum(rows$sender == d$sender[1] & rows$server == d$server[1]),
            paste(sprintf("K = %d at %g ms: %d arrived", d$k, d$delay_ms, d$intact),
                  collapse = "; "))
  }, "")
} else "- none: every run delivered all its texts, in order and unaltered."
if (any(startsWith(incomplete$sender, "go-sendxmpp"))) {
  loss_lines <- c(loss_lines, "", paste(
    "go-sendxmpp waits for no answer: at the end of its input it closes and exits, and where",
    "the server's answers (to its bind, its texts) came in unread its socket is reset; Prosody",
    "then drops what it had not read of the texts yet. Seen on a direct connection to Prosody",
    "too, without the relay (one K = 100 run in 6 by hand, 54 texts arrived)."))
}
nconn <- table(rows$connections)

md <- c("# Latency: senders through a delayed path", "",
  sprintf("Run %s by `bash tools/bench/run.sh latency` (commit %s) on %s cores (%s), Linux %s; the runs took %.1f min.",
          fact("date"), fact("commit"), fact("cores"), fact("cpu"), fact("kernel"), runtime_min),
  sprintf("Knobs of this run: `LAT_REPS=%d LAT_DELAYS=%s LAT_KS=%s LAT_SERVERS=%s`.", lat_reps,
          paste(delays, collapse = ","), paste(lat_ks, collapse = ","),
          paste(names(servers_def), collapse = ",")),
  sprintf("Parley %s (libstrophe %s, R %s, %s); Prosody %s;%s go-sendxmpp %s; slixmpp %s.",
          fact("Parley"), fact("libstrophe"), fact("R"), openssl, fact("prosody"),
          if ("ejabberd" %in% names(servers_def)) sprintf(" ejabberd %s;", fact("ejabberd")) else "",
          fact("go-sendxmpp"), fact("python3-slixmpp")),
  sprintf(paste("The machine was shared with another agent's work during the run (load average",
    "%s at the start, %s at the end): expect noise of some milliseconds in the medians and",
    "more in the maxima."), load1(load_begin), load1(load_end)),
  "",
  paste("Every sender logs in as sender@localhost on the test host's Prosody (verified certificate,",
    "SCRAM) and sends K 100-byte texts to receiver@localhost, where the tests' slixmpp receiver,",
    "connected to Prosody directly, stamps each arrival. Only the sender goes through the relay",
    "(`tools/bench/delay_relay.py`), which holds every chunk the given time in each direction",
    "(at 0 ms it is still in the path, with no delay): one in front of port 5222 for STARTTLS and",
    sprintf("one in front of Prosody's Direct TLS port %d. `send_message()` gets", direct_port),
    "`server = \"127.0.0.1:PORT\"` or `server = \"xmpps://127.0.0.1:PORT\"`; the C client",
    "(`tools/bench/strophe_send.c`: the same libstrophe and flags, `BENCH_SERVER`, and",
    "`XMPP_CONN_FLAG_LEGACY_SSL` for Direct TLS) and slixmpp (`tools/bench/slix_send.py`) the same",
    "address, go-sendxmpp `-j 127.0.0.1:PORT` (`-t` for Direct TLS; `-i`, the texts on its standard",
    "input, one per line). The relay adds only the delay: it forwards each chunk with Nagle's",
    "algorithm off and acknowledges what it reads at once, so the answers that Prosody (Nagle on)",
    "holds for a sender's delayed ACK on a direct connection (CAPTURE.md) are not held here, for",
    "any sender. At 0 ms the relay costs little: checked by hand beside it, one text by",
    "`send_message()` took 26\u201341 ms directly and 29\u201345 ms through the relay."),
  "",
  if ("ejabberd" %in% names(servers_def)) c(paste(
    "`send_message()` (both transports) also runs on the test host's ejabberd: it logs in as",
    sprintf("sender@%s and sends to receiver@%s, whose receiver is connected", servers_def$ejabberd$domain,
            servers_def$ejabberd$domain),
    sprintf("to ejabberd directly; its relays are in front of %s (STARTTLS) and %s (Direct TLS).",
            servers_def$ejabberd$upstream[["starttls"]], servers_def$ejabberd$upstream[["direct"]]),
    "The other senders run on Prosody only: they are there to compare `send_message()` with,",
    "and Prosody is where those comparisons were made; running them on ejabberd too would",
    "double the run's time for no question this table asks."), ""),
  paste("Wall time is from the call to its return for `send_message()` (in one R process that",
    "has the package loaded and made one send of each kind before), from the spawn to the exit",
    "for the other senders (each a new process, whose start-up is in its time). First delivery is",
    "from the same start to the receiver's stamp of the first text. `send_message()` returns once",
    "the server answered its ping after the texts; the C client once the server answered its",
    "stream close; go-sendxmpp and slixmpp confirm nothing. Each cell is the median",
    sprintf("[min\u2013max] of %d runs; the senders' order rotates every repetition.", lat_reps)),
  "",
  paste("**Round trips** are counted in a packet capture (tcpdump on loopback) of the sender's",
    "side of the relay, at every delay above 0 (at 0 ms the flights cannot be told apart by",
    "time). A round trip is a flight of the client's that waits for a server reply. The SYN is",
    "one (the relay answers it itself, so here it costs no delay; on a real path it costs one",
    "round trip, the same for every sender). Then the client's sending (data, FIN or RST; bare",
    "ACKs do not count) is cut into flights at every pause of at least the one-way delay that",
    "ends after a reply: server data that came in during the pause, at least a round trip",
    "(less 5 ms) after the flight began, so that what the server sent earlier is not taken for",
    "it. Each flight so ended is a round trip, and so is the last flight when the sender",
    "returned (`send_message()`) or exited (the others) only after such a reply. A flight that",
    "the client follows with more sending before any reply (texts sent without waiting, a close",
    "sent straight after them) is not one. Through the relay each round trip after the SYN costs",
    "twice the one-way delay: the column \"ms per round trip\" divides the wall time that the",
    sprintf("longest delay added over %g ms by the round trips less one, and comes out near %g ms", near,
            2 * far), "when the count is right."),
  "",
  tbl, "",
  "## Targets", "",
  targets, "",
  sprintf("## The flights at %g ms, K = 1 (first run)", far), "",
  paste("Each flight as the TCP payload it carried (TLS records with their overhead; the first",
        "with the SYN), in order; \"no wait\" marks a last flight the sender did not wait on."),
  "",
  flight_lines, "",
  compare, if (length(compare)) "",
  "## Texts that did not arrive", "",
  loss_lines, "",
  sprintf("Connections per trial through the relay: %s. Packets the capture dropped: %s.",
          paste(sprintf("%s in %d trials", names(nconn), as.integer(nconn)), collapse = ", "),
          paste(sprintf("%s at %s ms", ifelse(is.na(drops), "unknown", drops), names(drops)),
                collapse = ", ")),
  "",
  "## Run it", "",
  "As root, from the repository root:", "",
  "```sh", "bash tools/bench/run.sh latency", "```", "",
  paste("It builds Parley and the C client from a snapshot of the tree and runs",
    "`tools/bench/latency.R` inside the test host; it writes this file, `latency.csv` (one row",
    "per trial, with its round trips) and `latency_flights.csv` (every counted flight). Knobs:",
    "`LAT_REPS` (5), `LAT_DELAYS` (0,25,50, ms one way), `LAT_KS` (1,100), `LAT_SENDERS`",
    "(parley, parley-dt, c, c-dt, go-sendxmpp, go-sendxmpp-dt, slixmpp), `LAT_SERVERS`",
    "(prosody, ejabberd; only parley and parley-dt run on ejabberd), `BENCH_OUT`;",
    "`BENCH_FROM_HEAD=1` builds Parley from the last commit rather than the working tree."))
writeLines(enc2utf8(md), file.path(out_dir, "LATENCY.md"), useBytes = TRUE)
message(paste(md, collapse = "\n"))
message(sprintf("latency done in %.1f min", runtime_min))

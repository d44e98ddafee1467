# Packet captures of the sender's connection, to see where send_message()'s
# time goes next to the C client's: the login, the messages going out, the
# server's answers, and the answers the server held back until the sender
# acknowledged its previous segment (Nagle on the server's side meeting the
# sender's delayed ACK).
# Run by `bash tools/bench/run.sh capture`; writes $BENCH_OUT/CAPTURE.md.

source(file.path(Sys.getenv("BENCH_DIR"), "common.R"))

runs <- as.integer(Sys.getenv("BENCH_CAPTURE_RUNS", "5"))
cap_ks <- as.integer(strsplit(Sys.getenv("BENCH_CAPTURE_KS", "1,20,1000"), ",")[[1]])
# The C client acknowledging at once shows what the held answers cost.
cap_senders <- c("parley", "c", "c-quickack")
cap_labels <- c(parley = "Parley send_message()", c = "C client",
                "c-quickack" = "C client, acknowledging at once")
# A server segment that leaves within this long of the sender's ACK, after at
# least `held_ms` without server data, waited for that ACK.
released_ms <- 1
held_ms <- 20

# tcpdump on the test host's loopback, started once the receiver is online so
# that the only connection opened during the capture is the sender's.
capture_hook <- function(pcap) {
  p <- NULL
  function(what) {
    if (what == "start") {
      unlink(pcap)
      p <<- start_tcpdump(pcap, "tcp port 5222", 128)
    } else {
      stop_tcpdump(p, 0.2)
    }
  }
}

# One row per packet of the first connection opened in the capture.
connection_packets <- function(pcap) {
  pk <- read_packets(pcap)
  syn <- which(pk$flags == "S" & pk$dport == 5222)
  if (!length(syn)) stop("no connection to port 5222 in the capture")
  port <- pk$sport[syn[1]]
  pk <- pk[pk$sport == port | pk$dport == port, ]
  pk$from_server <- pk$sport == 5222
  pk
}

# Where the connection's time went, in ms from the SYN.
summarise_capture <- function(pk) {
  t0 <- pk$t[1]
  ms <- function(t) (t - t0) * 1000
  srv <- which(pk$from_server & pk$len > 0)
  # The sender's last segment bigger than its stream close and TLS alert.
  cli <- which(!pk$from_server & pk$len > 40)
  held <- integer(0)
  waits <- numeric(0)
  for (i in srv[-1]) {
    prev <- max(srv[srv < i])
    j <- i - 1L
    wait <- (pk$t[j] - pk$t[prev]) * 1000
    if (!pk$from_server[j] && pk$len[j] == 0 &&
        (pk$t[i] - pk$t[j]) * 1000 <= released_ms && wait >= held_ms) {
      held <- c(held, i)
      waits <- c(waits, wait)
    }
  }
  # The server's last answer: its last segments, within 5 ms of each other
  # (the ping reply, then the stream's close and the TLS alert).
  final <- srv[pk$t[srv] >= max(pk$t[srv]) - 0.005]
  last_srv <- min(final)
  # How many segments the sender's last write went out in (its segments since
  # the server last spoke): one when the writes of a step are corked
  # together, one per stanza otherwise.
  spoke <- max(c(0L, srv[srv < max(cli)]))
  burst <- cli[cli > spoke]
  data.frame(
    last_data = ms(pk$t[max(cli)]),
    burst_segments = length(burst), burst_bytes = sum(pk$len[burst]),
    last_answer = ms(pk$t[last_srv]),
    held = length(held), held_ms = sum(waits),
    last_held_ms = if (last_srv %in% held) waits[held == last_srv] else 0,
    where = paste(sprintf("%.0f ms (held %.1f)", ms(pk$t[held]), waits), collapse = "; "),
    zero_window = sum(pk$from_server & !is.na(pk$win) & pk$win == 0 &
                      !grepl("R", pk$flags, fixed = TRUE)))
}

rows <- NULL
for (k in cap_ks) for (i in seq_len(runs)) {
  for (name in cap_senders[(seq_along(cap_senders) + i - 2L) %% length(cap_senders) + 1L]) {
  pcap <- file.path(work, "capture.pcap")
  r <- one_trial(name, k, 200L + i, around = capture_hook(pcap))
  s <- summarise_capture(connection_packets(pcap))
  rows <- rbind(rows, cbind(data.frame(sender = name, k = k, run = i,
    wall_ms = r$wall_s * 1000, first_ms = r$first_ms, last_ms = r$last_ms,
    delivered = r$in_order_intact), s))
  message(sprintf("k=%-5d %-10s wall %6.1f ms, held %d (%s)", k, name, r$wall_s * 1000,
                  s$held, s$where))
  }
}
rows <- rows[order(rows$k, match(rows$sender, cap_senders), rows$run), ]
write.csv(rows, file.path(out_dir, "capture.csv"), row.names = FALSE)

q <- function(x, d = 1) {
  sprintf("%.*f [%.*f\u2013%.*f]", d, median(x), d, min(x), d, max(x))
}
md <- c("# Packet captures of the sender's connection", "",
  sprintf("Made %s on the test host by `bash tools/bench/run.sh capture` (tcpdump on its loopback).",
          format(Sys.time(), "%Y-%m-%d %H:%M UTC", tz = "UTC")), "",
  paste("Each send of K texts to the receiver is captured from the sender's SYN to the",
    "connection's end. First delivery and wall time are ms from the start of the send, as",
    "in RESULTS.md; the other times are ms from the SYN. Each cell is the median",
    "[min\u2013max] of", runs, "runs.",
    "The sender's last data is its last segment bigger than its stream close; its last",
    "write is that segment and those it sent (bigger than the close) since the server's",
    "previous data.",
    "A server segment counts as held when it left within", released_ms, "ms",
    "of a bare ACK from the sender that came", held_ms, "ms or more after the server's previous",
    "segment: Prosody leaves Nagle's algorithm on, so a small answer waits until its",
    "previous one is acknowledged, and a sender with nothing to send acknowledges late",
    "(Linux's delayed ACK, 40 ms at least); the C client acknowledging at once sets",
    "TCP_QUICKACK after every step of its loop. The server's last answer is its last data",
    "segments, those within 5 ms of its very last: the ping reply and the stream's close",
    "for send_message(), the stream's close for the C client. The zero windows are the",
    "server's ACKs that left the sender no room: the server had not read the stream yet."), "",
  "| sender | K | first delivery ms | wall ms | sender's last data ms | its last write: segments (bytes) | server's last answer ms | segments held | held ms in all | last answer held ms | zero windows advertised |",
  "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
for (k in cap_ks) for (name in cap_senders) {
  d <- rows[rows$sender == name & rows$k == k, ]
  md <- c(md, sprintf("| %s | %s | %s | %s | %s | %s (%s) | %s | %s | %s | %s | %s |",
    cap_labels[[name]], format(k, big.mark = ","), q(d$first_ms, 0),
    q(d$wall_ms, 0), q(d$last_data, 0),
    q(d$burst_segments, 0), q(d$burst_bytes, 0),
    q(d$last_answer, 0), q(d$held, 0), q(d$held_ms, 0), q(d$last_held_ms, 0),
    q(d$zero_window, 0)))
}
md <- c(md, "", "Held segments, per run (ms from the SYN, and how long each waited):", "",
  sprintf("- %s, K = %s, run %d: %s", cap_labels[rows$sender],
          formatC(rows$k, big.mark = ",", format = "d"), rows$run,
          ifelse(nzchar(rows$where), rows$where, "none")), "")
writeLines(md, file.path(out_dir, "CAPTURE.md"), useBytes = TRUE)
message(paste(md, collapse = "\n"))

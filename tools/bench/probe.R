# Follow-up measurements behind the benchmark's targets: where Parley's time
# goes before it connects, how far the delivery spread of a burst of 20 moves
# from run to run next to the C client's, and how often an idle session of the
# native routine wakes.
# Run by `bash tools/bench/run.sh probe`; writes $BENCH_OUT/PROBE.md.

source(file.path(Sys.getenv("BENCH_DIR"), "common.R"))

runs <- as.integer(Sys.getenv("BENCH_PROBE_RUNS", "30"))
md <- c("# Benchmark follow-up measurements", "",
        sprintf("Made %s on the test host (see RESULTS.md for the machine).",
                format(Sys.time(), "%Y-%m-%d %H:%M UTC", tz = "UTC")), "")
q <- function(x, d = 2) {
  sprintf("%.*f [%.*f\u2013%.*f]", d, median(x), d, min(x), d, max(x))
}
with_other_online(2, {
  run_parley(make_texts("warm", 1), to = other_jid)
  run_native(make_texts("warm", 1), 1L, to = other_jid)
})

# 1. Work before the session starts: argument checks in R, conversion and the
# XML check in C++. The native routine with a zero budget does its part and
# returns before any lookup or connection; send_message() with a zero budget
# does all of its checks, then fails with parley_error_timeout.
pre <- NULL
ms_since <- function(t0) as.numeric(Sys.time() - t0, units = "secs") * 1000
for (k in c(1L, 20L, 1000L, 10000L)) {
  texts <- make_texts("pre", k)
  t_r <- t_native <- t_all <- numeric(5)
  for (i in 1:5) {
    t0 <- Sys.time()
    invisible(Parley:::as_texts(texts))
    t_r[i] <- ms_since(t0)
    t0 <- Sys.time()
    .Call("VOVAR__sendMessage", sender_jid, sender_pw, other_jid, texts, 2L, 0L,
          PACKAGE = "Parley")
    t_native[i] <- ms_since(t0)
    t0 <- Sys.time()
    tryCatch(send_message(texts, to = other_jid, jid = sender_jid, password = sender_pw,
                          timeout = 0),
             parley_error_timeout = function(e) NULL)
    t_all[i] <- ms_since(t0)
  }
  pre <- rbind(pre, data.frame(k = k, r_checks = q(t_r), native = q(t_native),
                               whole = q(t_all)))
}
md <- c(md, "## Time spent before connecting (ms, median [min\u2013max] of 5)", "",
  "`as_texts()` is the R part of the checks of `messages`. The native routine with a zero budget",
  "converts and checks every text, then returns before looking the server up;",
  "`send_message(to = ..., timeout = 0)` does all of its checks, then ends in `parley_error_timeout`.", "",
  "| K | R checks | native routine, budget 0 | send_message(), timeout = 0 |", "|---:|---:|---:|---:|",
  sprintf("| %s | %s | %s | %s |", formatC(pre$k, big.mark = ",", format = "d"), pre$r_checks,
          pre$native, pre$whole), "")

# 2. First-to-last spread of a burst of 20: send_message(), the native
# routine, the C client and the C client writing the burst as one buffer, in
# turn.
probe_senders <- c("parley", "parley-native", "c", "c-onewrite")
probe_labels <- c(parley = "Parley send_message()", "parley-native" = "Parley native",
                  c = "C client", "c-onewrite" = "C client, one buffer")
spread <- NULL
for (i in seq_len(runs)) {
  for (name in probe_senders[(seq_along(probe_senders) + i) %% length(probe_senders) + 1]) {
    r <- one_trial(name, 20L, 100L + i)
    spread <- rbind(spread, r)
  }
}
write.csv(spread, file.path(out_dir, "probe_spread.csv"), row.names = FALSE)
sp <- function(name, col) spread[spread$sender == name, col]
over5 <- function(name) sum(sp(name, "spread_ms") > 5)
md <- c(md, sprintf("## A burst of 20, %d runs each, the senders in turn", runs), "",
  "| sender | spread ms | runs over 5 ms | longest pause between arrivals ms | first delivery ms | wall ms | all 20 in order |",
  "|---|---:|---:|---:|---:|---:|---:|",
  vapply(probe_senders, function(s) sprintf("| %s | %s | %d | %s | %s | %s | %d/%d |",
    probe_labels[[s]], q(sp(s, "spread_ms")), over5(s), q(sp(s, "max_gap_ms")),
    q(sp(s, "first_ms"), 1), q(sp(s, "wall_s") * 1000, 0),
    sum(sp(s, "in_order_intact") == 20), runs), ""), "",
  "Runs over 5 ms, with the text after which the longest pause fell:", "",
  with(spread[spread$spread_ms > 5, ], if (length(sender))
    sprintf("- %s: spread %.2f ms, pause %.2f ms after text %d", probe_labels[sender],
            spread_ms, max_gap_ms, gap_after) else "- none"), "")

# 3. Wake-ups of an idle session: voluntary context switches of the R process
# over the call, against its CPU time.
ctxsw <- function() proc_status("voluntary_ctxt_switches")
idle <- NULL
for (b in c(1L, 2L, 5L, 10L)) {
  s0 <- ctxsw()
  m <- run_native(character(0), b, to = other_jid)
  idle <- rbind(idle, data.frame(budget = b, cpu_ms = m$cpu * 1000,
                                 wakeups = ctxsw() - s0))
}
md <- c(md, "## An idle session of the native routine (empty messages vector)", "",
  "| budget s | CPU ms | voluntary context switches | per second |", "|---:|---:|---:|---:|",
  sprintf("| %d | %.0f | %d | %.0f |", idle$budget, idle$cpu_ms, idle$wakeups,
          idle$wakeups / idle$budget), "")

writeLines(md, file.path(out_dir, "PROBE.md"), useBytes = TRUE)
message(paste(md, collapse = "\n"))

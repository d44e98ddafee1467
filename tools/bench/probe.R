# Follow-up measurements behind the benchmark's targets: where Parley's time
# goes before it connects, how far the delivery spread of a burst of 20 moves
# from run to run next to the C client's, and how often an idle session wakes.
# Run by `bash tools/bench/run.sh probe`; writes $BENCH_OUT/PROBE.md.

source(file.path(Sys.getenv("BENCH_DIR"), "common.R"))

runs <- as.integer(Sys.getenv("BENCH_PROBE_RUNS", "30"))
md <- c("# Benchmark follow-up measurements", "",
        sprintf("Made %s on the test host (see RESULTS.md for the machine).",
                format(Sys.time(), "%Y-%m-%d %H:%M UTC", tz = "UTC")), "")
q <- function(x, d = 2) {
  sprintf("%.*f [%.*f\u2013%.*f]", d, median(x), d, min(x), d, max(x))
}
invisible(run_parley(make_texts("warm", 1), 1L, to = other_jid))

# 1. Work before the session starts: argument checks in R, conversion and the
# XML check in C++. A zero budget does all of that and returns before any
# lookup or connection.
pre <- NULL
for (k in c(1L, 20L, 1000L, 10000L)) {
  texts <- make_texts("pre", k)
  t_r <- t_all <- numeric(5)
  for (i in 1:5) {
    t0 <- Sys.time()
    invisible(Parley:::check_messages(texts))
    t_r[i] <- as.numeric(Sys.time() - t0, units = "secs") * 1000
    t0 <- Sys.time()
    send_message(other_jid, texts, jid = sender_jid, password = sender_pw, timeout = 0)
    t_all[i] <- as.numeric(Sys.time() - t0, units = "secs") * 1000
  }
  pre <- rbind(pre, data.frame(k = k, r_checks = q(t_r), whole = q(t_all)))
}
md <- c(md, "## Time spent before connecting (ms, median [min\u2013max] of 5)", "",
  "`send_message(..., timeout = 0)` runs every check and conversion, then returns",
  "before looking the server up; `check_messages` is the R part of it.", "",
  "| K | R checks | whole call with timeout = 0 |", "|---:|---:|---:|",
  sprintf("| %s | %s | %s |", formatC(pre$k, big.mark = ",", format = "d"), pre$r_checks, pre$whole), "")

# 2. First-to-last spread of a burst of 20, Parley and the C client in turn.
spread <- NULL
for (i in seq_len(runs)) {
  for (name in c("parley", "c", "c-onewrite")[(0:2 + i) %% 3 + 1]) {
    r <- one_trial(name, 20L, 100L + i)
    spread <- rbind(spread, r)
  }
}
write.csv(spread, file.path(out_dir, "probe_spread.csv"), row.names = FALSE)
sp <- function(name, col) spread[spread$sender == name, col]
over5 <- function(name) sum(sp(name, "spread_ms") > 5)
md <- c(md, sprintf("## A burst of 20, %d runs each, Parley, the C client and the C client writing the burst as one buffer, in turn", runs), "",
  "| sender | spread ms | runs over 5 ms | longest pause between arrivals ms | first delivery ms | all 20 in order |",
  "|---|---:|---:|---:|---:|---:|",
  vapply(c("parley", "c", "c-onewrite"), function(s) sprintf("| %s | %s | %d | %s | %s | %d/%d |", s,
    q(sp(s, "spread_ms")), over5(s), q(sp(s, "max_gap_ms")), q(sp(s, "first_ms"), 1),
    sum(sp(s, "in_order_intact") == 20), runs), ""), "",
  "Runs over 5 ms, with the text after which the longest pause fell:", "",
  with(spread[spread$spread_ms > 5, ], if (length(sender))
    sprintf("- %s: spread %.2f ms, pause %.2f ms after text %d", sender, spread_ms,
            max_gap_ms, gap_after) else "- none"), "")

# 3. Wake-ups of an idle session: voluntary context switches of the R process
# over the call, against its CPU time.
ctxsw <- function() proc_status("voluntary_ctxt_switches")
idle <- NULL
for (b in c(1L, 2L, 5L, 10L)) {
  s0 <- ctxsw()
  m <- run_parley(character(0), b, to = other_jid)
  idle <- rbind(idle, data.frame(budget = b, cpu_ms = m$cpu * 1000,
                                 wakeups = ctxsw() - s0))
}
md <- c(md, "## An idle session (empty messages vector)", "",
  "| budget s | CPU ms | voluntary context switches | per second |", "|---:|---:|---:|---:|",
  sprintf("| %d | %.0f | %d | %.0f |", idle$budget, idle$cpu_ms, idle$wakeups,
          idle$wakeups / idle$budget), "")

writeLines(md, file.path(out_dir, "PROBE.md"), useBytes = TRUE)
message(paste(md, collapse = "\n"))

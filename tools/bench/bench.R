# Delivery benchmark: Parley against standalone senders on one test server.
# Run by run.sh inside the test host; writes one row per trial to
# $BENCH_OUT/trials.csv, the RSS over many send_message() calls to
# parley_rss.csv and the native routine's idle CPU to parley_idle.csv.

source(file.path(Sys.getenv("BENCH_DIR"), "common.R"))

trials_csv <- file.path(out_dir, "trials.csv")
rows <- list()
t_begin <- Sys.time()
# Warm-up: first TLS handshake and first login of each account cost extra.
with_other_online(2, {
  run_parley(make_texts("warm", 1), to = other_jid)
  run_native(make_texts("warm", 1), 1L, to = other_jid)
})

for (rep in seq_len(reps)) {
  # rotate the order each repetition so drift does not favour one sender
  order <- senders[(seq_along(senders) + rep - 2L) %% length(senders) + 1L]
  for (k in ks) {
    for (name in order) {
      r <- tryCatch(one_trial(name, k, rep), error = function(e) {
        message(sprintf("trial %s k=%d rep=%d failed: %s", name, k, rep,
                        conditionMessage(e)))
        NULL
      })
      if (!is.null(r)) {
        rows[[length(rows) + 1L]] <- r
        message(sprintf("rep %d  k=%-5d %-13s delivered %5d/%-5d first %8.1f ms last %9.1f ms wall %6.2f s",
          rep, k, name, r$delivered, k, r$first_ms, r$last_ms, r$wall_s))
        write.csv(do.call(rbind, rows), trials_csv, row.names = FALSE)
      }
    }
  }
}

if (extra) {
  # RSS after each of many short calls, one message each
  rss <- numeric(mem_calls)
  with_other_online(mem_calls, for (i in seq_len(mem_calls)) {
    m <- run_parley(make_texts(sprintf("mem%03d", i), 1), to = other_jid)
    if (m$rc != 0) stop("send_message() failed in the memory run")
    rss[i] <- m$rss_after_kb
  })
  # CPU while the native routine idles out its whole budget with nothing to
  # send; the shorter budgets show whether the loop's wake-up rate depends on
  # the budget (send_message() never idles: it returns once confirmed)
  idle <- NULL
  for (b in c(10L, 1L, 2L)) {
    m <- run_native(character(0), b, to = other_jid)
    note <- "empty messages vector"
    if (m$rc != 0) {
      m <- run_native(make_texts("idle", 1), b, to = other_jid)
      note <- "one message"
    }
    idle <- rbind(idle, data.frame(idle_budget_s = b, idle_cpu_s = m$cpu,
                                   idle_wall_s = m$wall, idle_note = note))
  }
  write.csv(data.frame(call = seq_len(mem_calls), rss_kb = rss),
            file.path(out_dir, "parley_rss.csv"), row.names = FALSE)
  write.csv(idle, file.path(out_dir, "parley_idle.csv"), row.names = FALSE)
}
message(sprintf("benchmark done in %.1f min",
                as.numeric(difftime(Sys.time(), t_begin, units = "mins"))))

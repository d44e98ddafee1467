# What end-to-end encryption costs a send. Run by tools/bench/omemo.sh inside
# the test host. For 1 and 100 texts and a phone with 1 and 2 devices (the
# tests' python-omemo receiver), each send_message() call is timed with
# encryption = "omemo" and without, alternating; every text must decrypt on
# every device. The sender's own CPU time (user + system) per text is taken
# from proc.time() around the calls. The first encrypted call of each set-up
# (new devices: their bundles are fetched, the account's keys published) is
# reported apart.

source(file.path(Sys.getenv("BENCH_DIR"), "common.R"))
reps <- as.integer(Sys.getenv("OMEMO_REPS", "5"))
source(file.path(tree, "tests", "testthat", "helper-omemo.R"))
Sys.setenv(R_USER_DATA_DIR = tempfile("bench-keys-"))

cpu <- function() sum(proc.time()[c("user.self", "sys.self")])

one <- function(texts, encryption) {
  t0 <- Sys.time()
  c0 <- cpu()
  suppressMessages(send_message(texts, to = test_jid("phone"), jid = test_jid("sender"),
                                password = test_password("sender"), encryption = encryption,
                                timeout = 20))
  c(wall = as.numeric(Sys.time() - t0, units = "secs") * 1000, cpu = (cpu() - c0) * 1000)
}

rows <- list()
for (devices in c(1, 2)) {
  for (k in c(1, 100)) {
    texts <- sprintf("bench %d devices %d texts #%03d", devices, k, seq_len(k))
    n_enc <- reps + 1
    rx <- start_omemo_receiver(devices = devices, count = (n_enc + reps) * k * devices,
                               timeout = 60 + (n_enc + reps) * k * 0.2)
    # A fresh phone: the first encrypted call fetches its bundles.
    first <- one(texts, "omemo")
    rows[[length(rows) + 1]] <- data.frame(devices, texts = k, mode = "omemo, first",
                                           wall_ms = first[["wall"]], cpu_ms = first[["cpu"]])
    for (r in seq_len(reps)) {
      for (mode in c("none", "omemo")) {
        m <- one(texts, mode)
        rows[[length(rows) + 1]] <- data.frame(devices, texts = k, mode, wall_ms = m[["wall"]],
                                               cpu_ms = m[["cpu"]])
      }
    }
    got <- omemo_messages(rx, slack = 30)
    enc <- got[got$encrypted, ]
    if (nrow(enc) != n_enc * k * devices || anyNA(enc$plaintext)) {
      stop("not every encrypted text decrypted on every device (", nrow(enc), " of ",
           n_enc * k * devices, ")")
    }
  }
}
res <- do.call(rbind, rows)
utils::write.csv(res, file.path(out_dir, "omemo.csv"), row.names = FALSE)

med <- aggregate(cbind(wall_ms, cpu_ms) ~ devices + texts + mode, res, stats::median)
med <- med[order(med$devices, med$texts, med$mode), ]
facts <- readLines(file.path(env("BENCH_WORK"), "facts.txt"))
table <- sprintf("| %d | %d | %s | %.1f | %.1f |", med$devices, med$texts, med$mode,
                 med$wall_ms, med$cpu_ms)
extra <- function(d, k) {
  w <- med[med$devices == d & med$texts == k, ]
  (w$cpu_ms[w$mode == "omemo"] - w$cpu_ms[w$mode == "none"]) / (k * d)
}
writeLines(c(
  "# What end-to-end encryption costs a send",
  "",
  "`bash tools/bench/omemo.sh`: `send_message()` to the tests' python-omemo phone on the",
  "test host's loopback, with `encryption = \"omemo\"` and without, alternating;",
  sprintf("medians of %d calls (the first encrypted call of each set-up apart, once).", reps),
  "Every encrypted text decrypted on every device. CPU is the sending R process's",
  "user + system time around the call.",
  "",
  "| devices | texts | mode | wall ms | CPU ms |",
  "|---:|---:|---|---:|---:|",
  table,
  "",
  sprintf("Extra sender CPU per text and device with 100 texts: %.2f ms (1 device), %.2f ms (2 devices).",
          extra(1, 100), extra(2, 100)),
  "",
  "The first call to new devices asks for their bundles (one round trip, all in flight",
  "together, after the device lists' round trip) and publishes the account's own keys;",
  "later calls ask only for the device lists (one round trip) and build no session.",
  "",
  "Machine:", "", paste0("    ", facts)
), file.path(out_dir, "OMEMO.md"))

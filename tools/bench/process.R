# Whole processes, as a script or a cron job sends: `Rscript -e
# 'Parley::send_message("...")'` from its start to its exit, beside the C
# client on the same libstrophe and go-sendxmpp, one text each to the tests'
# receiver, which stays online for the whole run. Each trial runs every row
# once, in an order drawn afresh, so that drift in the machine spreads over
# all of them and each trial pairs them. R's own start and library(Parley)
# alone say where an R process's time goes; go-sendxmpp reads its one message
# from standard input (without -i, which exits 1 at the end of its input); the send with rlang and cli loaded
# first is what a send cost while it loaded them.
# Run by tools/bench/process.sh inside the test host; writes process.csv (one
# row per process) and PROCESS.md.

source(file.path(Sys.getenv("BENCH_DIR"), "common.R"))
reps <- as.integer(Sys.getenv("PROCESS_REPS", "20"))
rscript <- file.path(R.home("bin"), "Rscript")
measure <- file.path(bench_dir, "measure.py")

rows_def <- data.frame(
  name = c("parley", "parley-heavy", "c", "go-sendxmpp", "r", "r-library"),
  label = c("`Rscript -e 'Parley::send_message(...)'`",
            "the same, rlang and cli loaded first",
            "C client (libstrophe)", "go-sendxmpp",
            "`Rscript -e 'invisible()'`: R's own start",
            "`Rscript -e 'library(Parley)'`"),
  sends = c(TRUE, TRUE, TRUE, TRUE, FALSE, FALSE),
  stringsAsFactors = FALSE)

# Each process's command, its standard input and its environment.
command <- function(name, text, texts_file) {
  send <- sprintf("Parley::send_message(%s)", deparse(text))
  switch(name,
    parley = list(cmd = c(rscript, "-e", send)),
    "parley-heavy" = list(cmd = c(rscript, "-e",
                                  paste0("loadNamespace('rlang'); loadNamespace('cli'); ", send))),
    c = list(cmd = c(c_client, sender_jid, receiver_jid, texts_file)),
    "go-sendxmpp" = list(cmd = c("go-sendxmpp", "-u", sender_jid, "-p", sender_pw,
                                 "-j", paste0(domain, ":5222"), receiver_jid),
                         stdin = texts_file),
    r = list(cmd = c(rscript, "-e", "invisible()")),
    "r-library" = list(cmd = c(rscript, "-e", "library(Parley)")))
}

run_one <- function(name, tag) {
  text <- paste0(tag, " whole-process send")
  texts_file <- file.path(work, "text.txt")
  write_texts(text, texts_file)
  how <- command(name, text, texts_file)
  args <- c(measure, if (!is.null(how$stdin)) c("--stdin", how$stdin), "--", how$cmd)
  res <- run(py, args, env = c("current", R_LIBS = lib, PARLEY_JID = sender_jid,
                                PARLEY_PASSWORD = sender_pw, PARLEY_TO = receiver_jid,
                                BENCH_PASSWORD = sender_pw, BENCH_CA_FILE = ca_file,
                                BENCH_STDERR = file.path(work, paste0(name, ".err"))),
             timeout = 60, error_on_status = FALSE)
  m <- fromJSON(res$stdout)
  data.frame(sender = name, tag = tag, start = m$start, wall_s = m$wall,
             cpu_s = m$user + m$sys, maxrss_kb = m$maxrss_kb, rc = m$rc)
}

n_sends <- sum(rows_def$sends) * (reps + 1L)
rx <- start_receiver(count = n_sends, timeout = 60 + reps * 10)
set.seed(as.integer(Sys.getenv("PROCESS_SEED", "1")))
rows <- list()
# Trial 0 warms the page cache and the server's first logins; it is not kept.
for (trial in 0:reps) {
  for (name in sample(rows_def$name)) {
    r <- run_one(name, sprintf("t%02d-%s", trial, name))
    r$trial <- trial
    rows[[length(rows) + 1L]] <- r
    message(sprintf("trial %2d %-13s %6.3f s rc %d", trial, name, r$wall_s, r$rc))
  }
}
all <- do.call(rbind, rows)
got <- received(rx, 10)
tag_of <- sub(" .*$", "", got$body)
all$delivered <- all$tag %in% tag_of
all$arrival_ms <- (got$ts[match(all$tag, tag_of)] - all$start) * 1000
all <- all[all$trial > 0, ]
all$delivered[!rows_def$sends[match(all$sender, rows_def$name)]] <- NA
write.csv(all[c("trial", "sender", "wall_s", "cpu_s", "maxrss_kb", "rc", "delivered",
                "arrival_ms")], file.path(out_dir, "process.csv"), row.names = FALSE)

# The report.
facts_lines <- readLines(file.path(out_dir, "facts.txt"))
facts <- setNames(sub("^[^=]*=", "", facts_lines), sub("=.*$", "", facts_lines))
mmm <- function(x, digits = 3) {
  x <- x[is.finite(x)]
  if (!length(x)) return("n/a")
  f <- function(v) formatC(v, format = "f", digits = digits)
  sprintf("%s [%s\u2013%s]", f(median(x)), f(min(x)), f(max(x)))
}
of <- function(name, field) {
  x <- all[all$sender == name, ]
  x[order(x$trial), field]
}
table_rows <- vapply(seq_len(nrow(rows_def)), function(i) {
  n <- rows_def$name[i]
  x <- all[all$sender == n, ]
  ok <- if (rows_def$sends[i]) sprintf("%d/%d", sum(x$delivered & x$rc == 0), nrow(x)) else
    sprintf("(exit 0: %d/%d)", sum(x$rc == 0), nrow(x))
  paste0("| ", rows_def$label[i], " | ", mmm(x$wall_s), " | ", mmm(x$cpu_s), " | ",
         mmm(x$maxrss_kb / 1024, 0), " | ",
         if (rows_def$sends[i]) mmm(x$arrival_ms, 0) else "", " | ", ok, " |")
}, "")
# Paired: the difference within each trial.
pair <- function(a, b) mmm(of(a, "wall_s") - of(b, "wall_s"))
md <- c(
  "# Whole processes: one text from a fresh process", "",
  sprintf("Run %s by `bash tools/bench/process.sh` (commit %s) on %s cores (%s), Linux %s;",
          facts[["date"]], facts[["commit"]], facts[["cores"]], facts[["cpu"]],
          facts[["kernel"]]),
  sprintf("R %s, libstrophe %s, Prosody %s, go-sendxmpp %s, rlang %s, cli %s.",
          facts[["R"]], facts[["libstrophe"]], facts[["prosody"]], facts[["go-sendxmpp"]],
          facts[["r-cran-rlang"]], facts[["r-cran-cli"]]), "",
  paste0("Each process sends one text to the tests' receiver on the test host's loopback ",
         "(Prosody, STARTTLS), from its start to its exit, as a script or a cron job ",
         "would; the account comes from `PARLEY_JID`, `PARLEY_PASSWORD` and `PARLEY_TO`. ",
         sprintf("%d trials, each running every row once in an order drawn afresh ", reps),
         "(after one trial that is not kept); median [min\u2013max]. The arrival is the ",
         "receiver's stamp, from the process's start."), "",
  "| process | wall s | CPU s | peak RSS MiB | arrival ms | delivered |",
  "|---|---|---|---|---|---|",
  table_rows, "",
  "Within each trial (seconds, median [min\u2013max]):", "",
  "| difference | s |", "|---|---|",
  paste0("| `send_message()` process \u2212 C client | ", pair("parley", "c"), " |"),
  paste0("| `send_message()` process \u2212 go-sendxmpp | ", pair("parley", "go-sendxmpp"), " |"),
  paste0("| rlang and cli loaded \u2212 not | ", pair("parley-heavy", "parley"), " |"),
  paste0("| `library(Parley)` \u2212 R's start | ", pair("r-library", "r"), " |"),
  paste0("| the send \u2212 `library(Parley)` | ", pair("parley", "r-library"), " |"), "",
  paste0("A send that goes through loads neither rlang nor cli (they word errors, ",
         "warnings and printed reports), so its process costs R's start, ",
         "`library(Parley)` (with Rcpp) and the session."), "",
  paste0("Knobs: `PROCESS_REPS` (20), `PROCESS_SEED` (1), `BENCH_OUT` (where the ",
         "results go)."))
writeLines(enc2utf8(md), file.path(out_dir, "PROCESS.md"), useBytes = TRUE)
